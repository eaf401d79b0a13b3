#pragma once

#include <functional>

namespace velmora {

class Executor;

// Hands a named task to `executor` so that it runs under the RPC retry mode
// of the calling thread, counted in "/client/tasks/running".  A task that
// throws TaskCanceledException is logged at Error and counts as finished;
// any other exception goes to the uncaught-exception handler, which ends the
// process.  `name` must stay valid until the task has run.  An empty task
// is fatal.
void SubmitTask(const char* name, Executor* executor, std::function<void()> task);
// SubmitTask through Executor::TryAdd: false, with the task dropped, when
// the executor no longer takes work.
bool TrySubmitTask(const char* name, Executor* executor, std::function<void()> task);

}  // namespace velmora
