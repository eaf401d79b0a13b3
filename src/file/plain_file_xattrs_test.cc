// The client extended attributes of a plain file: every attribute text of a
// replicated file over the doubles (the data services answer the versions
// and the locks), and the erasure-coded branches over scripted segments
// (their state texts, health objects, changed objects and the maintenance
// actions' outcomes).
#include "file/plain_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

#include "base/exceptions.h"
#include "base/process.h"
#include "data/STORAGESERVICE.pb.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scripted_segment.h"
#include "tests/support/text_pattern.h"
#include "time/global_time.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testing_support::PrepareFile;
using testing_support::TestPlainFile;

constexpr int64_t kXattrFileId = 45;
// Has to equal the object size of the layouts the cluster builds, 131072 bytes: the erasure-coding
// state test spells that number out, and the object numbers and counts expected below are worked
// out from it.
constexpr int64_t kXattrObject = 128 * 1024;

// (answered, value) of one attribute.
std::pair<bool, std::string> Xattr(PlainFile& file, const std::string& name) {
  // Starts non-empty so that an output left untouched shows up: unknown names are expected to give
  // (false, ""), which holds only if the call clears the string.
  std::string value = "left over";
  const bool answered = file.GetClientXattr(name, &value);
  return {answered, value};
}

// Opens one file at a time over the cluster double. Coded segments get their answers from scripts
// keyed by the segment's start offset, so a test can set a script before the file is opened, and
// the script still applies after a reopen.
class PlainFileXattrTest : public testing::Test {
 protected:
  // Replaces file_, so a reference from an earlier call must not be used afterwards. `mixed` has
  // to match the flag given to CodedFile: there the segments receive their own format and
  // distribution, here the file-wide ones are removed.
  PlainFile& OpenWithSize(const MetadataFile& metadata, int64_t size, bool mixed = false) {
    file_ = PrepareFile(&cluster_, metadata);
    if (mixed) {
      file_->open_response().mutable_file_storage_descriptor()->clear_on_disk_format();
      file_->open_response().mutable_file_storage_descriptor()->clear_distribution();
    }
    // The open itself sees an empty file at truncate epoch 0; the wanted size is brought in
    // afterwards.
    FileSizeRecord record;
    record.set_logical_size_in_bytes(0);
    record.set_truncate_epoch(0);
    PlainFile& plain = file_->Build();
    plain.OpenWithFileSizeRecord(pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, file_->open_response(), record, nullptr);
    // The size the metadata service knows, whatever the segments hold.
    FileSizeRecord sized = plain.GetFileSizeRecord();
    // Only the size is changed in the file's current record, so the truncate epoch stays the one
    // the file already holds.
    sized.set_logical_size_in_bytes(size);
    plain.AbsorbFileSizeRecord(sized);
    return plain;
  }
  // Two coded segments of two data stripes and one code stripe each.
  MetadataFile CodedFile(bool mixed = false) {
    // Both segments have the same length, so they start at 0 and at kCodedSegment, the two keys
    // the tests use for their scripts.
    MetadataFile metadata = cluster_.CodedFile(kXattrFileId, 2, 1, {kCodedSegment, kCodedSegment});
    if (mixed) {
      // The copies are taken from the file-wide values, so a mixed file has the same stripes and
      // sizes as the plain coded one and differs only in where they are recorded.
      for (pbrpc::Segment& segment : *metadata.layout.mutable_segment()) {
        *segment.mutable_on_disk_format() = metadata.on_disk_format;
        *segment.mutable_distribution() = metadata.distribution;
      }
    }
    return metadata;
  }

  // One object for each of the two data stripes, 262144 bytes; also the start offset of the second
  // segment.
  static constexpr int64_t kCodedSegment = 2 * kXattrObject;
  // Members are destroyed in reverse order, so the file goes first, while the cluster, the scripts
  // and the buffer pool it was opened over still exist. Keep file_ last.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::ScopedScriptedSegments scripted_;
  testing_support::PlainFileCluster cluster_;
  std::unique_ptr<TestPlainFile> file_;
};

