// The plain file's open against the metadata and storage doubles over
// loopback: the size from the storage services and its check against the
// metadata service, the opens that bypass the check, the repair of segments
// that missed a truncate (writable opens only, each segment by its own
// start), keys and erasure-coded layouts refused, the file-name rules of
// prefetching, the quorum-read switch, the detectors, size records and
// allocated bytes.
#include "file/plain_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/feature_flag.h"
#include "cache/cache_configuration.h"
#include "file/file_definitions.h"
#include "file/key_manager.h"
#include "file/pattern_detector_ng.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/secret_fields.h"
#include "tests/support/call_failure.h"
#include "tests/support/freed_memory_watch.h"
#include "tests/support/log_capture.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "util/open_file_table_info.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testing_support::TestPlainFile;
using testing_support::TestPlainFileOptions;

constexpr int64_t kOpenFileId = 42;
constexpr int64_t kOpenObject = 128 * 1024;
constexpr int32_t kReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr int32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr int32_t kTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

// A 32-byte key whose XTS halves differ.
std::string XtsKey(size_t bytes) {
  std::string key(bytes, 'k');
  for (size_t i = bytes / 2; i < bytes; ++i) key[i] = static_cast<char>('a' + i % 13);
  return key;
}

// What an open failed with: the exception's class, text and codes.
struct OpenFailure {
  std::string kind;  // "", "velmora", "posix", "error_response"
  std::string what;
  int32_t posix_errno = 0;
  int32_t error_type = 0;
};

OpenFailure FailureOf(const std::function<void()>& call) {
  // By testing_support::CallFailure::Kind.
  constexpr const char* kKinds[] = {"", "error_response", "posix", "velmora"};
  const testing_support::CallFailure failure = testing_support::FailureOf(call);
  return {kKinds[static_cast<int>(failure.kind)], failure.what, failure.posix_errno, failure.error_type};
}

