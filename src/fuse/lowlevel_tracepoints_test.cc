#include "fuse/lowlevel_tracepoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/text.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int trace_argument_evaluations = 0;

fuse_ino_t CountedInode() {
  ++trace_argument_evaluations;
  return 1;
}

TEST(LowLevelTracepointsTest, DisabledEventsEvaluateNoArgument) {
  trace_argument_evaluations = 0;
  // No provider is loaded in this process and no session enables anything.
  VELMORA_TRACEPOINT(lowlevel_operations, unlink, CountedInode(), "name");
  VELMORA_TRACEPOINT(lowlevel_operations, unlink_error_response, static_cast<int>(CountedInode()));
  VELMORA_TRACEPOINT(lowlevel_operations, forget_multi_response);
  // A provider without a back end compiles its fields and evaluates none.
  VELMORA_TRACEPOINT(pattern_detector, window_reset, CountedInode());
  EXPECT_EQ(trace_argument_evaluations, 0);
}

TEST(LowLevelTracepointsTest, AttributeValuesAreBoundedAndTheAccessKeyNeverRecorded) {
  using lowlevel_trace::TracedGetXattrLength;
  using lowlevel_trace::TracedSetXattrLength;
  struct SetCase {
    const char* name;
    const char* value;
    size_t size;
    size_t recorded;
  };
  const char value[] = {'a', '\0', 'b'};  // not NUL-terminated, with a NUL inside
  const std::vector<SetCase> set_cases = {
      {"user.note", value, sizeof(value), 3},
      {"user.note", value, 0, 0},
      {"user.big", value, 1 << 20, lowlevel_trace::kMaxTracedXattrBytes},
      {"user.note", nullptr, 5, 0},
      {"velmora.access_key", "AKID:secret", 11, 0},
      {"user.velmora.access_key", "AKID:secret", 11, 0},
      {"velmora.access_keys", value, 3, 3},
      {nullptr, value, 3, 3},
  };
  for (const SetCase& c : set_cases) {
    EXPECT_EQ(TracedSetXattrLength(c.name, c.value, c.size), c.recorded)
        << (c.name != nullptr ? c.name : "(null)") << " " << c.size;
  }
  EXPECT_EQ(TracedGetXattrLength(3, value), 3U);
  EXPECT_EQ(TracedGetXattrLength(-61, value), 0U);
  EXPECT_EQ(TracedGetXattrLength(7, nullptr), 0U);
  EXPECT_EQ(TracedGetXattrLength(1 << 20, value), lowlevel_trace::kMaxTracedXattrBytes);
  EXPECT_EQ(XattrValueForTrace("user.velmora.access_key", value), nullptr);
  EXPECT_EQ(XattrValueForTrace("velmora.access_key", value), nullptr);
  EXPECT_EQ(XattrValueForTrace("user.note", value), value);
}

TEST(LowLevelTracepointsTest, AProviderThatCannotLoadLeavesTracingOff) {
  ScopedLogCapture capture;
  EXPECT_FALSE(LoadLowLevelTraceProvider("/nonexistent/libvelmora_lowlevel_operations_tp.so"));
  EXPECT_FALSE(LoadLowLevelTraceProvider(""));
  EXPECT_EQ(capture.Count("Tracepoints of lowlevel_operations are off"), 2);
}

// ---- A real tracing session ----
//
// A session daemon of our own, under a home of our own, so that runs on one
// machine never meet.  The daemon serves only applications of its own uid,
// and a root daemon would use the machine-wide run directory, so a root test
// drops to an unprivileged uid first (in the death test's child).

