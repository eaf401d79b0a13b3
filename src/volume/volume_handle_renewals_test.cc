/*
 * Runs a volume against a metadata service inside the test process and checks what renewals send
 * and what their answers do to open files. A test opens files, changes the service's state or adds
 * a fault, and then starts either the periodic walk or a triggered renewal. Since answers arrive
 * on other threads, it waits for a count to reach zero before it looks at requests, metrics, log
 * or file state. Handles are kept by the fixture and dropped before the volume stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file/file_handle.h"
#include "file/file_info.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_control.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/volume_cluster.h"
#include "tests/support/wait_until.h"
#include "volume/helper.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_fixture.h"
#include "volume/posix_test_context.h"
#include "volume/volume_handle.h"

namespace velmora {
namespace {

using testcluster::MetadataFault;
using testcluster::MetadataProc;
using testing_support::PosixTestContext;
using testing_support::ScopedCurrentContext;
using testing_support::ScopedTunable;
using testing_support::VolumeCluster;

// The shared fixture's started volume, with the handles a test opens kept
// until it ends.
class VolumeRenewalTest : public testing_support::InodeOperationsFixture {
 protected:
  // The order matters: closing a handle needs the running volume, so the handles go first.
  void TearDown() override {
    handles_.clear();
    StopVolume();
  }

  // Counts periodic and triggered calls alike, as both use the same procedure.
  size_t RenewCalls() {
    return cluster_.metadata().call_count(MetadataProc::kMrcInterfaceId, MetadataProc::kRenewMultipleCredentials);
  }
  std::vector<pbrpc::RenewMultipleCredentialsRequest> RenewRequests() {
    return cluster_.metadata().LastRequests<pbrpc::RenewMultipleCredentialsRequest>(
        MetadataProc::kMrcInterfaceId, MetadataProc::kRenewMultipleCredentials);
  }
  // Opens the file through the inode operations; the handle stays open.
  std::shared_ptr<FileInfo> OpenHeld(int64_t id) {
    // Without being stored the handle would be destroyed at the end of the statement and the file
    // closed again.
    handles_.emplace_back(operations_->OpenFile(0, file_id_t(id), pbrpc::SYSTEM_V_FCNTL_H_O_RDWR, false, 0,
                                                false, nullptr, nullptr, false));
    // Gives the test a second reference to the file, or nullptr if it is not open.
    return volume_->MaybeGetFileInfo(file_id_t(id), false);
  }
  // Returns when the answers have been handled, including a reopen they started. The assertion
  // leaves only this helper, so a test goes on after a timeout.
  void RenewAndWait(size_t batch_size = 1000) {
    volume_->RenewOpenFileCredentials(batch_size);
    ASSERT_TRUE(WaitUntil([&] { return volume_->renewals_in_flight() == 0; }));
  }
  void AlwaysFailRenewals(int32_t error_type) {
    // The count of -1 keeps the fault in place for later calls too, as tests make several.
    cluster_.metadata().AddFault({.kind = MetadataFault::Kind::kError,
                                  .interface_id = MetadataProc::kMrcInterfaceId,
                                  .proc_id = MetadataProc::kRenewMultipleCredentials,
                                  .error_type = error_type,
                                  .count = -1});
  }

  std::vector<std::unique_ptr<FileHandle>> handles_;
};

// IO_ERROR is chosen because it changes nothing in the files: they stay in the list and are not
// stopped, so the second walk can renew those still open.
TEST_F(VolumeRenewalTest, OpenFilesGoOutInBatchesOfTheLimit) {
  // Files opened without data access: what counts is the batching (the
  // periodic walk's limit is 1000; 25 files in batches of 10 show the same).
  AlwaysFailRenewals(pbrpc::IO_ERROR);
  std::vector<std::shared_ptr<FileInfo>> files;
  for (int64_t id = 100; id < 125; ++id) {
    // Only the vector holds these files, so shrinking it later closes them. Only id 100 is opened
    // without atime updates.
    files.push_back(volume_->GetFileInfoOrCreate(cluster_.GlobalFileId(id), kRootDirectoryId, nullptr, false,
                                                 "f", false, nullptr, false, false,
                                                 /*no_atime_update=*/id == 100, nullptr));
  }
  RenewAndWait(10);
  // The walk sends after the 10th and the 20th file, and the remaining 5 after its loop.
  ASSERT_EQ(RenewCalls(), 3u);
  std::vector<pbrpc::RenewMultipleCredentialsRequest> sent = RenewRequests();
  ASSERT_EQ(sent.size(), 3u);
  std::vector<int> sizes;
  for (const auto& request : sent) sizes.push_back(request.file_access_capability_size());
  // The calls are in flight together and may be recorded in any order.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{5, 10, 10}));
  // The batch with the no-atime file asks for no atime updates.
  int no_atime = 0;
  for (const auto& request : sent) no_atime += request.no_atime_update() ? 1 : 0;
  EXPECT_EQ(no_atime, 1);
  // Closed files leave the list at the next walk.
  files.resize(4);
  RenewAndWait(10);
  // Three calls before and one now: 21 entries were dropped and the remaining 4 fit into one
  // batch.
  EXPECT_EQ(RenewCalls(), 4u);
  EXPECT_EQ(RenewRequests().back().file_access_capability_size(), 4);
  EXPECT_EQ(volume_->renewal_list_size(), 4u);
}

