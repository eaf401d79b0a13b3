// Handles over the stand-in volume and the metadata and storage doubles, with
// data: handles of one file share its data and the open-file table counts
// their IO, Fallocate (holes punched, or written as zeros in 8 MiB pieces up
// to the end of the file where the storage cannot deallocate, and allocation
// past the end), the deferred write-back (one more pass for what arrives
// during a pass, its failure reported once and later flushes synchronous),
// the repair attributes on read-only handles, and a stub file read through
// its handle from an HTTP server on loopback.
#include "file/file_handle.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "base/json.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/file_definitions.h"
#include "file/file_info.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/cache_stripe.h"
#include "tests/support/call_failure.h"
#include "tests/support/caller_context.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/plain_file_cluster.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/test_volume.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataFile;
using testcluster::MetadataProc;
using testcluster::StorageFault;
using testcluster::StorageProc;
using testing_support::HandleRead;
using testing_support::HandleWrite;
using testing_support::TestVolume;
using testing_support::WritePattern;

constexpr int64_t kHandleFileId = 78;
constexpr int64_t kHandleBlock = 4096;
constexpr int64_t kHandleMiB = 1024 * 1024;
constexpr int32_t kHandleReadOnly = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
constexpr int32_t kHandleReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// The data object of a handle under test, which records each write the
// handle makes (range and whether it deallocates) and passes everything a
// handle calls on to the file's own data object.
class RecordingFileIO : public FileIO {
 public:
  struct WriteCall {
    Range range;
    bool deallocate = false;
    bool operator==(const WriteCall& other) const {
      return range.Begin() == other.range.Begin() && range.size() == other.range.size() &&
             deallocate == other.deallocate;
    }
  };

  explicit RecordingFileIO(std::shared_ptr<FileIO> file_io) : file_io_(std::move(file_io)) {}

  int Read(ReadResultView* view, const Range& range, bool direct, const IoCallback& io_callback, uint64_t handle_id,
           BlockMarkerView* marker) override {
    return file_io_->Read(view, range, direct, io_callback, handle_id, marker);
  }
  int64_t Write(const char* data, const Range& range, bool sync, bool direct, const IoCallback& io_callback,
                bool deallocate, bool drop_special_capabilities, const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t handle_id) override {
    {
      MutexLock lock(&mutex_);
      writes_.push_back({range, deallocate});
    }
    return file_io_->Write(data, range, sync, direct, io_callback, deallocate, drop_special_capabilities,
                           expected_truncate_epoch, handle_id);
  }
  FileSizeRecord GetFileSizeRecord() override { return file_io_->GetFileSizeRecord(); }
  int64_t GetReadThroughLimit() override { return file_io_->GetReadThroughLimit(); }
  void ForgetStreamsOf(uint64_t stream_owner_id) override { file_io_->ForgetStreamsOf(stream_owner_id); }
  const std::string& GetGlobalFileId() override { return file_io_->GetGlobalFileId(); }

  std::vector<WriteCall> TakeWrites() {
    MutexLock lock(&mutex_);
    return std::exchange(writes_, {});
  }

 private:
  const std::shared_ptr<FileIO> file_io_;
  Mutex mutex_;
  std::vector<WriteCall> writes_ GUARDED_BY(mutex_);
};

// What a call failed with: the errno of a PosixErrorException, the error
// type of an ErrorResponseException as 1000 + type, 0 for success.
int32_t HandleFailureOf(const std::function<void()>& call, std::string* text = nullptr) {
  using Kind = testing_support::CallFailure::Kind;
  const testing_support::CallFailure failure = testing_support::FailureOf(call);
  EXPECT_NE(failure.kind, Kind::kOther) << failure.what;
  if (text != nullptr) *text = failure.what;
  return failure.kind == Kind::kErrorResponse ? 1000 + failure.error_type : failure.posix_errno;
}

