// What advisory locks cost, each beside its raw baseline in the same run.
//
// BM_ReadPathLockCheck: what a read pays for locks while none is held and
// none was lost: the lost-lock test (WaitForLockRenewal) and
// CheckIfBlockIsPartiallyLocked of an unaligned range on an empty table,
// against BM_PlainCallBaseline, one call of a function the compiler may not
// inline.  Bar: at most 5x the plain call, and no heap allocation.
//
// BM_SetLockUnlock: one F_SETLK and its release through the manager
// against the storage double on loopback (the storage stub of a real base
// file), against BM_BareStubSetLockUnlock, the same setLock and unlock
// requests sent through the bare stub, and BM_RawLoopbackRoundTrip64, a
// 64-byte request and answer on a bare loopback TCP connection.  Bar: the
// manager at most 1.1x the bare stub calls.
#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/counted_allocations.h"
#include "bench/raw_loopback_peer.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/advisory_lock_manager.h"
#include "io/base_file.h"
#include "rpc/rpc_control.h"
#include "tests/support/segment_cluster.h"
#include "time/time_sync.h"

namespace velmora {
namespace {

[[gnu::noinline]] bool PlainCall(int64_t offset) {
  benchmark::DoNotOptimize(offset);
  return offset < 0;
}

void BM_PlainCallBaseline(benchmark::State& state) {
  int64_t offset = 100;
  for (auto _ : state) {
    bool answer = PlainCall(offset);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_PlainCallBaseline);

void BM_ReadPathLockCheck(benchmark::State& state) {
  AdvisoryLockManager manager("bench", "bench:1");
  const int64_t allocations = bench_support::HeapAllocations();
  for (auto _ : state) {
    bool lost = manager.WaitForLockRenewal();
    bool partial = manager.CheckIfBlockIsPartiallyLocked(100, 5000, 4096);
    benchmark::DoNotOptimize(lost);
    benchmark::DoNotOptimize(partial);
  }
  state.counters["allocations"] = static_cast<double>(bench_support::HeapAllocations() - allocations);
}
BENCHMARK(BM_ReadPathLockCheck);

// The storage side of one file on one device of the double, and the stub of
// its stripe 0 as the plain file hands it to the lock manager.
class LockBenchFile {
 public:
  LockBenchFile()
      : cluster_(testing_support::SegmentClusterSettings{
            .file_id = "bench:1", .stripes = 1, .devices = {1}, .own_buffer_pool = true}) {
    TimeSync::GetInstance();
    cluster_.StopRecording();
    base_file_ = cluster_.base_file_factory().Create(cluster_.StripeFileId(0), 0, 0, false, nullptr);
  }
  osd::StorageService* stub() const { return base_file_->storage_service(); }

 private:
  testing_support::SegmentCluster cluster_;
  std::unique_ptr<BaseFile> base_file_;
};

void BM_SetLockUnlock(benchmark::State& state) {
  LockBenchFile file;
  AdvisoryLockManager manager("bench", "bench:1");
  manager.SetClient(file.stub(), false);
  for (auto _ : state) {
    manager.SetPosixLock(7, 0, 4096, true, false);
    manager.ReleaseLock(7, 0, 4096, true);
  }
  manager.StopAndReleaseAllLocks();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetLockUnlock)->UseRealTime();

void BM_BareStubSetLockUnlock(benchmark::State& state) {
  LockBenchFile file;
  AdvisoryLockManager owner_ids("bench", "bench:1");
  osd::Lock lock;
  lock.set_owner_id(owner_ids.GetGlobalOwnerId(7));
  lock.set_offset(0);
  lock.set_length(4096);
  lock.set_exclusive(true);
  lock.set_lock_namespace(osd::Lock::POSIX);
  lock.set_shared_access(false);
  lock.set_prevent_deletion(false);
  lock.set_request_write(false);
  for (auto _ : state) {
    {
      osd::StorageServiceRequest request;
      *request.mutable_set_lock_request()->add_lock() = lock;
      request.mutable_set_lock_request()->set_wait_for_lock(false);
      osd::StorageServiceResponse response;
      RpcControl control;
      control.set_priority(4);
      file.stub()->setLock(&control, &request, &response);
      control.Wait();
    }
    {
      osd::StorageServiceRequest request;
      osd::Lock* unlock = request.mutable_unlock_request()->mutable_lock();
      unlock->set_owner_id(lock.owner_id());
      unlock->set_offset(0);
      unlock->set_length(4096);
      unlock->set_exclusive(true);
      osd::StorageServiceResponse response;
      RpcControl control;
      control.set_priority(4);
      file.stub()->unlock(&control, &request, &response);
      control.Wait();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStubSetLockUnlock)->UseRealTime();

void BM_RawLoopbackRoundTrip64(benchmark::State& state) {
  bench_support::RawLoopbackPeer peer(64, 64);
  for (auto _ : state) peer.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawLoopbackRoundTrip64)->UseRealTime();

}  // namespace
}  // namespace velmora
