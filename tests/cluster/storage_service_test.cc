// The storage service double, driven through the generated storage stub
// over the client's own channel and network client, with the stripe
// fixture's envelope.

#include "tests/cluster/storage_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crc.h"
#include "base/exceptions.h"
#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/wait_until.h"

namespace velmora::testcluster {
namespace {

using Kind = StorageFault::Kind;

constexpr int32_t kBlock = 4096;

std::string Pattern(size_t size, int seed = 1) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
  return bytes;
}

// The error type a call fails with (0: it succeeded).
int32_t ErrorTypeOf(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const ErrorResponseException& error) {
    if (message != nullptr) *message = error.what();
    return error.error_type();
  } catch (const PosixErrorException& error) {
    if (message != nullptr) *message = error.what();
    return -error.posix_errno();
  }
  return 0;
}

class StorageServiceTest : public ::testing::Test {
 protected:
  StorageServiceTest()
      : cluster_(StorageCluster::Options{.device_ids = {1, 2, 3}}, &resolver_),
        channels_({.names = StorageDeviceNames(cluster_)}) {}

  std::unique_ptr<StripeFixture> MakeStripe(StripeFixture::Options options = {}, int32_t timeout_s = 20) {
    if (options.replica_set.device_id_size() == 0) {
      options.replica_set.set_version(1);
      for (int64_t id : {1, 2, 3}) options.replica_set.add_device_id(id);
    }
    if (!options.capability.has_global_file_id()) {
      options.capability.set_global_file_id("file-1");
      options.capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    }
    return std::make_unique<StripeFixture>(&channels_, std::move(options), timeout_s);
  }

  // Sends a write built by hand.
  static osd::StorageServiceResponse SendWrite(StripeFixture& stripe, osd::StorageServiceRequest* request,
                                               const std::vector<BufferView>& data) {
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe.stub().write(&control, request, &response, data);
    control.Wait();
    return response;
  }

  static BufferView ViewOf(const std::string& bytes) {
    BufferView view = AllocateStandalone(static_cast<int64_t>(bytes.size()));
    std::memcpy(view.get(), bytes.data(), bytes.size());
    return view;
  }

  // Requests are framed in pooled buffers; outlives everything below.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  RpcServer registry_;
  ResolverService resolver_{&registry_};
  StorageCluster cluster_;
  TestChannel channels_;
};

TEST_F(StorageServiceTest, DataWrittenThroughOneReplicaReadsBackThroughAnother) {
  auto stripe = MakeStripe();
  const std::string bytes = Pattern(10000);
  const auto written = stripe->Write(0, 0, bytes);
  EXPECT_EQ(written.file_size_update().size_in_bytes(), 10000);
  EXPECT_EQ(written.file_size_update().allocated_size_in_bytes(), 3 * kBlock);

  // The write went to the first device of the replica set, with the
  // envelope the fixture prepared and the entries as the cache builds them.
  const auto on_first = cluster_.device(1).requests();
  ASSERT_EQ(on_first.size(), 1u);
  EXPECT_EQ(on_first[0].proc_id, StorageProc::kWrite);
  EXPECT_EQ(on_first[0].data_size, 10000u);
  const auto& request = on_first[0].request;
  EXPECT_EQ(request.device_id(), 1);
  EXPECT_EQ(request.storage_file_id(), "stripe-file#0,0");
  EXPECT_EQ(request.access_capability().global_file_id(), "file-1");
  EXPECT_EQ(request.replica_set().version(), 1);
  ASSERT_EQ(request.write_request().block_metadata_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const int64_t length = i < 2 ? kBlock : 10000 - 2 * kBlock;
    EXPECT_EQ(request.write_request().block_metadata(i).block_number(), i);
    EXPECT_EQ(static_cast<uint32_t>(request.write_request().block_metadata(i).crc()),
              ComputeCrc32cWithZeroPadding(bytes.data() + i * kBlock, static_cast<int32_t>(length),
                                           static_cast<int32_t>(kBlock - length)));
  }

  stripe->channel()->SkipCurrentTarget();
  const auto read = stripe->Read(0, 0, 4 * kBlock);
  EXPECT_EQ(read.data, bytes);  // the payload ends inside the short last block
  ASSERT_EQ(read.response.read_response().block_metadata_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read.response.read_response().block_metadata(i).crc(),
              request.write_request().block_metadata(i).crc());
  }
  ASSERT_EQ(cluster_.device(2).requests().size(), 1u);
  EXPECT_EQ(cluster_.device(2).requests()[0].request.device_id(), 2);
  EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", 0, 20000), bytes);
}

TEST_F(StorageServiceTest, BlockCrcsFollowTheFormatsMethod) {
  struct Case {
    pbrpc::OnDiskFormat::CrcMethod method;
    std::function<uint32_t(const std::string&)> expected;
  };
  const Case cases[] = {
      {pbrpc::OnDiskFormat::CRC_32C,
       [](const std::string& block) {
         return static_cast<uint32_t>(
             crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size())));
       }},
      {pbrpc::OnDiskFormat::CRC_32_ISCSI,
       [](const std::string& block) { return ComputeCrc32c(block.data(), static_cast<int32_t>(block.size())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    StripeFixture::Options options;
    options.storage_file_id = "crc-" + std::to_string(c.method);
    options.on_disk_format.set_crc_method(c.method);
    auto stripe = MakeStripe(options);
    // No CRC from the client: the service makes its own at write time.
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(0);
    const std::string short_block = Pattern(1000, 3);
    const auto views = BuildWriteEntries(stripe->on_disk_format(), 0, ViewOf(short_block), false, false,
                                         request.mutable_write_request());
    SendWrite(*stripe, &request, views);
    const auto read = stripe->Read(0, 0, kBlock);
    ASSERT_EQ(read.response.read_response().block_metadata_size(), 1);
    std::string padded = short_block;
    padded.resize(kBlock, '\0');
    EXPECT_EQ(static_cast<uint32_t>(read.response.read_response().block_metadata(0).crc()),
              c.expected(padded));
  }
}

TEST_F(StorageServiceTest, ReadsAnswerWholeBlocksUpToTheEndOfFile) {
  auto stripe = MakeStripe();
  // Block 0 and block 3 written, blocks 1 and 2 a hole, block 3 then
  // deallocated below the end of file.
  stripe->Write(0, 0, Pattern(kBlock));
  stripe->Write(0, 3 * kBlock, Pattern(kBlock, 2) + Pattern(100, 4));
  osd::StorageServiceRequest deallocate;
  deallocate.mutable_write_request()->set_object_number(0);
  deallocate.mutable_write_request()->set_deallocate_blocks(true);
  auto* entry = deallocate.mutable_write_request()->add_block_metadata();
  entry->set_block_number(3);
  entry->set_deallocated(true);
  SendWrite(*stripe, &deallocate, {});

  // From an unaligned offset inside block 1 to past the end of file.
  const auto read = stripe->Read(0, kBlock + 10, 8 * kBlock, false);
  const auto& entries = read.response.read_response().block_metadata();
  ASSERT_EQ(entries.size(), 4);  // blocks 1 to 4; block 4 holds the end of file
  EXPECT_EQ(entries[0].block_number(), 1);
  EXPECT_TRUE(entries[0].padding_block());
  EXPECT_TRUE(entries[1].padding_block());
  EXPECT_TRUE(entries[2].deallocated());
  EXPECT_EQ(static_cast<uint32_t>(entries[2].crc()), ComputeCrc32cWithZeroPadding(nullptr, 0, kBlock));
  EXPECT_FALSE(entries[3].padding_block());
  EXPECT_EQ(read.data, std::string(3 * kBlock, '\0') + Pattern(100, 4));

  // Nothing past the end of file.
  EXPECT_EQ(stripe->Read(0, 5 * kBlock, kBlock).response.read_response().block_metadata_size(), 0);
  EXPECT_EQ(stripe->Read(1, 0, kBlock).data, "");
}

// One-byte blocks make every block number reachable: the last block of an
// object of 2^31 bytes is INT32_MAX.  Writes land before, between, over and
// after what an object holds, and each reads back in place with the holes
// between them as padding; a truncate drops the tail only.
TEST_F(StorageServiceTest, SparseBlocksUpToTheLastBlockNumberStayInPlace) {
  constexpr int64_t kObject = int64_t{1} << 31;
  constexpr int32_t kLast = std::numeric_limits<int32_t>::max();
  StripeFixture::Options options;
  options.on_disk_format.set_block_size_bytes(1);
  options.on_disk_format.set_object_size_bytes(kObject);
  auto stripe = MakeStripe(std::move(options));
  EXPECT_EQ(stripe->Write(1, kLast, "z").file_size_update().size_in_bytes(), 2 * kObject);
  stripe->Write(1, 10, "abc");  // blocks 10 to 12, before the last
  stripe->Write(1, 5, "d");     // before all of them
  stripe->Write(1, 11, "XYZ");  // over 11 and 12, and 13 new between
  stripe->Write(1, 20, "e");    // between 13 and the last
  std::string expected(24, '\0');
  expected.replace(5, 1, "d");
  expected.replace(10, 4, "aXYZ");
  expected.replace(20, 1, "e");

  const auto head = stripe->Read(1, 0, 24);
  EXPECT_EQ(head.data, expected);
  const auto& entries = head.response.read_response().block_metadata();
  ASSERT_EQ(entries.size(), 24);
  for (int32_t i = 0; i < 24; ++i) {
    EXPECT_EQ(entries[i].block_number(), i);
    EXPECT_EQ(entries[i].padding_block(), expected[static_cast<size_t>(i)] == '\0') << i;
  }
  const auto last = stripe->Read(1, kLast, 1);
  EXPECT_EQ(last.data, "z");
  ASSERT_EQ(last.response.read_response().block_metadata_size(), 1);
  EXPECT_EQ(last.response.read_response().block_metadata(0).block_number(), kLast);
  EXPECT_FALSE(last.response.read_response().block_metadata(0).padding_block());
  EXPECT_EQ(cluster_.store().Describe("stripe-file#0,0")->objects.at(1).blocks.size(), 7u);

  osd::StorageServiceRequest truncate;
  truncate.mutable_truncate_request()->set_new_file_size(kObject + 12);
  truncate.mutable_truncate_request()->set_truncate_epoch(1);
  EXPECT_EQ(stripe->Call(StorageProc::kTruncate, &truncate).file_size_update().allocated_size_in_bytes(), 3);
  EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", kObject, 24), expected.substr(0, 12));

  // An object whose bytes lie past the largest file offset is refused,
  // not computed with.
  std::string message;
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Read(std::numeric_limits<int64_t>::max() / 4, 0, 1); }, &message),
            pbrpc::INVALID_ARGUMENTS);
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Write(std::numeric_limits<int64_t>::max() / 4, 0, "q"); }, &message),
            pbrpc::INVALID_ARGUMENTS);
  EXPECT_NE(message.find("past the largest file"), std::string::npos) << message;
}