class PlainFileOpenTest : public testing::Test {
 protected:
  // The file as the metadata double holds it: replicated on three devices,
  // `size` bytes at truncate epoch `epoch`.
  MetadataFile File(int64_t size = 0, int64_t epoch = 0) {
    MetadataFile file = cluster_.ReplicatedFile(kOpenFileId);
    file.size = size;
    file.truncate_epoch = epoch;
    return file;
  }
  // A file of segments of the given lengths, one stripe each.
  MetadataFile SegmentedFile(const std::vector<int64_t>& lengths, int64_t size, int64_t epoch) {
    MetadataFile file = File(size, epoch);
    file.layout.clear_segment();
    int64_t start = 0;
    for (const int64_t length : lengths) {
      *file.layout.add_segment() = testing_support::ReplicatedLayoutSegment(start, length);
      start += length;
    }
    return file;
  }
  std::string Stripe(int64_t segment_start, int32_t stripe = 0) const {
    return cluster_.StripeFileId(kOpenFileId, segment_start, stripe);
  }
  // The stripe's storage file at `size` bytes and `epoch`.
  void StoreStripe(int64_t segment_start, int64_t size, int64_t epoch) {
    cluster_.store().SetSizeAndTruncateEpoch(Stripe(segment_start), size, epoch);
  }
  std::optional<testcluster::StoredFile> Stored(int64_t segment_start) {
    return cluster_.store().Describe(Stripe(segment_start));
  }
  std::unique_ptr<TestPlainFile> Prepare(const MetadataFile& file,
                                         TestPlainFileOptions options = {}) {
    cluster_.metadata().SetFile(file);
    return std::make_unique<TestPlainFile>(&cluster_, cluster_.metadata().OpenResponse(kOpenFileId),
                                           std::move(options));
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
};

// The size comes from the storage services; the record, the updater's
// baseline and the segments agree with the metadata service.
TEST_F(PlainFileOpenTest, TheSizeComesFromTheStorageServices) {
  StoreStripe(0, 300'000, 2);
  auto file = Prepare(File(300'000, 2));
  PlainFile& plain = file->Open(kReadOnly);
  EXPECT_EQ(plain.GetGlobalFileId(), cluster_.GlobalFileId(kOpenFileId));
  EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), 300'000);
  EXPECT_EQ(plain.GetFileSizeRecord().truncate_epoch(), 2);
  EXPECT_EQ(file->updater().GetPendingFileSizeRecord().logical_size_in_bytes(), 300'000);
  EXPECT_FALSE(file->updater().needs_update());
  EXPECT_FALSE(plain.HadInconsistentSegmentSize());
  EXPECT_EQ(plain.segment_count(), 1u);
  EXPECT_EQ(plain.layout_version(), 1);
  EXPECT_FALSE(plain.IsErasureCoded());
  EXPECT_FALSE(plain.IsExternalFile());
  EXPECT_TRUE(plain.writable()) << "a read-write capability makes the file writable";
}

// A computed size below the metadata service's fails the open, unless the
// open truncates, does not validate, created the file or brings its own
// record; a file that vanished under a retried open is a concurrent
// modification.
TEST_F(PlainFileOpenTest, ASmallerComputedSizeFailsTheOpenUnlessItIsBypassed) {
  struct BypassCase {
    const char* what;
    int64_t stored_size;
    int64_t stored_epoch;
    int32_t flags;
    FileSizeValidationMode mode;
    bool may_retry;
    bool file_was_created;
    bool with_record;
    std::string failure_kind;
    int32_t error_type;
  };
  const BypassCase cases[] = {
      {"smaller size", 100, 1, kReadOnly, FileSizeValidationMode::kCheckWithMetadataService, false,
       false, false, "error_response", pbrpc::INCONSISTENT_FILESIZE},
      {"older epoch", 300, 0, kReadOnly, FileSizeValidationMode::kCheckWithMetadataService, false,
       false, false, "error_response", pbrpc::INCONSISTENT_FILESIZE},
      {"O_TRUNC", 100, 1, kTruncate, FileSizeValidationMode::kCheckWithMetadataService, false,
       false, false, "", 0},
      {"not validated", 100, 1, kReadOnly, FileSizeValidationMode::kRestoredOpenState, false, false,
       false, "", 0},
      {"created", 0, 0, kReadWrite, FileSizeValidationMode::kCheckWithMetadataService, false, true,
       false, "", 0},
      {"own record", 100, 1, kReadOnly, FileSizeValidationMode::kCheckWithMetadataService, false,
       false, true, "", 0},
      {"deleted while retrying", 0, 0, kReadOnly, FileSizeValidationMode::kCheckWithMetadataService,
       true, false, false, "error_response", pbrpc::CONCURRENT_MODIFICATION},
  };
  for (const BypassCase& c : cases) {
    SCOPED_TRACE(c.what);
    StoreStripe(0, c.stored_size, c.stored_epoch);
    auto file = Prepare(File(200, 1), TestPlainFileOptions{.size_validation_mode = c.mode});
    file->open_response().set_file_was_created(c.file_was_created);
    const int64_t counted = file_definitions::inconsistent_filesize.Value();
    const OpenFailure failure = FailureOf([&] {
      if (c.with_record) {
        FileSizeRecord record;
        record.set_logical_size_in_bytes(200);
        record.set_truncate_epoch(1);
        file->Build().OpenWithFileSizeRecord(c.flags, file->open_response(), record, nullptr);
      } else {
        file->Open(c.flags, c.may_retry);
      }
    });
    EXPECT_EQ(failure.kind, c.failure_kind) << failure.what;
    EXPECT_EQ(failure.error_type, c.error_type);
    const bool inconsistent = c.error_type == pbrpc::INCONSISTENT_FILESIZE;
    EXPECT_EQ(file_definitions::inconsistent_filesize.Value(), counted + (inconsistent ? 1 : 0));
    if (inconsistent) {
      EXPECT_THAT(failure.what, testing::StartsWith("Was about to open file " +
                                                    cluster_.GlobalFileId(kOpenFileId) +
                                                    " with smaller computed file size"));
      EXPECT_THAT(failure.what, testing::HasSubstr("; may retry open: 0"));
    }
    if (c.error_type == pbrpc::CONCURRENT_MODIFICATION) {
      EXPECT_EQ(failure.what, "File seems to be deleted concurrently. Please doublecheck");
    }
    if (failure.kind.empty() && c.file_was_created) {
      EXPECT_EQ(file->updater().GetPendingFileSizeRecord().logical_size_in_bytes(), 200)
          << "the response's size";
    }
  }
}

// Segments whose stripes missed a truncate (their epoch is older than the
// newest segment's).  A writable open truncates them to the file size with
// the newest epoch and logs it; where the metadata service already has the
// newest epoch, the segments repair their stripes themselves and the file
// logs the fix.  A read-only open writes nothing: the segments only take the
// file's record.
TEST_F(PlainFileOpenTest, SegmentsThatMissedATruncateAreRepairedOnWritableOpensOnly) {
  const int64_t segment = 4 * kOpenObject;
  struct RepairCase {
    int64_t metadata_epoch;
    bool writable;
    int fixed_segment_logs;
    int fixing_logs;
    int64_t stored_epoch_after;
  };
  const RepairCase cases[] = {
      {2, true, 2, 0, 3},
      {2, false, 0, 0, 2},
      {3, true, 0, 2, 3},
      {3, false, 0, 0, 2},
  };
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "metadata epoch " << c.metadata_epoch
                                    << (c.writable ? " writable" : " read-only"));
    StoreStripe(0, 1000, 3);
    StoreStripe(segment, 0, 2);
    StoreStripe(2 * segment, 0, 2);
    MetadataFile metadata = SegmentedFile({segment, segment, segment}, 1000, c.metadata_epoch);
    if (!c.writable) metadata.access_mode = pbrpc::FileAccessCapability::READ_ONLY;
    auto file = Prepare(metadata);
    ScopedLogCapture capture;
    PlainFile& plain = file->Open(c.writable ? kReadWrite : kReadOnly);
    EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), 1000);
    EXPECT_EQ(plain.GetFileSizeRecord().truncate_epoch(), 3);
    EXPECT_EQ(plain.HadInconsistentSegmentSize(), c.writable);
    const std::string id = cluster_.GlobalFileId(kOpenFileId);
    EXPECT_EQ(capture.Count("Fixed inconsistent segment file size " + id + "#"),
              c.fixed_segment_logs);
    if (c.fixed_segment_logs > 0) {
      EXPECT_TRUE(
          capture.Contains(id + "#" + std::to_string(segment) + " to 1000 with truncate epoch 3"));
    }
    EXPECT_EQ(capture.Count("Fixing striped file " + id + "#"), c.fixing_logs);
    for (const int64_t start : {segment, 2 * segment}) {
      EXPECT_EQ(Stored(start)->truncate_epoch, c.stored_epoch_after) << start;
      EXPECT_EQ(Stored(start)->size, 0);
    }
    if (!c.writable && c.metadata_epoch == 2) {
      // The stale segments took the file's record.
      const PlainFile::SegmentLookup second = plain.FindSegment(segment);
      ASSERT_NE(second.segment, nullptr);
      EXPECT_EQ(second.segment->GetSegmentFileSizeRecord().truncate_epoch(), 3);
    }
  }
}