// Every attribute of a replicated file of two segments, with written objects
// and locks of two owners at the data service.
TEST_F(PlainFileXattrTest, EveryAttributeTextOfAReplicatedFile) {
  // Four objects, 524288 bytes, so the second segment begins with object 4 of the file.
  const int64_t segment = 4 * kXattrObject;
  // Opened with size 0: the size checked below comes from the writes alone.
  PlainFile& plain = OpenWithSize(cluster_.SegmentedFile(kXattrFileId, {segment, segment}), 0);
  const std::string id = plain.GetGlobalFileId();
  // Objects 0 and 1 of the first segment and the first of the second.
  const std::string data(static_cast<size_t>(2 * kXattrObject), 'v');
  plain.Write(data.data(), Range(0, 2 * kXattrObject), true, false, {}, false, false, std::nullopt, 1);
  plain.Write(data.data(), Range(segment, 100), true, false, {}, false, false, std::nullopt, 1);
  // 524288 + 100 = 524388 bytes, that is four full objects and a started fifth. The health and
  // changed-objects texts below build on this size, so the test stops here if it is wrong.
  ASSERT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), segment + 100);

  // A replicated file still answers this name, with an explanation as the value, instead of
  // reporting the attribute as unknown.
  EXPECT_EQ(Xattr(plain, "velmora.ec_state"),
            std::make_pair(true, std::string("No erasure coded file. Information not available.")));

  const auto [health_answered, health] = Xattr(plain, "velmora.health");
  EXPECT_TRUE(health_answered);
  const nlohmann::json parsed = nlohmann::json::parse(health);
  EXPECT_EQ(health, parsed.dump(4)) << "sorted members, four blanks of indent";
  // The literal prefix relies on the members being sorted by name: file_id, file_size and
  // redundancy come before segments and status.
  EXPECT_THAT(health, testing::StartsWith("{\n    \"file_id\": \"" + id + "\",\n    \"file_size\": " +
                                          std::to_string(segment + 100) + ",\n    \"redundancy\": \"replicated\",\n"));
  ASSERT_EQ(parsed["segments"].size(), 2u);
  EXPECT_EQ(parsed["segments"][1]["segment_start_offset"], segment);
  EXPECT_EQ(parsed["status"], "OK");

  // Text after the attribute name is accepted here and for velmora.locks, whereas
  // velmora.ec_state.more further down is not answered.
  const auto [changed_answered, changed] = Xattr(plain, "velmora.changed_objects.anything");
  EXPECT_TRUE(changed_answered);
  // The base versions are matched only as non-zero numbers, since the test does not fix which
  // versions the writes get. Objects 0 and 1 come from the first write, object 4 from the one at
  // offset 524288; objects 2 and 3 were not written and are left out, though the count of 5
  // includes them.
  EXPECT_TRUE(testing_support::MatchPattern(changed, "\\{\n"
                                                   "\"file_version\" : \"0\", \"0\", \n"
                                                   "\"base_version\" : \"[1-9][0-9]*\", \"[1-9][0-9]*\", \n"
                                                   "\"number_of_objects\" : 5,\n"
                                                   "\"changed_objects\" : \\[0,1,4\\]\n"
                                                   "\\}\n"))
      << changed;

  // Locks: this client's and another client's.
  file_->locks().SetClient(plain.GetLockingOsdClient(), false);
  // Owner 3 locks 10 bytes from offset 0 exclusively, which own_entry below spells out.
  file_->locks().SetPosixLock(3, 0, 10, true, false);
  osd::Lock other;
  other.set_owner_id("other-client/77:9");
  other.set_offset(100);
  // The length -1 is expected to appear in the text as it is, not turned into an end offset.
  other.set_length(-1);
  other.set_exclusive(false);
  other.set_lock_namespace(osd::Lock::SHARE_MODE);
  // Put straight into the data service's store, as this file did not take the lock. The time given
  // lies 600000 ms, ten minutes, ahead of the global clock, so the lock does not run out during
  // the test.
  cluster_.store().AddLock(cluster_.StripeFileId(kXattrFileId, 0, 0), other, GetGlobalTimeMs() + 600'000);
  const std::string own = "lock: {client: c1, owner: 3, pid: " + std::to_string(GetCachedPid()) + "}";
  const auto [locks_answered, locks] = Xattr(plain, "velmora.locks");
  EXPECT_TRUE(locks_answered);
  const std::string own_entry = "  {\n    \"namespace\" : \"POSIX\",\n    \"owner\" : \"" + own +
                                "\",\n    \"offset\" : 0,\n    \"length\" : 10,\n    \"exclusive\" : true\n  }";
  const std::string other_entry =
      "  {\n    \"namespace\" : \"SHARE_MODE\",\n    \"owner\" : \"lock: {client: other-client, owner: 9, pid: 77}\""
      ",\n    \"offset\" : 100,\n    \"length\" : -1,\n    \"exclusive\" : false\n  }";
  // Either order is accepted, since the test makes no promise about whose lock is listed first.
  EXPECT_THAT(locks, testing::AnyOf("[\n" + own_entry + ",\n" + other_entry + "\n]\n",
                                    "[\n" + other_entry + ",\n" + own_entry + "\n]\n"));
  EXPECT_EQ(Xattr(plain, "velmora.locks.of.anyone").second, locks);

  EXPECT_EQ(Xattr(plain, "velmora.ec_catchup"), std::make_pair(true, std::string("SUCCESS")));
  // There is no coded segment to report on, so the answer is empty but still counts as answered.
  EXPECT_EQ(Xattr(plain, "velmora.ec_check_consistency"), std::make_pair(true, std::string()));
  // The segment offset follows the name after a comma. "abc" has no digits and the twenty nines
  // exceed the 64-bit range, so both fail in std::stoll, whose exception text is "stoll" in
  // libstdc++. " 4096xyz" parses as 4096, because stoll skips the leading blank and stops at the
  // x; it therefore gets past parsing and is refused for not being a coded file.
  const struct {
    std::string name;
    std::string value;
  } rebuild_cases[] = {
      {"velmora.ec_get_rebuild_state", "FAILED: segment offset expected"},
      {"velmora.ec_get_rebuild_state,abc", "FAILED: stoll"},
      {"velmora.ec_get_rebuild_state,99999999999999999999", "FAILED: stoll"},
      {"velmora.ec_get_rebuild_state, 4096xyz", "FAILED: Calling GetRebuildState on a file that does not support it:" + id},
  };
  for (const auto& c : rebuild_cases) {
    EXPECT_EQ(Xattr(plain, c.name), std::make_pair(true, c.value)) << c.name;
  }
  // Near misses: a suffix on names that must match exactly, a longer word that begins like
  // velmora.health, and a name outside the velmora prefix.
  for (const std::string name : {"velmora.ec_state.more", "velmora.ec_catchupx", "velmora.healthy", "user.comment",
                                 "velmora.ec_check_consistency2"}) {
    EXPECT_EQ(Xattr(plain, name), std::make_pair(false, std::string())) << name;
  }
}

