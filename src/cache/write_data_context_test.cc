/*
 * Checks the entries, CRCs and buffers that a write context builds against values computed
 * independently with zlib and ISA-L. The fixture pairs a configuration with a factory for one
 * on-disk format; a test picks a source, creates a context, runs Process and reads the count,
 * entries and buffers. Sources over known memory let the tests compare addresses as well as bytes,
 * which shows that views and not copies are sent. The run test builds the same write twice, by
 * single blocks and by runs, and takes the first as the expectation for the second.
 */
#include "cache/write_data_context.h"

#include <gmock/gmock.h>
#include <google/protobuf/arena.h>
#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <zlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "cache/block_crc.h"
#include "cache/cache_configuration.h"
#include "cache/storage_targets.h"
#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"

namespace velmora {
namespace {

constexpr int32_t kWriteBlockSize = 4096;

uint32_t ZlibCrc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The ISA-L routine leaves the initial value and the final inversion to the caller. The string is
// taken by value because the routine wants a non-const pointer.
uint32_t IsalCrc32c(std::string bytes) {
  return crc32_iscsi(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                     0xFFFFFFFFu) ^
         0xFFFFFFFFu;
}

// The bytes repeat after 253 positions, and 4096 is no multiple of 253, so neighbouring blocks
// differ and a CRC taken from the wrong block is noticed.
std::string ContextPattern(int64_t length) {
  std::string text(static_cast<size_t>(length), '\0');
  for (int64_t i = 0; i < length; ++i) {
    text[static_cast<size_t>(i)] = static_cast<char>((i * 5 + 17) % 253);
  }
  return text;
}

// Would also cut a longer string; callers pass at most one block.
std::string PadToBlock(std::string bytes) {
  bytes.resize(kWriteBlockSize, '\0');
  return bytes;
}

// CRC_32C has to match zlib's CRC-32 here, and CRC_32_ISCSI the Castagnoli CRC. The constants are
// the usual check values of these two for the nine digits.
TEST(ComputeBlockCrcTest, KnownValuesAndPadding) {
  EXPECT_EQ(static_cast<uint32_t>(ComputeBlockCrc(pbrpc::OnDiskFormat::CRC_32C, "123456789", 9, 0)),
            0xCBF43926u);
  EXPECT_EQ(
      static_cast<uint32_t>(ComputeBlockCrc(pbrpc::OnDiskFormat::CRC_32_ISCSI, "123456789", 9, 0)),
      0xE3069283u);
  const std::string data = ContextPattern(100);
  // Just 100 bytes are handed over; the other 3996 are counted as zeros and must give the CRC of a
  // really padded block.
  EXPECT_EQ(static_cast<uint32_t>(ComputeBlockCrc(pbrpc::OnDiskFormat::CRC_32C, data.data(), 100,
                                                  kWriteBlockSize - 100)),
            ZlibCrc(PadToBlock(data)));
  EXPECT_EQ(static_cast<uint32_t>(ComputeBlockCrc(pbrpc::OnDiskFormat::CRC_32_ISCSI, data.data(),
                                                  100, kWriteBlockSize - 100)),
            IsalCrc32c(PadToBlock(data)));
  // ComputeBlockCrc throws for these methods, so ComputeZeroBlockCrc has to return before calling
  // it for NO_CRC and 0.
  for (const int32_t method : {static_cast<int32_t>(pbrpc::OnDiskFormat::NO_CRC), 0, 9}) {
    try {
      ComputeBlockCrc(method, data.data(), 100, 0);
      ADD_FAILURE() << method;
    } catch (const VelmoraException& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Unsupported CRC method "));
      if (method == pbrpc::OnDiskFormat::NO_CRC) {
        EXPECT_STREQ(e.what(), "Unsupported CRC method NO_CRC");
      }
    }
  }
}

// A source over one contiguous buffer, with blocks that have nothing to
// write and blocks that come from a buffer of their own.
class MapWriteSource : public WriteFromCacheSource {
 public:
  MapWriteSource(int64_t offset_in_first_block, bool unaligned)
      : offset_in_first_block_(offset_in_first_block), unaligned_(unaligned) {}
  void Set(int32_t block_no, BufferView view) { blocks_[block_no] = std::move(view); }
  // A block that was not set gives a view without a buffer, which Process skips. Runs are left to
  // the base class.
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    auto it = blocks_.find(block_no);
    return it == blocks_.end() ? BufferView() : it->second;
  }
  int64_t GetOffsetInFirstBlock() override { return offset_in_first_block_; }
  bool IsUnalignedWrite() override { return unaligned_; }

