/*
 * Exercises tunable constants through the routes that reach them: direct SetFromString calls,
 * lookup by name, command-line options and scoped overrides in tests. The constants below are
 * static objects shared by the tests in this process, so they register before main runs, and a
 * change made in one test would be visible in the next. The fixture therefore restores them after
 * each of its tests and then checks the whole registry. Two sets of rules for reading text meet
 * here: SetFromString, which the registry's values go through, and the stricter one of options and
 * scoped tunables, which differ most for bool. The last test lets readers race with a writer on
 * the text constant.
 */
#include "base/global_constant.h"

#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/internal_options.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

namespace po = boost::program_options;

using ::testing::HasSubstr;
using ::testing::Not;

GlobalConstant<bool> test_bool("test.bool", false, "a bool");
// A constant whose default is true is needed to see an "off" word take effect: on test_bool, whose
// default is false, such a word would change nothing.
GlobalConstant<bool> test_bool_on("test.bool_on", true, "a bool that is on unless set");
GlobalConstant<int32_t> test_int32("test.int32", 24, "an int");
GlobalConstant<uint32_t> test_uint32("test.uint32", 7, "an unsigned int");
GlobalConstant<int64_t> test_int64("test.int64", -3, "a long");
GlobalConstant<uint64_t> test_uint64("test.uint64", 5, "an unsigned long");
GlobalConstant<uint16_t> test_uint16("test.uint16", 9, "an unsigned short");
GlobalConstant<char> test_char("test.char", '#', "a char");
GlobalConstant<float> test_float("test.float", 0.25f, "a float");
GlobalConstant<double> test_double("test.double", 0.1, "a double");
GlobalConstant<std::string> test_string("test.string", "abc", "a text");
// The name contains "featureManager", so this constant is in the registry and can be set by name,
// but must not show up as a command-line option or in the help text.
GlobalConstant<bool> test_hidden("a.featureManager.b", false, "not an option");
// The names in these two pairs differ in the bytes that decide a byte-wise order: 'Z' (0x5A) sorts
// before 'a' (0x61), and '.' (0x2E) before '_' (0x5F). An order that ignores case would put
// "alpha" before "Zeta".
GlobalConstant<int32_t> order_upper("Zeta_order_test", 0, "order");
GlobalConstant<int32_t> order_lower("alpha_order_test", 0, "order");
GlobalConstant<int32_t> order_dot("a.b_order_test", 0, "order");
GlobalConstant<int32_t> order_underscore("a_b_order_test", 0, "order");

// Puts every test constant back to its default after each test.
class GlobalConstantTest : public ::testing::Test {
 protected:
  // The defaults are written out again here because DefaultToString is not always readable by
  // SetFromString: for the char it gives "35", two characters, which the char parser refuses.
  // These texts must stay equal to the defaults in the definitions above.
  void TearDown() override {
    test_bool.SetFromString("false");
    test_bool_on.SetFromString("true");
    test_int32.SetFromString("24");
    test_uint32.SetFromString("7");
    test_int64.SetFromString("-3");
    test_uint64.SetFromString("5");
    test_uint16.SetFromString("9");
    test_char.SetFromString("#");
    test_float.SetFromString("0.25");
    test_double.SetFromString("0.1");
    test_string.SetFromString("abc");
    test_hidden.SetFromString("false");
    // Covers every registered constant, not just the test ones. A test that changes another
    // constant has to put it back itself, or it fails here.
    for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
      ASSERT_TRUE(constant->IsDefault()) << constant->GetName();
    }
  }
};

struct TextCase {
  // Held through the interface so that one table can mix constants of different value types.
  GlobalConstantInterface* constant;
  const char* text;
  bool accepted;
  const char* value_after;  // ValueToString after the call
};