// The allocated size every answer carries is kept as blocks change: new
// blocks count once, a rewrite not again, a deallocated block and the blocks
// a truncate drops no longer; a block cut short by a truncate still counts.
TEST_F(StorageServiceTest, TheAllocatedSizeFollowsWritesDeallocationsAndTruncates) {
  auto stripe = MakeStripe();
  auto allocated = [](const osd::StorageServiceResponse& answer) {
    return answer.file_size_update().allocated_size_in_bytes();
  };
  EXPECT_EQ(allocated(stripe->Write(0, 0, Pattern(3 * kBlock))), 3 * kBlock);
  EXPECT_EQ(allocated(stripe->Write(2, kBlock, Pattern(kBlock, 1))), 4 * kBlock);  // another object
  EXPECT_EQ(allocated(stripe->Write(0, 0, Pattern(2 * kBlock, 2))), 4 * kBlock);   // rewritten

  osd::StorageServiceRequest deallocate;
  deallocate.mutable_write_request()->set_object_number(0);
  deallocate.mutable_write_request()->set_deallocate_blocks(true);
  auto* entry = deallocate.mutable_write_request()->add_block_metadata();
  entry->set_block_number(1);
  entry->set_deallocated(true);
  EXPECT_EQ(allocated(SendWrite(*stripe, &deallocate, {})), 3 * kBlock);
  EXPECT_EQ(allocated(stripe->Write(0, kBlock, Pattern(kBlock, 3))), 4 * kBlock);  // allocated again

  auto truncate = [&](int64_t size, int64_t epoch) {
    osd::StorageServiceRequest request;
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(epoch);
    return allocated(stripe->Call(StorageProc::kTruncate, &request));
  };
  EXPECT_EQ(truncate(kBlock + 10, 1), 2 * kBlock);  // object 2 gone, block 1 cut short
  EXPECT_EQ(truncate(10 * kBlock, 2), 2 * kBlock);  // a hole allocates nothing
  EXPECT_EQ(truncate(0, 3), 0);
}

// The heap keeps the memory of dropped data unless it is told to give it
// back: deletes and truncates count what they drop, and the memory goes
// back once enough was dropped, not at every small delete.
TEST_F(StorageServiceTest, MemoryOfDeletedAndTruncatedDataIsGivenBack) {
  int releases = 0;
  cluster_.store().SetMemoryRelease([&releases] { ++releases; }, 8 * kBlock);
  auto stripe = MakeStripe();
  auto truncate = [&](int64_t size, int64_t epoch) {
    osd::StorageServiceRequest request;
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(epoch);
    stripe->Call(StorageProc::kTruncate, &request);
  };
  osd::StorageServiceRequest remove;

  stripe->Write(0, 0, Pattern(3 * kBlock));
  stripe->Call(StorageProc::kDeleteFile, &remove);
  EXPECT_EQ(releases, 0) << "three blocks dropped";
  stripe->Write(0, 0, Pattern(10 * kBlock));
  truncate(kBlock, 1);
  EXPECT_EQ(releases, 1) << "twelve blocks dropped";
  stripe->Write(1, 0, Pattern(7 * kBlock));
  truncate(1 << 20, 2);  // extends: drops nothing
  EXPECT_EQ(releases, 1);
  stripe->Call(StorageProc::kDeleteFile, &remove);
  EXPECT_EQ(releases, 2) << "eight blocks dropped";
  stripe->Call(StorageProc::kDeleteFile, &remove);  // no such file
  EXPECT_EQ(releases, 2);
}

TEST_F(StorageServiceTest, UnalignedWritesAreMergedIntoTheStoredBlocks) {
  auto stripe = MakeStripe();
  const std::string base = Pattern(3 * kBlock);
  stripe->Write(0, 0, base);
  const std::string middle = Pattern(9000, 9);
  stripe->Write(0, 1000, middle, /*unaligned=*/true);
  const auto request = cluster_.device(1).requests().back().request.write_request();
  ASSERT_EQ(request.block_metadata_size(), 3);
  EXPECT_EQ(request.block_metadata(0).block_offset(), 1000);
  EXPECT_EQ(request.block_metadata(1).block_offset(), 0);
  EXPECT_EQ(static_cast<uint32_t>(request.block_metadata(0).crc()), ComputeCrc32c(middle.data(), 3096));

  std::string expected = base;
  expected.replace(1000, middle.size(), middle);
  const auto read = stripe->Read(0, 0, 3 * kBlock);
  EXPECT_EQ(read.data, expected);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<uint32_t>(read.response.read_response().block_metadata(i).crc()),
              ComputeCrc32c(expected.data() + i * kBlock, kBlock));
  }
}

TEST_F(StorageServiceTest, BlockLengthFilesCarryTheLengthOnTheLastEntryOnly) {
  StripeFixture::Options options;
  options.on_disk_format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  auto stripe = MakeStripe(options);
  const std::string bytes = Pattern(kBlock + 100);
  stripe->Write(0, 0, bytes);
  const auto sent = cluster_.device(1).requests().back();
  EXPECT_EQ(sent.data_size, 2u * kBlock);  // whole blocks travel
  EXPECT_EQ(sent.request.write_request().block_metadata(1).block_length(), 100);

  const auto read = stripe->Read(0, 0, 2 * kBlock);
  const auto& entries = read.response.read_response().block_metadata();
  ASSERT_EQ(entries.size(), 2);
  EXPECT_FALSE(entries[0].has_block_length());
  EXPECT_EQ(entries[1].block_length(), 100);
  // Whole blocks travel back too, as they were written.
  EXPECT_EQ(read.data, bytes + std::string(kBlock - 100, '\0'));

  cluster_.device(1).AddFault(StorageFault{.kind = Kind::kV3WithoutBlockLength});
  EXPECT_FALSE(stripe->Read(0, 0, 2 * kBlock).response.read_response().block_metadata(1).has_block_length());
}

// A write larger than the device's read chunk is checked with the block
// CRCs the server core computed while its data arrived: a wrong CRC in a
// block of the first part received or in the last block is refused with
// that block's number and changes nothing; the right ones store the write.
// A write sent without CRCs stores those CRCs as its blocks'.
TEST_F(StorageServiceTest, ALargeWriteIsCheckedAndStoredWithTheCrcsComputedWhileItArrived) {
  auto stripe = MakeStripe();
  constexpr int32_t kBlocks = 32;
  stripe->Write(0, 0, Pattern(kBlocks * kBlock));
  // Blocks that differ from each other, so that a CRC taken for another
  // block's shows.
  std::string bytes = Pattern(kBlocks * kBlock, 9);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] + i / kBlock);
  // A writer whose first entry carries no CRC has its other CRCs checked
  // all the same (the device then checksums its data once it is in).
  struct WrongCrc {
    int32_t block;
    bool first_without_crc;
  };
  for (const auto [wrong_block, first_without_crc] :
       {WrongCrc{3, false}, WrongCrc{kBlocks - 1, false}, WrongCrc{5, true}, WrongCrc{-1, true},
        WrongCrc{-1, false}}) {
    SCOPED_TRACE(testing::Message() << "wrong block " << wrong_block << ", first without CRC "
                                    << first_without_crc);
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(0);
    const auto views = BuildWriteEntries(stripe->on_disk_format(), 0, ViewOf(bytes), false, true,
                                         request.mutable_write_request());
    ASSERT_EQ(request.write_request().block_metadata_size(), kBlocks);
    if (first_without_crc) request.mutable_write_request()->mutable_block_metadata(0)->clear_crc();
    if (wrong_block < 0) {
      SendWrite(*stripe, &request, views);
      EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", 0, kBlocks * kBlock), bytes);
      continue;
    }
    auto* entry = request.mutable_write_request()->mutable_block_metadata(wrong_block);
    entry->set_crc(entry->crc() ^ 0x10);
    std::string message;
    EXPECT_EQ(ErrorTypeOf([&] { SendWrite(*stripe, &request, views); }, &message),
              pbrpc::OBJECT_CHECKSUM_MISMATCH);
    EXPECT_NE(message.find("data of block " + std::to_string(wrong_block)), std::string::npos) << message;
    EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", 0, kBlocks * kBlock), Pattern(kBlocks * kBlock));
  }

  // Sent without CRCs (as a cache that computes none before writing): each
  // stored block gets the CRC of its own bytes, which reads answer, also
  // after parts of blocks were written again (without CRCs) and the file
  // was cut short inside a block, and on every later read.
  std::reverse(bytes.begin(), bytes.end());
  const auto write_without_crcs = [&](int64_t offset, const std::string& data, bool unaligned) {
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(0);
    SendWrite(*stripe, &request,
              BuildWriteEntries(stripe->on_disk_format(), offset, ViewOf(data), unaligned, false,
                                request.mutable_write_request()));
  };
  const auto expect_own_crcs = [&](const std::string& expected) {
    const auto read = stripe->Read(0, 0, kBlocks * kBlock);
    ASSERT_EQ(read.data, expected);
    const int32_t blocks = static_cast<int32_t>((expected.size() + kBlock - 1) / kBlock);
    ASSERT_EQ(read.response.read_response().block_metadata_size(), blocks);
    for (int32_t i = 0; i < blocks; ++i) {
      const int64_t length = std::min<int64_t>(kBlock, static_cast<int64_t>(expected.size()) - int64_t{i} * kBlock);
      EXPECT_EQ(static_cast<uint32_t>(read.response.read_response().block_metadata(i).crc()),
                StorageBlockCrc(stripe->on_disk_format().crc_method(), expected.data() + int64_t{i} * kBlock, length, kBlock - length))
          << "block " << i;
    }
  };
  write_without_crcs(0, bytes, false);
  ASSERT_NO_FATAL_FAILURE(expect_own_crcs(bytes));
  ASSERT_NO_FATAL_FAILURE(expect_own_crcs(bytes));
  const std::string patch(100, 'P');
  write_without_crcs(2 * kBlock + 50, patch, true);
  bytes.replace(2 * kBlock + 50, patch.size(), patch);
  ASSERT_NO_FATAL_FAILURE(expect_own_crcs(bytes));
  osd::StorageServiceRequest truncate;
  truncate.mutable_truncate_request()->set_new_file_size(int64_t{kBlocks - 2} * kBlock + 77);
  truncate.mutable_truncate_request()->set_truncate_epoch(1);
  stripe->Call(StorageProc::kTruncate, &truncate);
  bytes.resize(int64_t{kBlocks - 2} * kBlock + 77);
  ASSERT_NO_FATAL_FAILURE(expect_own_crcs(bytes));
}

