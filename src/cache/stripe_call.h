#pragma once

// The storage conversation of one stripe's cache, in one place.
//
// StripeCall: the request and response of one call on an arena (the call's
// own, or a write payload's) and its control, with the stripe's I/O
// priority; Run sends and waits inside the stripe's request bracket
// (cache/stripe_request_bracket.h).  Every storage request of the cache and
// the segments is made here: the calls' own, and the per-device deletes
// that the delete limiter sends (MakeDeviceDeleteRequest).
//
// A call on an arena of its own takes the arena's first block from a few
// blocks of the usual sizes that each thread keeps (threads/
// thread_block_cache.h) and gives it back when it ends, on whichever thread
// that is: the read path's calls cost no heap allocation for it.  A block
// that its ending thread has no room for goes to a small depot that all
// threads share (lock-free), where the starting thread of asynchronous
// calls, which end on the callback pool, finds it again.  Only an answer
// too large for the largest kept size (ArenaBytesForBlocks of many blocks),
// or more calls in flight at once than the lists and the depot hold, has
// its first block from the heap.
//
// Thread safety: a call belongs to one thread at a time.
#include <google/protobuf/arena.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/function_ref.h"
#include "cache/stripe_request_bracket.h"
#include "data/STORAGESERVICE.pb.h"
#include "rpc/rpc_control.h"

namespace velmora {

class StripeCall {
 public:
  using Send = FunctionRef<void(RpcControl*, osd::StorageServiceRequest*, osd::StorageServiceResponse*)>;

  // On an arena of its own.
  explicit StripeCall(int32_t priority);
  // On an arena of its own whose first block holds `arena_bytes` (say
  // ArenaBytesForBlocks of the blocks the answer lists), so that a large
  // answer is parsed without growing the arena block by block.
  StripeCall(int32_t priority, size_t arena_bytes);
  // On `arena` (a payload's), which outlives the call.
  StripeCall(google::protobuf::Arena* arena, int32_t priority);
  StripeCall(const StripeCall&) = delete;
  StripeCall& operator=(const StripeCall&) = delete;

  // The storage requests' arena sizes: small first blocks, bounded growth.
  static void SetArenaOptions(google::protobuf::ArenaOptions* options);
  // What a call whose request or answer lists `blocks` block entries takes
  // on its arena: the entries, their pointer arrays as a repeated field
  // grows them, and the rest of the request and answer.
  static size_t ArenaBytesForBlocks(int64_t blocks);
  // The largest first block that is kept for the next call rather than
  // freed: a call whose ArenaBytesForBlocks is beyond it starts its arena
  // on the heap.
  static size_t LargestKeptFirstBlock();

  osd::StorageServiceRequest* request() const { return request_; }
  osd::StorageServiceResponse* response() const { return response_; }
  RpcControl* control() { return &control_; }

  // Sends with `send` inside one bracket and waits for the answer; a failed
  // call raises after the bracket finished.  Without a bracket (null) the
  // call is sent as it is: freezing and resetting a stripe, which hold all
  // of its I/O off themselves.
  void Run(const StripeRequestBracket* bracket, Send send);

  // An asynchronous call: told, on the RPC callback pool (or the control's
  // callback executor), whether an answer was parsed into response(); when
  // not, control()->has_error() tells whether an error response came (read
  // with control()->error()).  The call is destroyed when it returns.
  using Completion = std::function<void(StripeCall& call, bool answered)>;
  // Sends `call` with `send` and returns at once; from here on the call owns
  // itself until `done` has run.  `label` (static text) names the callback's
  // task.  Sent without a bracket: for the erasure-coding code's own
  // requests of a stripe (its leases), which are no requests of the
  // stripe's cache.  `send` hands the call to a stub, which reports every
  // failure through the completion.
  static void Start(std::unique_ptr<StripeCall> call, const char* label, Completion done, Send send);

 private:
  // The own arena's first block, handed back once the arena is gone (it is
  // declared before the arena, so it goes after it).
  class FirstBlock {
   public:
    explicit FirstBlock(size_t bytes);
    FirstBlock() = default;
    FirstBlock(const FirstBlock&) = delete;
    FirstBlock& operator=(const FirstBlock&) = delete;
    ~FirstBlock();
    char* data() const { return data_; }
    size_t size() const { return size_; }

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    // Into the kept sizes' table; unused without a block.
    int size_class_ = 0;
  };

  FirstBlock first_block_;
  std::optional<google::protobuf::Arena> own_arena_;
  osd::StorageServiceRequest* const request_;
  osd::StorageServiceResponse* const response_;
  // Last: it may hold views of the response, and goes first.
  RpcControl control_;
};

// The delete of a stripe's file on the one device `device_id`: a request of
// its own (the delete limiter keeps it until the answer), filled by
// `envelope` (the file's identity and credentials) and addressed to the
// device, so that no replica but that one is asked.
std::unique_ptr<osd::StorageServiceRequest> MakeDeviceDeleteRequest(
    int64_t device_id, FunctionRef<void(osd::StorageServiceRequest*)> envelope);

}  // namespace velmora