// The end of the file is found from each segment's own start.  With a first
// segment shorter than the others, a common length puts the end a first
// segment's length too early, and a writable open then cuts the stale middle
// segment to it.  Here the metadata service still reports the older epoch,
// so the file, not the segments, repairs the middle one.
TEST_F(PlainFileOpenTest, TheEndOfTheFileIsFoundFromEachSegmentsOwnStart) {
  const int64_t first = 2 * kOpenObject;
  const int64_t other = 4 * kOpenObject;
  const int64_t size = first + other + 100;
  StoreStripe(0, first, 5);
  StoreStripe(first, other, 4);
  StoreStripe(first + other, 100, 5);
  auto file = Prepare(SegmentedFile({first, other, other}, size, 4));
  ScopedLogCapture capture;
  PlainFile& plain = file->Open(kReadWrite);
  EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), size);
  EXPECT_TRUE(capture.Contains("#" + std::to_string(first) + " to " + std::to_string(size) +
                               " with truncate epoch 5"))
      << testing::PrintToString(capture.lines());
  // The middle segment keeps every byte and takes the epoch.
  EXPECT_EQ(Stored(first)->size, other);
  EXPECT_EQ(Stored(first)->truncate_epoch, 5);
}

// What the metadata service sends that an encrypted file cannot use fails
// the open; usable keys are kept per segment and never printed.
TEST_F(PlainFileOpenTest, EncryptedFilesNeedSystemKeysOfTheRightLengthAndFormatV3) {
  struct KeyCase {
    const char* what;
    pbrpc::FileEncryptionContext::FileKeyOwner owner;
    pbrpc::PersistentFormat format;
    size_t key_bytes;
    std::string failure;  // a part of the text; empty: opens
  };
  const KeyCase cases[] = {
      {"user keys", pbrpc::FileEncryptionContext::USER, pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       32, "Unsupported key owner scheme"},
      {"format V1", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V1_METADATA_FILE, 32,
       "Persistent format V3 (block length support) required, but V1_METADATA_FILE enabled."},
      {"format V2", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V2_METADATA_HEADER_4K, 32,
       "but V2_METADATA_HEADER_4K enabled"},
      {"empty key", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       0,
       "!segment.encryption_key().segment_key().empty() has failed: Received empty segment key "
       "for "},
      {"short key", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       16, "Received segment key of 16 bytes for "},
      {"long key", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       64, "its encryption method needs 32!"},
      {"usable", pbrpc::FileEncryptionContext::SYSTEM, pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH,
       32, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataFile metadata = SegmentedFile({4 * kOpenObject, 4 * kOpenObject}, 0, 0);
    metadata.on_disk_format.set_persistent_format(c.format);
    for (pbrpc::Segment& segment : *metadata.layout.mutable_segment()) {
      segment.mutable_encryption_key()->set_segment_key(XtsKey(c.key_bytes));
      segment.mutable_encryption_key()->set_key_version(1);
    }
    auto file = Prepare(metadata);
    pbrpc::FileEncryptionContext* context = file->open_response().mutable_encryption_context();
    context->set_key_owner(c.owner);
    context->set_file_encryption_method(pbrpc::AES_XTS_128);
    ScopedLogCapture capture;
    const OpenFailure failure = FailureOf([&] { file->Open(kReadOnly); });
    if (c.failure.empty()) {
      EXPECT_EQ(failure.kind, "") << failure.what;
      ASSERT_NE(file->file().key_manager(), nullptr);
      EXPECT_EQ(file->file().key_manager()->key_count(), 2u);
      EXPECT_EQ(file->file().key_manager()->GetKey(4 * kOpenObject), XtsKey(32));
      EXPECT_TRUE(file->file().cache_configuration()->is_file_encrypted());
    } else {
      EXPECT_EQ(failure.kind, "velmora");
      EXPECT_THAT(failure.what, testing::HasSubstr(c.failure));
    }
    // Neither the exception nor the log shows key bytes.
    if (c.key_bytes > 0) {
      EXPECT_THAT(failure.what, testing::Not(testing::HasSubstr(XtsKey(c.key_bytes))));
      for (const std::string& line : capture.lines())
        EXPECT_THAT(line, testing::Not(testing::HasSubstr(XtsKey(c.key_bytes))));
    }
  }
}

// Misconfigured erasure-coded layouts are refused by their checks.
TEST_F(PlainFileOpenTest, MisconfiguredErasureCodedLayoutsAreRefused) {
  struct CodedCase {
    const char* what;
    int32_t data;
    int32_t code;
    int64_t length;
    std::string failure;
    std::string kind;
  };
  const CodedCase cases[] = {
      {"65 data stripes", 65, 1, 65 * kOpenObject, "Cannot open misconfigured EC file.", "velmora"},
      {"more code than data", 2, 3, 2 * kOpenObject, "Cannot open misconfigured EC file.",
       "velmora"},
      {"length off the rows", 4, 2, 6 * kOpenObject, "Cannot open misconfigured EC file.",
       "velmora"},
  };
  for (const CodedCase& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataFile metadata = File();
    metadata.distribution.set_coding_method(pbrpc::DistributionSchema::REED_SOLOMON);
    metadata.distribution.set_striping_method(pbrpc::DistributionSchema::OBJECT_LEVEL);
    metadata.distribution.set_data_stripe_count(c.data);
    metadata.distribution.set_code_stripe_count(c.code);
    metadata.layout.clear_segment();
    pbrpc::Segment segment = testing_support::ReplicatedLayoutSegment(0, c.length);
    for (int i = 1; i < c.data + c.code; ++i) *segment.add_stripe() = segment.stripe(0);
    *metadata.layout.add_segment() = segment;
    auto file = Prepare(metadata);
    const OpenFailure failure = FailureOf([&] { file->Open(kReadOnly); });
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_THAT(failure.what, testing::HasSubstr(c.failure));
  }
}

// Names: an archive extension selects aggressive prefetch and whole-object
// quorum reads; the end-of-file extensions also prefetch the last MiB.
// Matching is by suffix, case-sensitive; an empty list entry matches nothing.
TEST_F(PlainFileOpenTest, ArchiveNamesSelectAggressiveAndEndOfFilePrefetch) {
  struct NameCase {
    std::string name;
    std::string archives;
    bool archive;
    bool end_of_file;
  };
  const NameCase cases[] = {
      {"a.tar.gz", ".zip,.npz,.lza,.tar,.tar.gz,.tgz", true, false},
      {"a.zip", ".zip,.npz,.lza,.tar,.tar.gz,.tgz", true, true},
      {"a.ZIP", ".zip,.npz,.lza,.tar,.tar.gz,.tgz", false, false},
      {"zip", ".zip,.npz", false, false},
      {"a.txt", ".zip,", false, false},
  };
  const int64_t size = 3 * 1024 * 1024;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedTunable archives("archive_file_extensions", c.archives);
    StoreStripe(0, size, 1);
    auto file = Prepare(File(size, 1));
    file->open_response().set_file_name(c.name);
    for (const int64_t id : {1, 2, 3}) cluster_.storage().device(id).ClearRequests();
    PlainFile& plain = file->Open(kReadOnly);
    EXPECT_EQ(plain.cache_configuration()->quorum_read_file_size_limit() == kOpenObject, c.archive);
    // The end-of-file prefetch reads the objects of the last MiB.
    const auto read_last = [&] {
      for (const int64_t id : {1, 2, 3}) {
        for (const auto& request : cluster_.storage().device(id).requests()) {
          if (request.proc_id == testcluster::StorageProc::kRead &&
              request.request.read_request().object_number() == size / kOpenObject - 1) {
            return true;
          }
        }
      }
      return false;
    };
    if (c.end_of_file) {
      EXPECT_TRUE(WaitUntil(read_last));
    } else {
      EXPECT_FALSE(read_last());
    }
  }
}

