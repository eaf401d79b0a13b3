// Open files through the stand-in volume over the metadata and storage
// doubles: handles share one data object, the open-mode and retry-mode
// rules, the restore of a lazily closed file without asking the metadata
// service, the deferred write-back and its failure, the factory's wrapper,
// and the open-file table's view of an open file.
#include "file/file_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "io/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_definitions.h"
#include "file/file_handle.h"
#include "file/file_io_factory.h"
#include "file/snapshotted_file.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/support/call_failure.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/test_volume.h"
#include "threads/rpc_mode.h"

namespace velmora {
namespace {

using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testing_support::TestVolume;

constexpr int64_t kInfoFileId = 77;
constexpr int32_t kInfoReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr int32_t kInfoWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr int32_t kInfoReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

int64_t GaugeValue(const std::string& name) { return MetricByName<GaugeMetricWithStats>(name)->Value(); }

// What a call failed with: errno and text of a PosixErrorException, or -1.
struct InfoFailure {
  int32_t posix_errno = 0;
  std::string what;
};

InfoFailure InfoFailureOf(const std::function<void()>& call) {
  try {
    const testing_support::CallFailure failure = testing_support::FailureOf(call);
    if (!failure.failed()) return {};
    return {failure.kind == testing_support::CallFailure::Kind::kPosix ? failure.posix_errno : -1, failure.what};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

class FileInfoTest : public testing::Test {
 protected:
  FileInfoTest() {
    MetadataFile file = cluster_.ReplicatedFile(kInfoFileId);
    file.mode = 0100666;
    file_ = file;
    cluster_.metadata().SetFile(file);
  }
  void SetPolicy(const pbrpc::IoPolicy& policy) {
    file_.io_policy = policy;
    cluster_.metadata().SetFile(file_);
  }
  size_t OpenCalls() {
    return cluster_.metadata().call_count(MetadataProc::kPosixInterfaceId, MetadataProc::kCreateOrOpen);
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  MetadataFile file_;
  TestVolume volume_{&cluster_};
};

// Every handle's data object is the factory's wrapper, shared by the
// handles of the file; it goes with the last of them.
TEST_F(FileInfoTest, HandlesShareOneWrappedDataObjectUntilTheLastCloses) {
  const int64_t handles_before = GaugeValue("/files/current_file_handles");
  std::unique_ptr<FileHandle> first = volume_.Open(kInfoFileId, kInfoReadWrite);
  std::unique_ptr<FileHandle> second = volume_.Open(kInfoFileId, kInfoReadOnly);
  std::unique_ptr<FileHandle> duplicate(first->DuplicateFileHandle());
  std::shared_ptr<FileInfo> info = volume_.Info(kInfoFileId);
  std::shared_ptr<FileIO> shared = info->GetFileIO();
  ASSERT_NE(shared, nullptr);
  EXPECT_NE(dynamic_cast<SnapshottedFile*>(shared.get()), nullptr);
  EXPECT_EQ(GaugeValue("/files/current_file_handles") - handles_before, 3);
  EXPECT_EQ(first->GetGlobalFileId(), cluster_.GlobalFileId(kInfoFileId));
  EXPECT_EQ(first->GetFileId(), kInfoFileId);
  EXPECT_EQ(first->GetVolumeUuid(), cluster_.metadata().volume_uuid());
  shared.reset();

  std::string text = "untouched";
  first.release()->CloseAndDelete(&text);
  EXPECT_EQ(text, "") << "the file layer never sets a close text";
  second.release()->CloseAndDelete(nullptr);
  EXPECT_NE(info->GetFileIO(), nullptr) << "the duplicate still holds it";
  duplicate.reset();
  EXPECT_EQ(info->GetFileIO(), nullptr);
  EXPECT_EQ(GaugeValue("/files/current_file_handles"), handles_before);
}

// Access mode 0 reads, 1 writes, 2 does both, 3 does neither; the checks go
// with DisableOpenModeChecks.  A refused call never reaches the file.
TEST_F(FileInfoTest, OpenModeRulesAndTheirTexts) {
  constexpr char kRead[] = "Trying to read on a write-only file handle.";
  constexpr char kWrite[] = "Trying to write on a read-only file handle.";
  constexpr char kTruncate[] = "Trying to truncate on a read-only file handle.";
  struct ModeCase {
    int32_t flags;
    const char* read;
    const char* write;
    const char* truncate;
  };
  const ModeCase cases[] = {
      {kInfoReadOnly, nullptr, kWrite, kTruncate},
      {kInfoWriteOnly, kRead, nullptr, nullptr},
      {kInfoReadWrite, nullptr, nullptr, nullptr},
      {3, kRead, kWrite, kTruncate},
  };
  char byte = 'x';
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.flags);
    std::unique_ptr<FileHandle> handle = volume_.Open(kInfoFileId, c.flags & 3 ? kInfoReadWrite : kInfoReadOnly);
    // The handle under test carries the case's flags.
    std::unique_ptr<FileHandle> probe(new FileHandleImplementation(
        c.flags, volume_.Info(kInfoFileId), volume_.Info(kInfoFileId)->GetFileIO(),
        volume_.Info(kInfoFileId)->lock_manager(), nullptr));
    for (bool disabled : {false, true}) {
      if (disabled) probe->DisableOpenModeChecks();
      const struct {
        const char* refused;
        std::function<void()> call;
      } operations[] = {
          {c.read,
           [&] {
             ReadResultCollector collector(1, &byte);
             ReadResultView view(&collector, 0, 1);
             probe->Read(&view, Range(0, 1), {}, nullptr);
           }},
          {c.write, [&] { probe->Write(&byte, Range(0, 1), false, false, {}); }},
          {c.write, [&] { probe->Merge(Range(0, 4096), 0); }},
          {c.write, [&] { probe->CatchUp(0, {}); }},
          {c.truncate, [&] { probe->Truncate(0, false); }},
      };
      for (const auto& operation : operations) {
        const InfoFailure failure = InfoFailureOf(operation.call);
        if (operation.refused != nullptr && !disabled) {
          EXPECT_EQ(failure.posix_errno, EPERM);
          EXPECT_EQ(failure.what, operation.refused);
        } else {
          EXPECT_NE(failure.posix_errno, EPERM) << failure.what;
        }
      }
    }
    probe.reset();
    handle.reset();
  }
}

// A handle that may not write neither syncs nor flushes, and the volume is
// told about a non-data fsync only when the policy allows it.
TEST_F(FileInfoTest, SyncAndFlushOfReadOnlyHandlesDoNothing) {
  std::unique_ptr<FileHandle> reader = volume_.Open(kInfoFileId, kInfoReadOnly);
  reader->Sync(false);
  reader->Flush();
  EXPECT_TRUE(volume_.forwarded().empty());
  EXPECT_EQ(InfoFailureOf([&] { reader->Sync(false); }).posix_errno, 0);
}

// The file's retry mode comes from the policy's rpc_retry_mode, or from the
// obsolete interactive flag that older services send.
TEST_F(FileInfoTest, RetryModeFromThePolicy) {
  {
    pbrpc::IoPolicy policy;
    policy.set_rpc_retry_mode(pbrpc::RETRY_NEVER);
    SetPolicy(policy);
    std::unique_ptr<FileHandle> handle = volume_.Open(kInfoFileId, kInfoReadOnly);
    EXPECT_EQ(volume_.Info(kInfoFileId)->GetRpcRetryMode(), kNever);
  }
  {
    // A new open state: the volume dropped the old one with its handles.
    pbrpc::IoPolicy policy;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    policy.set_obsolete_interactive_mode(true);
#pragma GCC diagnostic pop
    SetPolicy(policy);
    ScopedLogCapture log;
    std::unique_ptr<FileHandle> handle = volume_.Open(kInfoFileId, kInfoReadOnly);
    EXPECT_EQ(volume_.Info(kInfoFileId)->GetRpcRetryMode(), kInteractive);
    EXPECT_TRUE(log.Contains("Setting rpc_retry_mode to interactive from OBSOLETE interactive_mode flag."));
  }
}

// A lazily closed file comes back from the stored open state without a
// metadata request, for the same user with the same or a weaker mode; a
// user who only read and now asks to write loses the entry.
TEST_F(FileInfoTest, ALazilyClosedFileIsRestoredWithoutAskingTheService) {
  std::shared_ptr<FileInfo> info = volume_.Info(kInfoFileId);
  EXPECT_EQ(info->GetLastSuccessfulOpenParameters().first.username(), "");
  volume_.Open(kInfoFileId, kInfoReadWrite, "writer").reset();
  volume_.Open(kInfoFileId, kInfoReadOnly, "reader").reset();
  ASSERT_EQ(info->GetFileIO(), nullptr);
  // The reader's open got a read-only capability, weaker than the
  // writer's: the credentials of the open with the strongest access stay.
  EXPECT_EQ(info->GetLastSuccessfulOpenParameters().first.username(), "writer");

  const size_t opens = OpenCalls();
  const int64_t restores = CounterValue("/file/reopen_lazily_closed_file");
  std::unique_ptr<FileHandle> restored(info->MaybeCreateFileHandleFromOpenState("writer", kInfoReadOnly, false,
                                                                                nullptr, false));
  ASSERT_NE(restored, nullptr) << "read-write covers a read-only open";
  EXPECT_EQ(CounterValue("/file/reopen_lazily_closed_file") - restores, 1);
  EXPECT_EQ(OpenCalls(), opens);
  EXPECT_EQ(restored->GetGlobalFileId(), cluster_.GlobalFileId(kInfoFileId));
  // While a handle holds the state, only a forced restore gives another.
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("writer", kInfoReadWrite, false, nullptr, false), nullptr);
  std::unique_ptr<FileHandle> forced(
      info->MaybeCreateFileHandleFromOpenState("writer", kInfoReadWrite, false, nullptr, true));
  EXPECT_NE(forced, nullptr);
  forced.reset();
  restored.reset();

  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("reader", kInfoReadWrite, false, nullptr, false), nullptr);
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("reader", kInfoReadOnly, false, nullptr, false), nullptr)
      << "the entry is gone";
  EXPECT_EQ(info->MaybeCreateFileHandleFromOpenState("stranger", kInfoReadOnly, false, nullptr, false), nullptr);
  EXPECT_EQ(CounterValue("/file/reopen_lazily_closed_file") - restores, 1)
      << "only a rebuilt data object counts";
  EXPECT_EQ(OpenCalls(), opens);
}

