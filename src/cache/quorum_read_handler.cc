/*
 * Reads the start of object 0 from one replica and only its version from another, and accepts the
 * data when the two answers agree. DoRead sends both requests, checks the payload and exposes it
 * through data_ and data_size_, marks padding blocks and then compares the answers. A
 * VelmoraException or a disagreement makes it return false, and the caller is to fall back to a
 * normal read. Before returning it waits for the requests it sent, because their controls and
 * messages belong to this handler.
 */
#include "cache/quorum_read_handler.h"

#include <algorithm>
#include <random>
#include <utility>

#include "base/exceptions.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/crypto_buffer_operations.h"
#include "cache/object_cache_metrics.h"
#include "cache/read_response_processor.h"
#include "cache/storage_targets.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metadata/GlobalTypes.pb.h"
#include "metrics/counter_metrics.h"
#include "net/buffer.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "rpc/message_printer.h"
#include "rpc/rpc_channel_interface.h"
#include "util/logging.h"
#include "util/trace.h"

namespace velmora {
namespace {

CounterMetric g_quorum_read_bytes("/client/cache/quorum_read_bytes",
                                  "Number of bytes read from storage devices by quorum reads");

// A read aimed at one replica: no retry and no switch to another replica.
constexpr int32_t kQuorumReadRetryMode = 5;

google::protobuf::ArenaOptions QuorumArenaOptions() {
  google::protobuf::ArenaOptions options;
  CachedObject::SetStorageArenaOptions(&options);
  return options;
}

// Seeded once per process and only copied afterwards, so every handler
// draws the same order.
const std::mt19937& QuorumShuffleEngine() {
  static const std::mt19937 engine = [] {
    std::random_device device("default");
    return std::mt19937(device());
  }();
  return engine;
}

}  // namespace

QuorumReadHandler::QuorumReadHandler(const std::string& global_file_id, osd::StorageService* storage_service,
                                     int64_t object_size, int32_t block_size, const CacheConfiguration* config,
                                     const ReadResponseProcessor* response_processor,
                                     EncryptedBufferOperationFactory* buffer_operation_factory)
    : global_file_id_(global_file_id),
      block_size_(block_size),
      config_(config),
      arena_(QuorumArenaOptions()),
      primary_(&arena_, config->GetIoPriority()),
      secondary_(&arena_, config->GetIoPriority()),
      response_processor_(response_processor),
      buffer_operation_factory_(buffer_operation_factory),
      padding_blocks_(object_size, block_size) {
  // Copies keep the targets and the current target: the two copies address
  // the two targets after the one the file's channel uses.
  std::unique_ptr<RpcChannel> first = storage_service->channel()->Clone();
  first->SkipCurrentTarget();
  // Cloned after the first copy has skipped, so one more skip is enough: with the file's channel
  // on target 0, the first copy is on 1 and this one on 2.
  std::unique_ptr<RpcChannel> second = first->Clone();
  second->SkipCurrentTarget();
  owned_stubs_.push_back(std::make_unique<osd::StorageService>(std::move(first)));
  owned_stubs_.push_back(std::make_unique<osd::StorageService>(std::move(second)));
  std::vector<osd::StorageService*> order = {owned_stubs_[0].get(), owned_stubs_[1].get()};
  std::mt19937 engine = QuorumShuffleEngine();
  std::shuffle(order.begin(), order.end(), engine);
  // Plain pointers into owned_stubs_, which keeps both stubs alive whichever way the shuffle went.
  primary_stub_ = order[0];
  secondary_stub_ = order[1];
}

QuorumReadHandler::~QuorumReadHandler() = default;

// Meaningful once DoRead returned true: the size and truncate epoch then matched the other
// replica's, and the allocated size, which is not compared, has been cleared.
pbrpc::OSDWriteResponse QuorumReadHandler::file_size_update() const {
  return primary_.response()->file_size_update();
}

void QuorumReadHandler::ReadPrimaryAsync(int32_t bytes_to_read, int32_t expected_response_size) {
  osd::InconsistentReadRequest* read = primary_.request()->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(bytes_to_read);
  read->set_read_only_object_version(false);
  // True when the file was larger at open than this read covers: 64 KiB of a 1 MiB file sets it, a
  // read of the whole file does not.
  read->set_trigger_primary_election(bytes_to_read < config_->file_size_at_open());
  primary_.control()->set_retry_mode(kQuorumReadRetryMode);
  // The expected size is clamped because a negative value would turn into a huge unsigned one: -1
  // would become 4294967295.
  primary_stub_->inconsistentRead(primary_.control(), primary_.request(), primary_.response(),
                                  static_cast<uint32_t>(std::max(expected_response_size, 0)));
}

// Asks for no bytes, so this replica answers with its object version, device and file size for the
// comparison in DoRead.
void QuorumReadHandler::ReadSecondaryAsync() {
  osd::InconsistentReadRequest* read = secondary_.request()->mutable_inconsistent_read_request();
  read->set_object_number(0);
  read->set_offset_in_object(0);
  read->set_bytes_to_read(0);
  read->set_read_only_object_version(true);
  secondary_.control()->set_retry_mode(kQuorumReadRetryMode);
  secondary_stub_->inconsistentRead(secondary_.control(), secondary_.request(), secondary_.response(), 0);
}

// Turns the primary's payload into checked data in data_ and data_size_, or throws. The byte
// counters rise before the check, so a rejected payload is counted too.
void QuorumReadHandler::VerifyResponseCrc() {
  BufferView payload = primary_.control()->data();
  const int64_t rpc_size = payload.size();
  cache_metrics::storage_bytes_read.IncrementBy(rpc_size);
  g_quorum_read_bytes.IncrementBy(rpc_size);
  // An empty payload is a valid answer: there is nothing to check, and data_ is left as it was.
  if (rpc_size == 0) {
    data_size_ = 0;
    return;
  }
  const bool encrypted = config_->is_file_encrypted();
  // The payload comes from a peer: a ciphertext that is not whole blocks
  // cannot be decrypted, so the read falls back.
  if (encrypted && (rpc_size < block_size_ || rpc_size % block_size_ != 0)) {
    throw VelmoraException("encrypted payload of " + std::to_string(rpc_size) +
                           " bytes is not a whole number of blocks");
  }
  // A plain payload of at least one block is used where it lies, without a copy. A shorter one
  // goes to a buffer of one whole block, so 100 bytes with 4096-byte blocks get 4096. Encrypted
  // data always gets a separate buffer, which carries the decrypt operations.
  const bool data_in_place = !encrypted && rpc_size >= block_size_;
  if (data_in_place) {
    data_ = payload;
  } else {
    data_ = GetBufferPool()->AllocateView(std::max<int64_t>(rpc_size, block_size_));
  }
  if (encrypted) {
    // Attached before Process is given the target over data_, so that the operations are in place
    // when the buffer is filled.
    data_.buffer()->SetBufferOperations(buffer_operation_factory_->CreateDecryptRpcBufferOperations(0, 0, 0));
  }
  const osd::InconsistentReadResponse& answer = primary_.response()->inconsistent_read_response();
  DirectReadTarget target(block_size_, 0, &data_);
  std::string error;
  const int64_t count =
      response_processor_->Process(payload, answer.block_metadata(), nullptr, &target, data_in_place, nullptr, &error);
  if (count == -1) {
    LOG(ERROR) << "Quorum read on" << " object " << 0 << error;
    throw VelmoraException("Checksum mismatch: " + error);
  }
  // The processor's count is the size of the data, not the payload's size.
  data_size_ = count;
}

// Marks the blocks that the primary reported as padding. Entries handled before a bad one stay
// marked when this throws; DoRead then returns false.
void QuorumReadHandler::SetPaddingBlocks() {
  const auto& block_metadata = primary_.response()->inconsistent_read_response().block_metadata();
  // Checked, not asserted: the entries come from a peer.
  if (!block_metadata.empty() && block_metadata.Get(0).block_number() != 0) {
    throw VelmoraException("first block entry is not block 0: " + rpc::MessageTextOneLine(*primary_.response()));
  }
  const int64_t blocks = padding_blocks_.nr_blocks();
  for (const osd::BlockMetadata& entry : block_metadata) {
    if (!entry.padding_block()) continue;
    // Valid numbers run from 0 to blocks - 1: with 4 blocks, 3 is marked and 4 throws.
    if (entry.block_number() < 0 || entry.block_number() >= blocks) {
      throw VelmoraException("padding block " + std::to_string(entry.block_number()) + " outside object 0");
    }
    // Widened before multiplying, as a 32-bit product can overflow: block 600000 of 4096 bytes
    // starts at 2457600000.
    padding_blocks_.MarkRange(Range(int64_t{entry.block_number()} * block_size_, block_size_));
  }
}

// Lets a request end after the read has already failed. Its own error is only logged, since the
// result is false either way and DoRead ignores what this returns.
bool QuorumReadHandler::WaitAfterFailure(RpcControl* control) {
  try {
    control->Wait();
    return true;
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Error while waiting for a RPC in flight during fast open " << "failure: " << e.what();
    return false;
  }
}

bool QuorumReadHandler::DoRead(int32_t bytes_to_read, int32_t expected_response_size) {
  TraceSpan span("QuorumReadHandler::DoRead::begin", "QuorumReadHandler::DoRead::end");
  span.Annotate("QuorumReadHandler::ReadPrimaryAsync", "");
  try {
    ReadPrimaryAsync(bytes_to_read, expected_response_size);
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Error during send of primary RPC for fast open, " << "falling back: " << e.what();
    return false;
  }
  span.Annotate("QuorumReadHandler::ReadSecondaryAsync", "");
  try {
    // Sent before waiting for the primary, so both requests are in flight together and the read
    // takes about as long as the slower one.
    ReadSecondaryAsync();
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Error during send of secondary RPC for fast open, " << "falling back: " << e.what();
    WaitAfterFailure(primary_.control());
    return false;
  }
  try {
    primary_.control()->Wait();
    span.Annotate("QuorumReadHandler::PrimaryResponseReceived", "");
    // Runs inside the try block so that a bad checksum or bad block entry is handled like a failed
    // request: the secondary is still in flight and has to be waited for.
    VerifyResponseCrc();
    span.Annotate("QuorumReadHandler::CrcVerified", "");
    SetPaddingBlocks();
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Error of primary RPC for fast open, waiting for second RPC " << "and falling back: " << e.what();
    WaitAfterFailure(secondary_.control());
    return false;
  }
  try {
    // The primary has already finished here, so a failure leaves nothing else to wait for.
    secondary_.control()->Wait();
    span.Annotate("QuorumReadHandler::SecondaryResponseReceived", "");
  } catch (const VelmoraException& e) {
    LOG(INFO) << "Error during fast open, falling back: " << e.what();
    return false;
  }

  const osd::InconsistentReadResponse& primary = primary_.response()->inconsistent_read_response();
  const osd::InconsistentReadResponse& secondary = secondary_.response()->inconsistent_read_response();
  const pbrpc::OSDWriteResponse& primary_size = primary_.response()->file_size_update();
  const pbrpc::OSDWriteResponse& secondary_size = secondary_.response()->file_size_update();
  // The devices must differ, because one device answering twice confirms nothing. Version 7 from
  // devices 3 and 5 with equal size and truncate epoch is accepted; version 7 twice from device 3
  // is not.
  if (primary.object_version() == secondary.object_version() && primary.device_id() != secondary.device_id() &&
      primary_size.size_in_bytes() == secondary_size.size_in_bytes() &&
      primary_size.truncate_epoch() == secondary_size.truncate_epoch()) {
    primary_.response()->mutable_file_size_update()->clear_allocated_size_in_bytes();
    return true;
  }
  // Cleared before the response is printed below, which keeps the block entries out of the log.
  // data_ and data_size_ stay set, so only the return value tells whether they may be used.
  primary_.response()->mutable_inconsistent_read_response()->clear_block_metadata();
  LOG(INFO) << "Attempted fast read " << global_file_id_ << ", but falling back to normal read: "
            << rpc::MessageTextOneLine(*primary_.response()) << " vs. "
            << rpc::MessageTextOneLine(*secondary_.response());
  return false;
}

}  // namespace velmora