TEST_F(GlobalConstantTest, TextForms) {
  // The rows run in order on the same constants with no reset in between. A refused row therefore
  // expects the value left by the last accepted row of that constant: "2147483648" is refused and
  // still shows 2147483647 from the row before. Adding or moving a row can change what later rows
  // must expect.
  const TextCase cases[] = {
      // bool: true exactly when the text contains "true"; never refused.
      {&test_bool, "true", true, "1"},
      {&test_bool, "TRUEtrue", true, "1"},
      {&test_bool, "untrue", true, "1"},
      {&test_bool, "True", true, "0"},
      {&test_bool, "1", true, "0"},
      {&test_bool, "yes", true, "0"},
      {&test_bool, "", true, "0"},
      // int32
      {&test_int32, "-2147483648", true, "-2147483648"},
      {&test_int32, "+7", true, "7"},
      {&test_int32, "2147483647", true, "2147483647"},
      {&test_int32, "2147483648", false, "2147483647"},
      {&test_int32, "-2147483649", false, "2147483647"},
      {&test_int32, " 5", false, "2147483647"},
      {&test_int32, "5 ", false, "2147483647"},
      {&test_int32, "", false, "2147483647"},
      {&test_int32, "-", false, "2147483647"},
      {&test_int32, "+-1", false, "2147483647"},
      {&test_int32, "0x10", false, "2147483647"},
      // int64
      {&test_int64, "-9223372036854775808", true, "-9223372036854775808"},
      {&test_int64, "9223372036854775807", true, "9223372036854775807"},
      {&test_int64, "9223372036854775808", false, "9223372036854775807"},
      // uint32: a "-" wraps around the width.
      {&test_uint32, "-1", true, "4294967295"},
      {&test_uint32, "4294967296", false, "4294967295"},
      {&test_uint32, "+12", true, "12"},
      // uint64
      {&test_uint64, "18446744073709551615", true, "18446744073709551615"},
      {&test_uint64, "18446744073709551616", false, "18446744073709551615"},
      {&test_uint64, "-1", true, "18446744073709551615"},
      // uint16
      {&test_uint16, "-1", true, "65535"},
      {&test_uint16, "65535", true, "65535"},
      {&test_uint16, "65536", false, "65535"},
      {&test_uint16, "-65535", true, "1"},
      {&test_uint16, "-0", true, "0"},
      // char: exactly one character, shown as its code.
      {&test_char, "x", true, "120"},
      {&test_char, "#", true, "35"},
      {&test_char, "ab", false, "35"},
      {&test_char, "", false, "35"},
      // double: fixed notation with six decimals.
      {&test_double, "1e3", true, "1000.000000"},
      {&test_double, "0.5", true, "0.500000"},
      {&test_double, "-2.25E-1", true, "-0.225000"},
      {&test_double, "INF", true, "inf"},
      {&test_double, "-Infinity", true, "-inf"},
      {&test_double, "1e", false, "-inf"},
      {&test_double, "1.5 ", false, "-inf"},
      {&test_double, " 1.5", false, "-inf"},
      {&test_double, "1.5x", false, "-inf"},
      {&test_double, "", false, "-inf"},
      {&test_double, "+", false, "-inf"},
      {&test_double, "1e400", false, "-inf"},
      // float
      {&test_float, "0.5", true, "0.500000"},
      {&test_float, "1e39", false, "0.500000"},
      {&test_float, "-inf", true, "-inf"},
      // text: anything, as it is.
      {&test_string, "", true, ""},
      {&test_string, " spaced text ", true, " spaced text "},
  };
  for (const TextCase& c : cases) {
    // The call has to come before ValueToString is read below, as it is what changes the value.
    // Both are EXPECT checks, so one bad row does not hide the rest.
    EXPECT_EQ(c.constant->SetFromString(c.text), c.accepted)
        << c.constant->GetName() << " <- '" << c.text << "'";
    EXPECT_EQ(c.constant->ValueToString(), c.value_after)
        << c.constant->GetName() << " <- '" << c.text << "'";
  }
}

TEST_F(GlobalConstantTest, NanIsNeverTheDefault) {
  for (const char* text : {"nan", "NaN(1)", "-nan", "nan()"}) {
    ASSERT_TRUE(test_double.SetFromString(text)) << text;
    // isnan is needed because a NaN compares unequal to everything, itself included. For the same
    // reason an equality test against the default can never succeed.
    EXPECT_TRUE(std::isnan(test_double.Get())) << text;
    EXPECT_FALSE(test_double.IsDefault()) << text;
  }
  // Characters after a complete NaN form make the whole text invalid, just as trailing characters
  // do for ordinary numbers.
  EXPECT_FALSE(test_double.SetFromString("nan(1)x"));
  EXPECT_FALSE(test_double.SetFromString("nanx"));
}

