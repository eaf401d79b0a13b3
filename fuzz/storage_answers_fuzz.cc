// Answers of storage services to the calls of one stripe: a truncate, a read
// that bypasses the cache, the quorum read of a file's size and first object
// (with the plain size request it falls back to), and the changed-objects
// listing.  The stripe's cache and base file send through a channel that
// answers each call with the next scripted answer of the input, so whatever
// a peer may send reaches the code that checks it.  A refused answer is an
// exception of the program's family (or a fall-back); nothing a peer sends
// may end the process, touch memory it should not, or leave the local state
// other than the rules say.
//
// Input: a mode byte (modulo 4: truncate, direct read, size with quorum
// read, changed objects), a byte of switches, two 16-bit little-endian
// parameters, then up to four answers, each a 2-byte length and a
// serialized osd::StorageServiceResponse, then a 2-byte length and that many
// payload bytes.  A length of 0xffff makes the call fail with an error.
//   switches bit 0: the format stores block lengths (V3); bit 1: encrypted
//   (V3 too); bit 2: object 0 is cached and dirty before the call (truncate)
//   or the read keeps read markers (direct read); bit 3: the direct read
//   asks for the block's version; bit 4: the local size record starts at
//   epoch 1 (truncate) or is set (size).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/block_crypto.h"
#include "base/exceptions.h"
#include "base/global_constant.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "cache/read_response_processor.h"
#include "cache/write_data_context.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "fuzz/fuzz_target.h"
#include "io/base_file.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/support/recording_rpc_channel.h"
#include "threads/mutex.h"

namespace {

constexpr int32_t kAnswersBlockSize = 64;
constexpr int64_t kAnswersObjectSize = 16 * kAnswersBlockSize;
constexpr size_t kMaxAnswers = 4;
constexpr uint16_t kErrorAnswer = 0xffff;

// Without free stacks: the pool's lock-free stacks hide their pointers in
// tagged words, which the fuzzer's leak check takes for leaks.  No eviction
// timer either: each input builds and drops its own cache.
bool SetTunablesForAnswers() {
  return velmora::SetGlobalConstant("disable-buffer-pool", "true") &&
         velmora::SetGlobalConstant("cache-cleanup-interval-s", "0");
}

struct StorageAnswersFuzzState {
  StorageAnswersFuzzState()
      : tunables_set(SetTunablesForAnswers()),
        pool(velmora::ScopedGlobalBufferPool::kHeapAllocator),
        aes(std::string("0123456789abcdefFEDCBA9876543210"), velmora::pbrpc::AES_XTS_128) {}
  bool tunables_set;
  velmora::ScopedGlobalBufferPool pool;
  velmora::OpenSslAesCrypt aes;
};

// Destroyed at exit, so that the leak check sees the pool's memory given
// back.
StorageAnswersFuzzState& AnswersFuzzState() {
  static StorageAnswersFuzzState state;
  return state;
}

// Reads the input front to back; a short input reads as zeros.
class AnswersInput {
 public:
  AnswersInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Short() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  std::string Bytes(size_t n) {
    const size_t take = std::min(n, size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return bytes;
  }
  bool AtEnd() const { return at_ >= size_; }

 private:
  const uint8_t* const data_;
  const size_t size_;
  size_t at_ = 0;
};

// Scripts the answers of the input; false when one does not parse.
bool ScriptAnswers(AnswersInput* input, velmora::RecordingRpcChannel* channel) {
  for (size_t i = 0; i < kMaxAnswers && !input->AtEnd(); ++i) {
    const uint16_t length = input->Short();
    if (length == kErrorAnswer) {
      velmora::pbrpc::RPCHeader_ErrorResponse error;
      error.set_error_type(velmora::pbrpc::IO_ERROR);
      error.set_error_message("refused by the fuzzer");
      channel->FailWith(error);
      continue;
    }
    osd::StorageServiceResponse response;
    if (!response.ParseFromString(input->Bytes(length))) return false;
    const std::string payload = input->Bytes(input->Short());
    velmora::BufferView data;
    if (!payload.empty()) {
      data = velmora::GetBufferPool()->AllocateView(static_cast<int64_t>(payload.size()));
      data.CopyIn(velmora::Range(0, data.size()), payload.data());
    }
    channel->RespondWith(response, std::move(data));
  }
  return true;
}

velmora::pbrpc::OSDWriteResponse SizeUpdate(int64_t size, int64_t epoch) {
  velmora::pbrpc::OSDWriteResponse update;
  update.set_size_in_bytes(size);
  update.set_truncate_epoch(epoch);
  return update;
}

bool SameRecord(const velmora::FileSizeRecord& a, const velmora::FileSizeRecord& b) {
  return a.logical_size_in_bytes() == b.logical_size_in_bytes() && a.truncate_epoch() == b.truncate_epoch();
}

// The stripe's cache over the scripted channel, as the client builds it.
class AnswersStripe {
 public:
  AnswersStripe(uint8_t switches, StorageAnswersFuzzState* state)
      : encrypted_((switches & 2) != 0), stub_(MakeChannel(&channel_)) {
    velmora::pbrpc::OnDiskFormat format;
    const bool v3 = (switches & 1) != 0 || encrypted_;
    format.set_persistent_format(v3 ? velmora::pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH
                                    : velmora::pbrpc::V2_METADATA_HEADER_4K);
    format.set_crc_method(velmora::pbrpc::OnDiskFormat::CRC_32C);
    format.set_object_size_bytes(kAnswersObjectSize);
    format.set_block_size_bytes(kAnswersBlockSize);
    config_ = std::make_unique<velmora::CacheConfiguration>(velmora::pbrpc::IoPolicy(), false, 0, encrypted_);
    config_->SetOnDiskFormat(format);
    processor_ = std::make_unique<velmora::ReadResponseProcessor>(kAnswersBlockSize, config_.get());
    factory_ = std::make_unique<velmora::WriteDataContextFactory>(kAnswersBlockSize, config_.get());
    cache_ = std::make_shared<velmora::ObjectCacheIO>(
        &stub_, file_id_, kAnswersObjectSize, kAnswersBlockSize, 0, 0, false, config_.get(), nullptr,
        processor_.get(), factory_.get(), encrypted_ ? &state->aes : nullptr,
        [](const velmora::FileSizeRecord&) {}, [] { return true; }, [](bool) {},
        [](velmora::obj_t) {}, nullptr);
  }
  ~AnswersStripe() {
    cache_->DropAllObjectsDiscardingData();
    cache_->CancelEvictionTimer();
  }
  AnswersStripe(const AnswersStripe&) = delete;
  AnswersStripe& operator=(const AnswersStripe&) = delete;

