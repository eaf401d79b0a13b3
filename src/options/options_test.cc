/*
 * Exercises the option set end to end: parse passes on token lists and argv, configuration files,
 * the environment variable, feature switches, RPC settings, help text and URL resolution. A case
 * builds an option set for a fixed memory size, feeds it through one parse pass or through an
 * entry point, and then reads the public fields or the exception text. Calling Parse alone shows
 * what one pass stores; ParseCommandLine and ParseAll add the finishing sequence, which needs a
 * registry to succeed. Feature flags, the feature metric and the environment belong to the process
 * and outlive an option set, so cases that touch them restore them or compare against an earlier
 * state.
 */
#include "options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "base/text.h"
#include "base/version.h"
#include "metrics/metric_base.h"
#include "metrics/metric_registry.h"
#include "options/options_test_support.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

namespace po = boost::program_options;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::Argv;
using testing_support::kTestMemoryBytes;

// Two flags with opposite defaults, so that switching on and switching off can both be seen as a
// change. They are process-wide: a case that flips one affects later cases unless TearDown puts it
// back.
FeatureFlag options_test_on("options_test_on", true);
FeatureFlag options_test_off("options_test_off", false);

// Like the mount client's option set: the first two positional arguments
// are the URL and the mount point, and it has an option of its own.
class PositionalOptions : public Options {
 public:
  // The option is added in the constructor because the extra group must be complete before the
  // first pass. The parser writes through the address of `foreground`, which stays valid because
  // an option set cannot be copied.
  PositionalOptions() : Options(kTestMemoryBytes) {
    extra_options().add_options()("foreground,f", po::bool_switch(&foreground), "Foreground.");
  }
  using Options::Parse;
  // Overriding one Parse overload hides the other, hence the using-declaration above. The entry
  // points and the configuration-file reader reach this override through the virtual slot, so it
  // sees the leftovers of each of their passes and not only those of the command line.
  std::vector<std::string> Parse(const std::vector<std::string>& args) override {
    ++list_passes;
    std::vector<std::string> rest;
    // The qualified call runs the base pass; an unqualified one would come back here without end.
    // Values that belong to known options are already consumed, so a token without a leading dash
    // is truly positional.
    for (const std::string& token : Options::Parse(args)) {
      if (!token.empty() && token[0] != '-' && url.empty()) {
        // Filled only while empty, and the field survives between passes, so a later source cannot
        // replace a URL that the command line gave.
        url = token;
      } else if (!token.empty() && token[0] != '-' && mountpoint.empty()) {
        mountpoint = token;
      } else {
        // Unknown options, empty tokens and a third positional argument go back to the caller in
        // their order.
        rest.push_back(token);
      }
    }
    return rest;
  }
  // Counts the calls and then runs the base checks, which also make the canonical mount point;
  // leaving the base call out would skip both.
  void Validate() override {
    ++validations;
    Options::Validate();
  }

  bool foreground = false;
  int list_passes = 0;
  int validations = 0;
};

class OptionsTest : public testing_support::OptionsTestBase {
 protected:
  // Puts both flags back to their construction defaults before the base fixture cleans up,
  // whatever the case did and even if it failed, so cases can run in any order.
  void TearDown() override {
    EnableFeature("options_test_on");
    DisableFeature("options_test_off");
    OptionsTestBase::TearDown();
  }
};

TEST_F(OptionsTest, ConstructionSetsTheDefaults) {
  Options options(kTestMemoryBytes);
  EXPECT_EQ(options.log_level, "WARN");
  // 8 GiB is 8192 MiB; a fifth is 1638.4, cut to 1638.
  EXPECT_EQ(options.cache_size, "1638M");  // a fifth of 8 GiB
  EXPECT_EQ(options.metadata_cache_size, -1);
  EXPECT_EQ(options.metadata_cache_ttl_s, 10);
  EXPECT_EQ(options.readdir_chunk_size, 1024);
  EXPECT_TRUE(options.cache_mappings);
  EXPECT_EQ(options.retry_delay, 10);
  EXPECT_EQ(options.connect_timeout, 2);
  EXPECT_EQ(options.linger_timeout, 1200);
  EXPECT_EQ(options.rpc_retry_mode, "undefined");
  EXPECT_EQ(options.net_backend, "asio");
  // The default depends on the kind of build, so the expectation asks for it instead of fixing
  // true or false.
  EXPECT_EQ(options.allow_minidump_upload, IsReleaseBuild());
  EXPECT_FALSE(options.disallow_minidump_upload);
  EXPECT_EQ(options.version_text, GetFullVersion());
  // A fifth of 512 MiB would be 102 MiB, so the expected 128M shows a lower bound on the default.
  // The size in the next check is chosen so that its fifth is 1048575 * 700 bytes, just under 700
  // MiB: rounding to nearest would give 700M, cutting gives 699M.
  EXPECT_EQ(Options(512LL << 20).cache_size, "128M");
  // Whole MiB, rounded down.
  EXPECT_EQ(Options(5LL * 1048575 * 700).cache_size, "699M");
}