// A pre-open keeps the data object without a handle; the next open reuses
// it and the state lets go of it.
TEST_F(FileInfoTest, APreOpenIsReusedByTheNextOpen) {
  std::shared_ptr<FileInfo> info = volume_.Info(kInfoFileId);
  const pbrpc::openResponse response = volume_.OpenAtService(kInfoFileId, kInfoReadOnly);
  EXPECT_EQ(info->CreateFileHandle(response, kInfoReadOnly, false, FileSizeValidationMode::kCheckWithMetadataService,
                                   TestVolume::Credentials("root"), false, true, nullptr, nullptr),
            nullptr);
  std::shared_ptr<FileIO> preopened = info->GetFileIO();
  ASSERT_NE(preopened, nullptr);
  std::unique_ptr<FileHandle> handle = volume_.Open(kInfoFileId, kInfoReadOnly);
  EXPECT_EQ(info->GetFileIO(), preopened);
  preopened.reset();
  handle.reset();
  EXPECT_EQ(info->GetFileIO(), nullptr) << "the state no longer holds the pre-opened object";
}

// Path bookkeeping for renames and unlinks.
TEST_F(FileInfoTest, RenamesFollowOnlyTheCurrentPath) {
  std::shared_ptr<FileInfo> info = volume_.Info(kInfoFileId);
  const std::string path = info->GetPath();
  info->RenamePath("/a", "/b");
  EXPECT_EQ(info->GetPath(), path);
  info->RenamePath(path, "/b");
  EXPECT_EQ(info->GetPath(), "/b");
  info->ClearPath();
  EXPECT_EQ(info->GetPath(), "");
  EXPECT_EQ(info->GetParentId(), file_id_t(1));
}

