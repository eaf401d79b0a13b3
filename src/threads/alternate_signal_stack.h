#pragma once

// Alternate signal stacks.  A thread that overflowed its stack can only have
// its fatal signal handled on a stack of its own, and the crash handler needs
// room for its work there.  The main thread gets one when crash handling is
// installed; every thread that this program starts calls
// EnsureAlternateSignalStack first (thread pools, the timer wheel's pools,
// the network threads, the signal-log thread).  Threads that libraries start
// on their own (libfuse's workers) call it on their first request.

#include <cstddef>

namespace velmora {

// The usable size of the stack EnsureAlternateSignalStack installs.  Only the
// pages a signal touches cost memory.
inline constexpr size_t kAlternateSignalStackSize = 256 * 1024;

// Gives the calling thread an alternate signal stack of at least
// kAlternateSignalStackSize, with an inaccessible guard page below it, unless
// it already has one that large.  A smaller one (the sanitizers give each
// thread about 50 KiB) is replaced; the thread's previous stack is put back
// and ours released when the thread exits.  After the first call on a thread
// this is one thread-local test.  Never throws: without memory the thread
// keeps what it had.
void EnsureAlternateSignalStack();

}  // namespace velmora