// Has two halves: first the service accepts the reopen and the file gets the new signature, then
// it refuses the reopen.
TEST_F(VolumeRenewalTest, AnInvalidSignatureReopensWithTheLastOpensCredentials) {
  testcluster::MetadataFile signed_file;
  signed_file.signature = "first-signature-secret";
  const int64_t id = cluster_.metadata().MakeFile(1, "signed", signed_file);
  const std::shared_ptr<FileInfo> file = OpenHeld(id);
  ASSERT_NE(file, nullptr);
  // The service no longer accepts the file's signature.
  signed_file = *cluster_.metadata().file(id);
  signed_file.signature = "second-signature-secret";
  cluster_.metadata().SetFile(signed_file);
  // Taken after the first open, so that just the reopen is counted.
  const size_t opens = cluster_.metadata().open_requests().size();
  const int64_t reopened = CounterValue("/file/reopen_invalid_signature");
  ScopedLogCapture log;
  RenewAndWait();
  ASSERT_TRUE(WaitUntil([&] { return cluster_.metadata().open_requests().size() == opens + 1; }));
  // The service records the request before the client has its answer, so the capability is read
  // only after the reopen has ended.
  ASSERT_TRUE(WaitUntil([&] { return volume_->renewals_in_flight() == 0; }));
  EXPECT_EQ(CounterValue("/file/reopen_invalid_signature"), reopened + 1);
  const pbrpc::CreateOrOpenRequest reopen = cluster_.metadata().open_requests().back();
  EXPECT_EQ(reopen.open_file_id(), id);
  EXPECT_EQ(reopen.volume_uuid(), cluster_.metadata().volume_uuid());
  pbrpc::FileAccessCapability capability;
  file->GetFileAccessCapability(&capability);
  // The same FileInfo now carries the new signature; the handle was not opened again.
  EXPECT_EQ(capability.signature(), "second-signature-secret");
  EXPECT_TRUE(log.Contains("Credentials renew of " + cluster_.GlobalFileId(id) +
                           " failed with invalid signature. Trying to reopen the file."));
  // The warning prints the capability, which must not reveal its signature.
  EXPECT_FALSE(log.Contains("first-signature-secret"));
  // The second half relies on this: a stopped file would not be sent by the next walk.
  EXPECT_FALSE(file->IsCredentialsRenewalStopped());

  // A reopen the service refuses is counted and names the user.
  signed_file.signature = "third-signature-secret";
  cluster_.metadata().SetFile(signed_file);
  // The errno reaches the client as a PosixErrorException, the case that TryReOpenFileInfo counts
  // as a failure.
  cluster_.metadata().AddFault({.kind = MetadataFault::Kind::kErrno,
                                .interface_id = MetadataProc::kPosixInterfaceId,
                                .proc_id = MetadataProc::kCreateOrOpen,
                                .posix_errno = EACCES});
  const int64_t failures = CounterValue("/file/reopen_invalid_signature_failures");
  RenewAndWait();
  ASSERT_TRUE(WaitUntil(
      [&] { return CounterValue("/file/reopen_invalid_signature_failures") == failures + 1; }));
  // The counter goes up before the line is logged, so the log needs a wait of its own.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("current user: root cannot reopen the file " +
                                                  cluster_.GlobalFileId(id)); }));
}

