#pragma once

// The command line of parco: its switches, the thread count, and the texts
// of help and version.  Parse leaves every option it does not know among
// the positional arguments, so that such a text is taken for a path.
//
// Not thread-safe; main owns the one instance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class ParcoOptions {
 public:
  ParcoOptions();
  ~ParcoOptions();
  ParcoOptions(const ParcoOptions&) = delete;
  ParcoOptions& operator=(const ParcoOptions&) = delete;

  // Fills the option description once; later calls add nothing.
  void AddOptions();
  // The positional arguments and unknown options, as typed and in order.
  // Throws InvalidCommandLineParametersException with the parser's message
  // (or ours for a thread count below 1, which would never copy anything).
  std::vector<std::string> Parse(int argc, const char* const* argv);

  // The usage text, "Options:" and the option list.
  std::string GetUsage();
  // The usage text and where to find the option list.
  std::string GetShortUsage() const;
  std::string GetVersionText() const;

  bool version() const { return version_; }
  bool help() const { return help_; }
  bool verbose() const { return verbose_; }
  bool xattrs() const { return xattrs_; }
  bool quiet() const { return quiet_; }
  int32_t nr_threads() const { return nr_threads_; }
  const std::string& usage_text() const { return usage_text_; }
  bool itemize_changes() const { return itemize_changes_; }
  bool dry_run() const { return dry_run_; }
  bool verify() const { return verify_; }

 private:
  bool version_ = false;
  bool help_ = false;
  bool verbose_ = false;
  bool xattrs_ = false;
  bool quiet_ = false;
  int32_t nr_threads_ = 30;
  std::string usage_text_;
  bool itemize_changes_ = false;
  bool dry_run_ = false;
  bool verify_ = false;

  // The parser's variable map and option description (kept out of this
  // header).
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace velmora