// Quorum reads serve single readers: off for writers, negative priority
// overrides, direct I/O always and files read without prefetch.
TEST_F(PlainFileOpenTest, QuorumReadsStayOnOnlyForPlainReaders) {
  struct QuorumCase {
    const char* what;
    int32_t flags;
    std::function<void(pbrpc::IoPolicy*)> policy;
    bool quorum_reads;
  };
  const QuorumCase cases[] = {
      {"reader", kReadOnly, [](pbrpc::IoPolicy*) {}, true},
      {"writer", kReadWrite, [](pbrpc::IoPolicy*) {}, false},
      {"negative priority", kReadOnly, [](pbrpc::IoPolicy* p) { p->set_io_priority_override(-1); },
       false},
      {"direct always", kReadOnly,
       [](pbrpc::IoPolicy* p) { p->set_direct_io(pbrpc::ENABLE_ALWAYS); }, false},
      {"no prefetch", kReadOnly, [](pbrpc::IoPolicy* p) { p->set_enable_prefetching(false); },
       false},
  };
  for (const QuorumCase& c : cases) {
    SCOPED_TRACE(c.what);
    MetadataFile metadata = File();
    c.policy(&metadata.io_policy);
    auto file = Prepare(metadata);
    PlainFile& plain = file->Open(c.flags);
    EXPECT_EQ(plain.cache_configuration()->quorum_reads_enabled(), c.quorum_reads);
  }
}