// A stub response builds a wrapper around the stub file; one without its
// location id builds nothing.
TEST_F(FileInfoTest, TheFactoryAlwaysWrapsAndRefusesIncompleteStubs) {
  std::shared_ptr<FileInfo> info = volume_.Info(kInfoFileId);
  pbrpc::openResponse stub = volume_.OpenAtService(kInfoFileId, kInfoReadOnly);
  auto* location = stub.mutable_external_location();
  location->set_object_url("https://objects.invalid/bucket/key?signature=s");
  location->set_location_type(pbrpc::openResponse_ExternalLocation::S3);
  location->set_location_id("store-1");
  location->set_bucket_url("https://objects.invalid/bucket");
  std::unique_ptr<FileIO> wrapped =
      CreateFileIO(info->factory_context(), stub, false, FileSizeValidationMode::kCheckWithMetadataService, nullptr);
  ASSERT_NE(dynamic_cast<SnapshottedFile*>(wrapped.get()), nullptr);
  EXPECT_TRUE(wrapped->IsExternalFile());
  EXPECT_FALSE(wrapped->IsErasureCoded());
  const InfoFailure write = InfoFailureOf([&] {
    wrapped->Write("x", Range(0, 1), false, false, {}, false, false, std::nullopt, 0);
  });
  EXPECT_EQ(write.posix_errno, ENXIO);
  wrapped.reset();

  stub.mutable_external_location()->clear_location_id();
  const InfoFailure refused = InfoFailureOf([&] {
    CreateFileIO(info->factory_context(), stub, false, FileSizeValidationMode::kCheckWithMetadataService, nullptr);
  });
  EXPECT_EQ(refused.posix_errno, -1);
  EXPECT_THAT(refused.what, testing::HasSubstr("open_response.external_location().has_location_id()"));
}

// "/oft/json" shows the open file with its access mode and locks.
TEST_F(FileInfoTest, TheOpenFileTableShowsTheFile) {
  std::unique_ptr<FileHandle> handle = volume_.Open(kInfoFileId, kInfoReadWrite);
  handle->SetPosixLock(7, 0, 100, true, false);
  const std::string json = volume_.page().GetJson("/json");
  EXPECT_THAT(json, testing::HasSubstr(cluster_.GlobalFileId(kInfoFileId)));
  EXPECT_THAT(json, testing::HasSubstr("\"R/W\""));
  EXPECT_THAT(json, testing::HasSubstr("\"locks\""));
  EXPECT_EQ(volume_.Info(kInfoFileId)->lock_manager()->GetNumberOfLocks(), 1);
  handle->ReleaseLock(7, 0, 100, true);
  EXPECT_EQ(volume_.Info(kInfoFileId)->lock_manager()->GetNumberOfLocks(), 0);
}

}  // namespace
}  // namespace velmora
