#pragma once

// A stand-in for the queue pair under a generation and the receive
// contexts of its messages (rdma/queue_pair_interface.h): it records every
// message dispatched, every acknowledgement queued, every peer fault and
// every completed drain, from any thread.
//
//   RecordingQueuePair queue_pair;              // a client queue pair, qp=7
//   QueuePairGeneration generation(&queue_pair);
//   ... ReceiveMessageContext::Create(&generation, ...) ...
//   EXPECT_EQ(queue_pair.dispatched().size(), 1u);
//
// Uses no test framework: the fuzz targets take it too.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rdma/queue_pair_interface.h"
#include "threads/mutex.h"

namespace velmora::testing_support {

struct DispatchedMessage {
  uint32_t packet_id = 0;
  BufferView header;
  BufferView message;
  BufferView data;
  int64_t generation_id = 0;
  uint32_t response_number = 0;
};

struct QueuedAck {
  rdma::AckID ack;
  int64_t generation_id = 0;
};

class RecordingQueuePair : public rdma::QueuePairInterface {
 public:
  explicit RecordingQueuePair(uint32_t number = 7, bool server = false,
                              rdma::ContextId context_id = rdma::ContextId(0))
      : number_(number), server_(server), context_id_(context_id) {}

  uint32_t queue_pair_number() const override { return number_; }
  bool is_server() const override { return server_; }
  rdma::ContextId verbs_context_id() const override { return context_id_; }

  void DispatchMessage(uint32_t packet_id, BufferView header, BufferView message, BufferView data,
                       int64_t generation_id, uint32_t response_number) override {
    MutexLock lock(&mutex_);
    dispatched_.push_back({packet_id, std::move(header), std::move(message), std::move(data),
                           generation_id, response_number});
  }
  void QueueAck(rdma::AckID ack, int64_t generation_id) override {
    MutexLock lock(&mutex_);
    acks_.push_back({ack, generation_id});
  }
  void ReportPeerFault(const std::string& text, int64_t generation_id) override {
    MutexLock lock(&mutex_);
    faults_.push_back(text);
  }
  void DrainComplete() override {
    std::function<void()> hook;
    {
      MutexLock lock(&mutex_);
      ++drain_completes_;
      hook = on_drain_complete_;
    }
    if (hook) hook();
  }

  // Runs at every completed drain, after it was counted (the queue pair's
  // own step: the next generation, say).
  void SetDrainCompleteHook(std::function<void()> hook) {
    MutexLock lock(&mutex_);
    on_drain_complete_ = std::move(hook);
  }

  std::vector<DispatchedMessage> dispatched() {
    MutexLock lock(&mutex_);
    return dispatched_;
  }
  std::vector<QueuedAck> acks() {
    MutexLock lock(&mutex_);
    return acks_;
  }
  std::vector<std::string> faults() {
    MutexLock lock(&mutex_);
    return faults_;
  }
  int drain_completes() {
    MutexLock lock(&mutex_);
    return drain_completes_;
  }
  // Forgets everything recorded (the messages' buffers with them).
  void Clear() {
    MutexLock lock(&mutex_);
    dispatched_.clear();
    acks_.clear();
    faults_.clear();
  }

 private:
  const uint32_t number_;
  const bool server_;
  const rdma::ContextId context_id_;
  Mutex mutex_;
  std::vector<DispatchedMessage> dispatched_ GUARDED_BY(mutex_);
  std::vector<QueuedAck> acks_ GUARDED_BY(mutex_);
  std::vector<std::string> faults_ GUARDED_BY(mutex_);
  int drain_completes_ GUARDED_BY(mutex_) = 0;
  std::function<void()> on_drain_complete_ GUARDED_BY(mutex_);
};

}  // namespace velmora::testing_support