TEST_F(GlobalConstantTest, GetDefaultAndIsDefault) {
  EXPECT_EQ(test_int32.Get(), 24);
  EXPECT_EQ(test_char.Get(), '#');
  EXPECT_EQ(test_string.Get(), "abc");
  EXPECT_TRUE(test_int32.IsDefault());
  ASSERT_TRUE(test_int32.SetFromString("25"));
  EXPECT_EQ(test_int32.Get(), 25);
  EXPECT_FALSE(test_int32.IsDefault());
  EXPECT_EQ(test_int32.DefaultToString(), "24");
  // IsDefault compares values and does not remember whether the constant was ever set, so writing
  // 24 again makes it true.
  ASSERT_TRUE(test_int32.SetFromString("24"));
  EXPECT_TRUE(test_int32.IsDefault());

  // Defaults are printed in the same form as current values: '#' as its code 35, false as "0", and
  // 0.1 with six decimals.
  EXPECT_EQ(test_char.DefaultToString(), "35");
  EXPECT_EQ(test_bool.DefaultToString(), "0");
  EXPECT_EQ(test_double.DefaultToString(), "0.100000");
  EXPECT_EQ(test_string.DefaultToString(), "abc");
  ASSERT_TRUE(test_string.SetFromString("xyz"));
  EXPECT_FALSE(test_string.IsDefault());
}

TEST_F(GlobalConstantTest, RegistryOrderLookupAndOverride) {
  std::vector<std::string> names;
  for (const GlobalConstantInterface* constant : *GetGlobalConstants()) {
    names.push_back(constant->GetName());
  }
  // std::string also compares bytes as unsigned values, so is_sorted checks the order that the
  // registry promises.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto position = [&](const std::string& name) {
    // A name that is not found gives names.size(), which is why the loop below tests for presence
    // with a "less than size" comparison.
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(position("Zeta_order_test"), position("alpha_order_test"));
  EXPECT_LT(position("a.b_order_test"), position("a_b_order_test"));
  // The logging tunables and the ACL limit are registered like any other.
  for (const char* name : {"i_am_feeling_happy", "logging_disable_dedup",
                           "journald-stackdump-level", "check-acl-principal-max-length"}) {
    EXPECT_LT(position(name), static_cast<long>(names.size())) << name;
  }

  EXPECT_TRUE(SetGlobalConstant("test.int32", "99"));
  EXPECT_EQ(test_int32.Get(), 99);
  // False has two causes in this group: the constant refuses the text, as here, where 99 stays in
  // place, or no constant has exactly that name. Lookup is case-sensitive, so "TEST.INT32" finds
  // nothing.
  EXPECT_FALSE(SetGlobalConstant("test.int32", "nine"));
  EXPECT_EQ(test_int32.Get(), 99);
  EXPECT_FALSE(SetGlobalConstant("TEST.INT32", "1"));
  EXPECT_FALSE(SetGlobalConstant("no.such.constant", "1"));
  // Names with "featureManager" are constants, only not options.
  EXPECT_TRUE(SetGlobalConstant("a.featureManager.b", "true"));
  EXPECT_TRUE(test_hidden.Get());

  EXPECT_EQ(GetGlobalConstantDefaultValue("test.uint16"), "9");
}

TEST_F(GlobalConstantTest, DuplicateNameThrowsAndLeavesTheFirst) {
  try {
    // The constructor must throw before the registry keeps the pointer. This object is a local,
    // and a constant's trivial destructor would not take it out of the registry again.
    GlobalConstant<int32_t> duplicate("test.int32", 1, "again");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "GlobalConstant with name test.int32 already exists");
  }
  EXPECT_TRUE(SetGlobalConstant("test.int32", "3"));
  EXPECT_EQ(test_int32.Get(), 3);
  // The refused constant left no option behind.
  int options = 0;
  // Counts matches instead of stopping at the first, so that a second option with the same name
  // would show up as 2.
  for (const auto& option : GetInternalOptionsDescription().options()) {
    options += option->long_name() == "test.int32" ? 1 : 0;
  }
  EXPECT_EQ(options, 1);
}