// The policy's settings are taken at open.
TEST_F(PlainFileOpenTest, PolicySettingsAreTakenFromTheOpen) {
  MetadataFile metadata = File();
  metadata.io_policy.set_lost_lock_behavior(pbrpc::LOST_LOCK_KILL_APPLICATION);
  metadata.io_policy.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  metadata.io_policy.set_fsync_behavior(pbrpc::DISABLE_ALWAYS);
  auto file = Prepare(metadata);
  file->open_response().set_ec_version(7);
  file->open_response().mutable_stat()->mutable_posix_attrs()->set_ctime_s(1234);
  PlainFile& plain = file->Build();
  EXPECT_EQ(plain.implicit_locking_mode(), 0) << "before the open";
  EXPECT_EQ(plain.fsync_behavior(), pbrpc::AS_REQUESTED);
  plain.Open(kReadWrite, file->open_response(), false, nullptr, false, {});
  EXPECT_EQ(plain.lost_lock_behavior(), pbrpc::LOST_LOCK_KILL_APPLICATION);
  EXPECT_EQ(plain.implicit_locking_mode(), pbrpc::IO_BLOCKING);
  EXPECT_EQ(plain.fsync_behavior(), pbrpc::DISABLE_ALWAYS);
  EXPECT_EQ(plain.ec_version(), 7);
  EXPECT_EQ(plain.ctime_at_open_s(), 1234);
  EXPECT_TRUE(plain.writable());
}

