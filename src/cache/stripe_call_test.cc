// The storage-call home alone: the request bracket closes on every exit of a
// call, an asynchronous call's bracket closes once when its completion
// finishes it early, a call without a bracket sends as it is, and a started
// call is told its outcome once.
#include "cache/stripe_call.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/buffer_pool.h"
#include "pbrpc/RPC.pb.h"

namespace velmora {
namespace {

// Records every prepare and finish; the first prepare is the file's first
// request.
class RecordedBracket {
 public:
  RecordedBracket()
      : bracket_([this] {
          events_.push_back(events_.empty() ? "prepare first" : "prepare");
          return events_.size() == 1;
        },
                 [this](bool first_request) { events_.push_back(first_request ? "finish first" : "finish"); }) {}

  const StripeRequestBracket* get() const { return &bracket_; }
  const std::vector<std::string>& events() const { return events_; }

 private:
  std::vector<std::string> events_;
  const StripeRequestBracket bracket_;
};

TEST(StripeCallTest, TheBracketClosesOnEveryExitAndOnlyOnce) {
  RecordedBracket recorded;
  {
    ScopedStripeRequest request(recorded.get());
    request.Finish();
    request.Finish();
  }
  // A call whose send raises: the bracket closed before the error leaves.
  StripeCall call(3);
  EXPECT_EQ(call.control()->priority(), 3);
  EXPECT_THROW(call.Run(recorded.get(),
                        [&](RpcControl*, osd::StorageServiceRequest*, osd::StorageServiceResponse*) {
                          EXPECT_EQ(recorded.events().back(), "prepare");
                          throw std::runtime_error("send refused");
                        }),
               std::runtime_error);
  EXPECT_EQ(recorded.events(), (std::vector<std::string>{"prepare first", "finish first", "prepare", "finish"}));

  // Without a bracket nothing is prepared or finished.
  StripeCall unbracketed(0);
  EXPECT_THROW(unbracketed.Run(nullptr,
                               [](RpcControl*, osd::StorageServiceRequest*, osd::StorageServiceResponse*) {
                                 throw std::runtime_error("send refused");
                               }),
               std::runtime_error);
  EXPECT_EQ(recorded.events().size(), 4u);
}

TEST(StripeCallTest, AnAsynchronousCallIsToldItsOutcomeOnceAndOwnsItself) {
  // The stub's side is played by hand: the call completes as the channel
  // would complete it, on this thread.
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"answered", false}, Case{"error response", true}}) {
    SCOPED_TRACE(c.name);
    osd::StorageServiceResponse answer;
    answer.mutable_set_lock_response()->set_lock_timeout_timestamp_ms(77);
    const std::string bytes = answer.SerializeAsString();
    pbrpc::RPCHeader_ErrorResponse error;
    error.set_error_type(pbrpc::LOST_LOCK);
    std::vector<std::string> seen;
    auto call = std::make_unique<StripeCall>(4);
    call->request()->mutable_set_lock_request()->set_is_lock_renew(true);
    StripeCall::Start(
        std::move(call), "StripeCallTest",
        [&](StripeCall& done, bool answered) {
          EXPECT_TRUE(done.request()->set_lock_request().is_lock_renew());
          EXPECT_EQ(done.control()->priority(), 4);
          if (answered) {
            seen.push_back("answer " + std::to_string(done.response()->set_lock_response().lock_timeout_timestamp_ms()));
          } else {
            ASSERT_TRUE(done.control()->has_error());
            seen.push_back("error " + std::to_string(done.control()->error().error_type()));
          }
        },
        [&](RpcControl* control, osd::StorageServiceRequest* request, osd::StorageServiceResponse*) {
          seen.push_back(request->has_set_lock_request() ? "sent" : "sent without the request");
          BufferView message;
          if (!c.fails) {
            message = AllocateStandalone(static_cast<int64_t>(bytes.size()));
            message.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
          }
          control->RequestCompleted(std::move(message), BufferView(), c.fails ? &error : nullptr, "setLock",
                                    nullptr, 0, true, 1, 0, "", /*run_inline=*/true);
        });
    EXPECT_EQ(seen, (std::vector<std::string>{"sent", c.fails ? "error " + std::to_string(pbrpc::LOST_LOCK)
                                                               : std::string("answer 77")}));
  }
}

