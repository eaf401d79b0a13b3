// The maintenance attributes of an erasure-coded file over real coded
// segments, against the metadata and storage doubles: the consistency
// check's sentence for each outcome (a corrupt stripe repaired, a
// consistent file skipped, regenerated stripes undecided, more corrupt
// stripes than the code tolerates inconsistent) with the replica-set
// versions and the time stamp the metadata service gives, and the health
// and EC state attributes answered from the segment's stripes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

#include "ec/ec_retry_wait.h"
#include "file/plain_file.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/plain_file_cluster.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using ::testing::HasSubstr;

constexpr int64_t kCheckedFileId = 63;
constexpr int32_t kCheckedK = 4;
constexpr int32_t kCheckedM = 2;
constexpr int64_t kCheckedObject = 128 * 1024;
constexpr int32_t kCheckedBlock = 4096;
// Three full coding rows of 4 × 128 KiB, 1,572,864 bytes in all, so no row is padded and every
// stripe stores objects 0 to 2 with blocks 0 to 31.
constexpr int64_t kCheckedSize = 3 * kCheckedK * kCheckedObject;

void SkipCheckedFileSleep(int64_t /*seconds*/) {}

// Ids run from 1 to 6 in stripe order, so stripe i lies on device i + 1.
std::vector<int64_t> CheckedDevices() {
  std::vector<int64_t> devices;
  for (int32_t i = 0; i < kCheckedK + kCheckedM; ++i) devices.push_back(i + 1);
  return devices;
}

class PlainFileCodedCheckTest : public ::testing::Test {
 protected:
  PlainFileCodedCheckTest() : cluster_(testing_support::PlainFileClusterSettings{.devices = CheckedDevices()}) {
    // The sleep hook outlives the fixture, so the old one is kept for the destructor to put back.
    previous_sleep_ = SetEcSleepFunction(&SkipCheckedFileSleep);
    auto writer = testing_support::PrepareFile(&cluster_, File({}));
    PlainFile& plain = writer->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
    std::string data(static_cast<size_t>(kCheckedSize), '\0');
    // Multiplying by 13 alone would repeat every 256 bytes and make all blocks equal. The i / 4091
    // term shifts the pattern out of step with the 4096-byte blocks: byte 0 is 0, but byte 4096 is
    // 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + i / 4091) & 0xff);
    // EXPECT, since ASSERT returns from the function and cannot be used in a constructor.
    EXPECT_EQ(plain.Write(data.data(), Range(0, kCheckedSize), false, false, {}, false, false, std::nullopt, 1),
              kCheckedSize);
    plain.Sync(false);
  }
  ~PlainFileCodedCheckTest() override {
    // Closed by hand because members are destroyed only after this body, when the real sleep would
    // already be back.
    file_.reset();
    SetEcSleepFunction(previous_sleep_);
  }

  // The written file as the metadata service describes it, with a recent
  // time stamp and replica-set version 2 on the `regenerated` stripes.
  MetadataFile File(const std::vector<int32_t>& regenerated) const {
    MetadataFile file = MetadataFile::Coded(kCheckedFileId, CheckedDevices(), kCheckedK, kCheckedM, kCheckedObject,
                                            kCheckedBlock);
    file.size = kCheckedSize;
    file.ctime_s = 1700000000;
    // Only the metadata changes here; the stored bytes of these stripes stay as written.
    for (const int32_t stripe : regenerated) file.layout.mutable_segment(0)->mutable_stripe(stripe)->set_version(2);
    return file;
  }
  // Closes the file opened before, so a reference from an earlier call dangles once this is called
  // again.
  PlainFile& Open(const std::vector<int32_t>& regenerated = {}) {
    file_.reset();
    file_ = testing_support::PrepareFile(&cluster_, File(regenerated));
    return file_->Open(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  }
  std::string Attribute(PlainFile& plain, const std::string& name) {
    std::string value;
    EXPECT_TRUE(plain.GetClientXattr(name, &value)) << name;
    return value;
  }
  // Every byte of one stored block flipped, its CRC made again.
  void Corrupt(int32_t stripe, int64_t object, int32_t block) {
    // Block 3 of object 2, for example, starts at 2 * 131072 + 3 * 4096 = 274432 in the stripe's
    // file. A failed ASSERT below leaves only this helper, and the test goes on.
    const std::string id = cluster_.StripeFileId(kCheckedFileId, 0, stripe);
    std::string bytes = cluster_.store().ReadBytes(id, object * kCheckedObject + int64_t{block} * kCheckedBlock,
                                                   kCheckedBlock);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kCheckedBlock));
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    cluster_.store().ReplaceBlock(id, object, block, bytes);
  }

  // Declared first so that it is destroyed last, after the file and the cluster.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  std::unique_ptr<testing_support::TestPlainFile> file_;
  EcSleepFunction previous_sleep_ = nullptr;
};

