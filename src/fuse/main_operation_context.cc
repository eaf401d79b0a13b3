#include "fuse/main_operation_context.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "util/logging.h"
#include "util/signal_logger.h"
#include "volume/credentials_cache_unix.h"

namespace velmora {
namespace {

std::atomic<MainOperationContext*> registered_main_context{nullptr};
// Handlers between reading the registered context and cancelling it.
std::atomic<int> interrupt_handlers_running{0};

void SetInterruptAction(void (*action)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = action;
  sigemptyset(&sa.sa_mask);
  // Blocking calls of the interrupted thread go on; the RPC layer polls the
  // canceled flag.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
}

void RegisterMainContext(MainOperationContext* context) {
  SignalLogger::Start();
  registered_main_context.store(context);
  SetInterruptAction(&OnInterruptSignal);
}

}  // namespace

void OnInterruptSignal(int /*signal*/) {
  SignalLogRecord record;
  record.level = kLogLevel_ERROR;
  record.text = "\nReceived interrupt. Canceling RPC (this may take a short while)";
  SignalLogger::Post(record);
  interrupt_handlers_running.fetch_add(1);
  MainOperationContext* context = registered_main_context.load();
  if (context != nullptr) {
    context->Cancel();
  }
  interrupt_handlers_running.fetch_sub(1);
}

MainOperationContext::MainOperationContext() {
  RegisterMainContext(this);
  Update(getuid(), getgid(), getpid(), nullptr, 0);
  OperationContext::SetCurrent(this);
}

MainOperationContext::MainOperationContext(const MainOperationContext& other)
    : PosixOperationContext(other) {}

MainOperationContext::~MainOperationContext() {
  SetInterruptAction(SIG_DFL);
  registered_main_context.store(nullptr);
  // A handler that read this context before it was unregistered may still
  // be cancelling it (on another thread); it takes no more than a store.
  while (interrupt_handlers_running.load() != 0) {
    std::this_thread::yield();
  }
  if (OperationContext::GetCurrent() == this) {
    OperationContext::ClearCurrent();
  }
}

void MainOperationContext::GetGroups(vl::vector<uint32_t>* groups) {
  CredentialsCacheUnix::GetGroups(uid_, gid_, GetPidOrMax(), groups);
}

OperationContext* MainOperationContext::Clone() {
  auto* clone = new MainOperationContext(*this);
  RegisterMainContext(clone);
  return clone;
}

MainOperationContext* MainOperationContext::Registered() { return registered_main_context.load(); }

}  // namespace velmora
