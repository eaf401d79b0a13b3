#include <string>

#include "base/process.h"
#include "fuse/fuse_helper.h"
#include "fuse/lowlevel_handlers.h"
#include "util/logging.h"

namespace velmora {

ScopedLowLevelOperationContext::ScopedLowLevelOperationContext(fuse_req_t req,
                                                               const char* function,
                                                               bool check_no_interrupt_for)
    : req_(req),
      context_(req),
      check_no_interrupt_for_(check_no_interrupt_for),
      function_(function) {
  CHECK(function_ != nullptr) << "function_ != nullptr";
  // Last: libfuse runs the callback right here when the kernel interrupted
  // the request before it reached the handler, and the scope must be whole.
  fuse_req_interrupt_func(req_, &OnRequestInterrupted, this);
}

ScopedLowLevelOperationContext::~ScopedLowLevelOperationContext() {
  // libfuse serialises this against a running callback: afterwards none
  // can start or still run, so the context may go.
  fuse_req_interrupt_func(req_, nullptr, nullptr);
  OperationContext::ClearCurrent();
}

bool FindNoInterruptItem(const std::string& list, const std::string& program,
                         std::string* item) {
  size_t start = 0;
  while (true) {
    const size_t end = list.find(',', start);
    const size_t length = (end == std::string::npos ? list.size() : end) - start;
    if (list.compare(start, length, program) == 0) {
      if (item != nullptr) item->assign(list, start, length);
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void OnRequestInterrupted(fuse_req_t /*req*/, void* data) {
  auto* scope = static_cast<ScopedLowLevelOperationContext*>(data);
  const int32_t pid = scope->context()->pid().value_or(0);
  const std::string program = GetProcessCmdline(pid);
  if (scope->check_no_interrupt_for()) {
    std::string item;
    if (FindNoInterruptItem(no_interrupt_for.Get(), program, &item)) {
      LOG(INFO) << "Won't interrupt '" << scope->function() << "' because call was issued by "
                << item;
      return;
    }
  }
  LOG(INFO) << "System call \"" << scope->function() << "\" of process " << pid << " ("
            << program << ") is being interrupted by a signal."
            << " Cancelling any RPC and returning EINTR to the application.";
  scope->context()->Cancel();
}

}  // namespace velmora
