/*
 * Runs the limiter against a test storage device that can hold back its answers, which freezes
 * deletes in flight while a test looks at counters, gauges and the requests that arrived. Letting
 * the answers go moves the queue on by one step. The limits are lowered for single tests, so a
 * handful of deletes is enough to fill the slots and the backlog. Whatever happens on other
 * threads is awaited by polling, not assumed.
 */
#include "io/delete_file_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/counter_metrics.h"
#include "net/global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/rpc_channel.h"
#include "tests/cluster/test_channel.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/stripe_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/metric_lookup.h"
#include "tests/support/scoped_tunable.h"
#include "tests/support/wait_until.h"
#include "threads/operation_context.h"

namespace velmora {
namespace {

using testcluster::TestChannel;
using testcluster::StorageCluster;
using testcluster::StorageFault;
using testcluster::StorageProc;

// One device with id 1 serves all deletes, so its request list is the full record of what was
// sent.
class DeleteFileLimiterTest : public ::testing::Test {
 protected:
  DeleteFileLimiterTest()
      : cluster_(StorageCluster::Options{.device_ids = {1}}),
        channels_({.names = testcluster::StorageDeviceNames(cluster_)}) {}

  // Every answer to a delete waits for Release().
  void HoldAnswers() {
    StorageFault hold;
    hold.kind = StorageFault::Kind::kHold;
    hold.proc_id = StorageProc::kDeleteFile;
    // With -1 the fault is not used up by the first delete: those sent after a Release are held
    // too, and each step needs a Release of its own.
    hold.count = -1;
    device().AddFault(hold);
  }
  void Release() { device().server()->ReleaseHeldResponses(); }

  testcluster::StorageDevice& device() { return cluster_.device(1); }

  std::unique_ptr<osd::StorageService> Stub() {
    // A new channel per delete, as the limiter takes over the stub together with its channel.
    // Deletes sent at the same time therefore have no fixed order of arrival.
    return std::make_unique<osd::StorageService>(channels_.CreateChannel({testcluster::StorageDeviceTarget(1)}));
  }
  static std::unique_ptr<osd::StorageServiceRequest> Request(int i) {
    auto request = std::make_unique<osd::StorageServiceRequest>();
    request->set_device_id(1);
    request->set_storage_file_id("gone-" + std::to_string(i) + "#0,0");
    // The call is made for its side effect: it marks the empty sub-request as present.
    request->mutable_delete_file_request();
    return request;
  }
  void Delete(DeleteFileLimiter* limiter, int i) {
    auto stub = Stub();
    auto request = Request(i);
    limiter->Delete(std::move(stub), std::move(request), 0);
  }

  // The storage files whose deletes reached the device, in arrival order.
  std::vector<std::string> Deleted() {
    std::vector<std::string> ids;
    for (const auto& r : device().requests()) {
      if (r.proc_id == StorageProc::kDeleteFile) ids.push_back(r.request.storage_file_id());
    }
    return ids;
  }
  bool DeviceSaw(size_t n) {
    // Waits for exactly n, so a delete sent beyond the limit can make this fail instead of
    // slipping through.
    return WaitUntil([&] { return Deleted().size() == n; });
  }

  static int64_t BacklogGauge() {
    // The gauge is shared by all limiters in the process. The tests compare its plain value, which
    // works because each limiter has drained before it is gone.
    return MetricByName<GaugeMetricWithStats>("/client/file/deletes_in_backlog")->Value();
  }
  static int64_t InFlightGauge() {
    return MetricByName<GaugeMetricWithStats>("/client/file/deletes_in_flight")->Value();
  }

  // Declared first and so destroyed last, after the cluster and the channels.
  ScopedGlobalBufferPool pool_{ScopedGlobalBufferPool::kHeapAllocator};
  StorageCluster cluster_;
  TestChannel channels_;
};

TEST_F(DeleteFileLimiterTest, OldestFirstAndNeverMoreInFlightThanTheLimit) {
  testing_support::ScopedTunable concurrency("delete_concurrency_limit", "2");
  HoldAnswers();
  DeleteFileLimiter limiter;
  // The first call sends delete 0. The other four find it in flight and just queue, so one slot
  // stays empty although the limit is 2: 1 in flight and 4 in the backlog.
  for (int i = 0; i < 5; ++i) Delete(&limiter, i);
  // Nothing was in flight: the first caller sent its own delete; the others
  // wait for completions.
  ASSERT_TRUE(DeviceSaw(1));
  EXPECT_EQ(limiter.in_flight(), 1);
  EXPECT_EQ(limiter.outstanding(), 5);
  EXPECT_EQ(BacklogGauge(), 4);
  EXPECT_EQ(InFlightGauge(), 1);

  // The freed slot and the second one go to the two oldest waiting deletes
  // (each on its own connection: their arrival order is open).
  Release();
  ASSERT_TRUE(DeviceSaw(3));
  // The count drops only after the completion has started the next deletes, so arrival at the
  // device does not yet mean that it is down to 4.
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 4; }));
  EXPECT_EQ(limiter.in_flight(), 2);
  EXPECT_EQ(BacklogGauge(), 2);
  std::vector<std::string> started = Deleted();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"gone-0#0,0", "gone-1#0,0", "gone-2#0,0"}));

  Release();
  ASSERT_TRUE(DeviceSaw(5));
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 2; }));
  EXPECT_EQ(limiter.in_flight(), 2);
  EXPECT_EQ(BacklogGauge(), 0);

  Release();
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 0; }));
  started = Deleted();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"gone-0#0,0", "gone-1#0,0", "gone-2#0,0", "gone-3#0,0",
                                               "gone-4#0,0"}));
  for (const auto& r : device().requests()) EXPECT_TRUE(r.request.has_delete_file_request());
  // Needs no waiting: a completion lowers this gauge before it lowers the outstanding count, which
  // was already seen at 0.
  EXPECT_EQ(InFlightGauge(), 0);
}