// The copies of an encrypted file's keys that its open keeps (the storage
// descriptor, the credentials' layout, the open-file record's layout, the
// key store) are wiped before their memory goes back to the allocator: once
// the file and its record are gone, no freed block holds a key.
TEST_F(PlainFileOpenTest, NoSegmentKeyIsLeftInMemoryFreedWithTheFile) {
  if (!testing_support::FreedMemoryWatch::Available()) GTEST_SKIP() << "needs the address sanitizer's free hook";
  // Two keys unlike any other bytes of the process.
  const std::string keys[] = {"K3y0f-segment-0:" + std::string(16, '\x5a'), "K3y0f-segment-1:" + std::string(16, '\xa5')};
  MetadataFile metadata = SegmentedFile({4 * kOpenObject, 4 * kOpenObject}, 0, 0);
  metadata.on_disk_format.set_persistent_format(pbrpc::V3_METADATA_HEADER_4K_BLOCK_LENGTH);
  for (int i = 0; i < 2; ++i) {
    pbrpc::SegmentEncryptionKey* key = metadata.layout.mutable_segment(i)->mutable_encryption_key();
    key->set_segment_key(keys[i]);
    key->set_key_version(1);
  }
  auto file = Prepare(metadata);
  pbrpc::FileEncryptionContext* context = file->open_response().mutable_encryption_context();
  context->set_key_owner(pbrpc::FileEncryptionContext::SYSTEM);
  context->set_file_encryption_method(pbrpc::AES_XTS_128);
  auto page = std::make_unique<OpenFileTableStatusPage>();
  std::shared_ptr<OpenFileInfo> record = page->AddOpenFile("V:42", file_id_t(0), nullptr, false, {});
  file->holder().SetOpenFileInfo(record);
  file->Open(kReadWrite, false, record);
  ASSERT_EQ(file->file().key_manager()->key_count(), 2u);
  // The test's own copy of the answer stands for the caller's.
  rpc::WipeSecrets(&file->open_response());

  // Both keys begin with it.
  testing_support::FreedMemoryWatch watch("K3y0f-segment-");
  file.reset();
  record->Close();
  record.reset();
  page.reset();
  EXPECT_EQ(watch.found(), 0);
}

// The NG detector, when its flag is on, is handed to the open-file record.
TEST_F(PlainFileOpenTest, TheNgDetectorIsChosenByItsFlagAndShownInTheRecord) {
  for (const bool ng : {false, true}) {
    SCOPED_TRACE(ng ? "ng" : "classic");
    if (ng) EnableFeature("pattern_detector_ng");
    auto file = Prepare(File());
    OpenFileTableStatusPage page;
    std::shared_ptr<OpenFileInfo> record =
        page.AddOpenFile("V:42", file_id_t(0), nullptr, false, {});
    file->Open(kReadOnly, false, record);
    if (ng) DisableFeature("pattern_detector_ng");
    EXPECT_EQ(file->file().pattern_detector() != nullptr, !ng);
    EXPECT_EQ(file->file().pattern_detector_ng() != nullptr, ng);
    MutexLock lock(&record->mutex());
    EXPECT_EQ(record->HasPatternDetector(), ng);
  }
}