TEST_F(GlobalConstantTest, InternalOptionHelpByExactName) {
  EXPECT_EQ(InternalOptionHelp("test.int32"), "an int");
  EXPECT_EQ(InternalOptionHelp("test.string"), "a text");
  // Unknown names, a prefix of an option and constants that are no option.
  for (const char* key : {"no.such.constant", "test.int", "", "a.featureManager.b"}) {
    // The key "test.int" is the start of several option names and the empty key is the start of
    // all of them, so a lookup by prefix would wrongly return a help text here.
    EXPECT_FALSE(InternalOptionHelp(key).has_value()) << key;
  }
}

// Needs no fixture, since the fatal call runs in a child process and changes no constant here.
// googletest runs suites whose names end in "DeathTest" first, which keeps the child process clear
// of the threads that another test starts. The parentheses in the pattern are escaped because it
// is a regular expression.
TEST(GlobalConstantDeathTest, UnknownDefaultValueIsFatal) {
  EXPECT_DEATH(GetGlobalConstantDefaultValue("no.such.constant"),
               "Assertion has failed constant != GetGlobalConstants\\(\\)->end\\(\\): "
               "no.such.constant");
}

TEST_F(GlobalConstantTest, LogsOnlyConstantsThatDiffer) {
  ASSERT_TRUE(test_uint16.SetFromString("10"));
  ASSERT_TRUE(test_char.SetFromString("x"));
  ScopedLogCapture capture;
  LogNonDefaultGlobalConstants();
  EXPECT_EQ(capture.Count("GlobalConstant test.uint16 is set to 10 (default=9)"), 1);
  EXPECT_EQ(capture.Count("GlobalConstant test.char is set to 120 (default=35)"), 1);
  EXPECT_EQ(capture.Count("test.int32"), 0);
  const std::vector<std::string> lines = capture.lines();
  // Exactly two lines also means that no other registered constant was reported. It is an ASSERT
  // because the checks below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[ I |"));
  EXPECT_THAT(lines[0], HasSubstr("test.char"));  // name order
}

TEST_F(GlobalConstantTest, AclPrincipalLength) {
  EXPECT_TRUE(checks::IsValidAclPrincipal(std::string(1000, 'a')));
  ASSERT_TRUE(SetGlobalConstant("check-acl-principal-max-length", "8"));
  // The limit is inclusive: with 8, a name of eight bytes passes and one of nine does not.
  EXPECT_TRUE(checks::IsValidAclPrincipal("12345678"));
  EXPECT_FALSE(checks::IsValidAclPrincipal("123456789"));
  EXPECT_TRUE(checks::IsValidAclPrincipal(""));
  // The fixture does not reset this constant, so the test does it, and the registry check in
  // TearDown depends on that.
  ASSERT_TRUE(SetGlobalConstant("check-acl-principal-max-length", "0"));
}

// Parses a command line against "Internal Options" the way the option set
// does: store, then notify.
void Parse(std::vector<std::string> args) {
  // The parser skips the first entry as the program name, so without a placeholder the first real
  // option would be lost.
  std::vector<const char*> argv = {"prog"};
  for (const std::string& arg : args) {
    // The pointers refer to the strings in args, which live until the function returns. Iterating
    // by reference matters: pointers into a per-iteration copy would dangle.
    argv.push_back(arg.c_str());
  }
  po::variables_map vm;
  // unix_style includes guessing, which would accept an unambiguous prefix of an option name, so
  // that bit is removed. The map is new for each call because store does not replace a value that
  // an earlier store has put there.
  po::store(po::command_line_parser(static_cast<int>(argv.size()), argv.data())
                .options(GetInternalOptionsDescription())
                .style(po::command_line_style::unix_style &
                       ~po::command_line_style::allow_guessing)
                .run(),
            vm);
  po::notify(vm);
}