class FileHandleTest : public testing::Test {
 protected:
  FileHandleTest() { SetFile(cluster_.ReplicatedFile(kHandleFileId)); }
  void SetFile(const MetadataFile& file) {
    file_ = file;
    cluster_.metadata().SetFile(file_);
  }
  std::string Stored(int64_t offset, int64_t size) {
    return cluster_.store().ReadBytes(cluster_.StripeFileId(kHandleFileId, 0, 0), offset, size);
  }
  int64_t SizeOf(FileHandle& handle) {
    pbrpc::OSDWriteResponse size;
    handle.GetFileSize(&size);
    return size.size_in_bytes();
  }
  // A handle of the file's open state whose data object records the
  // handle's writes.
  std::unique_ptr<FileHandle> RecordingHandle(const std::shared_ptr<RecordingFileIO>& recorder) {
    std::shared_ptr<FileInfo> info = volume_.Info(kHandleFileId);
    return std::make_unique<FileHandleImplementation>(kHandleReadWrite, info, recorder, info->lock_manager(),
                                                      nullptr);
  }
  void ForEachDevice(const std::function<void(testcluster::StorageDevice&)>& action) {
    for (const auto& device : cluster_.storage().devices()) action(*device);
  }
  size_t StorageWrites() {
    size_t writes = 0;
    ForEachDevice([&](testcluster::StorageDevice& device) {
      for (const auto& request : device.requests()) writes += request.proc_id == StorageProc::kWrite ? 1 : 0;
    });
    return writes;
  }

  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  testing_support::PlainFileCluster cluster_;
  MetadataFile file_;
  TestVolume volume_{&cluster_};
};

// Two handles of one file share its data object: what one wrote is what
// the other reads, before any of it reached the storage.  The open-file
// table counts the IO of both.
TEST_F(FileHandleTest, HandlesShareTheFilesDataAndTheTableCountsTheirIo) {
  std::unique_ptr<FileHandle> writer = volume_.Open(kHandleFileId, kHandleReadWrite);
  std::unique_ptr<FileHandle> reader = volume_.Open(kHandleFileId, kHandleReadOnly);
  const std::string data = WritePattern(3 * kHandleBlock, 4);
  HandleWrite(*writer, 0, data);
  EXPECT_TRUE(Stored(0, data.size()).empty()) << "still in the cache";
  EXPECT_TRUE(HandleRead(*reader, 0, 3 * kHandleBlock) == data);
  writer->Flush();
  EXPECT_TRUE(Stored(0, data.size()) == data);

  const nlohmann::json page = nlohmann::json::parse(volume_.page().GetJson("/json"));
  ASSERT_EQ(page["files"].size(), 1u);
  const nlohmann::json& totals = page["files"][0]["statistics"]["total"];
  EXPECT_EQ(totals["operations"], 2);
  EXPECT_EQ(totals["bytes"], 2 * 3 * kHandleBlock);
  EXPECT_EQ(page["files"][0]["statistics"]["in_flight"]["operations"], 0);
}