// Size records the segments report: a newer one becomes the file's and is
// pushed; allocated sizes are summed per device class, ascending.
TEST_F(PlainFileOpenTest, SegmentRecordsAndAllocatedBytesReachTheFileAndTheUpdater) {
  const int64_t segment = 4 * kOpenObject;
  StoreStripe(0, segment, 1);
  StoreStripe(segment, 10, 1);
  auto file = Prepare(SegmentedFile({segment, segment}, segment + 10, 1));
  PlainFile& plain = file->Open(kReadWrite);
  const auto allocated = [](pbrpc::DeviceClass device_class, int64_t bytes) {
    pbrpc::AllocatedSizeRecord entry;
    entry.set_device_class(device_class);
    entry.set_allocated_size_in_bytes(bytes);
    entry.set_physical_size_in_bytes(3 * bytes);
    return entry;
  };
  FileSizeRecord first;
  first.set_logical_size_in_bytes(segment);
  first.set_truncate_epoch(1);
  *first.add_allocated_size_record() = allocated(pbrpc::HDD, 100);
  *first.add_allocated_size_record() = allocated(pbrpc::SSD, 10);
  plain.HandleNewFileSizeRecord(0, first);
  FileSizeRecord second;
  second.set_logical_size_in_bytes(segment + 5000);
  second.set_truncate_epoch(1);
  *second.add_allocated_size_record() = allocated(pbrpc::SSD, 20);
  plain.HandleNewFileSizeRecord(segment, second);

  EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), segment + 5000);
  EXPECT_EQ(plain.GetFileSizeRecord().allocated_size_record_size(), 2);
  const FileSizeRecord pending = file->updater().GetPendingFileSizeRecord();
  EXPECT_EQ(pending.logical_size_in_bytes(), segment + 5000);
  ASSERT_EQ(pending.allocated_size_record_size(), 2);
  EXPECT_LT(pending.allocated_size_record(0).device_class(),
            pending.allocated_size_record(1).device_class());
  int64_t ssd = 0;
  int64_t hdd = 0;
  for (const auto& entry : pending.allocated_size_record()) {
    (entry.device_class() == pbrpc::SSD ? ssd : hdd) = entry.allocated_size_in_bytes();
    EXPECT_EQ(entry.physical_size_in_bytes(), 3 * entry.allocated_size_in_bytes());
  }
  EXPECT_EQ(ssd, 30);
  EXPECT_EQ(hdd, 100);
  EXPECT_TRUE(file->updater().needs_update());

  // The services' allocated sizes are summed without overflow.
  FileSizeRecord huge = second;
  huge.mutable_allocated_size_record(0)->set_allocated_size_in_bytes(std::numeric_limits<int64_t>::max());
  huge.mutable_allocated_size_record(0)->set_physical_size_in_bytes(std::numeric_limits<int64_t>::max());
  plain.HandleNewFileSizeRecord(segment, huge);
  const FileSizeRecord saturated = file->updater().GetPendingFileSizeRecord();
  for (const auto& entry : saturated.allocated_size_record()) {
    if (entry.device_class() != pbrpc::SSD) continue;
    EXPECT_EQ(entry.allocated_size_in_bytes(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(entry.physical_size_in_bytes(), std::numeric_limits<int64_t>::max());
  }

  // An older record changes nothing.
  FileSizeRecord older;
  older.set_logical_size_in_bytes(segment + 99'999);
  older.set_truncate_epoch(0);
  plain.HandleNewFileSizeRecord(segment, older);
  EXPECT_EQ(plain.GetFileSizeRecord().logical_size_in_bytes(), segment + 5000);
}

TEST(PlainFileDeathTest, ASecondOpenResponseOnTheSameObjectIsFatal) {
  ScopedGlobalBufferPool pool(ScopedGlobalBufferPool::kHeapAllocator);
  testing_support::PlainFileCluster cluster;
  cluster.metadata().SetFile(cluster.ReplicatedFile(kOpenFileId));
  TestPlainFile file(&cluster, cluster.metadata().OpenResponse(kOpenFileId));
  PlainFile& plain = file.Build();
  EXPECT_DEATH(plain.Reconfigure(file.open_response()),
               "Reconfigure with an open response of the configured file");
}

}  // namespace
}  // namespace velmora
