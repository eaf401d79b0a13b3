#pragma once

// ReactorOperation: an operation that its owner keeps in the reactor of an
// asio I/O context, on a descriptor registered with that reactor, and
// starts again after each completion.
//
// asio's readiness wait (`async_wait`) re-registers its descriptor with the
// kernel (an epoll_ctl) every time it starts, so that a loop of "wait, then
// receive" pays a system call per wake-up.  An operation of the reactor's
// own kind costs none to start: its attempt runs when the descriptor's next
// edge comes, or at once when the reactor does not know the descriptor to
// be drained.  What the attempt says decides which: `done_and_exhausted`
// (finished, and the descriptor has nothing more for now: the next start
// waits for an edge without trying), `done` (finished, and there may be
// more: the next start tries at once) or `not_done` (nothing to do until
// the next edge; the operation stays queued).  An attempt that says
// `done_and_exhausted` while the descriptor still has bytes loses them
// until the peer sends more: it must be sure.
//
// `Derived` provides
//   status Attempt();   on the thread running the reactor, under the
//                       reactor's lock of the descriptor; sets `ec_` for
//                       an error (and says `done`);
//   void Completed();   on a thread running the I/O context, once the
//                       attempt said done or the descriptor was closed
//                       (`ec_` then holds operation_aborted);
//   void Abandoned();   the I/O context was destroyed with the operation
//                       pending (its reactor has let go of the descriptor).
// Each start ends in exactly one of the last two.  Both may free the
// operation; nothing touches it after them.
//
// This uses asio's reactor interface, which is not asio's public one: a
// different asio must be checked against it before this changes.

// asio's reactor header compiles only after the I/O context's.
#include <asio/io_context.hpp>

#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/error_code.hpp>
#include <asio/version.hpp>

#include <cstddef>

static_assert(ASIO_VERSION >= 102200 && ASIO_VERSION < 102300,
              "ReactorOperation is written against the reactor of asio 1.22");

namespace velmora::rpc {

// An I/O context's reactor (asio::use_service<Reactor>(io_context)), and a
// descriptor's registration with it.
using Reactor = asio::detail::reactor;
using ReactorDescriptorData = Reactor::per_descriptor_data;

template <typename Derived>
class ReactorOperation : public asio::detail::reactor_op {
 public:
  // The reactor's queues: a read-type operation runs on readability, a
  // write-type one on writability.
  enum class Kind { kRead = Reactor::read_op, kWrite = Reactor::write_op };

  ReactorOperation() : reactor_op(asio::error_code(), &PerformThunk, &CompleteThunk) {}

  // Starts the operation (again) on `descriptor`, which `data` registers
  // with `reactor`; one start at a time.  From a thread running the I/O
  // context: a first attempt that finishes completes through the I/O
  // context, not inside this call.
  void Start(Reactor& reactor, int descriptor, ReactorDescriptorData& data, Kind kind) {
    ec_ = asio::error_code();
    bytes_transferred_ = 0;
    reactor.start_op(static_cast<int>(kind), descriptor, data, this, /*is_continuation=*/true,
                     /*allow_speculative=*/true);
  }

  const asio::error_code& error() const { return ec_; }

 protected:
  using reactor_op::ec_;

 private:
  static status PerformThunk(reactor_op* base) { return static_cast<Derived*>(base)->Attempt(); }

  // `owner` is null when the I/O context is destroyed with the operation
  // pending.
  static void CompleteThunk(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* const self = static_cast<Derived*>(base);
    if (owner == nullptr) {
      self->Abandoned();
    } else {
      self->Completed();
    }
  }
};

}  // namespace velmora::rpc
