/*
 * Sets thread names and reads them back from /proc, so the checks see what the kernel kept.
 * Successful renames happen in short-lived threads, which leaves the test runner's own name alone.
 */
#include "threads/system.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The name the kernel shows for the calling thread.
std::string KernelThreadName() {
  // The thread id is needed: /proc/self/comm would give the main thread's name.
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string NameInNewThread(const std::string& prefix, const std::string& name,
                            const std::string& suffix) {
  std::string seen;
  std::thread t([&] {
    EXPECT_EQ(MaybeSetThreadName(prefix, name, suffix), 0);
    seen = KernelThreadName();
  });
  t.join();
  return seen;
}

TEST(ThreadNameTest, ShortensOnlyTheName) {
  EXPECT_EQ(NameInNewThread("V-tp-", "default", "3"), "V-tp-default3");
  // The affixes take 5 + 2 bytes, so 8 bytes of the name remain.
  EXPECT_EQ(NameInNewThread("V-tp-", "encode_and_writeback", "12"), "V-tp-encode_a12");
  EXPECT_EQ(NameInNewThread("", "exactly15bytes!", ""), "exactly15bytes!");
  EXPECT_EQ(NameInNewThread("", "sixteen_bytes_xy", ""), "sixteen_bytes_x");
  // A prefix of 14 bytes leaves the least room allowed, one byte.
  EXPECT_EQ(NameInNewThread("abcdefghijklmn", "xyz", ""), "abcdefghijklmnx");
  std::string single;
  std::thread t([&] {
    MaybeSetThreadName("a_rather_long_thread_name");
    single = KernelThreadName();
  });
  t.join();
  EXPECT_EQ(single, "a_rather_long_t");
}

TEST(ThreadNameDeathTest, PrefixAndSuffixMustLeaveRoom) {
  // 10 + 5 bytes already fill the 15, so no room at all is fatal too, not just an excess.
  EXPECT_DEATH(MaybeSetThreadName("0123456789", "name", "01234"),
               "Assertion has failed prefix_suffix_len < kMaxThreadNameLen: ");
}

}  // namespace
}  // namespace velmora