 private:
  std::map<int32_t, BufferView> blocks_;
  const int64_t offset_in_first_block_;
  const bool unaligned_;
};

class WriteDataContextTest : public ::testing::Test {
 protected:
  WriteDataContextTest() {
    UseWriteFormat(pbrpc::V2_METADATA_HEADER_4K, pbrpc::OnDiskFormat::CRC_32C);
  }

  // Replaces the configuration before the factory, so in between the old factory points at a
  // destroyed one. Contexts keep the same pointer: call this before creating the contexts of a
  // test, not while one is still to be processed.
  void UseWriteFormat(pbrpc::PersistentFormat persistent_format,
                      pbrpc::OnDiskFormat::CrcMethod crc_method, bool compute_crc = true) {
    pbrpc::IoPolicy policy;
    policy.set_enable_client_checksum_computation_before_write(compute_crc);
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, false);
    pbrpc::OnDiskFormat format;
    format.set_persistent_format(persistent_format);
    format.set_crc_method(crc_method);
    format.set_object_size_bytes(1 << 20);
    format.set_block_size_bytes(kWriteBlockSize);
    // The format has to be set before the factory is made, since the factory reads the CRC method
    // in its constructor.
    config_->SetOnDiskFormat(format);
    factory_ = std::make_unique<WriteDataContextFactory>(kWriteBlockSize, config_.get());
  }

  // Declared first, so the pool outlives the configuration and the factory.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<WriteDataContextFactory> factory_;
};

TEST_F(WriteDataContextTest, AlignedWritePadsTheLastBlockAndSendsOneBuffer) {
  const std::string data = ContextPattern(10000);
  DirectWriteSource source(kWriteBlockSize, 0, 0, 10000, data.data(), false);
  std::unique_ptr<WriteDataContext> context;
  {
    // Process asks the source again whether the write is unaligned, so the setting has to last
    // until Process returns.
    testing_support::ScopedTunable unaligned("enable-unaligned-direct-io", "false");
    EXPECT_FALSE(source.IsUnalignedWrite());
    context = factory_->Create(10000, &source);
    context->Process(0);
  }
  ASSERT_EQ(context->count(), 3);
  const auto& md = *context->block_metadata();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(md.Get(i).block_number(), i);
    EXPECT_FALSE(md.Get(i).has_block_offset());
    EXPECT_FALSE(md.Get(i).has_block_length());
    // For block 2 substr stops at the end of the data and yields 1808 bytes. The padding to 4096
    // shows in the CRC, while the buffer below still holds 10000 bytes.
    const std::string sent = data.substr(static_cast<size_t>(i) * kWriteBlockSize, kWriteBlockSize);
    EXPECT_EQ(static_cast<uint32_t>(md.Get(i).crc()), ZlibCrc(PadToBlock(sent))) << i;
  }
  // The caller's memory itself, as one view: nothing was copied.
  ASSERT_EQ(context->buffers().size(), 1u);
  EXPECT_EQ(context->buffers()[0].size(), 10000);
  EXPECT_EQ(std::string(context->buffers()[0].get(), 10000), data);
}

