#pragma once

// SendBuffers: the views one request puts on the wire, in order: the frame
// (record marker, header and message) and then the caller's data views.
// Most requests carry at most one data view, so two views live inside the
// container and only a request with more takes memory from the heap.

#include <boost/container/small_vector.hpp>

#include "net/buffer_view.h"

namespace velmora::rpc {

using SendBuffers = boost::container::small_vector<BufferView, 2>;

}  // namespace velmora::rpc
