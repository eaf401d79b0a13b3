#pragma once

// A quorum read ("fast open"): the beginning of a small replicated file and
// its size in one exchange.  One inconsistentRead goes at once to each of
// the two replicas that the file's storage channel does not currently use:
// one reads the data of object 0, the other only its version.  The data is
// accepted when both answers carry the same object version from two
// different devices and the same size and truncate epoch; otherwise, and on
// any error, DoRead answers false and the caller learns the size the
// ordinary way.
//
// One handler serves one DoRead on one thread: construct, DoRead, read the
// results, destroy.  It waits for every call it sent before DoRead returns.

#include <google/protobuf/arena.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache/block_marker.h"
#include "cache/stripe_call.h"
#include "net/buffer_view.h"
#include "rpc/rpc_control.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace velmora::pbrpc {
class OSDWriteResponse;
}  // namespace velmora::pbrpc

namespace velmora {

class CacheConfiguration;
class EncryptedBufferOperationFactory;
class ReadResponseProcessor;

class QuorumReadHandler {
 public:
  // The stub's channel is copied twice; nothing else of the stub is used.
  // Every argument must outlive the handler.
  QuorumReadHandler(const std::string& global_file_id, osd::StorageService* storage_service, int64_t object_size,
                    int32_t block_size, const CacheConfiguration* config,
                    const ReadResponseProcessor* response_processor,
                    EncryptedBufferOperationFactory* buffer_operation_factory);
  ~QuorumReadHandler();
  QuorumReadHandler(const QuorumReadHandler&) = delete;
  QuorumReadHandler& operator=(const QuorumReadHandler&) = delete;

  // True when the quorum read of the first `bytes_to_read` bytes of object
  // 0 succeeded.  Errors of this program's exception family never leave it.
  bool DoRead(int32_t bytes_to_read, int32_t expected_response_size);

  // After a successful DoRead: the verified data, its valid bytes, the size
  // found (without allocated size) and the blocks reported as padding.
  const char* data() const { return data_.get(); }
  int64_t data_size() const { return data_size_; }
  pbrpc::OSDWriteResponse file_size_update() const;
  BlockMarker padding_blocks() const { return padding_blocks_; }

 private:
  void ReadPrimaryAsync(int32_t bytes_to_read, int32_t expected_response_size);
  void ReadSecondaryAsync();
  void VerifyResponseCrc();
  void SetPaddingBlocks();
  // Waits for a call in flight after a failure; false when that raised too.
  bool WaitAfterFailure(RpcControl* control);

  const std::string& global_file_id_;
  const int32_t block_size_;
  const CacheConfiguration* const config_;
  osd::StorageService* primary_stub_ = nullptr;
  osd::StorageService* secondary_stub_ = nullptr;
  std::vector<std::unique_ptr<osd::StorageService>> owned_stubs_;
  google::protobuf::Arena arena_;
  // On `arena_`.
  StripeCall primary_;
  StripeCall secondary_;
  const ReadResponseProcessor* const response_processor_;
  EncryptedBufferOperationFactory* const buffer_operation_factory_;
  BufferView data_;
  int64_t data_size_ = 0;
  BlockMarker padding_blocks_;
};

}  // namespace velmora