// A punched hole reads as zeros and leaves the size alone: deallocated
// where the storage can, else written as zeros, in writes of at most 8 MiB,
// and either way never past the end of the file (here 20 MiB; the hole
// asked for runs to 24 MiB).
TEST_F(FileHandleTest, APunchedHoleIsDeallocatedOrWrittenAsZerosUpToTheEnd) {
  constexpr int64_t kFileSize = 20 * kHandleMiB;
  struct PunchCase {
    const char* name;
    bool deallocation_not_implemented;
    std::vector<RecordingFileIO::WriteCall> writes;
  };
  const PunchCase cases[] = {
      {"storage that deallocates", false, {{Range(0, kFileSize), true}}},
      {"storage that cannot",
       true,
       {{Range(0, kFileSize), true},
        {Range(0, 8 * kHandleMiB), false},
        {Range(8 * kHandleMiB, 8 * kHandleMiB), false},
        {Range(16 * kHandleMiB, 4 * kHandleMiB), false}}},
  };
  for (const PunchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataFile file = cluster_.ReplicatedFile(kHandleFileId);
    file.size = kFileSize;
    SetFile(file);
    cluster_.store().SetSizeAndTruncateEpoch(cluster_.StripeFileId(kHandleFileId, 0, 0), kFileSize, 0);
    ForEachDevice([&](testcluster::StorageDevice& device) {
      device.SetSettings({.deallocation_not_implemented = c.deallocation_not_implemented});
    });
    std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
    const std::string data = WritePattern(kHandleBlock, 6);
    HandleWrite(*handle, 12 * kHandleMiB, data);
    HandleWrite(*handle, kFileSize - kHandleBlock, data);
    handle->Flush();

    auto recorder = std::make_shared<RecordingFileIO>(volume_.Info(kHandleFileId)->GetFileIO());
    std::unique_ptr<FileHandle> punching = RecordingHandle(recorder);
    punching->Fallocate(true, 0, 24 * kHandleMiB, {});
    EXPECT_EQ(recorder->TakeWrites(), c.writes);
    EXPECT_EQ(SizeOf(*handle), kFileSize);
    punching->Flush();
    EXPECT_TRUE(HandleRead(*handle, 12 * kHandleMiB, kHandleBlock) == std::string(kHandleBlock, '\0'));
    EXPECT_TRUE(HandleRead(*handle, kFileSize - kHandleBlock, 2 * kHandleBlock) == std::string(kHandleBlock, '\0'));
    EXPECT_TRUE(Stored(12 * kHandleMiB, kHandleBlock) == std::string(kHandleBlock, '\0'));
  }
}

// Allocation past the end writes one zero byte at the new last offset;
// inside the file it writes nothing.
TEST_F(FileHandleTest, AllocationPastTheEndWritesTheLastByte) {
  std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
  const std::string data = WritePattern(100, 7);
  HandleWrite(*handle, 0, data);
  auto recorder = std::make_shared<RecordingFileIO>(volume_.Info(kHandleFileId)->GetFileIO());
  std::unique_ptr<FileHandle> allocating = RecordingHandle(recorder);

  allocating->Fallocate(false, 0, 200, {});
  EXPECT_EQ(recorder->TakeWrites(), (std::vector<RecordingFileIO::WriteCall>{{Range(199, 1), false}}));
  EXPECT_EQ(SizeOf(*handle), 200);
  allocating->Fallocate(false, 0, 50, {});
  EXPECT_TRUE(recorder->TakeWrites().empty());
  EXPECT_EQ(SizeOf(*handle), 200);
  EXPECT_TRUE(HandleRead(*handle, 0, 300) == data + std::string(100, '\0'));
}

// A handle opened read-only changes nothing through fallocate, also while
// another handle has the file (and so its shared data object) open for
// writing: fallocate(2) answers EBADF for a descriptor not open for writing.
TEST_F(FileHandleTest, AReadOnlyHandleNeitherPunchesNorExtends) {
  std::unique_ptr<FileHandle> writer = volume_.Open(kHandleFileId, kHandleReadWrite);
  const std::string data = WritePattern(2 * kHandleBlock, 8);
  HandleWrite(*writer, 0, data);
  writer->Flush();
  std::unique_ptr<FileHandle> reader = volume_.Open(kHandleFileId, kHandleReadOnly);
  const size_t writes_before = StorageWrites();
  for (const bool punch_hole : {true, false}) {
    SCOPED_TRACE(punch_hole ? "punch" : "allocate");
    std::string text;
    EXPECT_EQ(HandleFailureOf([&] { reader->Fallocate(punch_hole, 0, 4 * kHandleBlock, {}); }, &text), EBADF);
    EXPECT_NE(text.find("read-only"), std::string::npos) << text;
  }
  writer->Flush();
  EXPECT_EQ(StorageWrites(), writes_before);
  EXPECT_EQ(SizeOf(*writer), 2 * kHandleBlock);
  EXPECT_TRUE(HandleRead(*reader, 0, 4 * kHandleBlock) == data);
  EXPECT_TRUE(Stored(0, data.size()) == data);
}