// The erasure-coding state: one line per segment, the last one closing the
// segments object; the global values are the file's format, or "N/A" for a
// file whose segments each carry their own.
TEST_F(PlainFileXattrTest, TheErasureCodingStateListsEverySegment) {
  // The scripted texts are expected to be placed in the answer unchanged, so they have to be valid
  // JSON values themselves.
  scripted_.Script(0)->ec_state = "{\"first\" : 1}";
  scripted_.Script(kCodedSegment)->ec_state = "{\"second\" : 2}";
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed" : "one format");
    PlainFile& plain = OpenWithSize(CodedFile(mixed), 0, mixed);
    // Numbers stand bare in the text while N/A carries its own quotes, which is why the quotes are
    // part of the value here and not of the surrounding text.
    const auto value = [&](const char* one_format) { return mixed ? std::string("\"N/A\"") : std::string(one_format); };
    EXPECT_EQ(Xattr(plain, "velmora.ec_state").second,
              "{\n"
              "\"global_file_id\" : \"" + plain.GetGlobalFileId() + "\",\n"
              "\"global_object_size\" : " + value("131072") + ",\n"
              "\"global_block_size\" : " + value("4096") + ",\n"
              "\"global_data_stripes\" : " + value("2") + ",\n"
              "\"global_parity_stripes\" : " + value("1") + ",\n"
              "\"segments\": {\n"
              "\"0\": {\"first\" : 1},\n"
              "\"" + std::to_string(kCodedSegment) + "\": {\"second\" : 2}}\n"
              "}\n");
  }
}

