/*
 * Stores the two callbacks of a bracket and stops the process when either is empty, so Prepare can
 * call unchecked.
 */
#include "cache/stripe_request_bracket.h"

#include <utility>

#include "util/logging.h"

namespace velmora {

StripeRequestBracket::StripeRequestBracket(std::function<bool()> prepare, std::function<void(bool)> finish)
    : prepare_(std::move(prepare)), finish_(std::move(finish)) {
  CHECK(prepare_) << "prepare_request_cb_";
  CHECK(finish_) << "finish_request_cb_";
}

}  // namespace velmora
