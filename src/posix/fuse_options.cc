/*
 * Builds the mount program's option set on top of the general one and turns command lines into
 * fields plus a list of items for FUSE. The constructor registers the switches with the base set,
 * so a base pass writes them straight into the fields. Both Parse overrides hand what that pass
 * left to ParseFuseArguments, which takes the volume URL and mount point and sends the first -o
 * lists through another base pass in ParseFuseOptionList. Validate comes after parsing: it filters
 * the remaining items and settles umask_, user_xattr_ and default_permissions_.
 */
#include "posix/fuse_options.h"

#include <boost/program_options.hpp>
#include <sstream>

#include "base/exceptions.h"
#include "base/system.h"
#include "base/text.h"
#include "util/logging.h"

namespace velmora {

namespace po = boost::program_options;

namespace {

const unsigned kFuseLineLength = po::options_description::m_default_line_length;

constexpr int32_t kMaxUmask = 0777;

// Long options as --name=value or --name value, short ones with an adjacent
// or following value, sticky short switches; no abbreviated names.
constexpr int kFuseParseStyle =
    po::command_line_style::unix_style & ~po::command_line_style::allow_guessing;

// Unlike po::bool_switch this sets no default. ParseFuseArguments stores and notifies with the
// same switches once more, and a default of false would then overwrite a field that the base pass
// had set to true.
po::typed_value<bool>* FuseFlag(bool* field) { return po::value<bool>(field)->zero_tokens(); }

// Items of fstab lines that only mount(8) reads; FUSE refuses them.
bool IsFstabOnlyItem(const std::string& item) {
  return item == "defaults" || item == "auto" || item == "nofail" || item == "nouser" ||
         StartsWith(item, "x-") || StartsWith(item, "comment=");
}

// Items the client has no use for; FUSE would refuse most of them.
bool IsIgnoredItem(const std::string& item) {
  return item == "user_xattr" || item == "_netdev" || item == "user" || item == "users";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // Larger than any base in use, so the caller's test digit < base refuses the character.
  return 99;
}

// The name of an unknown option without its value: in a configuration file
// the value of a misspelt option may well be a key or a passphrase.
std::string UnknownOptionName(const std::string& token) {
  if (StartsWith(token, "--")) {
    return token.substr(0, token.find('='));
  }
  return token.substr(0, 2);
}

}  // namespace

struct FuseOptions::Descriptions {
  po::options_description options{"Options", kFuseLineLength, kFuseLineLength / 2};
  po::options_description acl_caption{
      "ACL and extended attributes Support:\n  -o nouser_xattr   Disable user defined extended "
      "attributes.",
      kFuseLineLength, kFuseLineLength / 2};
  po::options_description advanced{"Advanced Fuse Options", kFuseLineLength,
                                   kFuseLineLength / 2};
  // Not shown: what mount(8) passes to a mount helper.
  po::options_description helper{"Mount helper options", kFuseLineLength, kFuseLineLength / 2};
  // Kept out of extra_options(), so only ParseFuseArguments registers these two names. They give
  // the positional tokens a key to be stored under.
  po::options_description mount{"Mount options", kFuseLineLength, kFuseLineLength / 2};
  po::positional_options_description positional;
  // The positional arguments of every pass; the first pass that gives one
  // wins.
  po::variables_map variables;
  std::string usage;
};

FuseOptions::FuseOptions() : FuseOptions(GetMemoryLimitBytes()) {}

FuseOptions::FuseOptions(int64_t memory_limit_bytes)
    : Options(memory_limit_bytes), fuse_descriptions_(std::make_unique<Descriptions>()) {
  // The registered switches keep pointers to this object's fields, so the object has to stay where
  // it was built; the unique_ptr member rules out copying it.
  AddFuseOptions();
}

FuseOptions::~FuseOptions() = default;

// Fills the groups first and adds them to the base set last. The order matters:
// options_description::add copies the group it is given, so an option put into d.options after
// that would be missing from the base passes.
void FuseOptions::AddFuseOptions() {
  Descriptions& d = *fuse_descriptions_;
  d.options.add_options()  //
      ("foreground,f", FuseFlag(&foreground_), "Do not fork into background.")  //
      ("options,o", po::value<std::vector<std::string>>(), "Passes '-o <option>' to Fuse.")  //
      ("no-default-permissions", FuseFlag(&no_default_permissions_),
       "Do not pass -o default_permissions to Fuse. (default_permissions is set by default).")  //
      ("auto-invalidate-data", FuseFlag(&auto_invalidate_data_),
       "Configure fuse to rely less on cached metadata.")  //
      ("private", FuseFlag(&private_),
       "Don't allow other users to access the mount point (i.e. don't set -o allow_other)")  //
      ("no-fsname-prefix", FuseFlag(&no_fsname_prefix_),
       "Do not prefix the filesystem name with 'velmora@'. Required for oVirt compatibility. "
       "Will be default in future releases.")  //
      ("disable-xattrs", FuseFlag(&disable_xattrs_),
       "Completely disable extended attributes for maximum IOPS performance.")  //
      ("verbose,v", FuseFlag(&verbose_),
       "Verbose logging. This is the same as '--log-level INFO'.")  //
      (",s", FuseFlag(&sloppy_),
       "Sloppy mount options. For mount compatibility. Unknown options are passed to Fuse.")  //
      ("no-mtab,n", FuseFlag(&no_mtab_),
       "Do not change mtab. For mount compatibility. Currently ignored.")  //
      ("fake,F", FuseFlag(&fake_), "Do everything but do not execute the mount itself.");
  d.options.add(d.acl_caption);
  d.advanced.add_options()("highlevel", FuseFlag(&highlevel_),
                           "Use FUSE's highlevel API (worse concurrency).");
  d.helper.add_options()("type,t", po::value<std::string>(&type_),
                         "File system type: fuse.velmora or fuse.");
  d.mount.add_options()  //
      ("volume_url", po::value<std::string>(), "volume to mount")  //
      ("mount_point", po::value<std::string>(), "where to mount the volume");
  d.positional.add("volume_url", 1).add("mount_point", 1);
  d.usage =
      "mount.velmora: Mounts a Velmora volume.\n\nUsage: \n\tmount.velmora [options] "
      "[[<dir-host>[:port]/]<volume-name> [<mount point>]]\n\n  Example: mount.velmora "
      "localhost/myVolume ~/mnt\n";
  // The switches take part in every pass of the base set, whatever the
  // source.
  extra_options().add(d.options).add(d.advanced).add(d.helper);
}

// Streams only the "Options" group with its nested ACL caption, so --highlevel and --type work
// without being listed here.
std::string FuseOptions::PrintUsage() {
  std::ostringstream text;
  text << fuse_descriptions_->usage << "\n" << fuse_descriptions_->options;
  return text.str() + Options::PrintUsage();
}

bool FuseOptions::posix_acls_enabled() const { return kernel_posix_acls_; }

std::vector<std::string> FuseOptions::Parse(int argc, char** argv) {
  ParseFuseArguments(Options::Parse(argc, argv));
  return {};
}

std::vector<std::string> FuseOptions::Parse(const std::vector<std::string>& args) {
  ParseFuseArguments(Options::Parse(args));
  return {};
}

// An empty type means -t was not given and passes. The check runs after the base pass and again
// after the -o items, because an item such as "type=nfs" sets type_ too.
void FuseOptions::CheckType() const {
  if (!type_.empty() && type_ != "fuse.velmora" && type_ != "fuse") {
    throw InvalidCommandLineParametersException("Unsupported file system type '" + type_ +
                                                "': mount.velmora mounts fuse.velmora.");
  }
}

void FuseOptions::ParseFuseArguments(const std::vector<std::string>& tokens) {
  Descriptions& d = *fuse_descriptions_;
  try {
    po::options_description known;
    known.add(d.mount).add(d.options).add(d.advanced).add(d.helper);
    const po::parsed_options parsed = po::command_line_parser(tokens)
                                          .options(known)
                                          .positional(d.positional)
                                          .style(kFuseParseStyle)
                                          .allow_unregistered()
                                          .run();
    // Positional tokens are excluded; otherwise they would be collected as well and the volume URL
    // refused as an unknown option.
    const std::vector<std::string> unknown =
        po::collect_unrecognized(parsed.options, po::exclude_positional);
    if (!unknown.empty()) {
      throw InvalidCommandLineParametersException("unrecognised option '" +
                                                  UnknownOptionName(unknown.front()) + "'");
    }
    po::store(parsed, d.variables);
    po::notify(d.variables);
  } catch (const InvalidCommandLineParametersException&) {
    throw;
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(OptionParseErrorText(e));
  }
  // Only an empty url is filled, so a value already there stands. A single positional argument is
  // the URL; mountpoint then stays empty, which Validate refuses.
  if (url.empty() && d.variables.count("volume_url") > 0) {
    url = d.variables["volume_url"].as<std::string>();
  }
  if (mountpoint.empty() && d.variables.count("mount_point") > 0) {
    mountpoint = d.variables["mount_point"].as<std::string>();
  }
  CheckType();

  if (fuse_option_lists_parsed_ || store().count("options") == 0) {
    return;
  }
  // Never cleared again: the lists of the first pass that gives any are the only ones split,
  // whatever later passes bring.
  fuse_option_lists_parsed_ = true;
  std::vector<std::string> items;
  for (const std::string& list : store()["options"].as<std::vector<std::string>>()) {
    for (std::string& item : SplitString(list, ",", /*skip_empty=*/true)) {
      items.push_back(std::move(item));
    }
  }
  fuse_options_ = ParseFuseOptionList(items);
}

std::vector<std::string> FuseOptions::ParseFuseOptionList(const std::vector<std::string>& items) {
  std::vector<std::string> prefixed;
  prefixed.reserve(items.size());
  for (const std::string& item : items) {
    // A nested list would have no effect: the lists of this pass are split already, and
    // fuse_option_lists_parsed_ shuts out later ones. It is refused instead of being lost
    // silently.
    if (item == "options" || StartsWith(item, "options=")) {
      throw InvalidCommandLineParametersException("A -o list cannot hold the option 'options': " +
                                                  item);
    }
    prefixed.push_back("--" + item);
  }
  // The switches of this set are options of the base pass (extra options),
  // so what that pass leaves is unknown to both.
  std::vector<std::string> for_fuse;
  // The call names Options::Parse because the override would pass the leftovers to
  // ParseFuseArguments, which refuses unknown options. "allow_other" goes in as "--allow_other",
  // comes back unknown and loses the two dashes again.
  for (const std::string& unknown : Options::Parse(prefixed)) {
    for_fuse.push_back(StartsWith(unknown, "--") ? unknown.substr(2) : unknown);
  }
  CheckType();
  return for_fuse;
}

void FuseOptions::Validate() {
  if (help || version || no_arguments) {
    return;
  }
  // The base checks go first, so a line that lacks both the registry address and the mount point
  // reports the registry.
  Options::Validate();
  if (mountpoint.empty()) {
    throw InvalidCommandLineParametersException("missing mount point.");
  }
  std::vector<std::string> kept;
  for (const std::string& item : fuse_options_) {
    if (item == "nouser_xattr") {
      user_xattr_ = false;
    } else if (IsIgnoredItem(item) || IsFstabOnlyItem(item)) {
      // Dropped.
    } else if (item == "intr") {
      throw InvalidCommandLineParametersException(
          "The option -o intr will be ignored as command line parameter and not passed through "
          "to Fuse. Use --interrupt-signal instead.");
    } else if (item.compare(0, 12, "intr_signal=") == 0) {
      // The 12 characters compared include the "=", so "intr_signalx" does not come here and is
      // kept for FUSE.
      throw InvalidCommandLineParametersException(
          "The option -o intr_signal will be ignored as command line parameter and not passed "
          "through to Fuse. Use --interrupt-signal instead.");
    } else {
      // The item is read and also kept: umask_ gets the number and FUSE still gets the text. Of
      // several such items the last sets umask_.
      if (StartsWith(item, "umask=")) {
        // Checked now: a bad mask is an option error, not a failure of the
        // started daemon.
        umask_ = ParseUmaskOption(item.substr(6));
      }
      kept.push_back(item);
    }
  }
  fuse_options_ = std::move(kept);
  if (no_default_permissions_) {
    LOG(WARNING) << "The kernel metadata cache has been disabled (mount option "
                    "default_permissions not set). This has a performance impact and is only "
                    "necessary if explicitly advised for specific use cases.";
    default_permissions_ = false;
  }
}

// The prefix picks the base: "022" is octal and gives 18, "18" is decimal, "0x1FF" gives 511. A
// lone "0" counts as octal. "0x" without digits is too short for the hexadecimal branch, so it is
// read as octal and fails at the x.
int32_t ParseUmaskOption(const std::string& value) {
  int base = 10;
  size_t at = 0;
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    base = 16;
    at = 2;
  } else if (!value.empty() && value[0] == '0') {
    base = 8;
  }
  int64_t mask = 0;
  bool valid = at < value.size();
  // Stops at the first bad digit or once mask passes 0777. Before each step mask is therefore at
  // most 511, and 511 * 16 + 99 = 8275 cannot overflow. "512" goes 5, 51, 512 and is refused at
  // its last digit.
  for (; valid && at < value.size(); ++at) {
    const int digit = DigitValue(value[at]);
    valid = digit < base;
    mask = mask * base + digit;
    valid = valid && mask <= kMaxUmask;
  }
  if (!valid) {
    throw InvalidCommandLineParametersException(
        "Invalid -o umask=" + value +
        ": give a mask from 0 to 0777 (a leading 0 for octal, 0x for hexadecimal).");
  }
  return static_cast<int32_t>(mask);
}

}  // namespace velmora