// A deferred write-back that gets a flush, or a handle's close, while its
// pass runs runs once more, so that nothing written before either is left
// behind by a pass that started earlier.
TEST_F(FileHandleTest, ADeferredWriteBackRunsOnceMoreForWhatArrivesDuringItsPass) {
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(60);
  file_.io_policy = policy;
  SetFile(file_);
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "the close" : "a flush");
    std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
    const std::string data = WritePattern(kHandleBlock, close ? 8 : 9);
    HandleWrite(*handle, 0, data);
    StorageFault hold;
    hold.kind = StorageFault::Kind::kHold;
    hold.proc_id = StorageProc::kWrite;
    ForEachDevice([&](testcluster::StorageDevice& device) {
      device.ClearFaults();
      device.ClearRequests();
      device.AddFault(hold);
    });
    const int64_t passes = CounterValue("/file/deferred_writeback");
    const int64_t scheduled = volume_.scheduled();
    const size_t finished = volume_.finished().size();

    handle->Flush();
    // The pass is in its write.
    ASSERT_TRUE(WaitUntil([&] { return StorageWrites() >= 1; }));
    if (close) {
      handle.reset();
    } else {
      handle->Flush();
    }
    EXPECT_EQ(volume_.scheduled() - scheduled, 1) << "one write-back at a time";
    ForEachDevice([](testcluster::StorageDevice& device) { device.server()->ReleaseHeldResponses(); });
    volume_.JoinWritebacks();
    EXPECT_EQ(CounterValue("/file/deferred_writeback") - passes, 2);
    EXPECT_EQ(volume_.finished().size() - finished, 1u);
    EXPECT_TRUE(Stored(0, kHandleBlock) == data);
  }
}

// A deferred write-back that fails is reported once, by the next flush,
// which runs at once like every later one; so is a failure of the size
// update that ends the pass.
TEST_F(FileHandleTest, AFailedDeferredWriteBackIsReportedOnceAndLaterFlushesAreSynchronous) {
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(60);
  file_.io_policy = policy;
  SetFile(file_);
  struct FailureCase {
    const char* name;
    std::function<void()> inject;
    // The errno of the report (0: any failure).
    int32_t reported;
  };
  const FailureCase cases[] = {
      {"the data", [&] {
         ForEachDevice([](testcluster::StorageDevice& device) {
           StorageFault fault = StorageFault::Error(pbrpc::STORAGE_ERROR, "disk away");
           fault.proc_id = StorageProc::kWrite;
           device.AddFault(fault);
         });
       }, 0},
      {"the size update", [&] {
         MetadataFault fault;
         fault.proc_id = MetadataProc::kUpdateFileSize;
         fault.posix_errno = ENOSPC;
         cluster_.metadata().AddFault(fault);
       }, EIO},
  };
  int seed = 10;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
    HandleWrite(*handle, 0, WritePattern(kHandleBlock, ++seed));
    c.inject();
    const int64_t scheduled = volume_.scheduled();
    handle->Flush();
    volume_.JoinWritebacks();
    EXPECT_EQ(volume_.scheduled() - scheduled, 1);
    // The replicas that the failed write did not reach fail nothing later.
    ForEachDevice([](testcluster::StorageDevice& device) { device.ClearFaults(); });

    const std::string later = WritePattern(kHandleBlock, ++seed);
    HandleWrite(*handle, kHandleBlock, later);
    std::string text;
    const int32_t failure = HandleFailureOf([&] { handle->Flush(); }, &text);
    EXPECT_NE(failure, 0) << "the lost write-back was reported as done";
    if (c.reported != 0) {
      EXPECT_EQ(failure, c.reported);
      EXPECT_THAT(text, testing::StartsWith("Failed to write back " + cluster_.GlobalFileId(kHandleFileId) + ": "));
    }
    EXPECT_TRUE(Stored(kHandleBlock, kHandleBlock) == later) << "written before the flush returned";
    EXPECT_EQ(HandleFailureOf([&] { handle->Flush(); }), 0) << "reported once";
    EXPECT_EQ(HandleFailureOf([&] { handle->Sync(true); }), 0);
    EXPECT_EQ(volume_.scheduled() - scheduled, 1) << "nothing deferred any more";
  }
}