TEST_F(PlainFileCodedCheckTest, TheConsistencyAttributeNamesEachOutcome) {
  Corrupt(1, 0, 5);
  PlainFile& repaired = Open();
  const std::string repair = Attribute(repaired, "velmora.ec_check_consistency");
  EXPECT_THAT(repair, HasSubstr("Segment at offset 0: EC consistency check repaired "));
  EXPECT_THAT(repair, HasSubstr("#0 successfully. Inconsistent stripes: 1."));
  // The second check finds nothing, which shows that the first one wrote the repaired block back.
  EXPECT_EQ(Attribute(repaired, "velmora.ec_check_consistency"), "Segment at offset 0: checked successfully");

  // One data stripe (0) and one parity stripe (4) get the newer version. No block is corrupt at
  // this point, so the versions alone make the result unclear.
  PlainFile& regenerated = Open({0, 4});
  EXPECT_THAT(Attribute(regenerated, "velmora.ec_check_consistency"),
              ::testing::MatchesRegex("Segment at offset 0: No inconsistency found for .*#0\\. Unclear result"));

  // Each corrupt block is in a different coding row, so no row has more than one. The check still
  // gives up, because it counts corrupt stripes over the whole segment: 3 against m = 2.
  Corrupt(0, 0, 1);
  Corrupt(2, 1, 1);
  Corrupt(5, 2, 3);
  PlainFile& broken = Open();
  const std::string inconsistent = Attribute(broken, "velmora.ec_check_consistency");
  EXPECT_THAT(inconsistent, HasSubstr("Segment at offset 0: EC consistency check of "));
  EXPECT_THAT(inconsistent, HasSubstr("failed. Inconsistent stripes: 0,2,5. File needs manual inspection. "));
}

TEST_F(PlainFileCodedCheckTest, HealthAndStateComeFromTheStripes) {
  PlainFile& healthy = Open();
  const nlohmann::json health = nlohmann::json::parse(Attribute(healthy, "velmora.health"));
  EXPECT_EQ(health["status"], "OK");
  // ASSERT, because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(health["segments"].size(), 1U);
  EXPECT_EQ(health["segments"][0]["redundancy"], "EC4+2");
  EXPECT_EQ(health["segments"][0]["status"], "OK");
  EXPECT_EQ(health["segments"][0]["details"], "");
  const nlohmann::json state = nlohmann::json::parse(Attribute(healthy, "velmora.ec_state"));
  // Segments are keyed by string here, while the health attribute lists them in an array.
  EXPECT_TRUE(state["segments"]["0"].is_object());

  file_.reset();
  // Device 3 carries stripe 2. With one of six stripes gone and two tolerated, the status stays OK
  // and only the details tell of the loss.
  cluster_.storage().StopDevice(3);
  PlainFile& degraded = Open();
  const nlohmann::json down = nlohmann::json::parse(Attribute(degraded, "velmora.health"));
  EXPECT_EQ(down["segments"][0]["status"], "OK");
  EXPECT_THAT(down["segments"][0]["details"].get<std::string>(),
              HasSubstr("File is accessible, but some devices are unavailable. "));
}

}  // namespace
}  // namespace velmora
