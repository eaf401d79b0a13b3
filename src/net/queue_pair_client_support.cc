/*
 * Defines the interface's virtual destructor out of line, in one place.
 */
#include "net/queue_pair_client_support.h"

namespace velmora::rpc {

QueuePairClientSupport::~QueuePairClientSupport() = default;

}  // namespace velmora::rpc