// A flush that found no failed write-back, while the one in flight fails
// before the flush asks for its own: the flush runs at once, as every flush
// after a failure does, and reports the failure.
TEST_F(FileHandleTest, AFlushThatMeetsAWriteBackFailingMeanwhileRunsAtOnceAndReportsIt) {
  pbrpc::IoPolicy policy;
  policy.set_defer_writeback_after_close_up_to_s(60);
  file_.io_policy = policy;
  SetFile(file_);
  std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
  HandleWrite(*handle, 0, WritePattern(kHandleBlock, 3));
  MetadataFault refused;
  refused.proc_id = MetadataProc::kUpdateFileSize;
  refused.posix_errno = ENOSPC;
  cluster_.metadata().AddFault(refused);
  Gate pass_may_run;
  volume_.SetBeforeWriteback([&] { pass_may_run.Wait(); });
  const size_t finished = volume_.finished().size();
  handle->Flush();

  const std::string later = WritePattern(kHandleBlock, 4);
  HandleWrite(*handle, kHandleBlock, later);
  // The second flush has seen no failure yet: the pass fails now.
  std::atomic<bool> armed{true};
  volume_.SetBeforeSchedule([&] {
    if (!armed.exchange(false)) return;
    pass_may_run.Open();
    ASSERT_TRUE(WaitUntil([&] { return volume_.finished().size() == finished + 1; }));
  });
  std::string text;
  EXPECT_NE(HandleFailureOf([&] { handle->Flush(); }, &text), 0) << "the lost write-back was reported as done";
  EXPECT_THAT(text, testing::HasSubstr("Failed to write back " + cluster_.GlobalFileId(kHandleFileId)));
  volume_.JoinWritebacks();
  EXPECT_TRUE(Stored(kHandleBlock, kHandleBlock) == later) << "written before the flush returned";
  EXPECT_EQ(HandleFailureOf([&] { handle->Flush(); }), 0) << "reported once";
  volume_.SetBeforeSchedule(nullptr);
  volume_.SetBeforeWriteback(nullptr);
}

// Data that cannot reach the storage fails the close that flushes it, once
// the handle is closed: Close throws and a second Close does nothing;
// CloseAndDelete throws after deleting the handle (a leak or a second
// delete shows under ASan) and still hands back the close text.
TEST_F(FileHandleTest, AFailedLastFlushIsThrownByTheCloseOnceTheHandleIsClosed) {
  const auto fail_writes = [&] {
    ForEachDevice([](testcluster::StorageDevice& device) {
      StorageFault fault = StorageFault::Error(pbrpc::ERRNO, "injected write failure", EIO);
      fault.proc_id = StorageProc::kWrite;
      fault.count = -1;
      device.AddFault(fault);
    });
  };
  const auto heal = [&] { ForEachDevice([](testcluster::StorageDevice& device) { device.ClearFaults(); }); };
  const int64_t handles_before = file_definitions::current_file_handles.Value();
  {
    std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadWrite);
    HandleWrite(*handle, 0, WritePattern(kHandleBlock, 1));
    fail_writes();
    EXPECT_NE(HandleFailureOf([&] { handle->Close(); }), 0) << "the lost data was reported as stored";
    heal();
    EXPECT_EQ(HandleFailureOf([&] { handle->Close(); }), 0) << "closed already";
  }
  FileHandle* handle = volume_.Open(kHandleFileId, kHandleReadWrite).release();
  HandleWrite(*handle, 0, WritePattern(kHandleBlock, 2));
  fail_writes();
  std::string text = "untouched";
  EXPECT_NE(HandleFailureOf([&] { handle->CloseAndDelete(&text); }), 0);
  EXPECT_NE(text, "untouched");
  heal();
  EXPECT_EQ(file_definitions::current_file_handles.Value(), handles_before);

  // With nothing left to write the close succeeds.
  handle = volume_.Open(kHandleFileId, kHandleReadWrite).release();
  EXPECT_EQ(HandleFailureOf([&] { handle->CloseAndDelete(nullptr); }), 0);
}

