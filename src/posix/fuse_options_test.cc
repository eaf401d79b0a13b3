// The mount program's option set: command lines as mount(8) and users give
// them, against the items left for FUSE, the switches they set and the exact
// error texts.

#include "posix/fuse_options.h"

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "options/options_test_support.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing_support::Argv;
using testing_support::kTestMemoryBytes;

// Keeps the option set of the latest parse in options_, so a test can first compare the error text
// and then look at the fields.
class FuseOptionsTest : public testing_support::OptionsTestBase {
 protected:
  // Parses `args` after the program name and finishes parsing as the mount
  // program does; returns the error text, empty on success.
  std::string ParseMountLine(std::vector<std::string> args) {
    args.insert(args.begin(), "mount.velmora");
    Argv argv(args);
    // A new object for each line: fuse_option_lists_parsed_, umask_ and the switches are never
    // reset by parsing, so a reused one would carry the previous line's results into the next.
    options_ = std::make_unique<FuseOptions>(kTestMemoryBytes);
    try {
      EXPECT_THAT(options_->Parse(argv.argc(), argv.argv()), IsEmpty());
      // Errors of Validate, such as a missing mount point, surface here and not in Parse, so both
      // calls share one try block.
      options_->FinishParsing(/*read_default_config=*/false);
    } catch (const InvalidCommandLineParametersException& e) {
      // Only option errors become text. An exception of another type leaves the helper and fails
      // the test.
      return e.what();
    }
    return "";
  }

  std::unique_ptr<FuseOptions> options_;
};

