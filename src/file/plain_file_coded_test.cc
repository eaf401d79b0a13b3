// Erasure-coded files through the plain file, against the metadata and
// storage doubles: what applications write is stored as the layout and the
// Reed-Solomon code of it (computed here with ISA-L) on one device per
// stripe, committed, reported to the metadata service with the EC version,
// and read back exactly, also with a device stopped; the maintenance
// attributes catch a stripe that missed the writes up.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ec/ec_retry_wait.h"
#include "file/coded_segment_test_support.h"
#include "file/plain_file.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/plain_file_cluster.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testing_support::IsalParity;

constexpr int64_t kCodedFileId = 61;
constexpr int64_t kCodedObject = 1024 * 1024;
constexpr int32_t kCodedBlock = 4096;
constexpr int32_t kCodedReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

void SkipCodedFileSleep(int64_t /*seconds*/) {}

std::vector<int64_t> CodedDevices(int32_t stripes) {
  std::vector<int64_t> devices;
  for (int32_t i = 0; i < stripes; ++i) devices.push_back(i + 1);
  return devices;
}

std::string CodedFilePattern(int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 4091) & 0xff);
  return bytes;
}

struct CodedFileCase {
  int32_t k;
  int32_t m;
};

class PlainFileCodedTest : public ::testing::TestWithParam<CodedFileCase> {
 protected:
  PlainFileCodedTest()
      : cluster_(testing_support::PlainFileClusterSettings{.devices = CodedDevices(k() + m())}) {
    previous_sleep_ = SetEcSleepFunction(&SkipCodedFileSleep);
  }
  ~PlainFileCodedTest() override { SetEcSleepFunction(previous_sleep_); }

  int32_t k() const { return GetParam().k; }
  int32_t m() const { return GetParam().m; }

  // One segment without length, block-level, 1 MiB objects of 4 KiB
  // blocks, stripe i alone on device i + 1.
  MetadataFile CodedFile() const {
    return MetadataFile::Coded(kCodedFileId, CodedDevices(k() + m()), k(), m(), kCodedObject, kCodedBlock);
  }
  std::string StoredObject(int32_t stripe, int64_t row) {
    std::string stored = cluster_.store().ReadBytes(cluster_.StripeFileId(kCodedFileId, 0, stripe),
                                                    row * kCodedObject, kCodedObject);
    stored.resize(static_cast<size_t>(kCodedObject), '\0');
    return stored;
  }
  // The data objects of coding row `row` as block-level striping places
  // `data`, padded with zeros.
  std::vector<std::string> LayoutOf(const std::string& data, int64_t row) const {
    std::vector<std::string> objects(static_cast<size_t>(k()), std::string(static_cast<size_t>(kCodedObject), '\0'));
    const int64_t row_start = row * k() * kCodedObject;
    const int64_t row_end = std::min<int64_t>(row_start + k() * kCodedObject, static_cast<int64_t>(data.size()));
    for (int64_t a = row_start; a < row_end; a += kCodedBlock) {
      const int64_t q = a / kCodedBlock;
      const int64_t length = std::min<int64_t>(kCodedBlock, row_end - a);
      objects[static_cast<size_t>(q % k())].replace(static_cast<size_t>((q / k()) * kCodedBlock - row * kCodedObject),
                                                    static_cast<size_t>(length), data, static_cast<size_t>(a),
                                                    static_cast<size_t>(length));
    }
    return objects;
  }
  std::string ReadBack(PlainFile& plain, int64_t size) {
    std::string out(static_cast<size_t>(size), 'X');
    ReadResultCollector collector(size, out.data());
    EXPECT_EQ(plain.Read(collector.view(), Range(0, size), false, {}, 1, nullptr), size);
    return out;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  EcSleepFunction previous_sleep_ = nullptr;
};

// 10 MiB written in 1 MiB pieces and synced: every stripe holds the
// layout's data or the ISA-L parity of it, at commit id 1, the metadata
// service got the size with the EC version, and the file reads back
// exactly, with a data device stopped too.
TEST_P(PlainFileCodedTest, WrittenFilesAreCodedCommittedAndReadBack) {
  const int64_t size = 10 * 1024 * 1024;
  const std::string data = CodedFilePattern(size);
  {
    auto file = testing_support::PrepareFile(&cluster_, CodedFile());
    PlainFile& plain = file->Open(kCodedReadWrite);
    for (int64_t at = 0; at < size; at += kCodedObject) {
      ASSERT_EQ(plain.Write(data.data() + at, Range(at, kCodedObject), false, false, {}, false, false, std::nullopt, 1),
                kCodedObject);
    }
    plain.Sync(false);
    const int64_t rows = (size + k() * kCodedObject - 1) / (k() * kCodedObject);
    for (int64_t row = 0; row < rows; ++row) {
      const std::vector<std::string> objects = LayoutOf(data, row);
      const std::vector<std::string> parity = IsalParity(objects, m());
      for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
        const std::string& expected =
            stripe < k() ? objects[static_cast<size_t>(stripe)] : parity[static_cast<size_t>(stripe - k())];
        EXPECT_TRUE(StoredObject(stripe, row) == expected) << "row " << row << " stripe " << stripe;
      }
    }
    for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
      const auto stored = cluster_.store().Describe(cluster_.StripeFileId(kCodedFileId, 0, stripe));
      ASSERT_TRUE(stored.has_value()) << stripe;
      EXPECT_EQ(stored->ec_commit_id, 1) << stripe;
      EXPECT_FALSE(stored->ec_dirty) << stripe;
    }
    const auto updates = cluster_.metadata().LastRequests<pbrpc::UpdateFileSizeRequest>(
        MetadataProc::kMrcInterfaceId, MetadataProc::kUpdateFileSize);
    ASSERT_FALSE(updates.empty());
    EXPECT_TRUE(updates.back().has_ec_version());
    EXPECT_EQ(updates.back().file_size_record().logical_size_in_bytes(), size);
  }

  auto reader = testing_support::PrepareFile(&cluster_, [&] {
    MetadataFile file = CodedFile();
    file.size = size;
    return file;
  }());
  EXPECT_TRUE(ReadBack(reader->Open(kCodedReadWrite), size) == data);
  reader.reset();
  cluster_.storage().StopDevice(2);
  auto degraded = testing_support::PrepareFile(&cluster_, [&] {
    MetadataFile file = CodedFile();
    file.size = size;
    return file;
  }());
  EXPECT_TRUE(ReadBack(degraded->Open(kCodedReadWrite), size) == data);
}

