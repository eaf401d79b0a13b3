#pragma once

// A child process running /bin/sleep under a chosen argument vector (so a
// chosen command line and program name) and, optionally, a chosen
// environment; killed and reaped when the object goes.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace velmora::testing_support {

class SleepingChild {
 public:
  // `environment`: "NAME=value" texts; without it the child inherits ours.
  explicit SleepingChild(std::vector<std::string> argv,
                         std::optional<std::vector<std::string>> environment = std::nullopt)
      : argv_(std::move(argv)), environment_(std::move(environment)) {
    std::vector<char*> args;
    for (std::string& arg : argv_) {
      args.push_back(arg.data());
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    if (environment_) {
      for (std::string& variable : *environment_) {
        env.push_back(variable.data());
      }
      env.push_back(nullptr);
    }
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, args.data(),
                          environment_ ? env.data() : environ),
              0);
    // posix_spawn returns once the new program has replaced ours, but the
    // kernel sets the addresses of its arguments and then of its environment
    // a little later; until then /proc shows both empty.  Wait for the last
    // one the child will have.
    const bool has_environment = environment_ ? !environment_->empty() : *environ != nullptr;
    const std::string path =
        "/proc/" + std::to_string(pid_) + (has_environment ? "/environ" : "/cmdline");
    for (int i = 0; i < 10000; ++i) {
      std::ifstream in(path);
      if (in.get() != std::ifstream::traits_type::eof()) {
        return;
      }
      usleep(1000);
    }
    ADD_FAILURE() << "the child's " << path << " stayed empty";
  }
  ~SleepingChild() { Kill(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  // Ends and reaps the child now (once).
  void Kill() {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  std::vector<std::string> argv_;
  std::optional<std::vector<std::string>> environment_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace velmora::testing_support
