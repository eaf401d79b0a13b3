/*
 * Turns the command line into typed settings and a list of paths, using boost::program_options.
 * The option table is built on first use and bound to the object's own members, so a parse writes
 * its results straight into what the getters return. What the table does not know is handed back
 * to the caller, and bad input leaves as one exception type.
 */
#include "parco/parco_options.h"

#include <boost/program_options.hpp>
#include <exception>

#include "base/exceptions.h"
#include "base/version.h"

namespace po = boost::program_options;

namespace velmora {

struct ParcoOptions::Parser {
  Parser()
      : description(po::options_description::m_default_line_length,
                    po::options_description::m_default_line_length / 2) {}
  po::variables_map variables;
  po::options_description description;
};

ParcoOptions::ParcoOptions()
    : usage_text_(
          "parco: copies directories fast and parallel.\n\nUsage:\n\tparco [options] <source>... "
          "[<registry_target>:]<destination>\n\nBoth, source and target can be local paths. If "
          "<registry target> is\ngiven and points to a Velmora registry, no mount point is "
          "required.\nInstead, parco talks to the Velmora services directly."),
      parser_(std::make_unique<Parser>()) {}

// Defined here because unique_ptr needs the complete Parser to delete it, and the header only
// declares that type.
ParcoOptions::~ParcoOptions() = default;

void ParcoOptions::AddOptions() {
  // Parse and GetUsage both come through here; registering the options twice would list them twice
  // and make each name ambiguous to the parser.
  if (!parser_->description.options().empty()) {
    return;
  }
  // The table keeps pointers to these members, so the object must stay at one address while its
  // parser lives.
  parser_->description.add_options()
      ("help,h", po::bool_switch(&help_), "Display this text.")
      ("verbose,v", po::bool_switch(&verbose_), "Verbose output.")
      ("version", po::bool_switch(&version_), "Shows the version number.")
      ("xattrs,X", po::bool_switch(&xattrs_), "Preserve extended attributes.")
      ("quiet,q", po::bool_switch(&quiet_), "Suppress non-error messages.")
      ("nr-threads,t", po::value<int32_t>(&nr_threads_)->default_value(30, "30"),
       "Number of threads used to copy.")
      ("itemize-changes,i", po::bool_switch(&itemize_changes_),
       "Output a change-summary for all updates.")
      ("dry-run,n", po::bool_switch(&dry_run_), "Perform a trial run with no changes.")
      ("verify", po::bool_switch(&verify_),
       "Like dry-run, but exit with code 1 if any updates are required.");
}

std::vector<std::string> ParcoOptions::Parse(int argc, const char* const* argv) {
  AddOptions();
  po::parsed_options parsed(&parser_->description);
  try {
    // Unix style without guessing: a long option is only ever taken when it
    // is written in full.
    parsed = po::command_line_parser(argc, argv)
                 .options(parser_->description)
                 .style(po::command_line_style::unix_style ^
                        po::command_line_style::allow_guessing)
                 .allow_unregistered()
                 .run();
    // Values are converted here, so "-t abc" throws at this point; the bound members change only
    // in notify.
    po::store(parsed, parser_->variables);
    po::notify(parser_->variables);
  } catch (const std::exception& e) {
    throw InvalidCommandLineParametersException(e.what(), true);
  }
  // "-t 0" is a valid int32_t and passes the parser, so the range is checked once notify has
  // filled the member. This holds even beside --help, which the caller looks at only after Parse
  // returns.
  if (nr_threads_ < 1) {
    throw InvalidCommandLineParametersException(
        "the argument ('" + std::to_string(nr_threads_) +
            "') for option '--nr-threads' is invalid: at least one thread is needed",
        true);
  }
  // For "-v --foo a b" this gives "--foo", "a", "b".
  return po::collect_unrecognized(parsed.options, po::include_positional);
}

std::string ParcoOptions::GetUsage() {
  AddOptions();
  std::ostringstream out;
  out << usage_text_ << "\n\nOptions:\n" << parser_->description;
  return out.str();
}

std::string ParcoOptions::GetShortUsage() const {
  return usage_text_ + "\nFor complete list of options, please specify -h or --help.\n";
}

std::string ParcoOptions::GetVersionText() const { return GetFullVersion(); }

}  // namespace velmora