// The maintenance attributes over coded segments: a file whose stripe 2
// failed its first write-back for good reports the other stripes healthy;
// "velmora.ec_catchup" brings the stripe back (SUCCESS), after which all
// stripes are healthy and stripe 2 holds the layout's data.
TEST_P(PlainFileCodedTest, TheCatchUpAndRebuildStateAttributes) {
  const int64_t size = 2 * k() * kCodedObject + 5000;
  const std::string data = CodedFilePattern(size);
  testcluster::StorageFault fault = testcluster::StorageFault::Error(pbrpc::CONCURRENT_MODIFICATION, "someone else");
  fault.proc_id = testcluster::StorageProc::kWrite;
  cluster_.storage().device(3).AddFault(fault);
  {
    auto file = testing_support::PrepareFile(&cluster_, CodedFile());
    PlainFile& plain = file->Open(kCodedReadWrite);
    for (int64_t at = 0; at < size; at += kCodedObject) {
      const int64_t piece = std::min(kCodedObject, size - at);
      ASSERT_EQ(plain.Write(data.data() + at, Range(at, piece), false, false, {}, false, false, std::nullopt, 1),
                piece);
    }
    plain.Sync(false);
  }
  auto file = testing_support::PrepareFile(&cluster_, [&] {
    MetadataFile coded = CodedFile();
    coded.size = size;
    return coded;
  }());
  PlainFile& plain = file->Open(kCodedReadWrite);
  std::string healthy;
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) {
    if (stripe != 2) healthy += "healthy_stripes: " + std::to_string(stripe) + " ";
  }
  std::string value;
  ASSERT_TRUE(plain.GetClientXattr("velmora.ec_get_rebuild_state,0", &value));
  EXPECT_EQ(value, healthy + "required_number_of_stripes: " + std::to_string(k()));

  ASSERT_TRUE(plain.GetClientXattr("velmora.ec_catchup", &value));
  EXPECT_EQ(value, "SUCCESS");
  ASSERT_TRUE(plain.GetClientXattr("velmora.ec_get_rebuild_state,0", &value));
  std::string all;
  for (int32_t stripe = 0; stripe < k() + m(); ++stripe) all += "healthy_stripes: " + std::to_string(stripe) + " ";
  EXPECT_EQ(value, all + "required_number_of_stripes: " + std::to_string(k()));
  for (int64_t row = 0; row * k() * kCodedObject < size; ++row) {
    std::string expected = LayoutOf(data, row)[2];
    EXPECT_TRUE(StoredObject(2, row) == expected) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PlainFileCodedTest, ::testing::Values(CodedFileCase{4, 2}, CodedFileCase{8, 3}),
                         [](const ::testing::TestParamInfo<CodedFileCase>& info) {
                           return std::to_string(info.param.k) + "plus" + std::to_string(info.param.m);
                         });

}  // namespace
}  // namespace velmora