// Runs a table of command lines through ParseMountLine. A row holds the arguments, the items
// expected in fuse_options_, the exact error text (empty for success) and a check of the fields
// that the line should have changed.
TEST_F(FuseOptionsTest, OptionLinesGiveTheItemsForFuseTheSwitchesAndTheErrors) {
  using Check = std::function<void(const FuseOptions&)>;
  // For rows where the item list or the error text says enough.
  const Check kNothing = [](const FuseOptions&) {};
  const std::string kIntr =
      "The option -o intr will be ignored as command line parameter and not passed through to "
      "Fuse. Use --interrupt-signal instead.";
  const std::string kIntrSignal =
      "The option -o intr_signal will be ignored as command line parameter and not passed "
      "through to Fuse. Use --interrupt-signal instead.";
  const struct {
    const char* name;
    std::vector<std::string> args;
    // Compared in order and after Validate, so items it drops or consumes, such as nouser_xattr,
    // must not appear here.
    std::vector<std::string> for_fuse;
    std::string error;
    Check check;
  } kCases[] = {
      {"plain", {"reg/vol", "/mnt"}, {}, "", [](const FuseOptions& o) {
         EXPECT_EQ(o.url, "reg/vol");
         EXPECT_EQ(o.mountpoint, "/mnt");
         EXPECT_TRUE(o.user_xattr_);
         EXPECT_TRUE(o.default_permissions_);
         EXPECT_FALSE(o.foreground_);
         EXPECT_EQ(o.umask_, -1);
       }},
      {"allow_other,ro and nouser_xattr",
       {"reg/vol", "/mnt", "-o", "allow_other,ro,nouser_xattr"},
       {"allow_other", "ro"},
       "",
       [](const FuseOptions& o) { EXPECT_FALSE(o.user_xattr_); }},
      {"an item that is a switch", {"-o", "foreground", "reg/vol", "/mnt"}, {}, "",
       [](const FuseOptions& o) { EXPECT_TRUE(o.foreground_); }},
      {"items that are switches of both groups",
       {"reg/vol", "/mnt", "-o", "private,highlevel,allow_other"},
       {"allow_other"},
       "",
       [](const FuseOptions& o) {
         // The two switches sit in different groups, private_ under the listed options and
         // highlevel_ under the advanced ones; both must be known to the base pass that reads the
         // items.
         EXPECT_TRUE(o.private_);
         EXPECT_TRUE(o.highlevel_);
       }},
      {"an item that is a general option", {"reg/vol", "/mnt", "-o", "log-level=DEBUG"}, {}, "",
       [](const FuseOptions& o) { EXPECT_EQ(o.log_level, "DEBUG"); }},
      {"empty items", {"reg/vol", "/mnt", "-o", "a,,b", "-o", ""}, {"a", "b"}, "", kNothing},
      {"several lists in order", {"-oa", "reg/vol", "/mnt", "-o", "b,c"}, {"a", "b", "c"}, "",
       kNothing},
      {"ignored items", {"reg/vol", "/mnt", "-o", "_netdev,user,users,user_xattr"}, {}, "",
       kNothing},
      {"items only fstab knows",
       {"reg/vol", "/mnt", "-o",
        "defaults,auto,nofail,nouser,x-systemd.automount,comment=systemd.mount,noauto,rw"},
       {"noauto", "rw"},
       "",
       kNothing},
      {"default_permissions passes", {"reg/vol", "/mnt", "-o", "default_permissions"},
       {"default_permissions"}, "",
       [](const FuseOptions& o) { EXPECT_TRUE(o.default_permissions_); }},
      {"intr", {"reg/vol", "/mnt", "-o", "allow_other,intr"}, {}, kIntr, kNothing},
      {"intr_signal", {"reg/vol", "/mnt", "-o", "intr_signal=10"}, {}, kIntrSignal, kNothing},
      {"look-alikes of intr pass", {"reg/vol", "/mnt", "-o", "intr_signalx,interrupt,INTR"},
       {"intr_signalx", "interrupt", "INTR"}, "", kNothing},
      {"every switch",
       {"-f", "-v", "-s", "-n", "-F", "--private", "--highlevel", "--no-fsname-prefix",
        "--disable-xattrs", "--auto-invalidate-data", "reg/vol", "/mnt"},
       {},
       "",
       [](const FuseOptions& o) {
         EXPECT_TRUE(o.foreground_ && o.verbose_ && o.sloppy_ && o.no_mtab_ && o.fake_);
         EXPECT_TRUE(o.private_ && o.highlevel_ && o.no_fsname_prefix_ && o.disable_xattrs_ &&
                     o.auto_invalidate_data_);
       }},
      {"sticky short switches", {"-fvo", "ro", "reg/vol", "/mnt"}, {"ro"}, "",
       [](const FuseOptions& o) { EXPECT_TRUE(o.foreground_ && o.verbose_); }},
      {"mount(8)'s form", {"reg/vol", "/mnt", "-o", "rw,allow_other", "-t", "fuse.velmora"},
       {"rw", "allow_other"}, "",
       [](const FuseOptions& o) { EXPECT_EQ(o.type_, "fuse.velmora"); }},
      {"type fuse, sticky", {"reg/vol", "/mnt", "-tfuse"}, {}, "", kNothing},
      {"another type", {"reg/vol", "/mnt", "-t", "nfs"}, {},
       "Unsupported file system type 'nfs': mount.velmora mounts fuse.velmora.", kNothing},
      {"octal umask", {"reg/vol", "/mnt", "-o", "umask=022"}, {"umask=022"}, "",
       [](const FuseOptions& o) { EXPECT_EQ(o.umask_, 022); }},
      {"decimal umask", {"reg/vol", "/mnt", "-o", "umask=18"}, {"umask=18"}, "",
       [](const FuseOptions& o) { EXPECT_EQ(o.umask_, 18); }},
      {"hexadecimal umask, the largest", {"reg/vol", "/mnt", "-o", "umask=0x1FF"},
       {"umask=0x1FF"}, "", [](const FuseOptions& o) { EXPECT_EQ(o.umask_, 0777); }},
      {"umask 0", {"reg/vol", "/mnt", "-o", "umask=0"}, {"umask=0"}, "",
       [](const FuseOptions& o) { EXPECT_EQ(o.umask_, 0); }},
      {"no default permissions", {"--no-default-permissions", "reg/vol", "/mnt"}, {}, "",
       [](const FuseOptions& o) {
         // Parsing sets the first field, but only Validate clears the second, so this pair also
         // shows that validation ran.
         EXPECT_TRUE(o.no_default_permissions_);
         EXPECT_FALSE(o.default_permissions_);
       }},
      {"missing mount point", {"reg/vol"}, {}, "missing mount point.", kNothing},
      {"missing registry", {"--no-atime"}, {}, "No registry address found in any configuration",
       kNothing},
      {"a third positional argument", {"reg/vol", "/mnt", "/other"}, {},
       "too many positional options have been specified on the command line", kNothing},
      {"an unknown option", {"reg/vol", "/mnt", "--bogus=secret"}, {},
       "unrecognised option '--bogus'", kNothing},
      {"an unknown short option", {"reg/vol", "/mnt", "-Xsecret"}, {}, "unrecognised option '-X'",
       kNothing},
      {"a switch with a value in a list", {"reg/vol", "/mnt", "-o", "foreground=1"}, {},
       "option '--foreground' does not take any arguments", kNothing},
      {"-o inside a list", {"reg/vol", "/mnt", "-o", "ro,options=allow_other"}, {},
       "A -o list cannot hold the option 'options': options=allow_other", kNothing},
      {"-o without its value", {"reg/vol", "/mnt", "-o"}, {},
       "the required argument for option '--options' is missing", kNothing},
      {"help checks nothing", {"-h", "-o", "intr"}, {"intr"}, "",
       [](const FuseOptions& o) { EXPECT_TRUE(o.help); }},
      {"the version checks nothing", {"--version"}, {}, "", kNothing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMountLine(c.args), c.error);
    // Rows with an error stop at the text. Validate replaces fuse_options_ only after its whole
    // walk, so after "allow_other,intr" the list would still hold both items and mean nothing.
    if (c.error.empty()) {
      // With -h Validate returns before the walk, which is why that row expects the otherwise
      // refused "intr" to be still in the list.
      EXPECT_THAT(options_->fuse_options_, ElementsAreArray(c.for_fuse));
      c.check(*options_);
    }
  }
}