// A call's own arena starts in a block kept from the call before of its
// size, on whichever thread that one ended: the answers of calls alive at
// once never share memory, an answer larger than its first block or than
// the largest kept one grows the arena as before, and every call's messages
// read back as written.  (Under AddressSanitizer a kept block is poisoned
// until the next call takes it: a view of an ended call's answer faults.)
TEST(StripeCallTest, AnOwnArenaStartsInAKeptBlockAndAnswersStayApart) {
  const auto fill = [](StripeCall& call, int32_t blocks, int32_t tag) {
    call.request()->set_device_id(tag);
    osd::ReadResponse* read = call.response()->mutable_read_response();
    for (int32_t i = 0; i < blocks; ++i) {
      osd::BlockMetadata* block = read->add_block_metadata();
      block->set_block_number(i);
      block->set_crc(tag ^ i);
    }
  };
  const auto intact = [](const StripeCall& call, int32_t blocks, int32_t tag) {
    const osd::ReadResponse& read = call.response()->read_response();
    if (call.request()->device_id() != tag || read.block_metadata_size() != blocks) return false;
    for (int32_t i = 0; i < blocks; ++i) {
      if (read.block_metadata(i).block_number() != i || read.block_metadata(i).crc() != (tag ^ i)) return false;
    }
    return true;
  };
  int32_t beyond_kept = 1;
  while (StripeCall::ArenaBytesForBlocks(beyond_kept) <= StripeCall::LargestKeptFirstBlock()) beyond_kept *= 2;
  struct Case {
    const char* name;
    int32_t blocks;
    // That the call's arena was sized for.
    int32_t sized_for;
  };
  const Case cases[] = {
      {"a small call", 0, 0},
      {"a read's list of blocks", 256, 256},
      {"more blocks than the first block was made for", 256, 8},
      {"beyond the largest kept block", beyond_kept, beyond_kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t bytes = StripeCall::ArenaBytesForBlocks(c.sized_for);
    const void* first_request = nullptr;
    {
      StripeCall call(1, bytes);
      first_request = call.request();
      fill(call, c.blocks, 7);
      EXPECT_TRUE(intact(call, c.blocks, 7));
    }
    // Two at once (a quorum read's): apart, each intact.
    {
      StripeCall first(1, bytes);
      StripeCall second(1, bytes);
      if (bytes <= StripeCall::LargestKeptFirstBlock()) {
        EXPECT_EQ(static_cast<const void*>(first.request()), first_request);
      }
      fill(first, c.blocks, 11);
      fill(second, c.blocks, 13);
      EXPECT_TRUE(intact(first, c.blocks, 11));
      EXPECT_TRUE(intact(second, c.blocks, 13));
    }
    // Made here, ended on another thread, which then makes calls of its
    // own from what it was given back.
    auto moved = std::make_unique<StripeCall>(1, bytes);
    fill(*moved, c.blocks, 17);
    std::thread other([&] {
      EXPECT_TRUE(intact(*moved, c.blocks, 17));
      moved.reset();
      StripeCall call(1, bytes);
      fill(call, c.blocks, 19);
      EXPECT_TRUE(intact(call, c.blocks, 19));
    });
    other.join();
    StripeCall after(1, bytes);
    fill(after, c.blocks, 23);
    EXPECT_TRUE(intact(after, c.blocks, 23));
  }
}

TEST(StripeCallDeathTest, ABracketNeedsBothCallbacks) {
  EXPECT_DEATH(StripeRequestBracket(nullptr, [](bool) {}), "prepare_request_cb_");
  EXPECT_DEATH(StripeRequestBracket([] { return false; }, nullptr), "finish_request_cb_");
}

}  // namespace
}  // namespace velmora
