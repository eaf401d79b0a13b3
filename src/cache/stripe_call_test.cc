// The storage-call home alone: the request bracket closes on every exit of a
// call, an asynchronous call's bracket closes once when its completion
// finishes it early, and a call without a bracket sends as it is.
#include "cache/stripe_call.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

TEST(StripeCallDeathTest, ABracketNeedsBothCallbacks) {
  EXPECT_DEATH(StripeRequestBracket(nullptr, [](bool) {}), "prepare_request_cb_");
  EXPECT_DEATH(StripeRequestBracket([] { return false; }, nullptr), "finish_request_cb_");
}

}  // namespace
}  // namespace velmora