// Covers a value glued to its short name (-dDEBUG), a value in the next token (-l /tmp/log), two
// switches in one token (-hV), and long names with "=" or with a separate value. Each given value
// differs from the field's default where that is possible, so an option bound to the wrong field
// shows up.
TEST_F(OptionsTest, ParsesEveryFormOfOption) {
  Options options(kTestMemoryBytes);
  // clang-format off
  const std::vector<std::string> args = {
      "-dDEBUG", "-l", "/tmp/log", "-hV", "--hostname", "h1", "--limit-nofile=4096",
      "--multi-tenant", "--no-atime", "--cache-size=2G", "--metadata-cache-size=0",
      "--metadata-cache-ttl-s", "5", "--readdir-chunk-size=10", "--cache-mappings=0",
      "--no-volume-list", "--no-statuspage-server", "--no-metric-pushes", "--no-timesync",
      "--http-bind-address=::1", "--http-port=8080", "-i", "--rpc-retry-mode=never",
      "--max-attempts=3", "--retry-delay=1", "--connect-timeout=4", "--linger-timeout=7",
      "--nofscheck", "--minidump-path=/dumps", "--registry=r1", "--volume_name=v",
      "--mount_point=/mnt", "-u", "uuid-1", "--enable-access-contexts", "--as-user=u:g",
      "--net-backend=dummy", "--prefer-ip-subnets=10.0.0.0/8", "--features=options_test_off",
      "--allow-minidump-upload", "--disallow-minidump-upload", "-c", "own.cfg"};
  // clang-format on
  const std::vector<std::string> leftovers = options.Parse(args);
  // An empty result proves that the separate values, such as "h1" and "uuid-1", were taken by
  // their options and not returned as positional tokens.
  EXPECT_THAT(leftovers, IsEmpty());
  EXPECT_EQ(options.log_level, "DEBUG");
  EXPECT_EQ(options.log_file_path, "/tmp/log");
  EXPECT_EQ(options.cfg, "own.cfg");
  EXPECT_TRUE(options.help);
  EXPECT_TRUE(options.version);
  EXPECT_EQ(options.hostname, "h1");
  EXPECT_EQ(options.limit_nofile, 4096u);
  EXPECT_TRUE(options.multi_tenant);
  EXPECT_TRUE(options.no_atime);
  EXPECT_EQ(options.cache_size, "2G");
  EXPECT_EQ(options.metadata_cache_size, 0);
  EXPECT_EQ(options.metadata_cache_ttl_s, 5);
  EXPECT_EQ(options.readdir_chunk_size, 10);
  EXPECT_FALSE(options.cache_mappings);
  EXPECT_TRUE(options.no_volume_list);
  EXPECT_TRUE(options.no_statuspage_server);
  EXPECT_TRUE(options.no_metric_pushes);
  EXPECT_TRUE(options.no_timesync);
  EXPECT_EQ(options.http_bind_address, "::1");
  EXPECT_EQ(options.http_port, 8080);
  EXPECT_TRUE(options.interactive);
  EXPECT_EQ(options.rpc_retry_mode, "never");
  EXPECT_EQ(options.max_attempts, 3);
  EXPECT_EQ(options.retry_delay, 1);
  EXPECT_EQ(options.connect_timeout, 4);
  EXPECT_EQ(options.linger_timeout, 7);
  EXPECT_TRUE(options.nofscheck);
  EXPECT_EQ(options.minidump_path, "/dumps");
  EXPECT_EQ(options.registry, "r1");
  EXPECT_EQ(options.volume_name, "v");
  EXPECT_EQ(options.mount_point, "/mnt");
  EXPECT_EQ(options.uuid, "uuid-1");
  EXPECT_TRUE(options.enable_access_contexts);
  EXPECT_EQ(options.as_user, "u:g");
  EXPECT_EQ(options.net_backend, "dummy");
  EXPECT_EQ(options.prefer_ip_subnets, "10.0.0.0/8");
  EXPECT_EQ(options.features, "options_test_off");
  // Both crash-report switches stay true here, because a single pass only stores them. Letting the
  // disallowing one win is part of the finishing sequence.
  EXPECT_TRUE(options.allow_minidump_upload);
  EXPECT_TRUE(options.disallow_minidump_upload);
  // Parsing alone switches no feature.
  EXPECT_FALSE(options_test_off.IsEnabled());
}