TEST_F(GlobalConstantTest, InternalOptionsSetConstants) {
  // "yes" turns the bool on here, while SetFromString reads the same word as false. The char shows
  // the form with the value as a separate argument, "q r" is one argument containing a space, and
  // -1 wraps to 65535 in 16 bits.
  Parse({"--test.int32=5", "--test.bool=yes", "--test.char", "x", "--test.string=q r",
         "--test.uint16=-1", "--test.double=1e3"});
  EXPECT_EQ(test_int32.Get(), 5);
  EXPECT_TRUE(test_bool.Get());
  EXPECT_EQ(test_char.Get(), 'x');
  EXPECT_EQ(test_string.Get(), "q r");
  EXPECT_EQ(test_uint16.Get(), 65535);
  EXPECT_EQ(test_double.Get(), 1000.0);
}

TEST_F(GlobalConstantTest, ParsingAgainKeepsValuesSetSince) {
  Parse({"--test.int32=5"});
  ASSERT_EQ(test_int32.Get(), 5);
  // Values that arrive later, e.g. from the registry.
  ASSERT_TRUE(SetGlobalConstant("test.int32", "7"));
  ASSERT_TRUE(SetGlobalConstant("test.string", "pushed"));
  ASSERT_TRUE(SetGlobalConstant("test.bool", "true"));
  // This command line does not name the constants set above. If parsing wrote the defaults of
  // absent options into their constants, test.int32 would fall back from 7 to 24 here.
  Parse({"--test.uint32=3"});
  EXPECT_EQ(test_uint32.Get(), 3u);
  EXPECT_EQ(test_int32.Get(), 7);
  EXPECT_EQ(test_string.Get(), "pushed");
  EXPECT_TRUE(test_bool.Get());
  // A value given again is applied again.
  Parse({"--test.int32=5"});
  EXPECT_EQ(test_int32.Get(), 5);
}

TEST_F(GlobalConstantTest, BadOptionValuesFailTheParse) {
  EXPECT_THROW(Parse({"--test.int32=abc"}), po::invalid_option_value);
  EXPECT_THROW(Parse({"--test.char=ab"}), po::invalid_option_value);
  // "maybe" is a word that SetFromString would take as false without complaint; as an option value
  // it has to be an error.
  EXPECT_THROW(Parse({"--test.bool=maybe"}), po::validation_error);
  // A bool needs its value written out.
  EXPECT_THROW(Parse({"--test.bool"}), po::error);
  // Keys with "featureManager" are no options.
  EXPECT_THROW(Parse({"--a.featureManager.b=true"}), po::unknown_option);
  // A parse that throws must leave the constants as they were.
  EXPECT_TRUE(test_int32.IsDefault());
  EXPECT_TRUE(test_char.IsDefault());
  EXPECT_TRUE(test_hidden.IsDefault());
}

TEST_F(GlobalConstantTest, OptionHelpShowsTheDefaults) {
  std::ostringstream help;
  help << GetInternalOptionsDescription();
  const std::string text = help.str();
  EXPECT_THAT(text, HasSubstr("Internal Options"));
  EXPECT_THAT(text, HasSubstr("--test.int32 arg (=24)"));
  EXPECT_THAT(text, HasSubstr("--test.bool arg (=0)"));
  // Option help formats defaults differently from DefaultToString: the char appears as itself, not
  // as 35, and the double with 17 significant digits, which reveals that 0.1 has no exact binary
  // form. The float 0.25 is exact and stays short.
  EXPECT_THAT(text, HasSubstr("--test.char arg (=#)"));
  EXPECT_THAT(text, HasSubstr("--test.double arg (=0.10000000000000001)"));
  EXPECT_THAT(text, HasSubstr("--test.float arg (=0.25)"));
  EXPECT_THAT(text, HasSubstr("--test.string arg (=abc)"));
  EXPECT_THAT(text, HasSubstr("a double"));
  EXPECT_THAT(text, Not(HasSubstr("featureManager")));
}