TEST_F(StorageServiceTest, WritesAreCheckedBeforeAnythingChanges) {
  auto stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(2 * kBlock));
  auto make = [&](const std::string& bytes, int32_t first_block = 0) {
    osd::StorageServiceRequest request;
    request.mutable_write_request()->set_object_number(0);
    auto views = BuildWriteEntries(stripe->on_disk_format(), int64_t{first_block} * kBlock, ViewOf(bytes), false,
                                   true, request.mutable_write_request());
    return std::make_pair(request, views);
  };
  struct Case {
    const char* name;
    std::function<void(osd::StorageServiceRequest*, std::vector<BufferView>*)> edit;
    int32_t error_type;
    const char* text;
  };
  const Case cases[] = {
      {"bad client CRC",
       [](osd::StorageServiceRequest* r, std::vector<BufferView>*) {
         auto* e = r->mutable_write_request()->mutable_block_metadata(0);
         e->set_crc(e->crc() + 1);
       },
       pbrpc::OBJECT_CHECKSUM_MISMATCH, "CRC mismatch"},
      {"stale block version",
       [](osd::StorageServiceRequest* r, std::vector<BufferView>*) {
         r->mutable_write_request()->mutable_block_metadata(0)->set_expected_block_version(7);
       },
       pbrpc::BLOCK_VERSION_MISMATCH, "has version 1"},
      {"payload longer than its entries",
       [](osd::StorageServiceRequest* r, std::vector<BufferView>*) {
         r->mutable_write_request()->mutable_block_metadata()->RemoveLast();
       },
       pbrpc::INVALID_ARGUMENTS, "longer than its entries"},
      {"payload shorter than its entries",
       [](osd::StorageServiceRequest*, std::vector<BufferView>* views) {
         *views = {views->front().CreateView(Range(0, kBlock))};
       },
       pbrpc::INVALID_ARGUMENTS, "shorter than its entries"},
      {"block outside the object",
       [](osd::StorageServiceRequest* r, std::vector<BufferView>*) {
         r->mutable_write_request()->mutable_block_metadata(1)->set_block_number(32);
       },
       pbrpc::INVALID_ARGUMENTS, "outside the object"},
      {"deallocation behind the end of file",
       [](osd::StorageServiceRequest* r, std::vector<BufferView>* views) {
         views->clear();
         auto* w = r->mutable_write_request();
         w->set_deallocate_blocks(true);
         w->clear_block_metadata();
         w->add_block_metadata()->set_block_number(5);
       },
       pbrpc::INVALID_ARGUMENTS, "Deallocate behind EoF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [request, views] = make(Pattern(2 * kBlock, 5));
    c.edit(&request, &views);
    std::string message;
    EXPECT_EQ(ErrorTypeOf([&] { SendWrite(*stripe, &request, views); }, &message), c.error_type);
    EXPECT_NE(message.find(c.text), std::string::npos) << message;
    EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", 0, 2 * kBlock), Pattern(2 * kBlock));
  }

  // A matching block version is accepted; only padding blocks are
  // overwritten when the write asks for that.
  auto [versioned, versioned_views] = make(Pattern(kBlock, 6));
  versioned.mutable_write_request()->mutable_block_metadata(0)->set_expected_block_version(1);
  SendWrite(*stripe, &versioned, versioned_views);
  auto [padding_only, padding_views] = make(Pattern(2 * kBlock, 7), 1);
  padding_only.mutable_write_request()->set_overwrite_only_padding_blocks(true);
  padding_only.mutable_write_request()->mutable_expected_filesize()->set_truncate_epoch(0);
  SendWrite(*stripe, &padding_only, padding_views);
  EXPECT_EQ(cluster_.store().ReadBytes("stripe-file#0,0", 0, 3 * kBlock),
            Pattern(kBlock, 6) + Pattern(2 * kBlock).substr(kBlock) + Pattern(2 * kBlock, 7).substr(kBlock));
}

TEST_F(StorageServiceTest, TruncatesApplyNewerEpochsAndAnswerWhatTheFileHolds) {
  auto stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(3 * kBlock));
  auto truncate = [&](int64_t size, int64_t epoch) {
    osd::StorageServiceRequest request;
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(epoch);
    return stripe->Call(StorageProc::kTruncate, &request).file_size_update();
  };
  auto update = truncate(5000, 1);
  EXPECT_EQ(update.size_in_bytes(), 5000);
  EXPECT_EQ(update.truncate_epoch(), 1);
  update = truncate(100, 1);  // not newer: nothing changes
  EXPECT_EQ(update.size_in_bytes(), 5000);
  EXPECT_EQ(stripe->Read(0, 0, 2 * kBlock).data, Pattern(3 * kBlock).substr(0, 5000));
  // Growing leaves a hole that reads as zeros.
  truncate(2 * kBlock + 10, 2);
  EXPECT_EQ(stripe->Read(0, 0, 3 * kBlock).data, Pattern(3 * kBlock).substr(0, 5000) + std::string(3202, '\0'));

  // A rewrite of the last block that carries the truncate.
  osd::StorageServiceRequest rewrite;
  auto* write = rewrite.mutable_write_request();
  write->set_object_number(0);
  write->mutable_piggy_backed_truncate()->set_new_file_size(kBlock + 100);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(3);
  auto views = BuildWriteEntries(stripe->on_disk_format(), kBlock, ViewOf(Pattern(100, 8)), false, true, write);
  write->mutable_block_metadata(0)->set_block_length(100);
  const auto answer = SendWrite(*stripe, &rewrite, views);
  EXPECT_EQ(answer.file_size_update().size_in_bytes(), kBlock + 100);
  EXPECT_EQ(answer.file_size_update().truncate_epoch(), 3);
}

// An erasure-coded repair truncate shortens the file at its current epoch
// (a plain or an ordinary erasure-coded truncate there changes nothing);
// the objects past the end lose their commit ids and the new last object
// takes the truncate's, as it does in an ordinary truncate at a new epoch.
TEST_F(StorageServiceTest, RepairTruncatesApplyAtTheCurrentEpoch) {
  auto stripe = MakeStripe();
  const int64_t object = 128 * 1024;
  for (int64_t number = 0; number < 3; ++number) {
    stripe->Write(number, 0, Pattern(kBlock));
    cluster_.store().SetObjectCommitId("stripe-file#0,0", number, 4);
  }
  cluster_.store().SetSizeAndTruncateEpoch("stripe-file#0,0", 2 * object + kBlock, 5);
  auto truncate = [&](int64_t size, bool ec, bool repair) {
    osd::StorageServiceRequest request;
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(5);
    if (ec) {
      request.mutable_truncate_request()->mutable_truncate_ec_options()->set_ec_commit_id(7);
      if (repair) request.mutable_truncate_request()->mutable_truncate_ec_options()->set_repair_overwrite(true);
    }
    return stripe->Call(StorageProc::kTruncate, &request).file_size_update();
  };
  EXPECT_EQ(truncate(object + 10, false, false).size_in_bytes(), 2 * object + kBlock);
  EXPECT_EQ(truncate(object + 10, true, false).size_in_bytes(), 2 * object + kBlock);
  const auto update = truncate(object + 10, true, true);
  EXPECT_EQ(update.size_in_bytes(), object + 10);
  EXPECT_EQ(update.truncate_epoch(), 5);
  const osd::EcState state = cluster_.store().Describe("stripe-file#0,0")->AnsweredEcState();
  EXPECT_EQ(std::vector<int64_t>(state.object_commit_ids().begin(), state.object_commit_ids().end()),
            (std::vector<int64_t>{4, 7}));
  EXPECT_EQ(state.commit_id(), 7);
  EXPECT_EQ(stripe->Read(1, 0, kBlock).data, Pattern(kBlock).substr(0, 10));

  // An ordinary truncate at a newer epoch does the same, growing too.
  for (const auto& [size, ids] : {std::pair{int64_t{10}, std::vector<int64_t>{8}},
                                  std::pair{2 * object + 1, std::vector<int64_t>{8, 0, 8}}}) {
    osd::StorageServiceRequest request;
    request.mutable_truncate_request()->set_new_file_size(size);
    request.mutable_truncate_request()->set_truncate_epoch(6 + size);
    request.mutable_truncate_request()->mutable_truncate_ec_options()->set_ec_commit_id(8);
    EXPECT_EQ(stripe->Call(StorageProc::kTruncate, &request).file_size_update().size_in_bytes(), size);
    const osd::EcState after = cluster_.store().Describe("stripe-file#0,0")->AnsweredEcState();
    EXPECT_EQ(std::vector<int64_t>(after.object_commit_ids().begin(), after.object_commit_ids().end()), ids) << size;
  }
}