// The whole call succeeds here and the error stands in the file's own entry, unlike in the test
// after this one.
TEST_F(VolumeRenewalTest, ADeletedFileIsNoLongerRenewed) {
  const int64_t id = cluster_.metadata().MakeFile(1, "doomed");
  const std::shared_ptr<FileInfo> file = OpenHeld(id);
  // A stub with its own channel goes past the volume, so the client does not learn of the deletion
  // until it renews.
  pbrpc::PosixFileService admin(cluster_.channels().CreateChannel({cluster_.metadata().target()}));
  {
    pbrpc::UnlinkRequest request;
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.set_parent_id(1);
    request.set_name("doomed");
    pbrpc::UnlinkResponse response;
    RpcControl control;
    admin.unlink(&control, &request, &response);
    // No callback is set, so the test waits for the unlink to finish before it sends the forget.
    control.Wait();
  }
  {
    pbrpc::ForgetRequest request;
    // Unlink removed the name; this removes the file by its id, after which the service reports it
    // as deleted.
    request.set_volume_uuid(cluster_.metadata().volume_uuid());
    request.add_file_or_directory_id(id);
    pbrpc::ForgetResponse response;
    RpcControl control;
    admin.forgetEntry(&control, &request, &response);
    control.Wait();
  }
  ScopedLogCapture log;
  RenewAndWait();
  EXPECT_TRUE(log.Contains("Credentials renew of " + cluster_.GlobalFileId(id) +
                           " failed with permanent error DELETED_FILE"));
  EXPECT_TRUE(file->IsCredentialsRenewalStopped());
  const size_t calls = RenewCalls();
  RenewAndWait();
  // The file is skipped and an empty batch is not sent, so the second walk makes no call at all.
  EXPECT_EQ(RenewCalls(), calls);
}

// Here the RPC itself fails, so the error applies to all files of the request. ENTITY_NOT_FOUND is
// the one type that stops their renewals.
TEST_F(VolumeRenewalTest, AFailedCallOfAVolumeTheServiceDoesNotKnowMarksItsFilesDeleted) {
  const int64_t id = cluster_.metadata().MakeFile(1, "gone");
  const std::shared_ptr<FileInfo> file = OpenHeld(id);
  AlwaysFailRenewals(pbrpc::ENTITY_NOT_FOUND);
  ScopedLogCapture log;
  RenewAndWait();
  EXPECT_TRUE(log.Contains("Renewing file access capabilities failed. Error: "));
  EXPECT_TRUE(file->IsCredentialsRenewalStopped());
  // Its pending size update is still sent by the walk; no renewal is.
  const size_t calls = RenewCalls();
  RenewAndWait();
  EXPECT_EQ(RenewCalls(), calls);
}

// The registry's configuration sets tunables while the client runs: a
// period of a day or more for the volume's timers waits about a day instead
// of failing the timer's assertion and ending the client at the next open.
TEST_F(VolumeRenewalTest, TimerPeriodsOfADayOrMoreDoNotEndTheClient) {
  // The fixture has already started the volume with the default periods, so it is restarted to
  // create its timers with the new ones.
  StopVolume();
  // The largest int32_t, in seconds; turned into milliseconds it no longer fits 32 bits.
  ScopedTunable renewals("periodic_volume_tasks_interval_s", "2147483647");
  // Exactly one day: 24 * 3600 * 1000 ms.
  ScopedTunable collection("lazy_close_gc_interval_ms", "86400000");
  StartVolume();
  // An ordinary answer for a name that does not exist shows that the volume started and still
  // serves requests.
  EXPECT_EQ(LookUpId(kRootDirectoryId, "missing"), -ENOENT);
}