TEST_F(FuseOptionsTest, UmaskItemsOutsideTheRangeOrWithTrailingTextAreErrors) {
  // Each value fails for its own reason: "0778" has a digit octal lacks, "01000", "512" and
  // "0x200" are all 512, one above the limit, and signs, blanks and stray letters are no digits.
  // The last two exceed 64 bits; they are refused because the loop stops as soon as the mask
  // passes 511, so no overflow can bring it back into range.
  for (const std::string value :
       {"0778", "01000", "512", "0x200", "022x", "0x", "x1", "-1", "+1", " 22", "22 ",
        "99999999999999999999999", "0x1ff0000000000000000"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseMountLine({"reg/vol", "/mnt", "-o", "umask=" + value}),
              "Invalid -o umask=" + value +
                  ": give a mask from 0 to 0777 (a leading 0 for octal, 0x for hexadecimal).");
  }
  // Called directly with empty text: there is no digit to read, so the value is invalid before the
  // loop starts.
  EXPECT_THROW(ParseUmaskOption(""), InvalidCommandLineParametersException);
  // The accepted edges: "0777", "511" and "0X1ff" are the same largest mask in three bases, and
  // "0" and "00" are octal zeros.
  for (const auto& [value, mask] : std::vector<std::pair<std::string, int32_t>>{
           {"0", 0}, {"00", 0}, {"0777", 0777}, {"511", 511}, {"0X1ff", 0777}, {"077", 077}}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ParseUmaskOption(value), mask);
  }
}

// With nothing but the program name, Validate returns before it asks for a registry address or a
// mount point, so FinishParsing must not throw.
TEST_F(FuseOptionsTest, NoArgumentsChecksNothing) {
  Argv bare({"mount.velmora"});
  FuseOptions options(kTestMemoryBytes);
  EXPECT_THAT(options.Parse(bare.argc(), bare.argv()), IsEmpty());
  EXPECT_TRUE(options.no_arguments);
  EXPECT_NO_THROW(options.FinishParsing(false));
}

TEST_F(FuseOptionsTest, DefaultPermissionsOffWarnsOfTheCost) {
  // Has to exist before the parse, as Validate logs the warning while ParseMountLine runs.
  ScopedLogCapture capture;
  EXPECT_EQ(ParseMountLine({"reg/vol", "/mnt", "--no-default-permissions"}), "");
  EXPECT_TRUE(capture.Contains(
      "The kernel metadata cache has been disabled (mount option default_permissions not set). "
      "This has a performance impact and is only necessary if explicitly advised for specific "
      "use cases."));
}