// An erasure-coded rewrite of the new last block that carries the truncate
// cuts like an erasure-coded truncate: the objects past the new end go with
// their commit ids (a commit expects none for them), the written object
// takes the write's.
TEST_F(StorageServiceTest, AnErasureCodedWriteWithItsTruncateDropsTheCommitIdsPastTheEnd) {
  auto stripe = MakeStripe();
  for (int64_t number = 0; number < 3; ++number) {
    stripe->Write(number, 0, Pattern(kBlock));
    cluster_.store().SetObjectCommitId("stripe-file#0,0", number, 4);
  }
  osd::StorageServiceRequest rewrite;
  auto* write = rewrite.mutable_write_request();
  write->set_object_number(0);
  write->mutable_piggy_backed_truncate()->set_new_file_size(100);
  write->mutable_piggy_backed_truncate()->set_truncate_epoch(1);
  write->mutable_write_ec_options()->set_object_commit_id(5);
  auto views = BuildWriteEntries(stripe->on_disk_format(), 0, ViewOf(Pattern(100, 8)), false, true, write);
  write->mutable_block_metadata(0)->set_block_length(100);
  EXPECT_EQ(SendWrite(*stripe, &rewrite, views).file_size_update().size_in_bytes(), 100);
  const osd::EcState state = cluster_.store().Describe("stripe-file#0,0")->AnsweredEcState();
  EXPECT_EQ(std::vector<int64_t>(state.object_commit_ids().begin(), state.object_commit_ids().end()),
            (std::vector<int64_t>{5}));
  EXPECT_EQ(stripe->Read(0, 0, 100).data, Pattern(100, 8));
}

TEST_F(StorageServiceTest, TheEnvelopeIsChecked) {
  auto stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(kBlock));
  // A read's error type and the device it went to.
  auto read = [&] {
    for (const auto& device : cluster_.devices()) device->ClearRequests();
    const int32_t error_type = ErrorTypeOf([&] { stripe->Read(0, 0, kBlock); });
    int64_t sent_to = 0;
    for (const auto& device : cluster_.devices()) {
      if (!device->requests().empty()) sent_to = device->device_id();
    }
    return std::pair{error_type, sent_to};
  };

  pbrpc::FileAccessCapability expired;
  expired.set_global_file_id("file-1");
  expired.set_global_expiration_timestamp_ms(1000);
  stripe->SetCapability(expired);
  cluster_.device(1).SetNowMs(2000);
  EXPECT_EQ(read(), std::pair(int32_t{pbrpc::CAPABILITY_INVALID}, int64_t{1}));

  // A refused capability sends the channel on to the next replica.
  pbrpc::FileAccessCapability elsewhere;
  elsewhere.set_global_file_id("file-1");
  elsewhere.add_allowed_device_id(2);
  stripe->SetCapability(elsewhere);
  EXPECT_EQ(read(), std::pair(0, int64_t{2}));
  stripe->channel()->SkipCurrentTarget();
  EXPECT_EQ(read(), std::pair(int32_t{pbrpc::CAPABILITY_INVALID}, int64_t{3}));

  stripe->SetCapability(pbrpc::FileAccessCapability());
  cluster_.store().SetReplicaSetVersion("stripe-file#0,0", 4);
  EXPECT_EQ(read().first, pbrpc::REPLICA_SET_OUTDATED);
  pbrpc::ReplicaSet newer;
  newer.set_version(4);
  for (int64_t id : {3, 1}) newer.add_device_id(id);
  stripe->SetReplicaSet(newer);
  // The newer replica set becomes the channel's targets at once; the
  // channel stays on its current device, which is one of them.
  EXPECT_EQ(read(), std::pair(0, int64_t{1}));
  EXPECT_EQ(stripe->channel()->GetNumberOfTargets(), 2);
  stripe->channel()->SkipCurrentTarget();
  EXPECT_EQ(read(), std::pair(0, int64_t{3}));
  EXPECT_EQ(cluster_.device(3).requests()[0].request.replica_set().version(), 4);

  cluster_.store().SetFrozen("stripe-file#0,0", true);
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Write(0, 0, Pattern(kBlock)); }), pbrpc::FILE_IS_FROZEN);
  EXPECT_EQ(read().first, 0);
}

TEST_F(StorageServiceTest, TheFixturePreparesTheEnvelopeAsAStripeDoes) {
  auto stripe = MakeStripe();
  stripe->SetFileHasJustBeenCreated();
  stripe->Write(0, 0, Pattern(kBlock));
  stripe->Write(0, kBlock, Pattern(kBlock));
  const auto requests = cluster_.device(1).requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].request.initial_rpc_after_creation());
  EXPECT_FALSE(requests[1].request.initial_rpc_after_creation());
  EXPECT_EQ(requests[0].request.on_disk_format().block_size_bytes(), kBlock);

  // Changes to an immutable file are refused before anything is sent.
  for (const auto& [mode, error_type] :
       {std::pair{pbrpc::FileAccessCapability::READ_ONLY_FROZEN, pbrpc::FILE_IS_FROZEN},
        std::pair{pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE, pbrpc::FILE_IS_NOT_FROZEN}}) {
    pbrpc::FileAccessCapability capability;
    capability.set_global_file_id("file-1");
    capability.set_access_mode(mode);
    stripe->SetCapability(capability);
    std::string message;
    EXPECT_EQ(ErrorTypeOf([&] { stripe->Write(0, 0, Pattern(kBlock)); }, &message), error_type);
    EXPECT_NE(message.find("File file-1 is immutable and will be reopend internally to create an overlay."),
              std::string::npos)
        << message;
    EXPECT_EQ(ErrorTypeOf([&] { stripe->Read(0, 0, kBlock); }), 0);
  }
  EXPECT_EQ(cluster_.device(1).requests().size(), 4u);
}

TEST_F(StorageServiceTest, SizeSyncCloseFreezeDeleteAndCommitIds) {
  auto stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(kBlock));
  stripe->Write(2, 0, Pattern(10));
  const int64_t size = 2 * 128 * 1024 + 10;
  EXPECT_EQ(cluster_.store().ObjectNumbers("stripe-file#0,0"), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(cluster_.store().FileIdsWithPrefix("stripe-"), std::vector<std::string>{"stripe-file#0,0"});
  EXPECT_TRUE(cluster_.store().FileIdsWithPrefix("stripe-filf").empty());
  for (uint32_t proc : {StorageProc::kGetFileSize, StorageProc::kSyncFile, StorageProc::kNotifyClose}) {
    osd::StorageServiceRequest request;
    if (proc == StorageProc::kGetFileSize) request.mutable_get_file_size_request();
    if (proc == StorageProc::kSyncFile) request.mutable_sync_file_request();
    if (proc == StorageProc::kNotifyClose) request.mutable_notify_close_request();
    EXPECT_EQ(stripe->Call(proc, &request).file_size_update().size_in_bytes(), size) << proc;
  }

  osd::StorageServiceRequest versions;
  versions.mutable_get_object_versions_request()->set_minimum_object_version(1);
  const auto changed = stripe->Call(StorageProc::kGetObjectVersions, &versions).get_object_versions_response();
  ASSERT_EQ(changed.object_version_size(), 1);
  EXPECT_EQ(changed.object_version(0).object_number(), 2);
  EXPECT_GT(changed.object_version(0).object_version(), 1);

  osd::StorageServiceRequest update;
  auto* commit = update.mutable_update_ec_object_commit_id_request();
  commit->set_object_number(0);
  commit->set_new_object_commit_id(5);
  commit->set_expected_object_commit_id(0);
  stripe->Call(StorageProc::kUpdateEcObjectCommitId, &update);
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Call(StorageProc::kUpdateEcObjectCommitId, &update); }),
            pbrpc::COMMIT_ID_MISMATCH);

  osd::StorageServiceRequest freeze;
  freeze.mutable_freeze_file_request();
  EXPECT_EQ(stripe->Call(StorageProc::kFreezeFile, &freeze).file_size_update().size_in_bytes(), size);
  EXPECT_TRUE(cluster_.store().Describe("stripe-file#0,0")->frozen);

  osd::StorageServiceRequest reset;
  reset.mutable_reset_ec_file_request()->set_truncate_epoch(6);
  osd::EcState marked;
  marked.set_commit_id(3);
  marked.set_dirty(true);
  marked.set_ungracefully_closed(true);
  marked.add_object_commit_ids(3);
  cluster_.store().SetEcState("stripe-file#0,0", marked);
  stripe->Call(StorageProc::kResetFileForEcRebuild, &reset);
  const std::optional<StoredFile> emptied = cluster_.store().Describe("stripe-file#0,0");
  EXPECT_EQ(emptied->size, 0);
  EXPECT_EQ(emptied->truncate_epoch, 6);
  EXPECT_EQ(emptied->ec_commit_id, 0);
  EXPECT_FALSE(emptied->ec_dirty);
  EXPECT_FALSE(emptied->ec_ungracefully_closed);
  EXPECT_EQ(emptied->AnsweredEcState().object_commit_ids_size(), 0);

  osd::StorageServiceRequest remove;
  stripe->Call(StorageProc::kDeleteFile, &remove);
  EXPECT_FALSE(cluster_.store().Exists("stripe-file#0,0"));
  EXPECT_TRUE(cluster_.store().ObjectNumbers("stripe-file#0,0").empty());
  EXPECT_TRUE(cluster_.store().FileIdsWithPrefix("stripe-").empty());
  EXPECT_FALSE(cluster_.device(1).requests().back().request.has_delete_file_request());
}

TEST_F(StorageServiceTest, InconsistentReadsNameTheDeviceAndItsObjectVersion) {
  auto stripe = MakeStripe();
  stripe->Write(0, 0, Pattern(5000));
  cluster_.device(2).SetSettings(StorageDeviceSettings{.object_version_offset = 3, .size_offset = -1});
  const auto first = stripe->InconsistentRead(2 * kBlock, false);
  stripe->channel()->SkipCurrentTarget();
  const auto lagging = stripe->InconsistentRead(0, true);
  EXPECT_EQ(first.response.inconsistent_read_response().device_id(), 1);
  EXPECT_EQ(lagging.response.inconsistent_read_response().device_id(), 2);
  EXPECT_EQ(lagging.response.inconsistent_read_response().object_version(),
            first.response.inconsistent_read_response().object_version() + 3);
  EXPECT_EQ(first.data, Pattern(5000));
  EXPECT_EQ(lagging.data, "");
  EXPECT_EQ(first.response.file_size_update().size_in_bytes(), 5000);
  EXPECT_EQ(lagging.response.file_size_update().size_in_bytes(), 4999);

  cluster_.device(3).SetSettings(StorageDeviceSettings{.dead = true});
  auto short_wait = MakeStripe({}, 1);
  short_wait->channel()->SkipCurrentTarget();
  short_wait->channel()->SkipCurrentTarget();
  EXPECT_EQ(ErrorTypeOf([&] { short_wait->Read(0, 0, kBlock); }), pbrpc::NETWORK_ERROR);
}

