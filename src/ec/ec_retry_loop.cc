/*
 * Alternates attempts and waits: a failed attempt is counted, tested against the give-up rules,
 * and then waited out with the delay that the previous wait returned. Run never resets attempts_,
 * so attempts() and GiveUpErrno() still reflect the run after it has returned or thrown.
 */
#include "ec/ec_retry_loop.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/text.h"
#include "ec/ec_definitions.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_wait.h"
#include "ec/ec_state_holder.h"
#include "threads/rpc_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace velmora {

EcRetryLoop::EcRetryLoop(std::string description) : description_(std::move(description)) {}

int32_t EcRetryLoop::GiveUpErrno() const { return GiveUpErrnoAfterAttempts(attempts_); }

void EcRetryLoop::Run(EcOperation* operation) {
  float delay_s = InitialRetryDelayS();
  const int64_t start_ms = GetClock()->GetSystemCoarseTimeMs();
  bool waited = false;
  operation->ResetAttemptCounters();
  while (true) {
    if (operation->Attempt()) {
      if (waited) {
        EcStateHolder* holder = operation->ec_state_holder();
        LOG(WARNING) << "Operation " << operation->GetName() << " on " << description_
                     << " finished successfully after " << attempts_ << " attempts and "
                     << FormatDurationMs(GetClock()->GetSystemCoarseTimeMs() - start_ms) << " "
                     << (holder != nullptr ? holder->ShortStateString() : std::string());
      }
      return;
    }
    ++attempts_;
    int32_t give_up = operation->GetGiveUpErrno();
    // The operation's own errno wins, and the retry mode matters only when the operation would go
    // on. attempts_ already includes the attempt that just failed, so an interactive caller gets
    // EIO on the 4th failure, after three waits.
    if (give_up == kEcKeepTrying && GetCurrentRpcRetryMode() == kInteractive && attempts_ > 3) give_up = EIO;
    if (give_up != kEcKeepTrying) throw PosixErrorException("", give_up);
    LOG(WARNING) << operation->GetName() << " on " << description_ << " is blocked. Next attempt in " << delay_s
                 << "s";
    delay_s = WaitForNextAttempt("", delay_s);
    waited = true;
    operation->ResetAttemptCounters();
  }
}

}  // namespace velmora