TEST_F(DeleteFileLimiterTest, FullBacklogBlocksAndACancelledWaiterGivesUp) {
  testing_support::ScopedTunable concurrency("delete_concurrency_limit", "1");
  testing_support::ScopedTunable backlog("delete_backlog_limit", "1");
  HoldAnswers();
  DeleteFileLimiter limiter;
  Delete(&limiter, 0);  // in flight
  Delete(&limiter, 1);  // in the backlog
  ASSERT_TRUE(DeviceSaw(1));

  // A third caller waits for room in the backlog.
  std::atomic<bool> third_accepted{false};
  std::thread third([&] {
    Delete(&limiter, 2);
    third_accepted.store(true);
  });
  // A blocked caller is counted too, which lets the test see that the third one has entered
  // Delete.
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 3; }));

  // A fourth one whose operation is cancelled while it waits.
  TestOperationContext context;
  std::atomic<int> fourth_errno{0};
  std::atomic<bool> kept_with_caller{false};
  // Stays at -1 unless the exception arrives, so the later check for at least 0 also proves that
  // it was thrown.
  std::atomic<int64_t> cancel_to_throw_ms{-1};
  std::atomic<int64_t> cancelled_at_ns{0};
  std::thread fourth([&] {
    // Set inside the thread that calls Delete, since the limiter asks for the current operation of
    // the calling thread.
    OperationContext::SetCurrent(&context);
    auto stub = Stub();
    auto request = Request(3);
    try {
      limiter.Delete(std::move(stub), std::move(request), 0);
    } catch (const PosixErrorException& e) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      cancel_to_throw_ms.store(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   now - std::chrono::nanoseconds(cancelled_at_ns.load()))
                                   .count());
      fourth_errno.store(e.posix_errno());
      kept_with_caller.store(stub != nullptr && request != nullptr);
    }
    OperationContext::ClearCurrent();
  });
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 4; }));
  // Taken before Cancel, so the measured delay cannot come out negative.
  cancelled_at_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
  context.Cancel();
  fourth.join();
  EXPECT_EQ(fourth_errno.load(), EINTR);
  EXPECT_TRUE(kept_with_caller.load());
  EXPECT_GE(cancel_to_throw_ms.load(), 0);
  // A waiter looks at its cancellation at least once every 1000 ms; the rest is slack for a slow
  // machine.
  EXPECT_LT(cancel_to_throw_ms.load(), 2500);
  // The cancelled caller took back its count, from 4 to 3.
  EXPECT_EQ(limiter.outstanding(), 3);
  EXPECT_FALSE(third_accepted.load());

  // The first completion moves the backlog on and lets the third caller in.
  Release();
  ASSERT_TRUE(DeviceSaw(2));
  third.join();
  EXPECT_TRUE(third_accepted.load());
  Release();
  ASSERT_TRUE(DeviceSaw(3));
  Release();
  ASSERT_TRUE(WaitUntil([&] { return limiter.outstanding() == 0; }));
  // No sorting here: with a limit of 1 each delete is sent after the one before it completed, so
  // the order is exact. The cancelled gone-3 never reached the device.
  EXPECT_EQ(Deleted(), (std::vector<std::string>{"gone-0#0,0", "gone-1#0,0", "gone-2#0,0"}));
}

TEST_F(DeleteFileLimiterTest, FailedDeleteIsCountedAndFreesItsSlot) {
  testing_support::ScopedTunable concurrency("delete_concurrency_limit", "1");
  auto* failed = MetricByName<CounterMetric>("/client/file/deletes_failed");
  const int64_t failed_before = failed->Value();
  StorageFault error = StorageFault::Error(pbrpc::ERRNO, "no space for the tombstone", pbrpc::POSIX_ERROR_EIO);
  error.proc_id = StorageProc::kDeleteFile;
  device().AddFault(error);
  ScopedLogCapture capture;
  {
    DeleteFileLimiter limiter;
    Delete(&limiter, 0);
    Delete(&limiter, 1);
  }
  // The destructor waited for both.
  EXPECT_EQ(Deleted().size(), 2u);
  // One failure for two deletes: the second was still sent although the limit is 1, so the failed
  // one gave its slot back.
  EXPECT_EQ(failed->Value() - failed_before, 1);
  EXPECT_TRUE(capture.Contains("Deleting file data of gone-0#0,0 unsuccessful: "));
  EXPECT_FALSE(capture.Contains("Deleting file data of gone-1#0,0"));
}

TEST_F(DeleteFileLimiterTest, DestructionWaitsForDeletesInFlight) {
  HoldAnswers();
  // On the heap, so that another thread can destroy it while this one watches.
  auto limiter = std::make_unique<DeleteFileLimiter>();
  Delete(limiter.get(), 0);
  ASSERT_TRUE(DeviceSaw(1));
  std::atomic<bool> destroyed{false};
  std::thread closer([&] {
    limiter.reset();
    destroyed.store(true);
  });
  // The answer is still held, so the destructor has to be waiting; the full 100 ms pass when all
  // is well.
  EXPECT_FALSE(WaitUntil([&] { return destroyed.load(); }, std::chrono::milliseconds(100)));
  Release();
  closer.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace velmora
