/*
 * Checks the text and protocol conversions of the retry mode and the rules that combine the
 * process mode with the thread's. The process mode outlives a test, so the fixture's destructor
 * clears it; thread modes are undone by scopes or by hand, because they too would last beyond the
 * test. With nothing set, the current mode is kForever.
 */
#include "threads/rpc_mode.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/log_capture.h"

namespace velmora {
namespace {

// Restores the process mode that a test changed.
class RpcRetryModeTest : public testing::Test {
 protected:
  ~RpcRetryModeTest() override { SetRpcRetryMode(kUndefined); }
};

TEST_F(RpcRetryModeTest, ParsesTheExactTexts) {
  const struct {
    const char* text;
    RpcRetryMode mode;
    bool warns;
  } kCases[] = {
      {"interactive", kInteractive, false}, {"forever-unless-full", kForeverUnlessFull, false},
      {"forever", kForever, false},         {"never", kNever, false},
      {"undefined", kUndefined, false},     {"maintenance", kMaintenance, false},
      {"Forever", kUndefined, true},        {"", kUndefined, true},
      {"never ", kUndefined, true},
  };
  for (const auto& c : kCases) {
    // One capture per case, so that a warning logged for one text does not count for the next.
    ScopedLogCapture capture;
    EXPECT_EQ(ParseRpcRetryMode(c.text), c.mode) << c.text;
    EXPECT_EQ(capture.Contains(std::string("Unknown RPC retry mode ") + c.text +
                               ". Fallback to undefined."),
              c.warns)
        << c.text;
    // Only accepted texts convert back to themselves; a rejected one gives kUndefined, whose text
    // differs from the input.
    if (!c.warns) {
      EXPECT_EQ(RpcRetryModeToString(c.mode), c.text);
    }
  }
  // Pins the enum's own numbers, which differ from the protocol's for maintenance (6 against 5).
  EXPECT_EQ(static_cast<int>(kNever), 4);
  EXPECT_EQ(static_cast<int>(kMaintenance), 6);
}

TEST_F(RpcRetryModeTest, ConvertsProtocolValues) {
  const struct {
    int32_t value;
    RpcRetryMode mode;
  } kCases[] = {{1, kForever},     {2, kForeverUnlessFull}, {3, kInteractive}, {4, kNever},
                {5, kMaintenance}, {0, kForever},           {7, kForever},     {-1, kForever}};
  for (const auto& c : kCases) {
    ScopedLogCapture capture;
    EXPECT_EQ(RpcRetryModeFromProto(c.value), c.mode) << c.value;
    const bool known = c.value >= 1 && c.value <= 5;
    EXPECT_EQ(capture.Contains("[ W |") &&
                  capture.Contains("Unknown RPC retry mode " + std::to_string(c.value) +
                                   ". Fallback to default 'forever'."),
              !known)
        << c.value;
  }
}

TEST_F(RpcRetryModeTest, CombinesProcessAndThreadModes) {
  EXPECT_EQ(GetCurrentRpcRetryMode(), kForever);
  {
    ScopedRpcRetryMode scope(kInteractive, false);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kInteractive);
  }
  SetRpcRetryMode(kInteractive);
  {
    ScopedRpcRetryMode ordinary(kNever, false);
    // Without force the configured process mode wins over the thread's kNever.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kInteractive);
    {
      ScopedRpcRetryMode forced(kNever, true);
      EXPECT_EQ(GetCurrentRpcRetryMode(), kNever);
    }
    // The inner scope put the force flag back to false, so the process mode counts again although
    // the thread mode is still kNever.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kInteractive);
  }
  // Back to no thread mode and no force: the process mode alone.
  EXPECT_EQ(GetCurrentRpcRetryMode(), kInteractive);
  SetRpcRetryMode(kUndefined);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kForever);
}

TEST_F(RpcRetryModeTest, ForcedUndefinedScopeKeepsTheThreadMode) {
  SetRpcRetryMode(kMaintenance);
  {
    ScopedRpcRetryMode forced(kUndefined, true);
    // Force returns the thread mode as it stands, without raising kUndefined to kForever.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kUndefined);
  }
  {
    ScopedRpcRetryMode outer(kForeverUnlessFull, false);
    ScopedRpcRetryMode forced(kUndefined, true);
    // The inner scope adds only the force flag, so the outer scope's mode now beats the process
    // mode kMaintenance.
    EXPECT_EQ(GetCurrentRpcRetryMode(), kForeverUnlessFull);
  }
  EXPECT_EQ(GetCurrentRpcRetryMode(), kMaintenance);
}

TEST_F(RpcRetryModeTest, ThreadModeIsPerThread) {
  SetThreadRpcRetryMode(kNever);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kNever);
  RpcRetryMode other = kUndefined;
  // The new thread starts with its own kUndefined, which reads as kForever; the join makes its
  // write to `other` visible here.
  std::thread([&] { other = GetCurrentRpcRetryMode(); }).join();
  EXPECT_EQ(other, kForever);
  // Set without a scope above, so it must be cleared by hand or it would stay on this thread.
  SetThreadRpcRetryMode(kUndefined);
}

}  // namespace
}  // namespace velmora