TEST_F(StorageServiceTest, AnswerFaultsShapeTheReadAnswers) {
  auto stripe = MakeStripe();
  const std::string bytes = Pattern(3 * kBlock);
  stripe->Write(0, 0, bytes);
  struct Case {
    Kind kind;
    std::function<void(const StripeFixture::ReadAnswer&)> check;
  };
  const Case cases[] = {
      {Kind::kCorruptPayload,
       [&](const auto& a) {
         EXPECT_NE(a.data, bytes);
         EXPECT_NE(static_cast<uint32_t>(a.response.read_response().block_metadata(0).crc()),
                   ComputeCrc32c(a.data.data(), kBlock));
       }},
      {Kind::kLongPayload, [&](const auto& a) { EXPECT_EQ(a.data.size(), bytes.size() + 1); }},
      {Kind::kShortPayload, [&](const auto& a) { EXPECT_LT(a.data.size(), 2u * kBlock); }},
      {Kind::kEntriesOutOfOrder,
       [](const auto& a) { EXPECT_EQ(a.response.read_response().block_metadata(0).block_number(), 1); }},
      {Kind::kEntryDuplicated,
       [](const auto& a) {
         EXPECT_EQ(a.response.read_response().block_metadata(1).block_number(), 0);
         EXPECT_EQ(a.response.read_response().block_metadata_size(), 4);
       }},
      {Kind::kEntryOutsideObject,
       [](const auto& a) { EXPECT_EQ(a.response.read_response().block_metadata(3).block_number(), 32); }},
      {Kind::kV3BlockLengthAboveBlockSize,
       [](const auto& a) { EXPECT_EQ(a.response.read_response().block_metadata(2).block_length(), kBlock + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    cluster_.device(1).AddFault(StorageFault{.kind = c.kind, .proc_id = StorageProc::kRead});
    c.check(stripe->Read(0, 0, 3 * kBlock));
    EXPECT_EQ(stripe->Read(0, 0, 3 * kBlock).data, bytes);  // one call only
  }

  // A corruption until the read asks for verification, on the second read
  // of object 0 only.
  cluster_.device(1).AddFault(StorageFault{.kind = Kind::kCorruptPayload,
                                           .proc_id = StorageProc::kRead,
                                           .object_number = 0,
                                           .skip = 1,
                                           .count = -1,
                                           .until_verify_crc = true});
  EXPECT_EQ(stripe->Read(0, 0, kBlock).data, bytes.substr(0, kBlock));
  EXPECT_NE(stripe->Read(0, 0, kBlock).data, bytes.substr(0, kBlock));
  EXPECT_NE(stripe->Read(0, 0, kBlock).data, bytes.substr(0, kBlock));
  EXPECT_EQ(stripe->Read(0, 0, kBlock, /*verify_crc=*/true).data, bytes.substr(0, kBlock));
  cluster_.device(1).ClearFaults();
}

TEST_F(StorageServiceTest, AnswerFaultsOfSizesVersionsAndTheCore) {
  auto stripe = MakeStripe({}, 1);
  stripe->Write(0, 0, Pattern(kBlock));
  StorageDevice& device = cluster_.device(1);

  device.AddFault(StorageFault::Error(pbrpc::OUT_OF_QUOTA, "quota", 0));
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Write(0, 0, Pattern(kBlock)); }), -EDQUOT);
  device.AddFault(StorageFault::Error(pbrpc::ENTITY_NOT_FOUND, "gone"));
  EXPECT_EQ(ErrorTypeOf([&] { stripe->Read(0, 0, kBlock); }), pbrpc::ENTITY_NOT_FOUND);

  osd::StorageServiceRequest truncate;
  truncate.mutable_truncate_request()->set_new_file_size(10);
  truncate.mutable_truncate_request()->set_truncate_epoch(5);
  device.AddFault(StorageFault{.kind = Kind::kOlderTruncateEpoch});
  EXPECT_EQ(stripe->Call(StorageProc::kTruncate, &truncate).file_size_update().truncate_epoch(), 4);
  truncate.mutable_truncate_request()->set_truncate_epoch(6);
  device.AddFault(StorageFault{.kind = Kind::kSmallerTruncateSize});
  EXPECT_EQ(stripe->Call(StorageProc::kTruncate, &truncate).file_size_update().size_in_bytes(), 9);
  device.AddFault(StorageFault{.kind = Kind::kNoFileSizeUpdate});
  EXPECT_FALSE(stripe->Call(StorageProc::kTruncate, &truncate).has_file_size_update());

  osd::StorageServiceRequest versions;
  versions.mutable_get_object_versions_request()->set_minimum_object_version(50);
  device.AddFault(StorageFault{.kind = Kind::kObjectVersionNotAboveMinimum});
  EXPECT_EQ(stripe->Call(StorageProc::kGetObjectVersions, &versions)
                .get_object_versions_response()
                .object_version(0)
                .object_version(),
            50);
  device.AddFault(StorageFault{.kind = Kind::kNegativeObjectNumber});
  EXPECT_EQ(stripe->Call(StorageProc::kGetObjectVersions, &versions)
                .get_object_versions_response()
                .object_version(0)
                .object_number(),
            -1);

  // The core's faults: no answer within the call's 1 s, a connection cut
  // instead of the answer (the network client fails both as network errors
  // and moves on to another replica: each case on a new stripe), an answer
  // within the time-out and one after it.
  struct CoreCase {
    StorageFault fault;
    int32_t error_type;
  };
  const CoreCase core_cases[] = {
      {StorageFault{.kind = Kind::kSilent, .proc_id = StorageProc::kRead}, pbrpc::NETWORK_ERROR},
      {StorageFault{.kind = Kind::kCut, .proc_id = StorageProc::kRead}, pbrpc::NETWORK_ERROR},
      {StorageFault{.kind = Kind::kDelay, .delay = std::chrono::milliseconds(50)}, 0},
      {StorageFault{.kind = Kind::kDelay, .delay = std::chrono::seconds(3)}, pbrpc::NETWORK_ERROR},
  };
  for (const CoreCase& c : core_cases) {
    SCOPED_TRACE(static_cast<int>(c.fault.kind));
    auto fresh = MakeStripe({}, 1);
    device.ClearRequests();
    device.AddFault(c.fault);
    EXPECT_EQ(ErrorTypeOf([&] { fresh->Read(0, 0, 10); }), c.error_type);
    EXPECT_EQ(device.requests().size(), 1u);
  }
}

TEST_F(StorageServiceTest, DevicesAreKnownToTheResolver) {
  // The client's own resolver, asking the registry's resolver service,
  // finds the device a stripe names.
  rpc::RPCOptions options;
  options.request_timeout_s = 20;
  auto factory = RpcChannelFactory::Create("storage-resolver", {registry_.endpoint().ToString()}, {5, 600},
                                           options, nullptr, /*resolve_for_client=*/true);
  factory->Start();
  {
    StripeFixture::Options stripe_options;
    stripe_options.replica_set.set_version(1);
    stripe_options.replica_set.add_device_id(2);
    stripe_options.capability.set_global_file_id("file-1");
    StripeFixture stripe(factory->CreateChannel({}), std::move(stripe_options));
    stripe.Write(0, 0, Pattern(kBlock));
  }
  factory->Shutdown();
  ASSERT_EQ(cluster_.device(2).requests().size(), 1u);
  EXPECT_EQ(cluster_.device(2).requests()[0].request.device_id(), 2);
  EXPECT_TRUE(cluster_.device(1).requests().empty());
}

// A device serves its connections at the same time: two clients (each with
// connections of its own) writing and reading the same blocks in turn see
// each write whole, never a mix of two, and the file ends as the last write
// left it.
TEST_F(StorageServiceTest, ConcurrentConnectionsSeeEveryWriteWhole) {
  constexpr int kObject = 128 * 1024;
  constexpr int kRounds = 40;
  TestChannel other_channels({.names = StorageDeviceNames(cluster_)});
  const auto options = [] {
    StripeFixture::Options options;
    options.replica_set.set_version(1);
    options.replica_set.add_device_id(1);
    options.capability.set_global_file_id("file-1");
    options.capability.set_access_mode(pbrpc::FileAccessCapability::READ_WRITE);
    return options;
  };
  StripeFixture first(&channels_, options());
  StripeFixture second(&other_channels, options());
  cluster_.device(1).SetRecording(false);
  // Tags 1-40 from one client, 101-140 from the other; every byte of a
  // write is its tag.
  std::atomic<int> torn{0};
  const auto run = [&](StripeFixture* stripe, int first_tag) {
    for (int round = 0; round < kRounds; ++round) {
      const int tag = first_tag + round;
      stripe->Write(0, 0, std::string(kObject, static_cast<char>(tag)));
      const std::string data = stripe->Read(0, 0, kObject).data;
      if (data.size() != static_cast<size_t>(kObject) ||
          data.find_first_not_of(data[0]) != std::string::npos) {
        ++torn;
      }
    }
  };
  std::thread other([&] { run(&second, 101); });
  run(&first, 1);
  other.join();
  EXPECT_EQ(torn.load(), 0);
  const std::string stored = cluster_.store().ReadBytes("stripe-file#0,0", 0, kObject);
  ASSERT_EQ(stored.size(), static_cast<size_t>(kObject));
  EXPECT_EQ(stored.find_first_not_of(stored[0]), std::string::npos);
  EXPECT_TRUE(stored[0] == static_cast<char>(kRounds) || stored[0] == static_cast<char>(100 + kRounds));
}

// ---------------------------------------------------------------------------
// Locks

// "owner [offset,+length) x|s" per lock, for comparisons that read well.
std::vector<std::string> DoubleLockTexts(const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
  std::vector<std::string> texts;
  for (const osd::Lock& lock : locks) {
    texts.push_back(lock.owner_id() + " " + std::to_string(lock.lock_namespace()) + " [" +
                    std::to_string(lock.offset()) + ",+" + std::to_string(lock.length()) + ") " +
                    (lock.exclusive() ? "x" : "s"));
  }
  return texts;
}

