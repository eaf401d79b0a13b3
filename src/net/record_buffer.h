#pragma once

// Buffers for records whose lengths a peer announces.  A record marker may
// announce up to "transport_asio_max_record_size" bytes before a single one
// of them has arrived; the readers of both network clients therefore
// reserve at most "transport_asio_record_reserve_size" bytes ahead of what
// has arrived, and a larger record's buffer grows with its bytes: each new
// buffer at most doubles what has arrived, and the last one has the
// record's final size (large data still lands in one buffer of its size, so
// whole-object reads keep their single copy; a record beyond the reserve
// costs at most one more copy of itself).  Memory that cannot be had fails
// that record's connection, never the process.

#include <cstdint>

#include "base/global_constant.h"
#include "net/buffer_view.h"

namespace velmora::rpc {

extern GlobalConstant<uint64_t> transport_asio_record_reserve_size;

// The size of the buffer for a part of `total` bytes of which `received`
// have arrived (0 <= received <= total).
int64_t RecordBufferSize(int64_t total, int64_t received);

// A pooled buffer of RecordBufferSize(total, received) bytes whose first
// `received` bytes are copied from `received_bytes`; an empty view when the
// memory cannot be had.
BufferView AllocateRecordBuffer(const char* received_bytes, int64_t received, int64_t total);

}  // namespace velmora::rpc