TEST_F(WriteDataContextTest, UnalignedWriteSendsExactlyItsBytes) {
  auto* counter = MetricByName<CounterMetric>("/client/storage/unaligned_write");
  // The counter is shared by the whole process, so the test compares the difference.
  const int64_t before = counter->Value();
  const std::string data = ContextPattern(10000);
  DirectWriteSource source(kWriteBlockSize, 0, 100, 10000, data.data(), false);
  ASSERT_TRUE(source.IsUnalignedWrite());
  auto context = factory_->Create(10000, &source);
  context->Process(0);
  EXPECT_EQ(counter->Value(), before + 1);
  ASSERT_EQ(context->count(), 3);
  const auto& md = *context->block_metadata();
  // Block 0 has 4096 - 100 = 3996 bytes, block 1 is full, and 10000 - 3996 - 4096 = 1908 remain.
  const int64_t offsets[] = {100, 0, 0};
  const int64_t lengths[] = {3996, 4096, 1908};
  int64_t position = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(md.Get(i).block_offset(), offsets[i]);
    // No PadToBlock here: an unaligned entry's CRC covers the sent bytes alone.
    EXPECT_EQ(static_cast<uint32_t>(md.Get(i).crc()),
              ZlibCrc(data.substr(static_cast<size_t>(position), static_cast<size_t>(lengths[i]))));
    position += lengths[i];
  }
  ASSERT_EQ(context->buffers().size(), 1u);
  EXPECT_EQ(context->buffers()[0].size(), 10000);
}

TEST_F(WriteDataContextTest, StoredLengthFormatsSendWholeBlocks) {
  UseWriteFormat(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH, pbrpc::OnDiskFormat::CRC_32_ISCSI);
  BufferView object = GetBufferPool()->AllocateView(2 * kWriteBlockSize);
  const std::string data = ContextPattern(2 * kWriteBlockSize);
  object.CopyIn(Range(0, object.size()), data.data());
  // The source calls the write unaligned, yet stored lengths take precedence, so the entries get
  // no offset.
  MapWriteSource source(0, true);
  source.Set(6, object.CreateView(Range(0, kWriteBlockSize)));
  source.Set(7, object.CreateView(Range(kWriteBlockSize, kWriteBlockSize)));
  auto context = factory_->Create(kWriteBlockSize + 500, &source);
  context->Process(6);
  ASSERT_EQ(context->count(), 2);
  const auto& md = *context->block_metadata();
  EXPECT_EQ(md.Get(0).block_length(), kWriteBlockSize);
  EXPECT_EQ(md.Get(1).block_length(), 500);
  EXPECT_FALSE(md.Get(1).has_block_offset());
  // The whole second block is checksummed and sent although just 500 bytes of it belong to the
  // write.
  EXPECT_EQ(static_cast<uint32_t>(md.Get(1).crc()), IsalCrc32c(data.substr(kWriteBlockSize)));
  ASSERT_EQ(context->buffers().size(), 1u);
  EXPECT_EQ(context->buffers()[0].size(), 2 * kWriteBlockSize);
}

TEST_F(WriteDataContextTest, GapsAndOtherBuffersStartNewDataBuffers) {
  UseWriteFormat(pbrpc::V2_METADATA_HEADER_4K, pbrpc::OnDiskFormat::CRC_32C, false);
  BufferView object = GetBufferPool()->AllocateView(4 * kWriteBlockSize);
  BufferView other = GetBufferPool()->AllocateView(kWriteBlockSize);
  MapWriteSource source(0, false);
  source.Set(0, object.CreateView(Range(0, kWriteBlockSize)));
  // Block 1 is clean: nothing to write.
  source.Set(2, object.CreateView(Range(2 * kWriteBlockSize, kWriteBlockSize)));
  source.Set(3, other);
  // Block 2 does not follow block 0 in memory and block 3 lies in another buffer, so neither can
  // be appended to the view before it.
  auto context = factory_->Create(4 * kWriteBlockSize, &source);
  context->Process(0);
  EXPECT_EQ(context->count(), 3);
  for (const auto& md : *context->block_metadata()) {
    EXPECT_FALSE(md.has_crc());
  }
  ASSERT_EQ(context->buffers().size(), 3u);
  EXPECT_EQ(context->buffers()[0].get(), object.get());
  EXPECT_EQ(context->buffers()[1].get(), object.get() + 2 * kWriteBlockSize);
  EXPECT_EQ(context->buffers()[2].get(), other.get());
}

