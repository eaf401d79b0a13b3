#pragma once

// EcRetryLoop: repeats the attempts of one EcOperation until it is done,
// with the growing backoff wait between them (ec/ec_retry_wait.h), or until
// a give-up rule applies: the operation's own errno, or the caller's RPC
// retry mode "interactive" after 4 attempts (EIO).  Giving up throws
// PosixErrorException with that errno and no text; everything the
// operation throws reaches the caller, and a cancelled caller ends a wait
// with EINTR.  In every other mode the loop repeats until the work is done.
//
// Life: one loop runs one operation, on the caller's thread.

#include <cstdint>
#include <string>

namespace velmora {

class EcOperation;

class EcRetryLoop {
 public:
  // `description`: the segment's file name, for messages.
  explicit EcRetryLoop(std::string description);
  EcRetryLoop(const EcRetryLoop&) = delete;
  EcRetryLoop& operator=(const EcRetryLoop&) = delete;

  void Run(EcOperation* operation);

  // The failed attempts so far.
  int32_t attempts() const { return attempts_; }
  // GiveUpErrnoAfterAttempts of the failed attempts.
  int32_t GiveUpErrno() const;

 private:
  const std::string description_;
  int32_t attempts_ = 0;
};

}  // namespace velmora