TEST_F(OptionsTest, ParseErrorsCarryTheParsersMessage) {
  // The pair of cache sizes is an error because both stand in one pass. The same option repeated
  // in a later pass is ignored without a message instead.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--no-atime=1"}, "option '--no-atime' does not take any arguments"},
      {{"--cache-mappings"}, "the required argument for option '--cache-mappings' is missing"},
      {{"--http-port=abc"}, "the argument ('abc') for option '--http-port' is invalid"},
      {{"--limit-nofile=-"}, "for option '--limit-nofile' is invalid"},
      {{"--cache-size=1G", "--cache-size=2G"},
       "option '--cache-size' cannot be specified more than once"},
      {{"--registry"}, "the required argument for option '--registry' is missing"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args[0]);
    // A fresh set for each case, since values stored by one pass take part in the next.
    Options options(kTestMemoryBytes);
    try {
      options.Parse(args);
      // Reached only when Parse returns normally. It records the failure and lets the loop go on
      // to the remaining cases.
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
  }
}

// The option library fills a message's placeholders until none is left; a
// value that holds one must not keep it busy for ever, whatever its source.
TEST_F(OptionsTest, AValueHoldingAMessagePlaceholderIsReportedAsItIs) {
  // The placeholders must come out literally, exactly as the user typed them, while the option
  // name around them is still filled in.
  const std::string message =
      "the argument ('%value%x%option%') for option '--readdir-chunk-size' is invalid";
  // Kept without leading dashes so that the same text serves as a line of a configuration file;
  // the command line and environment cases put "--" in front. It holds no blank, so splitting the
  // variable leaves it one token.
  const std::string setting = "readdir-chunk-size=%value%x%option%";
  const std::string path = WriteFile("client.cfg", setting + "\n");
  const std::pair<const char*, std::function<void(Options*)>> sources[] = {
      {"command line", [&](Options* o) { o->Parse(std::vector<std::string>{"--" + setting}); }},
      {"configuration file", [&](Options* o) { o->ReadConfigFile(path, true); }},
      {"environment",
       [&](Options* o) {
         setenv(kClientOptionsVariable, ("--" + setting).c_str(), 1);
         // No registry is needed: the environment pass follows the empty argument pass and throws
         // before the finishing sequence would ask for one.
         o->ParseAll(std::vector<std::string>{}, false);
       }},
  };
  for (const auto& [source, parse] : sources) {
    SCOPED_TRACE(source);
    Options options(kTestMemoryBytes);
    try {
      parse(&options);
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
  }
}

TEST_F(OptionsTest, ReturnsUnknownAndPositionalTokensAsTheyAppeared) {
  Options options(kTestMemoryBytes);
  // "1G" disappears because --cache-size takes a value, while "/mnt" remains because --no-atime is
  // a switch and takes none. The two tokens look alike to the caller; only the option before them
  // decides.
  const std::vector<std::string> leftovers = options.Parse(std::vector<std::string>{
      "reg/vol", "--foo=bar", "--no-atime", "/mnt", "--cache", "--cache-size", "1G", "-x"});
  // An abbreviated name is no option of the set.
  EXPECT_THAT(leftovers, ElementsAre("reg/vol", "--foo=bar", "/mnt", "--cache", "-x"));
  EXPECT_TRUE(options.no_atime);
  EXPECT_EQ(options.cache_size, "1G");
}

TEST_F(OptionsTest, OnlyTheArgvFormNoticesAnEmptyCommandLine) {
  // The argument count includes the program name, so an empty command line has a count of 1.
  Argv empty({"mount.velmora"});
  Options options(kTestMemoryBytes);
  options.Parse(empty.argc(), empty.argv());
  EXPECT_TRUE(options.no_arguments);

  Argv some({"mount.velmora", "--no-atime"});
  Options other(kTestMemoryBytes);
  // The program name is skipped as well: if it were parsed, it would come back as a positional
  // token.
  EXPECT_THAT(other.Parse(some.argc(), some.argv()), IsEmpty());
  EXPECT_FALSE(other.no_arguments);
  EXPECT_TRUE(other.no_atime);

  Options from_list(kTestMemoryBytes);
  from_list.Parse(std::vector<std::string>{});
  EXPECT_FALSE(from_list.no_arguments);

  // The entry points parse a list: even a bare command line leaves it false.
  Argv bare({"mount.velmora"});
  PositionalOptions entry;
  // With neither a registry nor a URL the finishing sequence throws. The set can still be
  // inspected afterwards, which the next check relies on.
  EXPECT_THROW(entry.ParseCommandLine(bare.argc(), bare.argv(), false),
               InvalidCommandLineParametersException);
  EXPECT_FALSE(entry.no_arguments);
}

TEST_F(OptionsTest, TheFirstSourceThatGivesAnOptionWins) {
  Options options(kTestMemoryBytes);
  options.Parse(std::vector<std::string>{"--cache-size=1G"});
  // Repeating --cache-size is no error here because it comes in a separate pass.
  options.Parse(std::vector<std::string>{"--cache-size=2G", "--no-atime", "--http-port=5"});
  EXPECT_EQ(options.cache_size, "1G");
  // Options the first pass did not give, defaults included, take the later value.
  EXPECT_TRUE(options.no_atime);
  EXPECT_EQ(options.http_port, 5);
  // The port was a mere default until the second pass gave it 5. From then on it counts as given,
  // so 6 is ignored just as the second cache size was.
  options.Parse(std::vector<std::string>{"--http-port=6"});
  EXPECT_EQ(options.http_port, 5);
}

TEST_F(OptionsTest, ExpandsAMultiTenantUrlWithTheRegistry) {
  Options options(kTestMemoryBytes);
  // The URL is set before the pass, so Parse itself can expand it once the registry is known. One
  // of the two leading slashes is dropped and the registry list goes in front: "r1,r2" plus
  // "/tenantA/vol". The mode is switched on although --multi-tenant was not given.
  options.url = "//tenantA/vol";
  options.Parse(std::vector<std::string>{"--registry=r1,r2"});
  EXPECT_EQ(options.url, "r1,r2/tenantA/vol");
  EXPECT_TRUE(options.multi_tenant);
}

TEST_F(OptionsTest, TheEnvironmentIsReadOnlyByParseAll) {
  // Runs of blanks and blanks at both ends must do no harm, and --cache-size with its value in the
  // next token must still be read as a pair.
  setenv(kClientOptionsVariable, "  --no-atime   --cache-size 1G --http-port=9 ", 1);
  {
    Options options(kTestMemoryBytes);
    options.ParseAll(std::vector<std::string>{"--registry=r1", "--http-port=7"}, false);
    EXPECT_TRUE(options.no_atime);
    EXPECT_EQ(options.cache_size, "1G");
    // The given arguments win over the environment.
    EXPECT_EQ(options.http_port, 7);
  }
  {
    Argv argv({"prog", "--registry=r1"});
    Options options(kTestMemoryBytes);
    // The argv form of ParseAll has to read the variable just like the list form.
    options.ParseAll(argv.argc(), argv.argv(), false);
    EXPECT_TRUE(options.no_atime);
  }
  {
    Argv argv({"mount.velmora", "--registry=r1"});
    Options options(kTestMemoryBytes);
    // The variable is still set at this point, so the unchanged defaults below show that the mount
    // client's entry point does not look at it.
    EXPECT_THAT(options.ParseCommandLine(argv.argc(), argv.argv(), false), IsEmpty());
    EXPECT_FALSE(options.no_atime);
    EXPECT_EQ(options.cache_size, "1638M");
  }
  // Tabs are no separators, and leftovers of the variable are dropped.
  setenv(kClientOptionsVariable, "--unknown\t--no-atime", 1);
  Options options(kTestMemoryBytes);
  options.ParseAll(std::vector<std::string>{"--registry=r1"}, false);
  EXPECT_FALSE(options.no_atime);
}

// Each setting is given by a different subset of the sources, so its final value tells which
// source won. The port has four candidates: 1 on the command line, 4 in the environment, 2 in the
// `cfg` file and 3 in the default file.
TEST_F(OptionsTest, SourcesRankCommandLineThenCfgThenDefaultFile) {
  const std::string cfg = WriteFile("own.cfg",
                                    "registry=from-cfg\n"
                                    "http-port=2\n"
                                    "readdir-chunk-size=20\n");
  const std::string system = WriteFile("client.cfg",
                                       "registry=from-system\n"
                                       "http-port=3\n"
                                       "readdir-chunk-size=30\n"
                                       "connect-timeout=33\n"
                                       "no-atime\n");
  setenv(kClientOptionsVariable, "--http-port=4 --max-attempts=4", 1);

  Argv argv({"mount.velmora", "--cfg=" + cfg, "--http-port=1"});
  Options options(kTestMemoryBytes);
  options.SetDefaultConfigFile(system);
  options.ParseCommandLine(argv.argc(), argv.argv(), true);
  EXPECT_EQ(options.http_port, 1);
  EXPECT_EQ(options.readdir_chunk_size, 20);
  EXPECT_EQ(options.registry, "from-cfg");
  // Only the default file gives this one, so 33 shows that the file was read at all, after the
  // `cfg` file had taken the settings both of them name.
  EXPECT_EQ(options.connect_timeout, 33);
  EXPECT_TRUE(options.no_atime);
  // The environment offered 4; the value stays 0 because this entry point skips it.
  EXPECT_EQ(options.max_attempts, 0);
  EXPECT_EQ(options.linger_timeout, 1200);
  // A registry given without a port gets 7861.
  EXPECT_THAT(options.registry_addresses, ElementsAre("from-cfg:7861"));

  // On the ParseAll path the environment ranks after the arguments.
  Options library(kTestMemoryBytes);
  library.SetDefaultConfigFile(system);
  library.ParseAll(std::vector<std::string>{"--cfg=" + cfg}, true);
  // The command line's 1 is absent here, so the environment's 4 beats the 2 from the `cfg` file.
  EXPECT_EQ(library.http_port, 4);
  EXPECT_EQ(library.max_attempts, 4);
  EXPECT_EQ(library.readdir_chunk_size, 20);

  // Without the request the system-wide file is not read.
  Options without(kTestMemoryBytes);
  without.SetDefaultConfigFile(system);
  without.ParseAll(std::vector<std::string>{"--cfg=" + cfg}, false);
  // The default file would have set 33; 2 is the built-in value.
  EXPECT_EQ(without.connect_timeout, 2);
}

// The finishing sequence looks at `cfg` before it reads the default file, so a name that arrives
// from that file comes too late. The field still takes the value, but the port of 9 in the named
// file is never applied. Files therefore cannot chain to other files.
TEST_F(OptionsTest, ACfgNamedInAFileIsNotRead) {
  const std::string other = WriteFile("other.cfg", "http-port=9\n");
  const std::string system = WriteFile("client.cfg", "registry=r1\ncfg=" + other + "\n");
  Options options(kTestMemoryBytes);
  options.SetDefaultConfigFile(system);
  options.ParseAll(std::vector<std::string>{}, true);
  EXPECT_EQ(options.cfg, other);
  EXPECT_EQ(options.http_port, 0);
}

TEST_F(OptionsTest, ConfigFilesLogUnknownOptionsByNameOnly) {
  // Four kinds of unknown entry: a misspelt name with a value, a line starting with "#" (which is
  // no comment mark here), a closing tag with nothing open, and a whole block under a misspelt
  // tag. The block becomes one entry whose value is the text between the tags.
  const std::string path = WriteFile("client.cfg",
                                     "registry=r1\n"
                                     "key-passphrse=very secret\n"
                                     "  # note\n"
                                     "</ca>\n"
                                     "<kye>\n"
                                     "PRIVATE KEY MATERIAL\n"
                                     "</kye>\n");
  // Must exist before the file is read, since it has to see the messages as they are logged.
  ScopedLogCapture capture;
  Options options(kTestMemoryBytes);
  options.ReadConfigFile(path, true);
  EXPECT_EQ(options.registry, "r1");
  EXPECT_TRUE(capture.Contains("Reading configuration file: " + path));
  EXPECT_TRUE(capture.Contains("Unrecognized option key-passphrse in config file " + path));
  EXPECT_TRUE(capture.Contains("Unrecognized option # note in config file " + path));
  EXPECT_TRUE(capture.Contains("Unrecognized option </ca> in config file " + path));
  EXPECT_TRUE(capture.Contains("Unrecognized option kye in config file " + path));
  // The reader cuts each leftover at the first "=", so the value never reaches the log. These two
  // checks guard that: a typing mistake in an option name must not write a secret to it.
  EXPECT_FALSE(capture.Contains("very secret"));
  EXPECT_FALSE(capture.Contains("PRIVATE KEY MATERIAL"));
}

TEST_F(OptionsTest, ConfigFileErrorsNameTheFile) {
  // The first three errors come from the option parser and the others from the reader of the file
  // format. Both kinds must arrive as the same exception type with the same prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"key=\n", "the required argument for option '--key' is missing"},
      {"http-port=1\nhttp-port=2\n", "option '--http-port' cannot be specified more than once"},
      {"http-port=x\n", "the argument ('x') for option '--http-port' is invalid"},
      {"<ca> x\n", "No text after tag 'ca' allowed:  x"},
      {"<ca>\n</cert>\n", "Closing tag 'cert' does not match opening tag: ca"},
      {"<ca>\nA\n", "No closing tag found in config file for: ca"},
      {"=x\n", "No key found in: =x"},
  };
  for (const auto& [content, message] : cases) {
    SCOPED_TRACE(content);
    const std::string path = WriteFile("client.cfg", content);
    Options options(kTestMemoryBytes);
    try {
      // Passing false excuses only a file that cannot be opened; an error inside an optional file
      // is still raised.
      options.ReadConfigFile(path, false);
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_THAT(e.what(), HasSubstr("Failed to parse config file: " + path + " Error: "));
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
  }
}

TEST_F(OptionsTest, AMalformedFileChangesNoOption) {
  // The first line is valid by itself and would set the port to 5. The block that is never closed
  // must stop the file before that value is stored.
  const std::string path = WriteFile("client.cfg", "http-port=5\n<ca>\nA\n");
  Options options(kTestMemoryBytes);
  EXPECT_THROW(options.ReadConfigFile(path, false), InvalidCommandLineParametersException);
  EXPECT_EQ(options.http_port, 0);
}

TEST_F(OptionsTest, OnlyARequiredFileMustBeReadable) {
  const std::string missing = dir_ + "/missing.cfg";
  ScopedLogCapture capture;
  Options options(kTestMemoryBytes);
  options.ReadConfigFile(missing, false);
  // The message about reading a file is logged only after it has been opened, so a missing
  // optional file leaves no trace of its path.
  EXPECT_FALSE(capture.Contains(missing));
  try {
    options.ReadConfigFile(missing, true);
    ADD_FAILURE() << "no error";
  } catch (const InvalidCommandLineParametersException& e) {
    // The path appears twice because the inner exception is caught and wrapped by the same
    // function that threw it.
    EXPECT_EQ(std::string(e.what()), "Failed to parse config file: " + missing +
                                         " Error: Configuration file '" + missing +
                                         "' is not readable.");
  }
  // A `cfg` that names no file stops the entry point.
  Options entry(kTestMemoryBytes);
  // A file named by `cfg` counts as required even though the default file was not asked for.
  EXPECT_THROW(entry.ParseAll(std::vector<std::string>{"--registry=r1", "--cfg=" + missing}, false),
               InvalidCommandLineParametersException);
}

TEST_F(OptionsTest, FeaturesAreSwitchedByName) {
  {
    Options options(kTestMemoryBytes);
    // Names are separated by ":" and a leading "no" switches the feature off. The two pieces
    // therefore flip both flags away from their defaults.
    options.ParseAll({"--registry=r1", "--features=nooptions_test_on:options_test_off"}, false);
    EXPECT_FALSE(options_test_on.IsEnabled());
    EXPECT_TRUE(options_test_off.IsEnabled());
  }
  // The flag is still on from the block above; without this reset the next check would pass even
  // if "all" did nothing.
  DisableFeature("options_test_off");
  {
    Options options(kTestMemoryBytes);
    options.ParseAll({"--registry=r1", "--features=all"}, false);
    EXPECT_TRUE(options_test_off.IsEnabled());
  }
  DisableFeature("options_test_off");
  // The doubled separator makes an empty piece, which is refused as a feature with an empty name,
  // hence the message that ends in a blank.
  const std::pair<std::string, std::string> refused[] = {
      {"options_test_off::nooptions_test_on", "Unknown feature "},
      {"no_such_feature", "Unknown feature no_such_feature"},
  };
  for (const auto& [features, message] : refused) {
    Options options(kTestMemoryBytes);
    try {
      options.ParseAll({"--registry=r1", "--features=" + features}, false);
      ADD_FAILURE() << "no error";
    } catch (const InvalidCommandLineParametersException& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // The pieces before the unknown one stay applied, the rest is not.
  EXPECT_TRUE(options_test_off.IsEnabled());
  // The first block switched this flag off and "all" switched it on again. It is still on because
  // the piece that would disable it stands behind the empty one and is not reached.
  EXPECT_TRUE(options_test_on.IsEnabled());
}

TEST_F(OptionsTest, PublishesTheEnabledFeatures) {
  Metric* metric = MetricRegistry::Get().GetMetrics().at("/client/features");
  EXPECT_EQ(metric->description(), "List of features that are enabled in this client.");
  // Reads the metric anew on each call. Empty pieces are skipped, so an empty text gives an empty
  // set and not a set holding one empty name.
  const auto members = [metric] {
    const std::vector<std::string> names =
        SplitString(metric->GetTextValues().at(0).value, ",", /*skip_empty=*/true);
    return std::set<std::string>(names.begin(), names.end());
  };
  // Other tests of this process may have filled the set already.
  const std::set<std::string> before = members();
  // Makes the enabled features differ from the defaults, so the published names must follow the
  // flags' current state. The snapshot is taken first because the set may already hold this name.
  DisableFeature("options_test_on");

  Options options(kTestMemoryBytes);
  options.ParseAll({"--registry=r1", "--features=options_test_off"}, false);
  const std::set<std::string> after = members();
  const std::vector<std::string> enabled = GetEnabledFeatureNames();
  EXPECT_THAT(enabled, ::testing::Contains("negotiate_encryption"));
  EXPECT_THAT(enabled, ::testing::Contains("options_test_off"));
  for (const std::string& name : enabled) {
    EXPECT_TRUE(after.contains(name)) << name;
  }
  // The opposite direction: a published name must either have been there before or be enabled now.
  // Counting exactly one also catches a name listed twice among the enabled features.
  for (const std::string& name : after) {
    EXPECT_TRUE(before.contains(name) || std::ranges::count(enabled, name) == 1) << name;
  }
}

TEST_F(OptionsTest, DisallowingCrashReportsWins) {
  Options options(kTestMemoryBytes);
  options.ParseAll({"--registry=r1", "--allow-minidump-upload", "--disallow-minidump-upload"},
                   false);
  // The switch that forbids uploads wins even when both are given, and the finishing sequence puts
  // the result into the one field that crash handling reads.
  EXPECT_FALSE(options.allow_minidump_upload);

  Options allowed(kTestMemoryBytes);
  allowed.ParseAll({"--registry=r1", "--allow-minidump-upload"}, false);
  EXPECT_TRUE(allowed.allow_minidump_upload);
}

TEST_F(OptionsTest, BuildsTheRpcOptions) {
  rpc::RPCOptions record;
  {
    Options options(kTestMemoryBytes);
    // The subnet list has empty pieces at the start, in the middle and at the end; only "a" and
    // "b" may remain. A plain pass is enough here, since building the record needs no registry and
    // no validation.
    options.Parse(std::vector<std::string>{"--rpc-retry-mode=forever-unless-full",
                                           "--max-attempts=5", "--retry-delay=3",
                                           "--request-timeout=30", "--net-backend=dummy",
                                           "--prefer-ip-subnets=,a,,b,"});
    record = options.GetRPCOptions();
  }
  // The record holds its own copies: the option set is gone.
  EXPECT_EQ(record.retry_mode, 2);
  EXPECT_EQ(record.max_attempts, 5);
  EXPECT_EQ(record.retry_delay_s, 3);
  EXPECT_EQ(record.request_timeout_s, 30);
  EXPECT_FALSE(record.flag);
  EXPECT_FALSE(record.tls);
  EXPECT_EQ(record.net_backend, "dummy");
  EXPECT_THAT(record.preferred_subnets, ElementsAre("a", "b"));

  Options defaults(kTestMemoryBytes);
  // An empty pass leaves the defaults standing, so the record below shows what a client without
  // any settings uses.
  defaults.Parse(std::vector<std::string>{});
  const rpc::RPCOptions plain = defaults.GetRPCOptions();
  EXPECT_EQ(plain.retry_mode, 0);
  EXPECT_EQ(plain.max_attempts, 0);
  EXPECT_EQ(plain.retry_delay_s, 10);
  EXPECT_EQ(plain.request_timeout_s, 600);
  EXPECT_EQ(plain.net_backend, "asio");
  EXPECT_THAT(plain.preferred_subnets, IsEmpty());
}

TEST_F(OptionsTest, ReadsTheRetryModeByItsExactText) {
  // The numbers are what the RPC layer receives, and 5 has no text here. The last two texts are
  // not recognised: case matters, and an empty text is not the same as "undefined".
  const std::pair<std::string, int32_t> cases[] = {
      {"undefined", 0},   {"forever", 1}, {"forever-unless-full", 2},
      {"interactive", 3}, {"never", 4},   {"maintenance", 6},
      {"Forever", 0},     {"", 0},
  };
  for (const auto& [text, mode] : cases) {
    // A new capture for each text, so a warning from an earlier case cannot satisfy or spoil the
    // check of this one.
    ScopedLogCapture capture;
    Options options(kTestMemoryBytes);
    options.rpc_retry_mode = text;
    EXPECT_EQ(options.GetRPCOptions().retry_mode, mode) << text;
    // Checked in both directions: the two unknown texts must log the fallback, and the known ones
    // must not. "undefined" also maps to 0, but silently.
    EXPECT_EQ(capture.Contains("Unknown RPC retry mode " + text + ". Fallback to undefined."),
              text == "Forever" || text.empty())
        << text;
  }
}

TEST_F(OptionsTest, HelpListsTheVisibleGroupsInOrder) {
  Options options(kTestMemoryBytes);
  const std::string help = options.PrintUsage();
  const size_t general = help.find("General options:");
  const size_t optimizations = help.find("Optimizations:");
  const size_t ssl = help.find("SSL options:");
  const size_t error_handling = help.find("Error Handling options:");
  ASSERT_NE(general, std::string::npos);
  EXPECT_LT(general, optimizations);
  EXPECT_LT(optimizations, ssl);
  EXPECT_LT(ssl, error_handling);
  EXPECT_THAT(help, HasSubstr("-d [ --log-level ] arg (=WARN)"));
  // The default shown is computed from the memory size given to the constructor, so the help text
  // varies with the machine.
  EXPECT_THAT(help, HasSubstr("--cache-size arg (=1638M)"));
  EXPECT_THAT(help, HasSubstr("--cache-mappings arg (=1)"));
  EXPECT_THAT(help, HasSubstr("-h [ --help ]"));
  // A switch must not be shown as taking a value.
  EXPECT_THAT(help, Not(HasSubstr("-h [ --help ] arg")));
  for (const char* hidden : {"URL options", "Hidden options", "--registry", "--uuid", "--features",
                             "--net-backend", "Internal Options", "foreground"}) {
    EXPECT_THAT(help, Not(HasSubstr(hidden))) << hidden;
  }
  // One crash-report switch is listed: the one that changes the build's default.
  EXPECT_THAT(
      help, HasSubstr(IsReleaseBuild() ? "--disallow-minidump-upload" : "--allow-minidump-upload"));
  EXPECT_THAT(help, Not(HasSubstr(IsReleaseBuild() ? "--allow-minidump-upload"
                                                   : "--disallow-minidump-upload")));
}

TEST_F(OptionsTest, ADerivedSetTakesPartInEveryPass) {
  // "foreground" belongs to the derived set alone. Accepting it from a file shows that the extra
  // group takes part in file passes too.
  const std::string cfg = WriteFile("own.cfg", "registry=r1\nforeground\n");
  Argv argv({"mount.velmora", "r2/vol/a", dir_, "--cfg=" + cfg});
  PositionalOptions options;
  EXPECT_THAT(options.ParseCommandLine(argv.argc(), argv.argv(), false), IsEmpty());
  // One pass for the command line and one for the `cfg` file; the default file was not requested.
  EXPECT_EQ(options.list_passes, 2);
  EXPECT_EQ(options.validations, 1);
  EXPECT_TRUE(options.foreground);
  EXPECT_EQ(options.url, "r2/vol/a");
  EXPECT_EQ(options.mountpoint, dir_);
  // The registry from the file replaces "r2" from the URL, while the volume and the path inside it
  // still come from the URL: "r2/vol/a" gives "vol" and "/a".
  EXPECT_THAT(options.registry_addresses, ElementsAre("r1:7861"));
  EXPECT_EQ(options.volume, "vol");
  EXPECT_EQ(options.volume_path, "/a");
}

// The derived Parse fills the URL only after the base pass has returned, so that pass has nothing
// to expand. URL resolution must therefore do the expansion again before it splits the URL.
TEST_F(OptionsTest, AMultiTenantUrlFilledAfterThePassIsExpandedAtResolution) {
  Argv argv({"mount.velmora", "//tenantA/vol1", dir_, "--registry=r1,r2"});
  PositionalOptions options;
  options.ParseCommandLine(argv.argc(), argv.argv(), false);
  EXPECT_TRUE(options.multi_tenant);
  EXPECT_EQ(options.url, "r1,r2/tenantA/vol1");
  EXPECT_THAT(options.registry_addresses, ElementsAre("r1:7861", "r2:7861"));
  // In multi-tenant mode the volume name stays empty and the tenant with its volume goes into the
  // path, without a leading slash.
  EXPECT_EQ(options.volume, "");
  EXPECT_EQ(options.volume_path, "tenantA/vol1");
}

}  // namespace
}  // namespace velmora