TEST_F(WriteDataContextTest, DeallocatedBlocksEndAtTheLimit) {
  DirectWriteSource source(kWriteBlockSize, 0, 0, 2 * kWriteBlockSize, nullptr, true);
  EXPECT_FALSE(source.GetBlockDataForWrite(0).has_buffer());
  // The caller's arena is taken over.
  auto context = factory_->Create(2 * kWriteBlockSize, &source, new google::protobuf::Arena());
  // The source has no data, so Process leaves no entries; the one below comes from
  // AddDeallocatedBlocks alone.
  context->Process(0);
  EXPECT_EQ(context->count(), 0);
  // Block 0 ends at 4096, inside the limit; block 1 ends at 8192, beyond it.
  context->AddDeallocatedBlocks(0, 6000);
  ASSERT_EQ(context->count(), 1);
  const osd::BlockMetadata& md = context->block_metadata()->Get(0);
  EXPECT_EQ(md.block_number(), 0);
  EXPECT_TRUE(md.deallocated());
  EXPECT_EQ(static_cast<uint32_t>(md.crc()), ZlibCrc(std::string(kWriteBlockSize, '\0')));
  EXPECT_TRUE(context->buffers().empty());
}

TEST_F(WriteDataContextTest, ZeroBlockCrcFollowsTheCrcMethod) {
  EXPECT_EQ(static_cast<uint32_t>(factory_->zero_block_crc()),
            ZlibCrc(std::string(kWriteBlockSize, '\0')));
  // Same block size, other method: the value cached for CRC_32C blocks of 4096 bytes must not be
  // returned here.
  UseWriteFormat(pbrpc::V2_METADATA_HEADER_4K, pbrpc::OnDiskFormat::CRC_32_ISCSI);
  EXPECT_EQ(static_cast<uint32_t>(factory_->zero_block_crc()),
            IsalCrc32c(std::string(kWriteBlockSize, '\0')));
  // Without a CRC method a file still gets its factory.
  UseWriteFormat(pbrpc::V2_METADATA_HEADER_4K, pbrpc::OnDiskFormat::NO_CRC);
  EXPECT_EQ(factory_->zero_block_crc(), 0);
  pbrpc::IoPolicy policy;
  // No format is set on this configuration.
  CacheConfiguration unformatted(policy, false, 0, false);
  EXPECT_EQ(WriteDataContextFactory(kWriteBlockSize, &unformatted).zero_block_crc(), 0);
}

TEST_F(WriteDataContextTest, DirectWriteSourceHandsOutEachBlocksPart) {
  const std::string data = ContextPattern(5000);
  // The write starts 1000 bytes into block 3, so that block takes 4096 - 1000 = 3096 bytes and
  // block 4 the remaining 1904.
  DirectWriteSource source(kWriteBlockSize, 3, 1000, 5000, data.data(), false);
  BufferView first = source.GetBlockDataForWrite(3);
  // Asking twice gives the same memory: handing out a block does not advance the source.
  EXPECT_EQ(first.get(), source.GetBlockDataForWrite(3).get());
  EXPECT_EQ(first.size(), 3096);
  BufferView second = source.GetBlockDataForWrite(4);
  EXPECT_EQ(second.size(), 1904);
  EXPECT_EQ(second.get(), first.get() + 3096);
  EXPECT_FALSE(source.GetBlockDataForWrite(5).has_buffer());
  EXPECT_EQ(source.GetOffsetInFirstBlock(), 1000);
}

