#include "cache/stripe_call.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "threads/thread_block_cache.h"

namespace velmora {
namespace {

// The calls' own requests and answers (envelope, capability, replica set)
// besides their block entries.
constexpr size_t kCallArenaBytes = 2048;

// The first blocks kept for the next calls: every small call takes the
// smallest; a read of a MiB in blocks of 4 KiB takes 32 KiB.  Two of each
// size per thread, for the two calls a quorum read makes at once.  An
// asynchronous call (Start) ends on the callback pool, whose thread keeps
// its two and shares the rest, up to eight of each size: the thread that
// starts such calls takes its next blocks from there.
constexpr int kKeptPerSize = 2;
constexpr size_t kSharedPerSize = 8;
template <size_t kSize>
using FirstBlocks = ThreadBlockCache<kSize, kKeptPerSize, kSharedPerSize>;

struct FirstBlockSize {
  size_t bytes;
  void* (*allocate)();
  void (*free)(void*) noexcept;
};

template <size_t kSize>
constexpr FirstBlockSize MakeFirstBlockSize() {
  return {kSize, &FirstBlocks<kSize>::Allocate, &FirstBlocks<kSize>::Free};
}

constexpr std::array<FirstBlockSize, 5> kFirstBlockSizes = {
    MakeFirstBlockSize<4096>(),  MakeFirstBlockSize<8192>(),  MakeFirstBlockSize<16384>(),
    MakeFirstBlockSize<32768>(), MakeFirstBlockSize<65536>(),
};
static_assert(kFirstBlockSizes.front().bytes >= kCallArenaBytes);

google::protobuf::ArenaOptions StripeCallArenaOptions(size_t first_block_bytes, char* first_block,
                                                      size_t first_block_size) {
  google::protobuf::ArenaOptions options;
  StripeCall::SetArenaOptions(&options);
  if (first_block != nullptr) {
    options.initial_block = first_block;
    options.initial_block_size = first_block_size;
  } else if (first_block_bytes > options.start_block_size) {
    options.start_block_size = first_block_bytes;
  }
  return options;
}

}  // namespace

StripeCall::FirstBlock::FirstBlock(size_t bytes) {
  for (size_t i = 0; i < kFirstBlockSizes.size(); ++i) {
    if (kFirstBlockSizes[i].bytes < bytes) continue;
    data_ = static_cast<char*>(kFirstBlockSizes[i].allocate());
    size_ = kFirstBlockSizes[i].bytes;
    size_class_ = static_cast<int>(i);
    return;
  }
}

StripeCall::FirstBlock::~FirstBlock() {
  if (data_ != nullptr) kFirstBlockSizes[static_cast<size_t>(size_class_)].free(data_);
}

size_t StripeCall::LargestKeptFirstBlock() { return kFirstBlockSizes.back().bytes; }

void StripeCall::SetArenaOptions(google::protobuf::ArenaOptions* options) {
  options->start_block_size = 256;
  options->max_block_size = 8192;
}

size_t StripeCall::ArenaBytesForBlocks(int64_t blocks) {
  if (blocks <= 0) return kCallArenaBytes;
  // A repeated field's pointer arrays, doubled as it grows, take at most
  // twice its final one.
  return kCallArenaBytes + static_cast<size_t>(blocks) * (sizeof(osd::BlockMetadata) + 2 * sizeof(void*));
}

StripeCall::StripeCall(int32_t priority) : StripeCall(priority, 0) {}

StripeCall::StripeCall(int32_t priority, size_t arena_bytes)
    : first_block_(std::max(arena_bytes, kCallArenaBytes)),
      own_arena_(std::in_place, StripeCallArenaOptions(arena_bytes, first_block_.data(), first_block_.size())),
      request_(google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(&*own_arena_)),
      response_(google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(&*own_arena_)) {
  control_.set_priority(priority);
}

StripeCall::StripeCall(google::protobuf::Arena* arena, int32_t priority)
    : request_(google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(arena)),
      response_(google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(arena)) {
  control_.set_priority(priority);
}

void StripeCall::Run(const StripeRequestBracket* bracket, Send send) {
  std::optional<ScopedStripeRequest> scoped;
  if (bracket != nullptr) scoped.emplace(bracket);
  send(&control_, request_, response_);
  control_.Wait();
}

void StripeCall::Start(std::unique_ptr<StripeCall> call, const char* label, Completion done, Send send) {
  StripeCall* const raw = call.release();
  raw->control_.SetCallback(
      [raw, done = std::move(done)] {
        std::unique_ptr<StripeCall> owned(raw);
        // Taken here, so that the control never dies with an answer it was
        // given unread.
        const bool answered = owned->control_.ParseResponse(owned->response_);
        done(*owned, answered);
      },
      label);
  send(&raw->control_, raw->request_, raw->response_);
}

std::unique_ptr<osd::StorageServiceRequest> MakeDeviceDeleteRequest(
    int64_t device_id, FunctionRef<void(osd::StorageServiceRequest*)> envelope) {
  auto request = std::make_unique<osd::StorageServiceRequest>();
  request->mutable_delete_file_request();
  envelope(request.get());
  request->set_device_id(device_id);
  return request;
}

}  // namespace velmora
