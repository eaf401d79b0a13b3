/*
 * Checks the TLS side of Options: which certificate options may be combined, which settings come
 * out of them, when a passphrase is asked for, and that passphrases vanish from argv. Most checks
 * parse an argument list and then look at an error message, at the built SSLOptions or at the
 * argument memory. The negotiation feature is shared by the whole process, so a test that turns it
 * off relies on being turned back on, in its own loop or by the base fixture's TearDown. The last
 * two tests swap the process's standard streams for a pipe or a pseudo-terminal and must put them
 * back.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "options/options_test_support.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::Argv;
using testing_support::kTestMemoryBytes;

// These texts are compared whole with what the validation throws, so a change of wording there
// needs the same change here. "Either" is expected while encryption is negotiated, "All" when the
// feature is off.
const char kFilesEither[] =
    "If you use certificate files, you have to specify either --ca-file, or all three options "
    "--ca-file, --cert-file and --key-file.";
const char kFilesAll[] =
    "If you use certificate files, you have to specify all three options --ca-file, --cert-file "
    "and --key-file.";
const char kConfigEither[] =
    "If you use certificates from configuration files, you have to specify either <ca>...</ca>, "
    "or all three options <ca>...</ca>, <cert>...</cert> and <key>...</key>.";
const char kConfigAll[] =
    "If you use certificates from configuration files, you have to specify all three options "
    "<ca>...</ca>, <cert>...</cert> and <key>...</key>.";
// Only the fixed start of the message; the labels of the sources found are appended by the test.
const char kMultiple[] =
    "You must not specify certificates through multiple ways. Certificates are found through: ";
const char kBothPassphrases[] =
    "You can only use PEM files OR a PKCS#12 certificate. However, you specified the password "
    "option for both.";

class OptionsTlsTest : public testing_support::OptionsTestBase {
 protected:
  // A TLS validation outcome: empty when accepted, else the message.
  static std::string ValidationError(const std::vector<std::string>& args) {
    Options options(kTestMemoryBytes);
    // Parsing stays outside the try block, so an argument that does not parse fails the test
    // instead of passing for a TLS refusal.
    options.Parse(args);
    try {
      options.ValidateSslOptions();
      return "";
    } catch (const InvalidCommandLineParametersException& e) {
      return e.what();
    }
  }
};

TEST_F(OptionsTlsTest, AcceptsWholeCertificateSets) {
  struct SetCase {
    std::vector<std::string> args;
    std::string with_negotiation;
    std::string without_negotiation;
  };
  // With negotiation on, a set passes when it is whole or is the CA alone. A certificate with its
  // key counts two of three, and a lone key counts one that is not the CA, so both are refused.
  // PKCS#12 sources are not counted at all and pass in both modes.
  const SetCase cases[] = {
      {{}, "", ""},
      {{"--ca-file=ca"}, "", kFilesAll},
      {{"--ca-file=ca", "--cert-file=c", "--key-file=k"}, "", ""},
      {{"--cert-file=c", "--key-file=k"}, kFilesEither, kFilesAll},
      {{"--ca-file=ca", "--cert-file=c"}, kFilesEither, kFilesAll},
      {{"--key-file=k"}, kFilesEither, kFilesAll},
      {{"--ca=A"}, "", kConfigAll},
      {{"--ca=A", "--cert=C", "--key=K"}, "", ""},
      {{"--cert=C", "--key=K"}, kConfigEither, kConfigAll},
      {{"--ca=A", "--key=K"}, kConfigEither, kConfigAll},
      {{"--pkcs12-file=b.p12"}, "", ""},
      {{"--pkcs12=MIIB"}, "", ""},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ValidationError(c.args), c.with_negotiation);
    // The "no" prefix switches the named feature off. A failure here ends the test, as the next
    // expectation would run in the wrong mode.
    ASSERT_TRUE(EnableFeature("nonegotiate_encryption"));
    EXPECT_EQ(ValidationError(c.args), c.without_negotiation);
    // TearDown restores the feature only after the whole test, but the next round's first
    // expectation already needs it on.
    EnableFeature("negotiate_encryption");
  }
}

TEST_F(OptionsTlsTest, AllowsOneSourceOnly) {
  // The labels come in the fixed order of the table in ValidateSslOptions, not in the order of the
  // arguments: --ca before --ca-file still reports the file first. That pair also mixes files and
  // inline texts, so the check for whole sets passes over it and the one-source rule refuses it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--ca=A", "--cert=C", "--key=K", "--pkcs12-file=b.p12"},
       "PEM certificate from configuration file, PKCS#12 certificate from file"},
      {{"--ca=A", "--ca-file=ca"},
       "PEM CA certificate from file, PEM CA certificate from configuration file"},
      {{"--ca-file=ca", "--cert-file=c", "--key-file=k", "--pkcs12=MIIB"},
       "PEM certificate from file, PKCS#12 certificate from configuration file"},
      {{"--pkcs12=MIIB", "--pkcs12-file=b.p12"},
       "PKCS#12 certificate from configuration file, PKCS#12 certificate from file"},
      {{"--ca=A", "--cert=C", "--key=K", "--ca-file=ca", "--cert-file=c", "--key-file=k"},
       "PEM certificate from configuration file, PEM certificate from file"},
  };
  for (const auto& [args, sources] : cases) {
    EXPECT_EQ(ValidationError(args), kMultiple + sources);
  }
}

TEST_F(OptionsTlsTest, RefusesBothPassphrasesEvenWithoutFiles) {
  // No certificate is given here, so neither the set check nor the one-source rule applies and the
  // passphrase rule alone decides.
  EXPECT_EQ(ValidationError({"--key-passphrase=a", "--pkcs12-passphrase=b"}), kBothPassphrases);
  EXPECT_EQ(ValidationError({"--pkcs12-file=b.p12", "--pkcs12-passphrase=b"}), "");
}

TEST_F(OptionsTlsTest, ValidationRunsTheTlsRules) {
  Options options(kTestMemoryBytes);
  try {
    // Goes through ParseAll instead of calling ValidateSslOptions, to show that the general
    // validation includes the TLS rules.
    options.ParseAll({"--registry=r1", "--cert-file=c"}, false);
    ADD_FAILURE() << "no error";
  } catch (const InvalidCommandLineParametersException& e) {
    EXPECT_EQ(std::string(e.what()), kFilesEither);
  }
}

TEST_F(OptionsTlsTest, BuildsTheTlsSettingsOfTheSource) {
  struct SettingsCase {
    std::vector<std::string> args;
    // The cases below are filled in by position: the three file paths, the PKCS#12 file and text,
    // then the inline CA, certificate and key.
    std::string ca_file, cert_file, key_file, pkcs12_file, pkcs12;
    std::vector<std::string> ca;
    std::string cert, key;
  };
  const SettingsCase cases[] = {
      {{"--pkcs12-file=b.p12"}, "", "", "", "b.p12", "", {}, "", ""},
      {{"--pkcs12=MIIB"}, "", "", "", "", "MIIB", {}, "", ""},
      {{"--ca-file=ca", "--cert-file=c", "--key-file=k"}, "ca", "c", "k", "", "", {}, "", ""},
      {{"--ca=A", "--cert=C", "--key=K"}, "", "", "", "", "", {"A"}, "C", "K"},
      {{"--ca=A"}, "", "", "", "", "", {"A"}, "", ""},
      {{"--ca-file=ca"}, "ca", "", "", "", "", {}, "", ""},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options options(kTestMemoryBytes);
    std::vector<std::string> args = c.args;
    // Added to every case because each kind of source must pass the key passphrase on, PKCS#12
    // included.
    args.push_back("--key-passphrase=kp");
    options.Parse(args);
    ASSERT_TRUE(options.UsesTls());
    const std::shared_ptr<rpc::SSLOptions> settings = options.GetSSLOptions();
    EXPECT_TRUE(settings->enabled());
    EXPECT_TRUE(settings->negotiate_mode());
    // Parse alone leaves the paths as given, so the relative "ca" is expected and not an absolute
    // path.
    EXPECT_EQ(settings->ca_file(), c.ca_file);
    EXPECT_EQ(settings->cert_file(), c.cert_file);
    EXPECT_EQ(settings->key_file(), c.key_file);
    EXPECT_EQ(settings->pkcs12_file(), c.pkcs12_file);
    EXPECT_EQ(settings->pkcs12(), c.pkcs12);
    EXPECT_EQ(settings->ca(), c.ca);
    EXPECT_EQ(settings->cert(), c.cert);
    EXPECT_EQ(settings->key(), c.key);
    EXPECT_EQ(settings->key_passphrase(), "kp");
    // Every call builds new settings.
    EXPECT_NE(options.GetSSLOptions(), settings);
  }

  // Negotiation is read when the settings are built. TearDown turns it on again.
  ASSERT_TRUE(EnableFeature("nonegotiate_encryption"));
  Options authenticate(kTestMemoryBytes);
  authenticate.Parse(std::vector<std::string>{"--pkcs12-file=b.p12"});
  EXPECT_FALSE(authenticate.GetSSLOptions()->negotiate_mode());
}

TEST_F(OptionsTlsTest, NoTlsOptionMeansDisabledSettings) {
  Options options(kTestMemoryBytes);
  options.Parse(std::vector<std::string>{"--key-passphrase=kp"});
  EXPECT_FALSE(options.UsesTls());
  const std::shared_ptr<rpc::SSLOptions> settings = options.GetSSLOptions();
  EXPECT_FALSE(settings->enabled());
  EXPECT_FALSE(settings->negotiate_mode());
  // Without a certificate source the settings are built from defaults, so the passphrase given
  // above does not reach them.
  EXPECT_EQ(settings->key_passphrase(), "");

  // Sets that validation refuses build nothing either.
  Options partial(kTestMemoryBytes);
  partial.Parse(std::vector<std::string>{"--cert-file=c", "--key-file=k"});
  EXPECT_FALSE(partial.UsesTls());
  EXPECT_FALSE(partial.GetSSLOptions()->enabled());
}

TEST_F(OptionsTlsTest, AsksForAPassphraseGivenAsDash) {
  Argv argv({"mount.velmora", "--registry=r1", "--key-file=k.pem", "--ca-file=ca", "--cert-file=c",
             "--key-passphrase=-", "--note=my secret answer here"});
  std::vector<std::string> questions;
  Options options(kTestMemoryBytes);
  // The callback keeps a reference to the list of questions, which is declared before the options
  // and so outlives them.
  options.SetPassphrasePrompt([&questions](const std::string& question) {
    questions.push_back(question);
    return std::string("secret answer");
  });
  options.ParseCommandLine(argv.argc(), argv.argv(), false);
  EXPECT_THAT(questions,
              ElementsAre("No PEM private key passphrase was given. Please enter it now:"));
  EXPECT_EQ(options.key_passphrase, "secret answer");
  EXPECT_EQ(options.GetSSLOptions()->key_passphrase(), "secret answer");
  // Every argument that holds the answer is blanked in place, its length kept.
  EXPECT_EQ(argv.at(5), "--key-passphrase=-");
  // This argument is found by its content, since it contains "secret answer". That works only if
  // the arguments are searched after the prompt has replaced the "-" with the answer.
  EXPECT_EQ(argv.at(6), std::string(strlen("--note=my secret answer here"), '\0'));
  EXPECT_EQ(argv.at(1), "--registry=r1");
}

TEST_F(OptionsTlsTest, PromptsOnlyWhereAFileNeedsIt) {
  std::vector<std::string> questions;
  const auto prompt = [&questions](const std::string& question) {
    questions.push_back(question);
    return std::string("p12 answer");
  };
  {
    // Inline material only: "-" is kept.
    Options options(kTestMemoryBytes);
    options.SetPassphrasePrompt(prompt);
    options.ParseAll({"--registry=r1", "--pkcs12=MIIB", "--pkcs12-passphrase=-"}, false);
    EXPECT_THAT(questions, IsEmpty());
    EXPECT_EQ(options.pkcs12_passphrase, "-");
  }
  {
    Options options(kTestMemoryBytes);
    options.SetPassphrasePrompt(prompt);
    options.ParseAll({"--registry=r1", "--pkcs12-file=b.p12", "--pkcs12-passphrase=-"}, false);
    // The list is shared with the block above, which asked nothing, so exactly one question is
    // expected in it.
    EXPECT_THAT(questions,
                ElementsAre("No PKCS#12 certificate passphrase was given. Please enter it now:"));
    EXPECT_EQ(options.pkcs12_passphrase, "p12 answer");
  }
}

TEST_F(OptionsTlsTest, HidesPassphrasesFromTheCommandLine) {
  Argv argv({"prog", "--key-passphrase=topsecret", "topsecret", "--pkcs12-passphrase=other",
             "unrelated"});
  Options options(kTestMemoryBytes);
  // Set directly, without a parse, so the search by value has something to look for.
  options.key_passphrase = "topsecret";
  options.HidePassphrasesInArguments(argv.argc(), argv.argv());
  EXPECT_EQ(argv.at(0), "prog");
  // 26 is 16 for the option name, 1 for "=" and 9 for the value; the whole argument is zeroed, not
  // just its value. The bare "topsecret" after it follows no option name and is found only by its
  // value.
  EXPECT_EQ(argv.at(1), std::string(26, '\0'));
  EXPECT_EQ(argv.at(2), std::string(9, '\0'));
  EXPECT_EQ(argv.at(4), "unrelated");

  // Both passphrases are hidden; "-" is none.
  Argv both({"prog", "--key-passphrase=k1", "--pkcs12-passphrase=p1", "-"});
  options.pkcs12_passphrase = "p1";
  options.key_passphrase = "k1";
  options.HidePassphrasesInArguments(both.argc(), both.argv());
  EXPECT_EQ(both.at(1), std::string(19, '\0'));
  EXPECT_EQ(both.at(2), std::string(22, '\0'));
  EXPECT_EQ(both.at(3), "-");

  Argv dash({"prog", "--key-passphrase=-"});
  Options asking(kTestMemoryBytes);
  // A stored "-" must not be searched for as a value: it occurs in every option name, so this
  // argument would be blanked.
  asking.key_passphrase = "-";
  asking.HidePassphrasesInArguments(dash.argc(), dash.argv());
  EXPECT_EQ(dash.at(1), "--key-passphrase=-");
}

TEST_F(OptionsTlsTest, APassphraseIsHiddenEvenWhenTheOptionsAreRefused) {
  Argv argv({"mount.velmora", "--key-passphrase=topsecret", "--pkcs12-passphrase=x"});
  Options options(kTestMemoryBytes);
  EXPECT_THROW(options.ParseCommandLine(argv.argc(), argv.argv(), false),
               InvalidCommandLineParametersException);
  // Parsing ended with an exception, so the blanking has to happen on the failing path too.
  EXPECT_EQ(argv.at(1), std::string(26, '\0'));
  EXPECT_EQ(argv.at(2), std::string(21, '\0'));
}

// A value elsewhere that does not convert stops the parse before any
// passphrase was stored; the command line is cleaned all the same.
TEST_F(OptionsTlsTest, APassphraseIsHiddenWhenAnotherValueFailsToConvert) {
  for (const bool parse_all : {false, true}) {
    // Built anew in each round, because the call overwrites the strings.
    Argv argv({"mount.velmora", "--key-passphrase=topsecret", "--pkcs12-passphrase", "other",
               "--key-passphrase", "-", "--http-port=abc"});
    Options options(kTestMemoryBytes);
    if (parse_all) {
      EXPECT_THROW(options.ParseAll(argv.argc(), argv.argv(), false),
                   InvalidCommandLineParametersException);
    } else {
      EXPECT_THROW(options.ParseCommandLine(argv.argc(), argv.argv(), false),
                   InvalidCommandLineParametersException);
    }
    EXPECT_EQ(argv.at(1), std::string(26, '\0'));
    // When the value is a separate argument, only that argument is zeroed and the option name
    // stays readable.
    EXPECT_EQ(argv.at(2), "--pkcs12-passphrase");
    EXPECT_EQ(argv.at(3), std::string(5, '\0'));
    // "-" asks for the passphrase: nothing to hide.
    EXPECT_EQ(argv.at(5), "-");
    EXPECT_EQ(argv.at(6), "--http-port=abc");
  }
}

// Only with standard input not a terminal: a test never reads the terminal.
TEST_F(OptionsTlsTest, ThePromptReadsLinesFromStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_stdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  const std::string input = "first answer\nsecond";
  // The short input fits into the pipe's buffer, so it can be written in full before anyone reads.
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the last write end closed, the reader meets the end of input after "second"; otherwise it
  // would wait for more.
  close(fds[1]);

  ::testing::internal::CaptureStdout();
  const std::string first = PromptOnTerminal("Question?");
  // At the end of input the text read so far is the answer.
  const std::string second = PromptOnTerminal("Again?");
  const std::string third = PromptOnTerminal("More?");
  const std::string shown = ::testing::internal::GetCapturedStdout();

  // The end of input seen above leaves sticky flags on std::cin and stdin, which would make later
  // reads fail even on the restored descriptor.
  std::cin.clear();
  clearerr(stdin);
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  close(saved_stdin);

  EXPECT_EQ(first, "first answer");
  EXPECT_EQ(second, "second");
  EXPECT_EQ(third, "");
  EXPECT_EQ(shown, "Question?\nAgain?\nMore?\n");
}

// Reads the pseudo-terminal's master side until `text` has arrived; false
// when nothing more comes within a generous bound.
bool ReadUntil(int master, const std::string& text, std::string* seen) {
  // The text may arrive split over several reads, so everything collected so far is searched. If
  // it is already there, nothing is read.
  while (seen->find(text) == std::string::npos) {
    struct pollfd ready = {master, POLLIN, 0};
    // The 30 seconds bound each wait, not the whole loop.
    if (poll(&ready, 1, 30000) != 1) {
      return false;
    }
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) {
      return false;
    }
    seen->append(buffer, n);
  }
  return true;
}

TEST_F(OptionsTlsTest, ThePromptDoesNotEchoTheAnswerOnATerminal) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const int saved_stdin = dup(STDIN_FILENO);
  const int saved_stdout = dup(STDOUT_FILENO);
  // Output still buffered must leave before the switch, or it would appear on the pseudo-terminal
  // and mix with the prompt.
  std::cout.flush();
  fflush(stdout);
  ASSERT_EQ(dup2(terminal, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(dup2(terminal, STDOUT_FILENO), STDOUT_FILENO);

  // The user: waits for the question, answers, and watches the screen
  // until the prompt has ended its line.
  std::string before;
  std::string after;
  bool answered = false;
  std::thread user([&] {
    if (!ReadUntil(master, "Passphrase?", &before)) {
      return;
    }
    // A terminal echoes input by the settings in force when it arrives, so the answer is sent only
    // after the question has been seen. The 8 bytes are "hunter2" and its newline.
    answered = write(master, "hunter2\n", 8) == 8;
    ReadUntil(master, "\n", &after);
  });
  const std::string answer = PromptOnTerminal("Passphrase?");
  // Flushed before the join, since the thread may still be waiting for a newline held in this
  // buffer.
  std::cout.flush();
  // The thread uses the master descriptor and both strings by reference, so it must end before
  // they are read or closed here.
  user.join();

  std::cin.clear();
  clearerr(stdin);
  ASSERT_EQ(dup2(saved_stdin, STDIN_FILENO), STDIN_FILENO);
  ASSERT_EQ(dup2(saved_stdout, STDOUT_FILENO), STDOUT_FILENO);
  close(saved_stdin);
  close(saved_stdout);
  close(terminal);
  close(master);

  // Without this, a lost answer would also leave the screen free of "hunter2" and prove nothing
  // about echo.
  ASSERT_TRUE(answered);
  EXPECT_EQ(answer, "hunter2");
  // The two parts are searched as one string, so an echo split between them is found as well.
  EXPECT_EQ((before + after).find("hunter2"), std::string::npos) << before + after;
}

}  // namespace
}  // namespace velmora