// An object's buffer with some blocks dirty, handed out block by block or,
// with `runs`, as runs of dirty blocks (as a whole-object cache entry does).
class ObjectBufferSource : public WriteFromCacheSource {
 public:
  ObjectBufferSource(BufferView object, std::vector<bool> dirty, bool runs)
      : object_(std::move(object)), dirty_(std::move(dirty)), runs_(runs) {}
  BufferView GetBlockDataForWrite(int32_t block_no) override {
    // Requests for clean blocks count too.
    ++single_calls_;
    if (!IsDirty(block_no)) return {};
    return object_.CreateView(Range(int64_t{block_no} * kWriteBlockSize, kWriteBlockSize));
  }
  // Counts dirty blocks from block_no up to the first clean one or max_blocks. An answer of zero
  // blocks sends Process back to GetBlockDataForWrite, which is how the source without runs is
  // read.
  BufferView GetBlockRunForWrite(int32_t block_no, int64_t max_blocks, int64_t* blocks) override {
    *blocks = 0;
    if (!runs_) return {};
    while (*blocks < max_blocks && IsDirty(static_cast<int32_t>(block_no + *blocks))) ++*blocks;
    if (*blocks == 0) return {};
    // The view has to be exactly *blocks whole blocks long, or the CHECK in Process fails.
    return object_.CreateView(Range(int64_t{block_no} * kWriteBlockSize, *blocks * kWriteBlockSize));
  }
  int64_t GetOffsetInFirstBlock() override { return 0; }
  bool IsUnalignedWrite() override { return false; }
  int32_t single_calls() const { return single_calls_; }

 private:
  // Blocks outside the object count as clean, which ends a run at its last block.
  bool IsDirty(int32_t block_no) const {
    return block_no >= 0 && static_cast<size_t>(block_no) < dirty_.size() && dirty_[static_cast<size_t>(block_no)];
  }

  BufferView object_;
  std::vector<bool> dirty_;
  const bool runs_;
  int32_t single_calls_ = 0;
};