bool ToolOnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  for (const std::string& directory : SplitString(path != nullptr ? path : "", ":", true)) {
    if (access((directory + "/" + tool).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

// What a failing session leaves behind: its daemon (its home is the test
// process's to remove).
pid_t trace_session_daemon = 0;

void StopSessionDaemon(pid_t daemon) {
  kill(daemon, SIGTERM);
  int status = 0;
  waitpid(daemon, &status, 0);
}

[[noreturn]] void FailTraceSession(const std::string& what) {
  fprintf(stderr, "trace session: %s\n", what.c_str());
  fflush(stderr);
  if (trace_session_daemon > 0) {
    StopSessionDaemon(trace_session_daemon);
  }
  _exit(1);
}

void RunTraceTool(const std::vector<std::string>& command) {
  const ExecResult result = ExecAndGetOutput(command, 60);
  if (result.status != 0) {
    FailTraceSession(JoinStrings(command, " ") + " failed (" + std::to_string(result.status) +
                     "): " + result.error + result.output);
  }
}

// Starts a session daemon and returns its pid once it is ready.
pid_t StartSessionDaemon() {
  sigset_t ready;
  sigemptyset(&ready);
  sigaddset(&ready, SIGUSR1);
  sigprocmask(SIG_BLOCK, &ready, nullptr);
  const pid_t daemon = fork();
  if (daemon == 0) {
    sigprocmask(SIG_UNBLOCK, &ready, nullptr);
    execlp("lttng-sessiond", "lttng-sessiond", "--sig-parent", "--no-kernel", "--quiet",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (daemon < 0) {
    FailTraceSession("fork failed");
  }
  const timespec timeout = {.tv_sec = 60, .tv_nsec = 0};
  trace_session_daemon = daemon;
  if (sigtimedwait(&ready, nullptr, &timeout) != SIGUSR1) {
    FailTraceSession("the session daemon did not get ready");
  }
  return daemon;
}

// The session's home, made by the test process (root) and removed by it
// once the death test's child has ended: the child, unprivileged by then,
// may empty it but cannot remove it from a temporary directory that only
// root may write.  Named in the environment, so that a re-executed child
// finds the same directory instead of making one of its own.
constexpr char kTraceHomeVariable[] = "VELMORA_TEST_TRACE_HOME";

std::filesystem::path TraceSessionHome() {
  if (const char* named = std::getenv(kTraceHomeVariable); named != nullptr) return named;
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-trace-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  setenv(kTraceHomeVariable, pattern.c_str(), 1);
  return pattern;
}

// The whole session in `home`; the output of the trace reader on success.
std::string RecordUnlinkAndXattrEvents(const std::filesystem::path& home) {
  // The provider is loaded as the unprivileged user below: a copy in the
  // session's home stays reachable when the build tree lies below a
  // directory that user cannot search.
  const std::filesystem::path provider = home / "lowlevel_trace_provider.so";
  std::filesystem::copy_file(VELMORA_LOWLEVEL_TRACE_PROVIDER, provider,
                             std::filesystem::copy_options::overwrite_existing);
  if (getuid() == 0) {
    constexpr uid_t kUnprivileged = 65534;
    if (chown(home.c_str(), kUnprivileged, kUnprivileged) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0) {
      FailTraceSession("cannot drop to an unprivileged uid");
    }
    // The sanitizers' leak check inspects the process's own threads.
    prctl(PR_SET_DUMPABLE, 1);
  }
  setenv("LTTNG_HOME", home.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  const pid_t daemon = StartSessionDaemon();
  const std::string trace = (home / "trace").string();
  RunTraceTool({"lttng", "create", "velmora-test", "--output=" + trace});
  RunTraceTool({"lttng", "enable-event", "--userspace", "lowlevel_operations:*"});
  RunTraceTool({"lttng", "start"});

  if (!LoadLowLevelTraceProvider(provider.string())) {
    FailTraceSession("the provider did not load");
  }
  // As the unlink handler emits them for a successful unlink.
  VELMORA_TRACEPOINT(lowlevel_operations, unlink, 1, "gone.txt");
  VELMORA_TRACEPOINT(lowlevel_operations, unlink_error_response, 0);
  // An access key and an ordinary value without a terminating NUL.
  const char key[] = "AKIDVELMORA:s3cr3t";
  VELMORA_TRACEPOINT(lowlevel_operations, setxattr, 1, "velmora.access_key", key,
                     sizeof(key) - 1, 0);
  const char note[] = {'v', '\0', 'x'};
  VELMORA_TRACEPOINT(lowlevel_operations, setxattr, 1, "user.note", note, sizeof(note), 0);
  VELMORA_TRACEPOINT(lowlevel_operations, getxattr_response, static_cast<int>(sizeof(key) - 1),
                     XattrValueForTrace("user.velmora.access_key", key));

  RunTraceTool({"lttng", "stop"});
  RunTraceTool({"lttng", "destroy"});
  const ExecResult read = ExecAndGetOutput({"babeltrace2", trace}, 60);
  if (read.status != 0) {
    FailTraceSession("babeltrace2 failed: " + read.error);
  }
  StopSessionDaemon(daemon);
  trace_session_daemon = 0;
  return read.output;
}

bool TraceOutputHas(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(LowLevelTracepointsSessionTest, ASessionRecordsUnlinkAndItsResultWithoutSecrets) {
  for (const char* tool : {"lttng", "lttng-sessiond", "babeltrace2"}) {
    if (!ToolOnPath(tool)) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::filesystem::path home = TraceSessionHome();
  ASSERT_FALSE(home.empty()) << "no session home: " << strerror(errno);
  EXPECT_EXIT(
      {
        const std::string events = RecordUnlinkAndXattrEvents(home);
        std::vector<std::string> missing;
        for (const char* expected :
             {"lowlevel_operations:unlink: ", "parent_id = 1, name = \"gone.txt\"",
              "lowlevel_operations:unlink_error_response: ", "{ error = 0 }",
              "key = \"velmora.access_key\", _value_length = 0, value = [ ], size = 18",
              "key = \"user.note\", _value_length = 3, value = [ [0] = 0x76, [1] = 0x0, "
              "[2] = 0x78 ], size = 3",
              "result = 18, _value_length = 0, value = [ ]"}) {
          if (!TraceOutputHas(events, expected)) missing.push_back(expected);
        }
        if (!missing.empty() || TraceOutputHas(events, "s3cr3t")) {
          FailTraceSession("missing " + JoinStrings(missing, " | ") + " in:\n" + events);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(kTraceHomeVariable);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  EXPECT_FALSE(std::filesystem::exists(home)) << home;
}

}  // namespace
}  // namespace velmora