// Tests set tunables through ScopedTunable with the words of the command line,
// and each one is back at its default when the scope ends: a bool printed
// "1" is not a text the registry's parser reads as true.
TEST_F(GlobalConstantTest, ScopedTunablesTakeCommandLineWordsAndPutTheDefaultBack) {
  struct ScopedCase {
    GlobalConstantInterface* constant;
    const char* value;
    const char* value_inside;  // ValueToString within the scope
  };
  // The "off" words are tried on the constant that defaults to true and most "on" words on the one
  // that defaults to false, so the override is a visible change. "Off" and "YES" show that case
  // does not matter.
  const ScopedCase cases[] = {
      {&test_bool_on, "false", "0"}, {&test_bool_on, "0", "0"},   {&test_bool_on, "Off", "0"},
      {&test_bool_on, "true", "1"},  {&test_bool, "1", "1"},      {&test_bool, "YES", "1"},
      {&test_bool, "on", "1"},       {&test_bool, "no", "0"},     {&test_int32, "-7", "-7"},
      {&test_char, "x", "120"},      {&test_double, "1e3", "1000.000000"},
      {&test_string, "", ""},
  };
  for (const ScopedCase& c : cases) {
    SCOPED_TRACE(c.constant->GetName() + "=" + c.value);
    {
      // The inner braces end the tunable's life before the check for the default, because the
      // restore happens when it is destroyed.
      testing_support::ScopedTunable tunable(c.constant->GetName(), c.value);
      EXPECT_EQ(c.constant->ValueToString(), c.value_inside);
    }
    EXPECT_TRUE(c.constant->IsDefault()) << c.constant->ValueToString();
  }
}

// The failures that a ScopedTunable of `name` = `value` reports, as one text.
std::string ScopedTunableFailures(const std::string& name, const std::string& value) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Declared after the reporter and so destroyed before it, which means that failures reported
    // while the value is being restored are collected too.
    testing_support::ScopedTunable tunable(name, value);
  }
  std::string text;
  // Messages are joined without a separator; an empty result means that nothing failed.
  for (int i = 0; i < failures.size(); ++i) text += failures.GetTestPartResult(i).message();
  return text;
}

TEST_F(GlobalConstantTest, ScopedTunablesRefuseWhatTheTypeDoesNotTake) {
  // SetFromString would accept all of these words, even "truex", which it reads as true because it
  // contains "true". A scoped tunable must report them instead.
  for (const char* word : {"maybe", "", "2", "truex"}) {
    EXPECT_THAT(ScopedTunableFailures("test.bool_on", word), HasSubstr("not a bool")) << word;
    // Still true, so the refused word was not applied as false.
    EXPECT_TRUE(test_bool_on.Get());
  }
  EXPECT_THAT(ScopedTunableFailures("test.int32", "abc"), HasSubstr("test.int32=abc"));
  EXPECT_THAT(ScopedTunableFailures("test.no_such_tunable", "1"), HasSubstr("no tunable named test.no_such_tunable"));
  // The counter-check: an accepted value produces no failure text.
  EXPECT_EQ(ScopedTunableFailures("test.int32", "3"), "");
}

TEST_F(GlobalConstantTest, TextReadsRaceWithOverrides) {
  // Readers take no lock while the registry's values replace the text.
  const std::string first(200, 'a');
  // The two texts differ in both length and letter, so a read that mixed parts of them would equal
  // neither.
  const std::string second(300, 'b');
  // Set before the readers start, since they would count the default "abc" as a torn value.
  ASSERT_TRUE(test_string.SetFromString(first));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string value = test_string.Get();
        if (value != first && value != second) {
          torn.fetch_add(1);
        }
      }
    });
  }
  // Starts with the second text, so each round really changes the value. Only two distinct texts
  // are involved, so the store of texts that are never freed does not grow with the number of
  // rounds.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(SetGlobalConstant("test.string", i % 2 == 0 ? second : first));
  }
  // The readers loop until this flag is set, so it must come before the joins. The joins in turn
  // must finish before the locals captured by reference go away.
  stop.store(true);
  for (std::thread& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace velmora