TEST_F(VolumeRenewalTest, AFailedTriggeredRenewalIsReleased) {
  const int64_t id = cluster_.metadata().MakeFile(1, "triggered");
  const std::shared_ptr<FileInfo> file = OpenHeld(id);
  AlwaysFailRenewals(pbrpc::IO_ERROR);
  pbrpc::ReplicaSet replicas;
  // The trigger is given the version of the replica set in use. Reading it once is enough for both
  // rounds, as a failed renewal brings no new layout.
  file->credentials_holder()->GetReplicaSet(0, 0, &replicas);
  // The second round is the real check: if the first failure left its renewal pending, the next
  // trigger would not send a call.
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    file->credentials_holder()->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, replicas.version());
    // Waits on the holder's own count, which the failure handler lowers through RenewalFinished.
    ASSERT_TRUE(WaitUntil([&] { return file->credentials_holder()->pending_renewals() == 0; }));
    // Each trigger sent a call of its own, for one capability without atime
    // updates.
    EXPECT_EQ(RenewCalls(), round);
    EXPECT_TRUE(RenewRequests().back().no_atime_update());
    EXPECT_EQ(RenewRequests().back().file_access_capability_size(), 1);
  }
}

// Checks the path where the answer finds no open file and the holder is released directly.
TEST_F(VolumeRenewalTest, ATriggeredRenewalOfAFileClosedMeanwhileIsReleased) {
  const int64_t id = cluster_.metadata().MakeFile(1, "closing");
  std::shared_ptr<FileInfo> file = OpenHeld(id);
  // The answer is held until the file's last handle went.
  cluster_.metadata().AddFault({.kind = MetadataFault::Kind::kHold,
                                .interface_id = MetadataProc::kMrcInterfaceId,
                                .proc_id = MetadataProc::kRenewMultipleCredentials});
  pbrpc::ReplicaSet replicas;
  file->credentials_holder()->GetReplicaSet(0, 0, &replicas);
  file->credentials_holder()->TriggerRenewal(pbrpc::CAPABILITY_INVALID, 0, 0, replicas.version());
  // The renewal must have reached the service before the close starts, so that the close meets it
  // in flight.
  ASSERT_TRUE(cluster_.metadata().WaitForCalls(MetadataProc::kMrcInterfaceId,
                                               MetadataProc::kRenewMultipleCredentials, 1));
  // Lives until the close below ends, which waits for the answer.
  CredentialsHolder* holder = file->credentials_holder();
  // A thread of its own is needed: the close blocks until the held answer is let go, which this
  // thread does further down.
  std::thread closer([&] {
    // Both references have to go, this one and the stored handle, before the file is closed.
    file.reset();
    handles_.clear();
  });
  // The close waits for the answer, which releases the holder it was asked
  // for.
  ASSERT_TRUE(WaitUntil([&] { return holder->renewals_stopped(); }));
  // The close has begun but the answer is still held, so the one renewal is pending and the holder
  // has to be alive.
  EXPECT_EQ(holder->pending_renewals(), 1);
  ScopedLogCapture log;
  cluster_.metadata().server().ReleaseHeldResponses();
  // Returns only if the answer ended the pending renewal; otherwise the close would still be
  // waiting.
  closer.join();
  ASSERT_TRUE(WaitUntil([&] { return volume_->open_files().size() == 0; }));
  // Released by the answer, not by the call's time-out.
  EXPECT_FALSE(log.Contains("Renewing file access capabilities failed"));
}

}  // namespace
}  // namespace velmora
