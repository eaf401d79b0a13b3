#pragma once

// CallIdQueue: the call ids a connection has yet to write, first in, first
// out, in one vector that keeps its memory.  A deque gave back a node and
// took a new one every 128 ids, so a connection that only ever holds one or
// two queued calls still allocated once per 128 requests; here the storage
// is reused once the queue has been emptied, and the ids already taken are
// moved out when they fill most of it, so that a queue that never empties
// keeps a bounded size.
//
// Thread safety: none; the connection uses it under its I/O mutex.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::rpc {

class CallIdQueue {
 public:
  bool empty() const { return head_ == ids_.size(); }
  size_t size() const { return ids_.size() - head_; }
  // The storage kept for ids (for tests).
  size_t capacity() const { return ids_.capacity(); }

  void push_back(uint32_t call_id) {
    if (head_ > 0 && ids_.size() == ids_.capacity() && head_ >= ids_.size() / 2) Compact();
    ids_.push_back(call_id);
  }
  // Not empty.
  uint32_t front() const { return ids_[head_]; }
  // Not empty.
  void pop_front() {
    if (++head_ == ids_.size()) {
      ids_.clear();
      head_ = 0;
    }
  }

 private:
  void Compact() {
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<uint32_t> ids_;
  // ids_[0, head_) are taken.
  size_t head_ = 0;
};

}  // namespace velmora::rpc