TEST_F(FuseOptionsTest, OtherSourcesGiveFuseOptionsAndTheFirstSourceWins) {
  // The environment, when the command line gives no list.
  setenv(kClientOptionsVariable, "-o allow_other,foreground --private", 1);
  FuseOptions from_environment(kTestMemoryBytes);
  // This line has no -o, so the environment's list is the first one given. Its item "foreground"
  // is taken as a switch, which leaves only allow_other for FUSE.
  from_environment.ParseAll(std::vector<std::string>{"reg/vol", "/mnt"}, false);
  EXPECT_THAT(from_environment.fuse_options_, ElementsAre("allow_other"));
  EXPECT_TRUE(from_environment.foreground_);
  EXPECT_TRUE(from_environment.private_);

  // The command line's list wins; its switches are set all the same.
  FuseOptions both(kTestMemoryBytes);
  both.ParseAll(std::vector<std::string>{"reg/vol", "/mnt", "-o", "ro"}, false);
  EXPECT_THAT(both.fuse_options_, ElementsAre("ro"));
  // "foreground" stood inside the environment's list, which lost to "-o ro" and was never split.
  // --private stood outside that list and therefore still counts.
  EXPECT_FALSE(both.foreground_);
  EXPECT_TRUE(both.private_);
  // Removed so that the option sets built below, and later tests in the same process, do not read
  // it.
  unsetenv(kClientOptionsVariable);

  // A configuration file, and a positional argument of the command line
  // before it.
  const std::string cfg = WriteFile("client.cfg", "options = ro,nouser_xattr\nforeground\n");
  Argv argv({"mount.velmora", "reg/vol", "/mnt", "-c", cfg});
  FuseOptions from_file(kTestMemoryBytes);
  from_file.Parse(argv.argc(), argv.argv());
  from_file.FinishParsing(false);
  // The file's list held two items; Validate consumed nouser_xattr, which shows in user_xattr_ on
  // the next line.
  EXPECT_THAT(from_file.fuse_options_, ElementsAre("ro"));
  EXPECT_FALSE(from_file.user_xattr_);
  EXPECT_TRUE(from_file.foreground_);
  EXPECT_EQ(from_file.mountpoint, "/mnt");

  // An option neither set knows is an error in a file too.
  const std::string bad = WriteFile("bad.cfg", "no-such-option = secret\n");
  Argv with_bad({"mount.velmora", "reg/vol", "/mnt", "-c", bad});
  FuseOptions refused(kTestMemoryBytes);
  // Left outside the try block: the bad file is expected to be refused by FinishParsing, not by
  // this call.
  refused.Parse(with_bad.argc(), with_bad.argv());
  try {
    refused.FinishParsing(false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidCommandLineParametersException& e) {
    // The message names the option but not its value "secret", which UnknownOptionName cuts off at
    // the "=".
    EXPECT_EQ(std::string(e.what()), "Failed to parse config file: " + bad +
                                         " Error: unrecognised option '--no-such-option'");
  }
}

TEST_F(FuseOptionsTest, HelpShowsTheMountOptionsAndTheGeneralOnes) {
  FuseOptions options(kTestMemoryBytes);
  const std::string help = options.PrintUsage();
  // rfind with position 0 can match only at the start, so this checks a prefix: the usage text, an
  // empty line, then the heading of the first group.
  EXPECT_EQ(help.rfind(
                "mount.velmora: Mounts a Velmora volume.\n\nUsage: \n\tmount.velmora [options] "
                "[[<dir-host>[:port]/]<volume-name> [<mount point>]]\n\n  Example: mount.velmora "
                "localhost/myVolume ~/mnt\n\nOptions:\n",
                0),
            0u);
  EXPECT_THAT(help, HasSubstr("-f [ --foreground ]"));
  EXPECT_THAT(help, HasSubstr("Passes '-o <option>' to Fuse."));
  EXPECT_THAT(help, HasSubstr("  -s "));
  EXPECT_THAT(help, HasSubstr("ACL and extended attributes Support:\n  -o nouser_xattr   Disable "
                              "user defined extended attributes."));
  EXPECT_THAT(help, HasSubstr("General options"));
  EXPECT_THAT(help, HasSubstr("SSL options"));
  // These belong to groups that PrintUsage does not stream: the advanced switch, the keys of the
  // positional arguments and the mount helper's type.
  EXPECT_THAT(help, Not(HasSubstr("highlevel")));
  EXPECT_THAT(help, Not(HasSubstr("volume_url")));
  EXPECT_THAT(help, Not(HasSubstr("--type")));
}

TEST_F(FuseOptionsTest, TheKernelAclFlagIsTheOptionSetsVirtual) {
  FuseOptions options(kTestMemoryBytes);
  // Read through the base type, as code that holds only an Options sees it; the override must
  // answer with the current field, not a copy from construction.
  const Options& base = options;
  EXPECT_FALSE(base.posix_acls_enabled());
  options.kernel_posix_acls_ = true;
  EXPECT_TRUE(base.posix_acls_enabled());
  // The plain general set has no such field and answers false.
  EXPECT_FALSE(Options(kTestMemoryBytes).posix_acls_enabled());
}

}  // namespace
}  // namespace velmora
