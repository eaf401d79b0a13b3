// The message sorter: handlers run in number order, once each, one at a
// time; duplicates and stale numbers are dropped; gaps wait; Reset starts
// the stream again; a second thread hands its message to the delivering one.

#include "net/message_sorter.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace velmora {
namespace {

class MessageSorterTest : public ::testing::Test {
 protected:
  std::function<void()> Record(int64_t n) {
    return [this, n] { delivered_.push_back(n); };
  }

  MessageSorter sorter_;
  std::vector<int64_t> delivered_;
};

TEST_F(MessageSorterTest, DeliversInNumberOrderWhateverTheArrivalOrder) {
  struct Case {
    std::vector<int64_t> arrivals;
    std::vector<int64_t> delivered;
    size_t pending;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0}, {{2, 3, 1}, {1, 2, 3}, 0}, {{3, 2, 1}, {1, 2, 3}, 0},
      {{1, 2, 4}, {1, 2}, 1},    {{5, 4, 2, 3}, {}, 4},     {{5, 4, 2, 3, 1}, {1, 2, 3, 4, 5}, 0},
  };
  for (const Case& c : cases) {
    MessageSorter sorter;
    std::vector<int64_t> delivered;
    for (const int64_t n : c.arrivals) {
      sorter.AddResponse(n, [&delivered, n] { delivered.push_back(n); });
    }
    EXPECT_EQ(delivered, c.delivered) << ::testing::PrintToString(c.arrivals);
    EXPECT_EQ(sorter.pending(), c.pending) << ::testing::PrintToString(c.arrivals);
  }
}