// The lock procedures over the wire, through the stripe fixture's envelope,
// in a global time the test sets.
class StorageLockTest : public StorageServiceTest {
 protected:
  static constexpr int64_t kLockNowMs = 1'700'000'000'000;

  StorageLockTest() {
    for (int64_t id : {1, 2, 3}) cluster_.device(id).SetNowMs(kLockNowMs);
    stripe_ = MakeStripe();
  }

  osd::StorageServiceResponse Send(uint32_t proc, osd::StorageServiceRequest request) {
    osd::StorageServiceResponse response;
    RpcControl control;
    control.set_priority(4);
    switch (proc) {
      case StorageProc::kSetLock:
        stripe_->stub().setLock(&control, &request, &response);
        break;
      case StorageProc::kCheckLock:
        stripe_->stub().checkLock(&control, &request, &response);
        break;
      default:
        stripe_->stub().unlock(&control, &request, &response);
        break;
    }
    control.Wait();
    return response;
  }
  osd::SetLockResponse SetLocks(const std::vector<osd::Lock>& locks, bool renew = false) {
    osd::StorageServiceRequest request;
    for (const osd::Lock& lock : locks) *request.mutable_set_lock_request()->add_lock() = lock;
    if (renew) request.mutable_set_lock_request()->set_is_lock_renew(true);
    if (locks.empty()) request.mutable_set_lock_request();
    return Send(StorageProc::kSetLock, request).set_lock_response();
  }
  osd::Lock Check(const osd::Lock& probe) {
    osd::StorageServiceRequest request;
    *request.mutable_check_lock_request()->mutable_lock() = probe;
    return Send(StorageProc::kCheckLock, request).check_lock_response().lock();
  }
  osd::UnlockResponse Unlock(const osd::Lock& lock) {
    osd::StorageServiceRequest request;
    *request.mutable_unlock_request()->mutable_lock() = lock;
    return Send(StorageProc::kUnlock, request).unlock_response();
  }
  void SetLockNow(int64_t now_ms) {
    for (int64_t id : {1, 2, 3}) cluster_.device(id).SetNowMs(now_ms);
  }

  std::unique_ptr<StripeFixture> stripe_;
};