// Health: the worst segment's status, "erasure coded" or "mixed".
TEST_F(PlainFileXattrTest, HealthIsTheWorstSegmentsStatus) {
  scripted_.Script(0)->health = {{"status", "OK"}};
  // The worse status sits in the second segment, so an answer that took the first segment's status
  // would fail.
  scripted_.Script(kCodedSegment)->health = {{"status", "DEGRADED"}, {"details", "stripe 2"}};
  for (const bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "mixed" : "one format");
    PlainFile& plain = OpenWithSize(CodedFile(mixed), 1000, mixed);
    // In this initializer a list whose elements are all pairs starting with a string becomes a
    // JSON object. The two health values are objects, not such pairs, so "segments" becomes an
    // array in offset order. Both segments are listed although 1000 bytes reach only into the
    // first.
    nlohmann::json expected = {{"file_id", plain.GetGlobalFileId()},
                               {"file_size", 1000},
                               {"redundancy", mixed ? "mixed" : "erasure coded"},
                               {"segments", {scripted_.Script(0)->health, scripted_.Script(kCodedSegment)->health}},
                               {"status", "DEGRADED"}};
    EXPECT_EQ(Xattr(plain, "velmora.health").second, expected.dump(4));
  }
}

// Changed objects: one bit per object of the file (an empty file has one),
// only bits of objects the file has are listed; one version per stripe slot
// (data stripes get the highest version found, code stripes none).  A mixed
// layout is not supported; arrays too small for the file are refused.
TEST_F(PlainFileXattrTest, ChangedObjectsOfCodedFiles) {
  // Both segments report the same objects, so each number is expected once in the answer, not
  // twice.
  for (const int64_t start : {int64_t{0}, kCodedSegment}) scripted_.Script(start)->changed_objects = {0, 7, 8};
  struct ChangedCase {
    int64_t size;
    std::string objects;
    std::string changed;
  };
  // Size 0 counts as one object and keeps bit 0 only. Eight full objects have bits 0 to 7, so 8 is
  // dropped; one byte more starts a ninth object, so 8 is listed and the bitmap needs a second
  // byte. These sizes go past the 524288 bytes of the two segments, which works because
  // OpenWithSize sets the size directly.
  const ChangedCase cases[] = {
      {0, "1", "[0]"},
      {8 * kXattrObject, "8", "[0,7]"},
      {8 * kXattrObject + 1, "9", "[0,7,8]"},
  };
  for (const ChangedCase& c : cases) {
    SCOPED_TRACE(c.size);
    PlainFile& plain = OpenWithSize(CodedFile(), c.size);
    // Six slots are two segments of three stripes; the third and sixth are the code stripes and
    // show 0 as base version.
    EXPECT_EQ(Xattr(plain, "velmora.changed_objects"),
              std::make_pair(true, std::string("{\n"
                                               "\"file_version\" : \"0\", \"0\", \"0\", \"0\", \"0\", \"0\", \n"
                                               "\"base_version\" : \"7\", \"7\", \"0\", \"7\", \"7\", \"0\", \n"
                                               "\"number_of_objects\" : " + c.objects + ",\n"
                                               "\"changed_objects\" : " + c.changed + "\n"
                                               "}\n")));
  }
  PlainFile& plain = OpenWithSize(CodedFile(), 0);
  // Three slots where the file has six. The one-byte bitmap is enough for the single object of an
  // empty file, so the stripe count is what gets refused.
  int64_t versions[3] = {};
  int64_t base[3] = {};
  uint8_t bitmap[1] = {};
  try {
    plain.GetChangedObjects(versions, base, 3, bitmap, 1);
    ADD_FAILURE() << "too few stripe slots";
  } catch (const VelmoraException& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Invalid stripe count 3"));
  }

  // Reopening replaces the file behind `plain`, which must not be used from here on.
  PlainFile& mixed = OpenWithSize(CodedFile(true), 0, true);
  // Has to be in place before the call: the exception says only "Not supported", and the attribute
  // and the reason appear in the log.
  ScopedLogCapture capture;
  try {
    std::string value;
    mixed.GetClientXattr("velmora.changed_objects", &value);
    ADD_FAILURE() << "answered";
  } catch (const VelmoraException& e) {
    EXPECT_STREQ(e.what(), "Not supported");
  }
  EXPECT_TRUE(capture.Contains(mixed.GetGlobalFileId() +
                               ": velmora.changed_objects attribute is not supported for mixed file layouts"));
}