// "velmora.ec_catchup" and "velmora.ec_check_consistency" change the
// file's data: a handle that may not write asks them only for uid 0.
TEST_F(FileHandleTest, RepairAttributesNeedAWritableHandleOrUidZero) {
  constexpr char kRefused[] = "FAILED: Trying to write on a read-only file handle.";
  std::unique_ptr<FileHandle> reader = volume_.Open(kHandleFileId, kHandleReadOnly);
  std::unique_ptr<FileHandle> writer = volume_.Open(kHandleFileId, kHandleReadWrite);
  for (const char* name : {"velmora.ec_catchup", "velmora.ec_check_consistency"}) {
    SCOPED_TRACE(name);
    std::string value;
    ASSERT_TRUE(reader->GetClientXattr(name, &value));
    EXPECT_EQ(value, kRefused);
    {
      testing_support::ScopedCallerContext user(1000, 1, "user");
      ASSERT_TRUE(reader->GetClientXattr(name, &value));
      EXPECT_EQ(value, kRefused);
    }
    {
      testing_support::ScopedCallerContext root(0, 1, "root");
      ASSERT_TRUE(reader->GetClientXattr(name, &value));
      EXPECT_NE(value, kRefused);
    }
    ASSERT_TRUE(writer->GetClientXattr(name, &value));
    EXPECT_NE(value, kRefused);
  }
}

// The object of a stub file, served in ranges over HTTP on a free loopback
// port.
class StubObjectServer {
 public:
  explicit StubObjectServer(std::string object) : object_(std::move(object)) {
    // One request per connection: stopping never waits for an idle one.
    server_.set_keep_alive_max_count(1);
    server_.Get("/store/object", [this](const httplib::Request& request, httplib::Response& response) {
      // Exactly the bytes asked for, as a store sends them.
      const_cast<httplib::Request&>(request).ranges.clear();
      int64_t first = 0;
      int64_t last = 0;
      std::sscanf(request.get_header_value("Range").c_str(), "bytes=%ld-%ld", &first, &last);
      const int64_t size = static_cast<int64_t>(object_.size());
      last = std::min(last, size - 1);
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                               std::to_string(size));
      response.set_content(object_.substr(first, last - first + 1), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StubObjectServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/store/object"; }

 private:
  const std::string object_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A stub file's handle reads its data from the external location, through
// the open-file wrapper, and refuses to write.
TEST_F(FileHandleTest, AStubIsReadThroughItsHandleFromItsExternalLocation) {
  testing_support::ScopedTunable allow_http("external_location.allow_http", "true");
  const std::string object = WritePattern(3 * kHandleBlock + 10, 12);
  StubObjectServer server(object);
  MetadataFile stub = cluster_.ReplicatedFile(kHandleFileId);
  stub.size = static_cast<int64_t>(object.size());
  pbrpc::openResponse_ExternalLocation location;
  location.set_object_url(server.url());
  location.set_location_type(pbrpc::openResponse_ExternalLocation::S3);
  location.set_location_id("store-1");
  location.set_expiration_timestamp_ms(INT64_MAX / 2);
  location.set_bucket_url("http://127.0.0.1/store");
  stub.external_location = location;
  SetFile(stub);

  std::unique_ptr<FileHandle> handle = volume_.Open(kHandleFileId, kHandleReadOnly);
  EXPECT_EQ(SizeOf(*handle), static_cast<int64_t>(object.size()));
  EXPECT_TRUE(HandleRead(*handle, 0, kHandleBlock) == object.substr(0, kHandleBlock));
  EXPECT_TRUE(HandleRead(*handle, 2 * kHandleBlock + 5, 1000) == object.substr(2 * kHandleBlock + 5, 1000));
  std::unique_ptr<FileHandle> writer = volume_.Open(kHandleFileId, kHandleReadWrite);
  EXPECT_EQ(HandleFailureOf([&] { HandleWrite(*writer, 0, "x"); }), ENXIO);
}

}  // namespace
}  // namespace velmora
