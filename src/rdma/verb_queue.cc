#include "rdma/verb_queue.h"

#include <algorithm>

namespace velmora::rdma {

std::string VerbQueueText(int64_t in_flight, int64_t limit, int64_t queued) {
  return "in flight: " + std::to_string(in_flight) + "/" + std::to_string(limit) +
         ", queued: " + std::to_string(std::max<int64_t>(queued, 0));
}

}  // namespace velmora::rdma