// setLock per owner and namespace: grants merge with touching ranges of the
// same kind, an upgrade of part of a read lock splits it, other owners'
// read locks coexist, and every answer lists all locks of the file.
TEST_F(StorageLockTest, SetLockMergesSplitsAndUpgradesPerOwnerAndNamespace) {
  EXPECT_EQ(DoubleLockTexts(SetLocks({MakeStorageLock("u/1:1", 0, 100, false)}).locks()),
            (std::vector<std::string>{"u/1:1 0 [0,+100) s"}));
  // Touching and of the same kind: one lock.
  SetLocks({MakeStorageLock("u/1:1", 100, 50, false)});
  // Another owner's read lock on the same bytes, and a lease of the first
  // owner in another namespace over them.
  SetLocks({MakeStorageLock("u/1:2", 20, 10, false), MakeStorageLock("u/1:1", 0, -1, true, osd::Lock::EC_LEASE)});
  // The first owner upgrades the middle of its read lock where the second
  // owner holds nothing.
  const osd::SetLockResponse upgraded = SetLocks({MakeStorageLock("u/1:1", 40, 0, true)});
  EXPECT_EQ(DoubleLockTexts(upgraded.locks()), (std::vector<std::string>{
                                                   "u/1:1 0 [0,+40) s",
                                                   "u/1:1 0 [40,+-1) x",
                                                   "u/1:1 3 [0,+-1) x",
                                                   "u/1:2 0 [20,+10) s",
                                               }));
  EXPECT_EQ(upgraded.lock_timeout_timestamp_ms(), kLockNowMs + 60'000);
  // Downgrading merges it back with the read lock before it.
  SetLocks({MakeStorageLock("u/1:1", 40, -1, false)});
  EXPECT_EQ(DoubleLockTexts(SetLocks({}).locks()), (std::vector<std::string>{
                                                       "u/1:1 0 [0,+-1) s",
                                                       "u/1:1 3 [0,+-1) x",
                                                       "u/1:2 0 [20,+10) s",
                                                   }));
}

// Conflicts: ERRNO with EAGAIN for the whole request, nothing granted;
// ranges that only touch, other namespaces and read locks never conflict.
TEST_F(StorageLockTest, ConflictsRefuseTheWholeRequestWithEagain) {
  SetLocks({MakeStorageLock("u/1:1", 0, 10, true)});
  SetLocks({MakeStorageLock("u/1:2", 10, 10, true), MakeStorageLock("u/1:2", 0, 10, true, osd::Lock::IMPLICIT)});
  std::string message;
  const auto both = [&] { SetLocks({MakeStorageLock("u/1:3", 30, 5, false), MakeStorageLock("u/1:3", 5, 1, false)}); };
  EXPECT_EQ(ErrorTypeOf(both, &message), -EAGAIN);
  EXPECT_NE(message.find("conflicts with u/1:1"), std::string::npos) << message;
  EXPECT_EQ(SetLocks({}).locks_size(), 3);

  // The test of a lock names the conflicting one, or echoes the probe.
  const osd::Lock conflicting = Check(MakeStorageLock("u/1:3", 15, 1, false));
  EXPECT_EQ(conflicting.owner_id(), "u/1:2");
  EXPECT_EQ(conflicting.offset(), 10);
  const osd::Lock free = Check(MakeStorageLock("u/1:3", 20, 5, true));
  EXPECT_EQ(free.owner_id(), "u/1:3");
  EXPECT_EQ(free.offset(), 20);
}

// unlock frees a range of its owner whatever the kind, splitting a lock
// that reaches beyond it, and answers that owner's remaining locks.
TEST_F(StorageLockTest, UnlockSplitsAndAnswersTheOwnersRemainingLocks) {
  SetLocks({MakeStorageLock("u/1:1", 0, -1, true), MakeStorageLock("u/1:1", 0, 100, false, osd::Lock::IMPLICIT)});
  SetLocks({MakeStorageLock("u/1:2", 0, 10, false, osd::Lock::IMPLICIT)});
  osd::Lock range = MakeStorageLock("u/1:1", 100, 50, false);
  range.clear_lock_namespace();  // as an application's unlock sends it
  EXPECT_EQ(DoubleLockTexts(Unlock(range).locks()), (std::vector<std::string>{
                                                        "u/1:1 0 [0,+100) x",
                                                        "u/1:1 0 [150,+-1) x",
                                                        "u/1:1 1 [0,+100) s",
                                                    }));
  // Nothing held there: nothing changes, and it is no error.
  EXPECT_EQ(Unlock(MakeStorageLock("u/1:9", 0, -1, false)).locks_size(), 0);
  EXPECT_EQ(SetLocks({}).locks_size(), 4);
  // The largest offset is a byte like any other: a lock of it is held as
  // one to the end of the file, conflicts, and goes with an unlock of all.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  const osd::Lock::LockNamespace implicit = osd::Lock::IMPLICIT;
  EXPECT_EQ(DoubleLockTexts(SetLocks({MakeStorageLock("u/1:5", kLast, 1, true, implicit)}).locks()).back(),
            "u/1:5 1 [" + std::to_string(kLast) + ",+-1) x");
  EXPECT_EQ(Check(MakeStorageLock("u/1:6", kLast, -1, false, implicit)).owner_id(), "u/1:5");
  EXPECT_EQ(Unlock(MakeStorageLock("u/1:5", 0, -1, false, implicit)).locks_size(), 0);
  EXPECT_EQ(SetLocks({}).locks_size(), 4);
  // A range beyond the largest offset is refused.
  EXPECT_EQ(ErrorTypeOf([&] { Unlock(MakeStorageLock("u/1:1", 10, std::numeric_limits<int64_t>::max(), false)); }),
            pbrpc::INVALID_ARGUMENTS);
}

// Time: answers carry now + the device's validity; a renewal refreshes;
// lapsed locks are dropped and a later renewal gets LOST_LOCK.
TEST_F(StorageLockTest, LocksLapseUnlessRenewedAndARenewalOfALapsedLockIsLost) {
  for (int64_t id : {1, 2, 3}) {
    StorageDeviceSettings settings;
    settings.lock_validity_ms = 30'000;
    cluster_.device(id).SetSettings(settings);
  }
  const osd::Lock held = MakeStorageLock("u/1:1", 0, 10, true);
  EXPECT_EQ(SetLocks({held}).lock_timeout_timestamp_ms(), kLockNowMs + 30'000);
  SetLockNow(kLockNowMs + 20'000);
  EXPECT_EQ(SetLocks({held}, true).lock_timeout_timestamp_ms(), kLockNowMs + 50'000);
  ASSERT_EQ(cluster_.store().HeldLocks("stripe-file#0,0").size(), 1u);
  EXPECT_EQ(cluster_.store().HeldLocks("stripe-file#0,0")[0].expires_ms, kLockNowMs + 50'000);

  // Past its timeout the lock is gone: another owner gets the range, and
  // the renewal is told the lock was lost.
  SetLockNow(kLockNowMs + 50'000);
  SetLocks({MakeStorageLock("u/1:2", 0, 10, true)});
  std::string message;
  EXPECT_EQ(ErrorTypeOf([&] { SetLocks({held}, true); }, &message), pbrpc::LOST_LOCK);
  EXPECT_NE(message.find("not held any more"), std::string::npos) << message;
}

// Faults through the device's list (an interrupted set, an answer without a
// timeout, a lost-lock answer) and a stopped device, whose connections are
// refused.
TEST_F(StorageLockTest, FaultsAndAStoppedDevice) {
  StorageDevice& device = cluster_.device(1);
  StorageFault interrupted = StorageFault::Error(pbrpc::ERRNO, "interrupted", pbrpc::POSIX_ERROR_EINTR);
  interrupted.proc_id = StorageProc::kSetLock;
  device.AddFault(interrupted);
  EXPECT_EQ(ErrorTypeOf([&] { SetLocks({MakeStorageLock("u/1:1", 0, 10, true)}); }), -EINTR);
  EXPECT_EQ(SetLocks({}).locks_size(), 0);

  StorageFault no_timeout;
  no_timeout.kind = Kind::kNoLockTimeout;
  device.AddFault(no_timeout);
  const osd::SetLockResponse answer = SetLocks({MakeStorageLock("u/1:1", 0, 10, true)});
  EXPECT_FALSE(answer.has_lock_timeout_timestamp_ms());
  EXPECT_EQ(answer.locks_size(), 1);

  device.AddFault(StorageFault::Error(pbrpc::LOST_LOCK, "lost"));
  EXPECT_EQ(ErrorTypeOf([&] { SetLocks({MakeStorageLock("u/1:1", 0, 10, true)}, true); }), pbrpc::LOST_LOCK);

  // A renewal answer that leaves out one owner lists the others' locks.
  SetLocks({MakeStorageLock("u/1:2", 50, 10, true)});
  StorageFault without_owner;
  without_owner.kind = Kind::kWithoutOwner;
  without_owner.omitted_owner_id = "u/1:1";
  device.AddFault(without_owner);
  const osd::SetLockResponse renewed =
      SetLocks({MakeStorageLock("u/1:1", 0, 10, true), MakeStorageLock("u/1:2", 50, 10, true)}, true);
  EXPECT_EQ(DoubleLockTexts(renewed.locks()), (std::vector<std::string>{"u/1:2 0 [50,+10) x"}));
  EXPECT_EQ(SetLocks({}).locks_size(), 2) << "the table keeps them";

  // Every lock request carried the priority it was sent with.
  for (const ReceivedRequest& received : device.server()->requests()) {
    EXPECT_TRUE(received.has_priority);
    EXPECT_EQ(received.priority, 4);
  }

  // A stopped device refuses the connection: the call fails without an
  // answer and the lock table stays as it was.
  StripeFixture::Options only_first;
  only_first.replica_set.set_version(1);
  only_first.replica_set.add_device_id(1);
  stripe_ = MakeStripe(std::move(only_first));
  cluster_.StopDevice(1);
  EXPECT_EQ(ErrorTypeOf([&] { SetLocks({MakeStorageLock("u/1:2", 20, 10, true)}); }), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(cluster_.store().HeldLocks("stripe-file#0,0").size(), 2u);
}

// A stopped device's port keeps refusing connections for the cluster's
// life, and no other server (of a test run beside this one) can listen
// there in its place: a client still asking the stopped device would get
// that server's answers about a file it does not hold.
TEST(StorageClusterTest, AStoppedDevicesPortRefusesAndCannotBeTakenByAnotherServer) {
  StorageCluster cluster(StorageCluster::Options{.device_ids = {1, 2}});
  const Endpoint stopped = cluster.endpoint(1);
  cluster.StopDevice(1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(stopped.port);
  ASSERT_EQ(::inet_pton(AF_INET, stopped.address.c_str(), &address.sin_addr), 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_NE(::connect(client, raw, sizeof(address)), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(client);

  // As a test server binds: with address reuse.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  const int reuse = 1;
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), 0);
  EXPECT_NE(::bind(server, raw, sizeof(address)), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(server);
}

// ---------------------------------------------------------------------------
// Leases and the erasure-coding state

// A call left in flight while the test does other calls: its outcome is
// "answer" with the response, or the error type.
struct LeaseCallInFlight {
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  RpcControl control;
  std::promise<std::string> outcome;
};

class StorageLeaseTest : public StorageLockTest {
 protected:
  // A lease lock of `owner`; renewals and releases send no exclusive field.
  static osd::Lock Lease(const std::string& owner, std::optional<bool> exclusive = true) {
    osd::Lock lock = MakeStorageLock(owner, 0, -1, exclusive.value_or(false), osd::Lock::EC_LEASE);
    if (!exclusive) lock.clear_exclusive();
    return lock;
  }
  static osd::StorageServiceRequest LeaseRequest(const osd::Lock& lock, bool wait) {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    *request.mutable_set_lock_request()->add_lock() = lock;
    if (wait) request.mutable_set_lock_request()->set_wait_for_lock(true);
    return request;
  }
  osd::StorageServiceResponse GetFileSize(osd::StorageServiceRequest request) {
    osd::StorageServiceResponse response;
    RpcControl control;
    stripe_->stub().getFileSize(&control, &request, &response);
    control.Wait();
    return response;
  }
  std::unique_ptr<LeaseCallInFlight> Start(uint32_t proc, osd::StorageServiceRequest request) {
    auto call = std::make_unique<LeaseCallInFlight>();
    call->request = std::move(request);
    LeaseCallInFlight* raw = call.get();
    raw->control.SetCallback([raw] {
      if (raw->control.ParseResponse(&raw->response)) {
        raw->outcome.set_value("answer");
      } else {
        raw->outcome.set_value(raw->control.has_error()
                                   ? "error " + std::to_string(raw->control.error().error_type())
                                   : std::string("unparsable"));
      }
    });
    if (proc == StorageProc::kGetFileSize) {
      stripe_->stub().getFileSize(&raw->control, &raw->request, &raw->response);
    } else {
      stripe_->stub().setLock(&raw->control, &raw->request, &raw->response);
    }
    return call;
  }
  // The owners waiting on the stripe's file, once `count` of them arrived.
  std::vector<std::string> WaitingOwners(size_t count) {
    std::vector<std::string> owners;
    EXPECT_TRUE(WaitUntil([&] {
      owners = cluster_.store().WaitingLockOwners("stripe-file#0,0");
      return owners.size() == count;
    }));
    return owners;
  }
  static bool HoldsLease(const osd::StorageServiceResponse& response, const std::string& owner) {
    for (const osd::Lock& lock : response.set_lock_response().locks()) {
      if (lock.owner_id() == owner && lock.lock_namespace() == osd::Lock::EC_LEASE) return true;
    }
    return false;
  }
};

// One lease per file: another owner is refused whatever its exclusive field
// says (EAGAIN, or an answer without its lock); a renewal without the field
// matches; the combined request answers size, state and lock in one call.
TEST_F(StorageLeaseTest, OneLeaseOwnerPerFileAndTheCombinedRequest) {
  osd::EcState state;
  state.set_commit_id(7);
  state.set_dirty(true);
  state.set_regenerate_truncate_zero(false);
  for (int64_t id : {7, 0, 6}) state.add_object_commit_ids(id);
  cluster_.store().SetEcState("stripe-file#0,0", state);
  cluster_.store().SetSizeAndTruncateEpoch("stripe-file#0,0", 3 * 128 * 1024, 2);

  const osd::StorageServiceResponse granted = GetFileSize(LeaseRequest(Lease("a/1:1"), false));
  EXPECT_EQ(granted.file_size_update().size_in_bytes(), 3 * 128 * 1024);
  EXPECT_EQ(granted.file_size_update().truncate_epoch(), 2);
  const osd::EcState& answered = granted.get_file_size_response().ec_state();
  EXPECT_EQ(answered.commit_id(), 7);
  EXPECT_TRUE(answered.dirty());
  EXPECT_FALSE(answered.ungracefully_closed());
  ASSERT_TRUE(answered.has_regenerate_truncate_zero());
  EXPECT_FALSE(answered.regenerate_truncate_zero());
  EXPECT_EQ(std::vector<int64_t>(answered.object_commit_ids().begin(), answered.object_commit_ids().end()),
            (std::vector<int64_t>{7, 0, 6}));
  EXPECT_EQ(granted.set_lock_response().lock_timeout_timestamp_ms(), kLockNowMs + 60'000);
  EXPECT_TRUE(HoldsLease(granted, "a/1:1"));

  // Another owner, even asking for a shared lease.
  for (const std::optional<bool> exclusive : {std::optional<bool>(true), std::optional<bool>(false)}) {
    EXPECT_EQ(ErrorTypeOf([&] { GetFileSize(LeaseRequest(Lease("b/1:1", exclusive), false)); }), -EAGAIN);
    EXPECT_EQ(ErrorTypeOf([&] { SetLocks({Lease("b/1:1", exclusive)}); }), -EAGAIN);
  }
  StorageDeviceSettings quiet;
  quiet.lock_conflict_without_error = true;
  cluster_.device(1).SetSettings(quiet);
  const osd::StorageServiceResponse refused = GetFileSize(LeaseRequest(Lease("b/1:1"), false));
  EXPECT_FALSE(HoldsLease(refused, "b/1:1"));
  EXPECT_TRUE(HoldsLease(refused, "a/1:1"));
  EXPECT_EQ(refused.get_file_size_response().ec_state().commit_id(), 7);

  // The holder renews without the exclusive field.
  SetLockNow(kLockNowMs + 10'000);
  EXPECT_EQ(SetLocks({Lease("a/1:1", std::nullopt)}, true).lock_timeout_timestamp_ms(), kLockNowMs + 70'000);

  // A file nobody wrote answers a clean state at commit id 0 without a
  // regenerate flag.
  stripe_ = MakeStripe(StripeFixture::Options{.storage_file_id = "fresh"});
  const osd::EcState fresh = GetFileSize(LeaseRequest(Lease("a/1:1"), false)).get_file_size_response().ec_state();
  EXPECT_TRUE(fresh.has_commit_id());
  EXPECT_EQ(fresh.commit_id(), 0);
  EXPECT_FALSE(fresh.dirty());
  EXPECT_FALSE(fresh.has_regenerate_truncate_zero());
  EXPECT_EQ(fresh.object_commit_ids_size(), 0);
}

// A request that waits is answered when the holder unlocks or its lease
// lapses; a waiting owner that unlocks ends its own wait without the lock.
TEST_F(StorageLeaseTest, WaitingRequestsAreAnsweredWhenTheLeaseFreesOrTheirOwnerGivesUp) {
  SetLocks({Lease("a/1:1")});
  auto waiting_b = Start(StorageProc::kGetFileSize, LeaseRequest(Lease("b/1:1"), true));
  WaitingOwners(1);
  auto waiting_c = Start(StorageProc::kSetLock, LeaseRequest(Lease("c/1:1"), true));
  EXPECT_EQ(WaitingOwners(2), (std::vector<std::string>{"b/1:1", "c/1:1"}));
  auto b_outcome = waiting_b->outcome.get_future();
  auto c_outcome = waiting_c->outcome.get_future();

  // The holder gives the lease up: the first waiter gets it, with the size
  // and state of the combined request.
  Unlock(Lease("a/1:1", std::nullopt));
  EXPECT_EQ(b_outcome.get(), "answer");
  EXPECT_TRUE(HoldsLease(waiting_b->response, "b/1:1"));
  EXPECT_TRUE(waiting_b->response.has_get_file_size_response());
  EXPECT_EQ(WaitingOwners(1), (std::vector<std::string>{"c/1:1"}));

  // The second waits until b's lease lapses.
  SetLockNow(kLockNowMs + 59'999);
  EXPECT_EQ(WaitingOwners(1).size(), 1u);
  SetLockNow(kLockNowMs + 60'000);
  EXPECT_EQ(c_outcome.get(), "answer");
  EXPECT_TRUE(HoldsLease(waiting_c->response, "c/1:1"));
  EXPECT_EQ(waiting_c->response.set_lock_response().lock_timeout_timestamp_ms(), kLockNowMs + 120'000);

  // An advisory lock that would wait is refused at once: its client asks
  // again.
  SetLocks({MakeStorageLock("a/1:1", 0, 10, true)});
  osd::StorageServiceRequest advisory;
  *advisory.mutable_set_lock_request()->add_lock() = MakeStorageLock("b/1:1", 5, 10, true);
  advisory.mutable_set_lock_request()->set_wait_for_lock(true);
  EXPECT_EQ(ErrorTypeOf([&] { Send(StorageProc::kSetLock, advisory); }), -EAGAIN);

  // b asks again, then withdraws: answered at once, without the lease.
  auto again = Start(StorageProc::kGetFileSize, LeaseRequest(Lease("b/1:1"), true));
  auto again_outcome = again->outcome.get_future();
  WaitingOwners(1);
  Unlock(Lease("b/1:1", std::nullopt));
  EXPECT_EQ(again_outcome.get(), "answer");
  EXPECT_FALSE(HoldsLease(again->response, "b/1:1"));
  EXPECT_TRUE(HoldsLease(again->response, "c/1:1"));
  EXPECT_TRUE(WaitingOwners(0).empty());
}

// The new answer faults of the lease and state procedures.
TEST_F(StorageLeaseTest, AnswerFaultsOfTheCombinedRequestAndOfRenewals) {
  StorageDevice& device = cluster_.device(1);
  StorageFault no_lock_answer;
  no_lock_answer.kind = Kind::kNoSetLockResponse;
  device.AddFault(no_lock_answer);
  const osd::StorageServiceResponse without_lock = GetFileSize(LeaseRequest(Lease("a/1:1"), false));
  EXPECT_FALSE(without_lock.has_set_lock_response());
  EXPECT_TRUE(without_lock.get_file_size_response().has_ec_state());
  EXPECT_EQ(cluster_.store().HeldLocks("stripe-file#0,0").size(), 1u) << "granted all the same";

  StorageFault no_state;
  no_state.kind = Kind::kNoEcState;
  device.AddFault(no_state);
  EXPECT_FALSE(GetFileSize(LeaseRequest(Lease("a/1:1"), false)).get_file_size_response().has_ec_state());

  StorageFault without_locks;
  without_locks.kind = Kind::kWithoutLocks;
  device.AddFault(without_locks);
  const osd::SetLockResponse renewed = SetLocks({Lease("a/1:1", std::nullopt)}, true);
  EXPECT_TRUE(renewed.has_lock_timeout_timestamp_ms());
  EXPECT_EQ(renewed.locks_size(), 0);
}

// commitEcState needs the lease and the expected object commit ids, moves
// the commit id and clears the marks; writes with erasure-coding options
// mark the file dirty; with the store's switch every erasure-coding change
// needs the lease; getEcState answers the state with object commit ids only
// when asked.
TEST_F(StorageLeaseTest, CommitsAndErasureCodingChangesNeedTheLease) {
  const std::string file = "stripe-file#0,0";
  osd::StorageServiceRequest write;
  write.set_lock_owner_id("a/1:1");
  osd::WriteRequest* data = write.mutable_write_request();
  data->set_object_number(1);
  data->mutable_write_ec_options()->set_object_commit_id(4);
  osd::BlockMetadata* entry = data->add_block_metadata();
  entry->set_block_number(0);
  SendWrite(*stripe_, &write, {ViewOf(std::string(kBlock, 'e'))});
  EXPECT_TRUE(cluster_.store().Describe(file)->ec_dirty);

  osd::StorageServiceRequest commit;
  commit.set_lock_owner_id("a/1:1");
  commit.mutable_commit_ec_state_request()->set_commit_id(4);
  for (int64_t id : {0, 4}) commit.mutable_commit_ec_state_request()->add_expected_object_commit_id(id);
  EXPECT_EQ(ErrorTypeOf([&] { stripe_->Call(StorageProc::kCommitEcState, &commit); }), pbrpc::LOCK_EXPECTED);

  SetLocks({Lease("a/1:1")});
  osd::StorageServiceRequest wrong = commit;
  wrong.mutable_commit_ec_state_request()->set_expected_object_commit_id(1, 3);
  EXPECT_EQ(ErrorTypeOf([&] { stripe_->Call(StorageProc::kCommitEcState, &wrong); }), pbrpc::COMMIT_ID_MISMATCH);
  wrong.mutable_commit_ec_state_request()->clear_expected_object_commit_id();
  wrong.mutable_commit_ec_state_request()->add_expected_object_commit_id(0);
  EXPECT_EQ(ErrorTypeOf([&] { stripe_->Call(StorageProc::kCommitEcState, &wrong); }), pbrpc::COMMIT_ID_MISMATCH)
      << "object 1 expects 0 when the list ends before it";
  EXPECT_TRUE(cluster_.store().Describe(file)->ec_dirty) << "refusals change nothing";

  osd::EcState crashed;
  crashed.set_commit_id(3);
  crashed.set_dirty(true);
  crashed.set_ungracefully_closed(true);
  for (int64_t id : {0, 4}) crashed.add_object_commit_ids(id);
  cluster_.store().SetEcState(file, crashed);
  const osd::StorageServiceResponse answer = stripe_->Call(StorageProc::kCommitEcState, &commit);
  EXPECT_TRUE(answer.has_file_size_update());
  std::optional<StoredFile> committed = cluster_.store().Describe(file);
  EXPECT_EQ(committed->ec_commit_id, 4);
  EXPECT_FALSE(committed->ec_dirty);
  EXPECT_TRUE(committed->ec_ungracefully_closed) << "cleared only with all_objects_restored";
  commit.mutable_commit_ec_state_request()->set_all_objects_restored(true);
  stripe_->Call(StorageProc::kCommitEcState, &commit);
  EXPECT_FALSE(cluster_.store().Describe(file)->ec_ungracefully_closed);

  // A frozen file takes only a repair's commit.
  cluster_.store().SetFrozen(file, true);
  EXPECT_EQ(ErrorTypeOf([&] { stripe_->Call(StorageProc::kCommitEcState, &commit); }), pbrpc::FILE_IS_FROZEN);
  commit.mutable_commit_ec_state_request()->set_repair_overwrite(true);
  stripe_->Call(StorageProc::kCommitEcState, &commit);
  cluster_.store().SetFrozen(file, false);

  osd::StorageServiceRequest state;
  state.mutable_get_ec_state_request();
  const osd::GetEcStateResponse plain = stripe_->Call(StorageProc::kGetEcState, &state).get_ec_state_response();
  EXPECT_EQ(plain.ec_state().commit_id(), 4);
  EXPECT_EQ(plain.ec_state().object_commit_ids_size(), 0);
  EXPECT_FALSE(plain.frozen());
  state.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  const osd::GetEcStateResponse full = stripe_->Call(StorageProc::kGetEcState, &state).get_ec_state_response();
  EXPECT_EQ(std::vector<int64_t>(full.ec_state().object_commit_ids().begin(), full.ec_state().object_commit_ids().end()),
            (std::vector<int64_t>{0, 4}));

  // With the switch, the other changes need the lease too; without it they
  // go through (the cache tests write erasure-coded objects so).
  osd::StorageServiceRequest update;
  update.set_lock_owner_id("b/1:1");
  auto* ids = update.mutable_update_ec_object_commit_id_request();
  ids->set_object_number(1);
  ids->set_expected_object_commit_id(4);
  ids->set_new_object_commit_id(5);
  osd::StorageServiceRequest truncate;
  truncate.set_lock_owner_id("b/1:1");
  truncate.mutable_truncate_request()->set_new_file_size(0);
  truncate.mutable_truncate_request()->set_truncate_epoch(9);
  truncate.mutable_truncate_request()->mutable_truncate_ec_options()->set_ec_commit_id(5);
  osd::StorageServiceRequest reset;
  reset.set_lock_owner_id("b/1:1");
  reset.mutable_reset_ec_file_request()->set_truncate_epoch(9);
  osd::StorageServiceRequest foreign_write = write;
  foreign_write.set_lock_owner_id("b/1:1");
  cluster_.store().SetEcLeaseRequired(true);
  EXPECT_EQ(ErrorTypeOf([&] { SendWrite(*stripe_, &foreign_write, {ViewOf(std::string(kBlock, 'f'))}); }),
            pbrpc::LOCK_EXPECTED);
  for (auto [proc, request] : {std::pair{StorageProc::kUpdateEcObjectCommitId, &update},
                               std::pair{StorageProc::kTruncate, &truncate},
                               std::pair{StorageProc::kResetFileForEcRebuild, &reset}}) {
    EXPECT_EQ(ErrorTypeOf([&] { stripe_->Call(proc, request); }), pbrpc::LOCK_EXPECTED) << proc;
  }
  update.set_lock_owner_id("a/1:1");
  stripe_->Call(StorageProc::kUpdateEcObjectCommitId, &update);
  EXPECT_TRUE(cluster_.store().Describe(file)->ec_dirty);
  cluster_.store().SetEcLeaseRequired(false);
  stripe_->Call(StorageProc::kTruncate, &truncate);
  EXPECT_EQ(cluster_.store().Describe(file)->truncate_epoch, 9);
}

}  // namespace
}  // namespace velmora::testcluster