TEST_F(MessageSorterTest, OutOfTurnMessagesWaitUntilTheGapIsFilled) {
  sorter_.AddResponse(2, Record(2));
  sorter_.AddResponse(3, Record(3));
  EXPECT_TRUE(delivered_.empty());
  sorter_.AddResponse(1, Record(1));
  EXPECT_EQ(delivered_, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(sorter_.complete_up_to(), 3);
}

TEST_F(MessageSorterTest, DuplicatesAndStaleNumbersAreDroppedWithAnError) {
  ScopedLogCapture capture;
  sorter_.AddResponse(1, Record(1));
  sorter_.AddResponse(1, Record(100));
  EXPECT_TRUE(capture.Contains("Received duplicate response. Got 1 was already complete up to 1"));
  MessageSorter fresh;
  bool ran = false;
  fresh.AddResponse(0, [&] { ran = true; });
  fresh.AddResponse(-3, [&] { ran = true; });
  EXPECT_TRUE(capture.Contains("Received duplicate response. Got 0 was already complete up to 0"));
  EXPECT_TRUE(capture.Contains("Received duplicate response. Got -3 was already complete up to 0"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(delivered_, (std::vector<int64_t>{1}));
}

TEST_F(MessageSorterTest, TwoWaitingMessagesOfOneNumberDeliverOnlyOne) {
  int fives = 0;
  sorter_.AddResponse(5, [&] { ++fives; });
  sorter_.AddResponse(5, [&] { ++fives; });
  for (int64_t n = 1; n <= 4; ++n) sorter_.AddResponse(n, Record(n));
  EXPECT_EQ(fives, 1);
  EXPECT_EQ(sorter_.pending(), 1u);
  sorter_.Reset();
  EXPECT_EQ(sorter_.pending(), 0u);
  EXPECT_EQ(fives, 1);
}

TEST_F(MessageSorterTest, ResetForgetsProgressAndWaitingMessages) {
  bool four_ran = false;
  sorter_.AddResponse(1, Record(1));
  sorter_.AddResponse(2, Record(2));
  sorter_.AddResponse(4, [&] { four_ran = true; });
  sorter_.Reset();
  EXPECT_EQ(sorter_.complete_up_to(), 0);
  sorter_.AddResponse(1, Record(11));
  sorter_.AddResponse(2, Record(12));
  sorter_.AddResponse(3, Record(13));
  EXPECT_FALSE(four_ran);
  EXPECT_EQ(delivered_, (std::vector<int64_t>{1, 2, 11, 12, 13}));
}

TEST_F(MessageSorterTest, AHandlerMayAddTheNextMessageItself) {
  sorter_.AddResponse(1, [this] {
    delivered_.push_back(1);
    sorter_.AddResponse(2, Record(2));
    // Queued, not run inside this handler.
    EXPECT_EQ(delivered_.size(), 1u);
  });
  EXPECT_EQ(delivered_, (std::vector<int64_t>{1, 2}));
}

TEST_F(MessageSorterTest, ASecondThreadHandsItsMessageToTheDeliveringThread) {
  std::promise<void> in_handler;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id second_ran_on;
  std::thread a([&] {
    sorter_.AddResponse(1, [&] {
      in_handler.set_value();
      released.wait();
    });
  });
  in_handler.get_future().wait();
  // Returns at once although 2 is next: thread A is delivering.
  sorter_.AddResponse(2, [&] { second_ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(second_ran_on, std::thread::id());
  const std::thread::id a_id = a.get_id();
  release.set_value();
  a.join();
  EXPECT_EQ(second_ran_on, a_id);
}

// Ids of a wrapping stream run 1 .. 2^32 - 1 and then 1 again (0 skipped);
// positions go on counting.  Each case starts with `start` delivered.
TEST_F(MessageSorterTest, WrappingIdsCrossTheSignedAndUnsignedLimitsInOrder) {
  constexpr int64_t kTwo31 = int64_t{1} << 31;
  constexpr int64_t kTwo32 = int64_t{1} << 32;
  struct Case {
    int64_t start;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> delivered;
    int64_t complete_up_to;
  };
  const Case cases[] = {
      // Across 2^31: a 32-bit signed position would overflow here.
      {kTwo31 - 3, {0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001},
       {0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001}, kTwo31 + 1},
      {kTwo31 - 3, {0x80000001, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFE},
       {0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001}, kTwo31 + 1},
      // Across 2^32 - 1 → 1: position 2^32 carries id 1.
      {kTwo32 - 3, {0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, {0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, kTwo32 + 1},
      {kTwo32 - 3, {2, 1, 0xFFFFFFFF, 0xFFFFFFFE}, {0xFFFFFFFE, 0xFFFFFFFF, 1, 2}, kTwo32 + 1},
      {kTwo32 - 3, {1, 0xFFFFFFFE, 2}, {0xFFFFFFFE}, kTwo32 - 2},
      // The second time round.
      {2 * (kTwo32 - 1) - 1, {2, 0xFFFFFFFF, 1}, {0xFFFFFFFF, 1, 2}, 2 * (kTwo32 - 1) + 2},
  };
  for (const Case& c : cases) {
    MessageSorter sorter(c.start);
    std::vector<uint32_t> delivered;
    for (const uint32_t id : c.arrivals) {
      sorter.AddWrappingId(id, [&delivered, id] { delivered.push_back(id); });
    }
    EXPECT_EQ(delivered, c.delivered) << ::testing::PrintToString(c.arrivals);
    EXPECT_EQ(sorter.complete_up_to(), c.complete_up_to) << ::testing::PrintToString(c.arrivals);
  }
}

TEST_F(MessageSorterTest, WrappingIdsThatAreOldOrFarAheadAreNotDelivered) {
  constexpr int64_t kTwo32 = int64_t{1} << 32;
  ScopedLogCapture capture;
  MessageSorter sorter(kTwo32 - 2);  // 0xFFFFFFFE delivered, 0xFFFFFFFF next
  std::vector<uint32_t> delivered;
  auto add = [&](uint32_t id) {
    sorter.AddWrappingId(id, [&delivered, id] { delivered.push_back(id); });
  };
  add(0xFFFFFFFE);  // a real duplicate, just before the wrap
  EXPECT_TRUE(capture.Contains("Received duplicate response. Got id 4294967294 (position " +
                               std::to_string(kTwo32 - 2) + ") was already complete up to " +
                               std::to_string(kTwo32 - 2)));
  add(0);
  EXPECT_TRUE(capture.Contains("Received response with id 0"));
  // More than half the id space ahead is taken as old: refused, not queued.
  add(0x90000000);
  EXPECT_EQ(sorter.pending(), 0u);
  // Far ahead but within half the space: waits for the gap, as any
  // out-of-turn message.
  add(0x70000000);
  EXPECT_EQ(sorter.pending(), 1u);
  add(0xFFFFFFFF);
  add(1);
  EXPECT_EQ(delivered, (std::vector<uint32_t>{0xFFFFFFFF, 1}));
  add(1);  // duplicate after the wrap
  add(0xFFFFFFFF);
  EXPECT_EQ(delivered, (std::vector<uint32_t>{0xFFFFFFFF, 1}));
  EXPECT_EQ(sorter.complete_up_to(), kTwo32);
  EXPECT_EQ(sorter.pending(), 1u);
}

using MessageSorterDeathTest = MessageSorterTest;

TEST_F(MessageSorterDeathTest, ResetWhileDeliveringIsFatal) {
  EXPECT_DEATH(
      {
        MessageSorter sorter;
        sorter.AddResponse(1, [&] { sorter.Reset(); });
      },
      "state_ == State::IDLE");
}

}  // namespace
}  // namespace velmora
