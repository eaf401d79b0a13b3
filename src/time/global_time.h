#pragma once

// The cluster's global time as code below the RPC channels reads it (the
// endpoint monitor's service start times, ...).  Time sync, which learns the
// global time from the registry, installs itself as the source when it is
// created; until then, and in programs without it, the wall clock answers.
//
// Thread safety: any thread; the source is an atomic function pointer.

#include <cstdint>

namespace velmora {

using GlobalTimeSource = int64_t (*)();

// Milliseconds since the epoch, by the installed source or the wall clock.
int64_t GetGlobalTimeMs();
// Installs `source` (null: the wall clock again).  The function must stay
// callable for the rest of the process.
void SetGlobalTimeSource(GlobalTimeSource source);

}  // namespace velmora