// A write taken in runs of the source's memory sends what the same write
// taken block by block sends: the same entries (numbers, lengths, CRCs of
// the bytes sent) and the same bytes in as few buffers, for whole and cut
// last blocks, gaps, a first block past 0 and formats that store lengths.
TEST_F(WriteDataContextTest, RunsOfTheSourcesMemorySendWhatSingleBlocksSend) {
  struct Case {
    const char* name;
    pbrpc::PersistentFormat format;
    pbrpc::OnDiskFormat::CrcMethod crc_method;
    int32_t first_block;
    int64_t length;
    std::vector<bool> dirty;
    // The data buffers the write sends.
    size_t buffers;
  };
  const pbrpc::PersistentFormat v2 = pbrpc::V2_METADATA_HEADER_4K;
  const pbrpc::PersistentFormat v3 = pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH;
  const auto crc32 = pbrpc::OnDiskFormat::CRC_32C;
  const auto iscsi = pbrpc::OnDiskFormat::CRC_32_ISCSI;
  const std::vector<bool> all(8, true);
  const std::vector<bool> gaps = {true, false, true, true, false, false, true, true};
  // The last column follows from the dirty blocks: gaps leaves blocks 0, 2-3 and 6-7, so three
  // buffers. From block 2 the write spans blocks 2 to 7 and meets the last two groups, so two, the
  // second cut after 10 bytes of block 7.
  const Case cases[] = {
      {"whole object", v2, iscsi, 0, 8 * kWriteBlockSize, all, 1},
      {"last block cut", v2, crc32, 0, 7 * kWriteBlockSize + 100, all, 1},
      {"last block cut, lengths stored", v3, iscsi, 0, 7 * kWriteBlockSize + 100, all, 1},
      {"gaps", v2, iscsi, 0, 8 * kWriteBlockSize, gaps, 3},
      {"gaps, last block cut", v3, crc32, 0, 7 * kWriteBlockSize + 1, gaps, 3},
      {"from block 2", v2, iscsi, 2, 5 * kWriteBlockSize + 10, gaps, 2},
      {"one byte", v2, iscsi, 0, 1, all, 1},
      {"nothing dirty", v2, iscsi, 0, 8 * kWriteBlockSize, std::vector<bool>(8, false), 0},
  };
  const std::string data = ContextPattern(8 * kWriteBlockSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseWriteFormat(c.format, c.crc_method);
    BufferView object = GetBufferPool()->AllocateView(8 * kWriteBlockSize);
    object.CopyIn(Range(0, object.size()), data.data());
    // Both sources view the same object, so the buffers' addresses can be compared further down.
    ObjectBufferSource single(object, c.dirty, false);
    ObjectBufferSource runs(object, c.dirty, true);
    auto expected = factory_->Create(c.length, &single);
    expected->Process(c.first_block);
    auto context = factory_->Create(c.length, &runs);
    context->Process(c.first_block);

    ASSERT_EQ(context->count(), expected->count());
    ASSERT_EQ(context->block_metadata()->size(), expected->block_metadata()->size());
    for (int i = 0; i < context->block_metadata()->size(); ++i) {
      const osd::BlockMetadata& got = context->block_metadata()->Get(i);
      const osd::BlockMetadata& want = expected->block_metadata()->Get(i);
      // Comparing the serialized entries also catches a field that is set on one side and missing
      // on the other.
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << i;
      // The CRC is the one of the bytes sent from the block's place in the
      // object: a whole block where lengths are stored, else the write's
      // bytes padded with zeros.
      const int64_t length = got.has_block_length() ? kWriteBlockSize : std::min<int64_t>(
          kWriteBlockSize, c.length - int64_t{got.block_number() - c.first_block} * kWriteBlockSize);
      // In the case from block 2, block 7 is the sixth block: 20490 - 5 * 4096 leaves 10 bytes,
      // which PadToBlock fills up to 4096.
      const std::string bytes = data.substr(static_cast<size_t>(got.block_number()) * kWriteBlockSize,
                                            static_cast<size_t>(length));
      EXPECT_EQ(static_cast<uint32_t>(got.crc()), c.crc_method == iscsi ? IsalCrc32c(PadToBlock(bytes))
                                                                        : ZlibCrc(PadToBlock(bytes)))
          << i;
    }
    ASSERT_EQ(context->buffers().size(), c.buffers);
    ASSERT_EQ(expected->buffers().size(), c.buffers);
    for (size_t i = 0; i < c.buffers; ++i) {
      EXPECT_EQ(context->buffers()[i].get(), expected->buffers()[i].get()) << i;
      EXPECT_EQ(context->buffers()[i].size(), expected->buffers()[i].size()) << i;
    }
    // Dirty blocks in runs need no view of their own.
    if (c.buffers > 0) {
      // With gaps over the whole object, runs leave single calls for the clean blocks 1, 4 and 5,
      // three against eight. With nothing dirty both make eight, hence the condition.
      EXPECT_LT(runs.single_calls(), single.single_calls());
    }
  }
}

TEST(WriteDataContextDeathTest, MisalignedSourcesAreFatal) {
  ScopedGlobalBufferPool pool{ScopedGlobalBufferPool::kHeapAllocator};
  pbrpc::IoPolicy policy;
  CacheConfiguration config(policy, false, 0, false);
  WriteDataContextFactory factory(kWriteBlockSize, &config);
  MapWriteSource source(100, false);
  // Create accepts the offset; the CHECK fails in Process, and the pattern matches the text of its
  // condition.
  auto context = factory.Create(100, &source);
  EXPECT_DEATH(context->Process(0), "offset_in_first_block == 0");
  const std::string data = ContextPattern(10);
  // A negative offset is refused earlier, in the source's constructor.
  EXPECT_DEATH(DirectWriteSource(kWriteBlockSize, 0, -1, 10, data.data(), false),
               "offset_in_first_block >= 0");
}

}  // namespace
}  // namespace velmora