// The maintenance actions answer their outcome in the value.
TEST_F(PlainFileXattrTest, MaintenanceActionsReportTheirOutcomeInTheValue) {
  PlainFile& plain = OpenWithSize(CodedFile(), 0);
  const std::string second = std::to_string(kCodedSegment);
  EXPECT_EQ(Xattr(plain, "velmora.ec_catchup"), std::make_pair(true, std::string("SUCCESS")));
  // Both segments have to be asked; SUCCESS alone would not show that the second one was reached.
  EXPECT_THAT(scripted_.Script(0)->Calls(), testing::Contains("CatchUp 0"));
  EXPECT_THAT(scripted_.Script(kCodedSegment)->Calls(), testing::Contains("CatchUp 0"));
  // Only the second segment fails, and only in these two operations. One failing segment is enough
  // to make the catch-up of the whole file report FAILED, while the rebuild state depends on the
  // segment its offset selects, so offset 0 still succeeds with an empty value.
  scripted_.Script(kCodedSegment)->hook = [](const std::string& op) {
    if (op == "CatchUp") throw VelmoraException("stripe 2 missing");
    if (op == "GetRebuildState") throw EcErrorException("too few stripes", EAGAIN, 11);
  };
  EXPECT_EQ(Xattr(plain, "velmora.ec_catchup"), std::make_pair(true, std::string("FAILED: stripe 2 missing")));
  EXPECT_EQ(Xattr(plain, "velmora.ec_get_rebuild_state,0"), std::make_pair(true, std::string()));
  EXPECT_EQ(Xattr(plain, "velmora.ec_get_rebuild_state," + second),
            std::make_pair(true, std::string("FAILED: [errno: 11] too few stripes")));

  struct CheckCase {
    int first_code;  // -1: no exception
    int second_code;
    std::string value;
  };
  // Skipped and NO_EC_ERROR both read as checked successfully. Repaired, inconsistent and
  // undecided (22, 23 and 24) show the exception's own text, and another code such as 3 gets "an
  // error occurred: " in front. A segment that throws nothing leaves its line empty after the
  // colon. Lines are joined by a newline, with none after the last.
  const CheckCase cases[] = {
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED, EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
       "Segment at offset 0: checked successfully\nSegment at offset " + second + ": outcome 22"},
      {EcErrorException::NO_EC_ERROR, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
       "Segment at offset 0: checked successfully\nSegment at offset " + second + ": outcome 23"},
      {-1, EcErrorException::TOO_MANY_STRIPES_LOST,
       "Segment at offset 0: \nSegment at offset " + second + ": an error occurred: outcome 3"},
      {EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED, -1,
       "Segment at offset 0: outcome 24\nSegment at offset " + second + ": "},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Each round replaces the hooks of both segments, so neither the catch-up failures above nor
    // the previous case carry over.
    for (const auto& [start, code] : {std::pair{int64_t{0}, c.first_code}, std::pair{kCodedSegment, c.second_code}}) {
      scripted_.Script(start)->hook = [code](const std::string& op) {
        // NO_EC_ERROR is thrown like the other codes; only -1 lets the check return normally.
        if (op == "CheckConsistencyAndRepair" && code >= 0) {
          throw EcErrorException("outcome " + std::to_string(code), EIO, code);
        }
      };
    }
    EXPECT_EQ(Xattr(plain, "velmora.ec_check_consistency"), std::make_pair(true, c.value));
  }
  // Other failures are the caller's.
  scripted_.Script(0)->hook = [](const std::string& op) {
    if (op == "CheckConsistencyAndRepair") throw VelmoraException("segment gone");
  };
  std::string value;
  EXPECT_THROW(plain.GetClientXattr("velmora.ec_check_consistency", &value), VelmoraException);
}

// The client ends at the first slash, or at the colon if there is no slash, in which case the pid
// is NA. The owner is all that follows the first colon, so "a/b/c:d:e" gives client a, pid b/c and
// owner d:e. Without a colon the id is returned unchanged.
TEST(PlainFileLockOwnerTest, OwnerIdsAreShownWithClientOwnerAndPid) {
  const struct {
    const char* owner_id;
    const char* text;
  } cases[] = {
      {"client-a/123:7", "lock: {client: client-a, owner: 7, pid: 123}"},
      {"client-a:7", "lock: {client: client-a, owner: 7, pid: NA}"},
      {"no-colon/123", "no-colon/123"},
      {"a/b/c:d:e", "lock: {client: a, owner: d:e, pid: b/c}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainFile::FormatLockOwner(c.owner_id), c.text) << c.owner_id;
}

}  // namespace
}  // namespace velmora
