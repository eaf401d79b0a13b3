#pragma once

// The option set of the mount program: the general options of Options plus
// the FUSE options, the two positional arguments (volume URL and mount
// point), the FUSE "-o" lists, the help text and the final validation.
//
//   mount.velmora [options] <volume-url> <mount-point> [-o a,b,...] [-t fuse.velmora]
//
// Its switches are part of every parse pass (they sit in the base set's
// extra options), so they may come from the command line, from
// "VELMORA_CLIENT_OPTIONS" and from configuration files alike.  A "-o" list
// is split at commas; its items that name options of the program take
// effect as if given with "--" in front ("-o foreground" is "-f", "-o
// log-level=DEBUG" is "--log-level=DEBUG"), and the others are left for
// FUSE in `fuse_options_`.  As for every option, the first source that
// gives "-o" wins: later sources' lists are ignored.
//
// mount(8) runs the program for "-t fuse.velmora" and for fstab lines: the
// type must be fuse.velmora or fuse, and the fstab-only items ("defaults",
// "auto", "nofail", "nouser", "x-..." and "comment=..."), which FUSE would
// refuse, are dropped by Validate.
//
// Every error is an InvalidCommandLineParametersException.
//
// Thread safety: written on the starting thread; after validation only the
// FUSE init handler (before the first operation) and the mount program's
// start-up change `kernel_posix_acls_`, `no_default_permissions_`,
// `umask_` and `global_inode_numbers_`.  Afterwards the fields are read
// without a lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options/options.h"

namespace velmora {

class FuseOptions : public Options {
 public:
  FuseOptions();
  // Defaults and limits for a machine with `memory_limit_bytes` of memory.
  explicit FuseOptions(int64_t memory_limit_bytes);
  ~FuseOptions() override;

  // The usage header, the group "Options", then the general help.
  std::string PrintUsage() override;
  // `kernel_posix_acls_`.
  bool posix_acls_enabled() const override;
  // Each runs the base pass and then ParseFuseArguments on what it left;
  // both return an empty list (a token that is no option is an error).
  std::vector<std::string> Parse(int argc, char** argv) override;
  std::vector<std::string> Parse(const std::vector<std::string>& args) override;
  // Nothing when help or the version was asked or no argument was given;
  // otherwise the base checks, a mount point, and the walk over the items
  // left for FUSE (dropping, refusing or taking each as it says).
  void Validate() override;

  // The tokens the base pass did not take: the positional volume URL and
  // mount point (at most one each); anything else is an error.  Then the
  // "-o" lists of this pass, unless an earlier pass gave some.
  void ParseFuseArguments(const std::vector<std::string>& tokens);
  // The items of "-o" lists, split already: items that are options of the
  // program take effect; the others are returned, in order, for FUSE.
  std::vector<std::string> ParseFuseOptionList(const std::vector<std::string>& items);

  // ---- Fields ----
  // False once "-o nouser_xattr" was given: only the client's own
  // attributes, the ACL attributes and "velmora." names are served.
  bool user_xattr_ = true;
  bool no_default_permissions_ = false;
  // Cleared by Validate when `no_default_permissions_` is set.
  bool default_permissions_ = true;
  bool foreground_ = false;
  // No "-oallow_other".
  bool private_ = false;
  bool no_fsname_prefix_ = false;
  // After parsing and Validate: the items left for FUSE.
  std::vector<std::string> fuse_options_;
  bool highlevel_ = false;
  bool sloppy_ = false;
  bool no_mtab_ = false;
  bool fake_ = false;
  bool verbose_ = false;
  // From a "-o umask=..." item; -1 when none was given.
  int32_t umask_ = -1;
  // Set by the FUSE init handler when the kernel takes POSIX ACLs.
  bool kernel_posix_acls_ = false;
  bool auto_invalidate_data_ = false;
  bool disable_xattrs_ = false;
  // Set by the mount program before it creates an adapter.
  bool global_inode_numbers_ = false;
  // "-t": the file-system type mount(8) names; empty when not given.
  std::string type_;

 private:
  struct Descriptions;

  void AddFuseOptions();
  // The file-system type given with -t, checked once it is known.
  void CheckType() const;

  std::unique_ptr<Descriptions> fuse_descriptions_;
  // Whether a pass has given "-o" lists already.
  bool fuse_option_lists_parsed_ = false;
};

// The value of a "-o umask=<value>" item's value: decimal, octal with a
// leading 0 or hexadecimal with 0x, from 0 to 0777, nothing after the
// digits.  InvalidCommandLineParametersException otherwise.
int32_t ParseUmaskOption(const std::string& value);

}  // namespace velmora
