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
// file), against the same setLock and unlock requests sent through the bare
// stub, alternating in one loop (its "ratio"); BM_BareStubSetLockUnlock is
// the bare pair alone, and BM_RawLoopbackRoundTrip64 a 64-byte request and
// answer on a bare loopback TCP connection.  Bar: the manager at most 1.1x
// the bare stub calls.
#include <algorithm>
#include <chrono>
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

// The setLock and unlock requests of one F_SETLK and its release, sent
// through the bare stub as the manager sends them.
class BareStubLockCalls {
 public:
  BareStubLockCalls(osd::StorageService* stub, const std::string& owner_id) : stub_(stub) {
    lock_.set_owner_id(owner_id);
    lock_.set_offset(0);
    lock_.set_length(4096);
    lock_.set_exclusive(true);
    lock_.set_lock_namespace(osd::Lock::POSIX);
    lock_.set_shared_access(false);
    lock_.set_prevent_deletion(false);
    lock_.set_request_write(false);
  }

  void SetAndUnlock() {
    {
      osd::StorageServiceRequest request;
      *request.mutable_set_lock_request()->add_lock() = lock_;
      request.mutable_set_lock_request()->set_wait_for_lock(false);
      osd::StorageServiceResponse response;
      RpcControl control;
      control.set_priority(AdvisoryLockManager::kLockRpcPriority);
      stub_->setLock(&control, &request, &response);
      control.Wait();
    }
    {
      osd::StorageServiceRequest request;
      osd::Lock* unlock = request.mutable_unlock_request()->mutable_lock();
      unlock->set_owner_id(lock_.owner_id());
      unlock->set_offset(0);
      unlock->set_length(4096);
      unlock->set_exclusive(true);
      osd::StorageServiceResponse response;
      RpcControl control;
      control.set_priority(AdvisoryLockManager::kLockRpcPriority);
      stub_->unlock(&control, &request, &response);
      control.Wait();
    }
  }

 private:
  osd::StorageService* const stub_;
  osd::Lock lock_;
};

int64_t LockBenchNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The manager's pair and the bare stub's pair alternate in every iteration
// on the same connection, so that both meet the same load of a shared
// machine; the iteration time is the manager's, "bare_stub_ns" the bare
// pair's mean and "ratio" the manager's total over the bare one's.
void BM_SetLockUnlock(benchmark::State& state) {
  LockBenchFile file;
  AdvisoryLockManager manager("bench", "bench:1");
  manager.SetClient(file.stub(), false);
  BareStubLockCalls bare(file.stub(), manager.GetGlobalOwnerId(8));
  int64_t manager_ns = 0;
  int64_t bare_ns = 0;
  for (auto _ : state) {
    const int64_t start = LockBenchNowNs();
    manager.SetPosixLock(7, 0, 4096, true, false);
    manager.ReleaseLock(7, 0, 4096, true);
    const int64_t between = LockBenchNowNs();
    bare.SetAndUnlock();
    const int64_t end = LockBenchNowNs();
    manager_ns += between - start;
    bare_ns += end - between;
    state.SetIterationTime(static_cast<double>(between - start) / 1e9);
  }
  manager.StopAndReleaseAllLocks();
  state.SetItemsProcessed(state.iterations());
  const double iterations = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["bare_stub_ns"] = static_cast<double>(bare_ns) / iterations;
  state.counters["ratio"] = bare_ns > 0 ? static_cast<double>(manager_ns) / static_cast<double>(bare_ns) : 0;
}
BENCHMARK(BM_SetLockUnlock)->UseManualTime();

void BM_BareStubSetLockUnlock(benchmark::State& state) {
  LockBenchFile file;
  AdvisoryLockManager owner_ids("bench", "bench:1");
  BareStubLockCalls bare(file.stub(), owner_ids.GetGlobalOwnerId(7));
  for (auto _ : state) bare.SetAndUnlock();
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