  velmora::RecordingRpcChannel* channel() const { return channel_; }
  osd::StorageService* stub() { return &stub_; }
  velmora::ObjectCacheIO* cache() const { return cache_.get(); }
  velmora::CacheConfiguration* config() const { return config_.get(); }

 private:
  static std::unique_ptr<velmora::RpcChannel> MakeChannel(velmora::RecordingRpcChannel** channel) {
    auto made = std::make_unique<velmora::RecordingRpcChannel>();
    *channel = made.get();
    return made;
  }

  // The cache keeps a reference to it.
  const std::string file_id_ = "answers-file";
  const bool encrypted_;
  velmora::RecordingRpcChannel* channel_ = nullptr;
  osd::StorageService stub_;
  std::unique_ptr<velmora::CacheConfiguration> config_;
  std::unique_ptr<velmora::ReadResponseProcessor> processor_;
  std::unique_ptr<velmora::WriteDataContextFactory> factory_;
  std::shared_ptr<velmora::ObjectCacheIO> cache_;
};

void FuzzTruncateAnswer(AnswersStripe* stripe, uint8_t switches, uint16_t size_parameter, uint16_t epoch_parameter) {
  velmora::ObjectCacheIO* cache = stripe->cache();
  cache->file_size_holder()->SetFileSize(SizeUpdate(3 * kAnswersBlockSize + 10, (switches & 16) != 0 ? 1 : 0));
  if ((switches & 4) != 0) {
    velmora::CachedObject* object = cache->GetOrCreateObject(0, 0, kAnswersObjectSize, {}, std::nullopt,
                                                             velmora::AccessPattern::Sequential);
    // Whole blocks: nothing to read first, so the script is the truncate's.
    const std::string bytes(3 * kAnswersBlockSize, 'd');
    object->Write(0, static_cast<int64_t>(bytes.size()), bytes.data(), false);
    object->refcount()->Decrease();
    cache->RecordIfDirty(object);
  }
  const velmora::FileSizeRecord before = cache->file_size_holder()->GetFileSizeRecord();
  const int64_t new_size = size_parameter % (2 * kAnswersObjectSize);
  const int64_t epoch = epoch_parameter % 4;
  try {
    cache->Truncate(new_size, epoch);
  } catch (const velmora::VelmoraException&) {
    // Refused: the local size stays as it was.  A format with block lengths
    // first writes a cached object back and adopts that write's size answer,
    // so there only the truncate's own rules hold.
    if (!stripe->config()->persistent_block_length()) {
      VELMORA_FUZZ_CHECK(storage_answers, SameRecord(cache->file_size_holder()->GetFileSizeRecord(), before),
                         "a refused truncate changed the local size");
    }
    return;
  }
  // The record may hold what a peer answered, below 0 too: its readers
  // clamp it (FileSizeHolder).
  const velmora::FileSizeRecord after = cache->file_size_holder()->GetFileSizeRecord();
  if (before.truncate_epoch() >= epoch) {
    VELMORA_FUZZ_CHECK(storage_answers, SameRecord(after, before), "a skipped truncate changed the local size");
  } else {
    VELMORA_FUZZ_CHECK(storage_answers, after.truncate_epoch() >= epoch,
                       "an accepted truncate left an older epoch");
  }
}

void FuzzDirectReadAnswer(AnswersStripe* stripe, uint8_t switches, uint16_t offset_parameter,
                          uint16_t size_parameter) {
  const bool with_version = (switches & 8) != 0;
  const int64_t offset = with_version ? (offset_parameter % 16) * kAnswersBlockSize
                                      : offset_parameter % kAnswersObjectSize;
  const int64_t size = with_version ? kAnswersBlockSize : 1 + size_parameter % (kAnswersObjectSize - offset);
  std::string memory(static_cast<size_t>(size), '\x55');
  velmora::ReadResultCollector collector(size, memory.data());
  velmora::ReadResultView view(&collector, 0, size);
  velmora::BlockMarker marker(kAnswersObjectSize, kAnswersBlockSize);
  velmora::BlockMarkerView markers(&marker, velmora::Range(offset, size));
  int64_t block_version = -2;
  int64_t bytes = 0;
  try {
    bytes = stripe->cache()->ReadDirectlyFromDataService(0, offset, size, &view, 0,
                                                         with_version ? &block_version : nullptr, {},
                                                         (switches & 4) != 0 ? &markers : nullptr, 1);
  } catch (const velmora::VelmoraException&) {
    return;
  }
  VELMORA_FUZZ_CHECK(storage_answers, bytes >= 0 && bytes <= size,
                     "a direct read reported " + std::to_string(bytes) + " of " + std::to_string(size) + " bytes");
  if (with_version) {
    VELMORA_FUZZ_CHECK(storage_answers, block_version != -2, "no block version reported");
  }
}

void FuzzSizeAnswers(AnswersStripe* stripe, uint8_t switches, uint16_t known_parameter) {
  velmora::ObjectCacheIO* cache = stripe->cache();
  // Three replicas: the quorum read asks the two the channel does not use.
  stripe->channel()->SetTargets({"storage_device:1", "storage_device:2", "storage_device:3"});
  stripe->config()->SetQuorumReadFileSizeLimit(kAnswersObjectSize);
  if ((switches & 16) != 0) cache->file_size_holder()->SetFileSize(SizeUpdate(100, 0));
  // Accepted data goes into object 0 of the cache (the sanitizers watch
  // that copy); a refusal falls back to the plain size request or throws.
  try {
    cache->GetFileSizeFromStorage(known_parameter % (2 * kAnswersObjectSize));
  } catch (const velmora::VelmoraException&) {
  }
}

void FuzzChangedObjectsAnswer(AnswersStripe* stripe, uint16_t base_parameter, uint16_t version_parameter) {
  velmora::BaseFile file(std::make_unique<osd::StorageService>(stripe->channel()->Clone()), "answers-file", 0, 0,
                         false, velmora::pbrpc::OnDiskFormat(), stripe->config(), nullptr, nullptr, nullptr);
  const int32_t stripe_count = 1 + base_parameter % 4;
  const int64_t stripe_base = base_parameter / 4 % stripe_count;
  const int64_t minimal_version = version_parameter % 8;
  int64_t highest = minimal_version;
  velmora::Mutex mutex;
  uint8_t bitmap[16] = {};
  uint8_t unchanged[16] = {};
  try {
    file.GetChangedObjects(stripe_base, stripe_count, minimal_version, &highest, &mutex, bitmap, sizeof(bitmap));
  } catch (const velmora::VelmoraException&) {
    // Refused as a whole: not a bit set.
    VELMORA_FUZZ_CHECK(storage_answers, std::equal(bitmap, bitmap + sizeof(bitmap), unchanged),
                       "a refused answer set bits");
    VELMORA_FUZZ_CHECK(storage_answers, highest == minimal_version, "a refused answer moved the version");
    return;
  }
  VELMORA_FUZZ_CHECK(storage_answers, highest >= minimal_version, "the highest version went down");
  for (size_t bit = 0; bit < 8 * sizeof(bitmap); ++bit) {
    if ((bitmap[bit / 8] & (1u << (bit % 8))) != 0) {
      VELMORA_FUZZ_CHECK(storage_answers, static_cast<int64_t>(bit) % stripe_count == stripe_base,
                         "bit " + std::to_string(bit) + " is not one of this stripe's");
    }
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(storage_answers) {
  AnswersInput input(data, size);
  const uint8_t mode = input.Byte() % 4;
  const uint8_t switches = input.Byte();
  const uint16_t first = input.Short();
  const uint16_t second = input.Short();
  StorageAnswersFuzzState& state = AnswersFuzzState();
  AnswersStripe stripe(switches, &state);
  if (!ScriptAnswers(&input, stripe.channel())) return 0;
  switch (mode) {
    case 0:
      FuzzTruncateAnswer(&stripe, switches, first, second);
      break;
    case 1:
      FuzzDirectReadAnswer(&stripe, switches, first, second);
      break;
    case 2:
      FuzzSizeAnswers(&stripe, switches, first);
      break;
    default:
      FuzzChangedObjectsAnswer(&stripe, first, second);
      break;
  }
  return 0;
}
