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
