// Asynchronous I/O against the test cluster: ids, the refusals, events and
// callbacks, the in-flight limit against held storage reads, the timeout,
// the 32-bit result, closing a handle with requests on it, and destroying
// while requests are in flight.

#include "libvelmora/aio_context.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora.h"
#include "libvelmora/libvelmora_state.h"
#include "libvelmora/libvelmora_test_support.h"
#include "metrics/counter_metrics.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/storage_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace {

using libvelmora_testing::LibVelmoraTest;

// Storage's read procedure.
constexpr uint32_t kStorageRead = 1;
// Stored files are built from whole multiples of this, 131072 bytes, so the read at offset i *
// kObjectSize with this length covers object i and nothing of its neighbours.
constexpr size_t kObjectSize = 128 * 1024;

// Each test begins with a running adapter and shares these helpers: building requests, fetching
// events, preparing an uncached file and holding storage reads.
class AioTest : public LibVelmoraTest {
 protected:
  void SetUp() override { Create(); }

  // The iocb is value-initialised, so flags is 0 unless the caller sets it afterwards. An event
  // names its request by address, so the caller must keep its copy alive and unmoved until the
  // completion.
  static velmora_iocb Request(uint32_t opcode, velmora_fh* fh, void* buf, int64_t offset, uint64_t nbytes) {
    velmora_iocb iocb{};
    iocb.opcode = opcode;
    iocb.fh = fh;
    iocb.buf = buf;
    iocb.offset = offset;
    iocb.nbytes = nbytes;
    return iocb;
  }

  // `count` events of `ctx`, waiting as long as it takes.
  static std::vector<velmora_io_event> Events(int ctx, int count) {
    // Minimum and maximum are both `count` and there is no timeout, so asking for more events than
    // there are requests to complete would block the test for good.
    std::vector<velmora_io_event> events(static_cast<size_t>(count));
    EXPECT_EQ(velmora_aio_getevents(ctx, count, count, events.data(), nullptr), count);
    return events;
  }

  // A file of `objects` objects on storage, opened for reading by a fresh
  // adapter (so that nothing of it is cached).
  velmora_fh* StoredFile(const std::string& path, int objects, std::string* data) {
    *data = WriteFile(path, kObjectSize * static_cast<size_t>(objects));
    // Handles do not outlive their adapter, so the file is opened only after the new one is
    // created. The checks here are EXPECTs because ASSERT needs a void function; callers assert on
    // the returned handle.
    EXPECT_EQ(velmora_destroy_adapter(), 0);
    Create();
    velmora_fh* fh = velmora_open(path.c_str(), O_RDONLY, 0);
    EXPECT_NE(fh, nullptr) << std::strerror(errno);
    return fh;
  }

  // The tests count served reads and release held ones through this first device alone, so the
  // reads they watch have to land on it.
  testcluster::StorageDevice& device() { return *cluster_.storage().devices().front(); }

  // Call this after the file has been prepared, or the preparation could be held too. To end it,
  // clear the faults first and release second: in the other order a read arriving in between would
  // be held with nobody left to release it.
  void HoldReads() {
    testcluster::StorageFault hold;
    hold.kind = testcluster::StorageFault::Kind::kHold;
    hold.proc_id = kStorageRead;
    hold.count = -1;
    cluster_.AddStorageFault(hold);
  }
};

// Ids count up from 0. Destroying context 0 does not free its number, so the setup after ids 0 and
// 1 yields 2.
TEST_F(AioTest, IdsAreNeverReusedAndUnknownOnesAreRefused) {
  const int first = velmora_aio_setup(1);
  const int second = velmora_aio_setup(2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(velmora_aio_destroy(first), 0);
  EXPECT_EQ(velmora_aio_setup(1), 2);

  // The capture must exist before the table below, because the refused calls run, and log, while
  // that table is being initialised.
  ScopedLogCapture log;
  velmora_iocb iocb = Request(VELMORA_AIO_FSYNC, nullptr, nullptr, 0, 0);
  velmora_io_event event;
  struct Refusal {
    const char* what;
    int result;
  };
  // A braced list is evaluated from top to bottom, so each call is made here, in this order, and
  // only its result is kept. The loop afterwards compares stored numbers.
  const Refusal refusals[] = {
      {"setup without threads", velmora_aio_setup(0)},
      {"destroy of a destroyed id", velmora_aio_destroy(first)},
      {"submit to an unknown id", velmora_aio_submit(77, &iocb)},
      {"callback submit to an unknown id",
       velmora_aio_submit_with_callback(77, &iocb, [](void*, int) {}, nullptr)},
      {"getevents of an unknown id", velmora_aio_getevents(77, 0, 1, &event, nullptr)},
      {"getevents for none", velmora_aio_getevents(second, 0, 0, &event, nullptr)},
      {"getevents below the minimum", velmora_aio_getevents(second, 2, 1, &event, nullptr)},
      {"getevents without an array", velmora_aio_getevents(second, 0, 1, nullptr, nullptr)},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    EXPECT_EQ(refusal.result, -1);
  }
  // Cleared first because the refusals above may have set it; the check two lines down then shows
  // that an empty fetch leaves it alone.
  errno = 0;
  // Up to 8 events are allowed although `event` is a single one. That is fine only because nothing
  // was ever submitted to this context, so nothing is written.
  EXPECT_EQ(velmora_aio_getevents(second, 0, 8, &event, nullptr), 0) << "nothing there: at once";
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(log.Contains("No io_context with id " + std::to_string(first)));
  EXPECT_TRUE(log.Contains("No io_context with id: 77"));
}

TEST_F(AioTest, RequestsCompleteAsEventsOrCallbacks) {
  const std::string path = InVolume("/aio");
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(2);
  std::string data(10000, 'a');
  // Starting at offset 100 leaves bytes 0 to 99 unwritten, and the file ends at 100 + 10000 =
  // 10100. The read below covers both parts.
  velmora_iocb write = Request(VELMORA_AIO_SYNC_WRITE, fh, data.data(), 100, data.size());
  ASSERT_EQ(velmora_aio_submit(ctx, &write), 0);
  velmora_io_event event = Events(ctx, 1)[0];
  EXPECT_EQ(event.obj, &write);
  EXPECT_EQ(event.res, 10000);
  EXPECT_EQ(event.error, 0);

  std::string back(10100, 'x');
  velmora_iocb read = Request(VELMORA_AIO_READ, fh, back.data(), 0, back.size());
  // The callback may run on another thread, hence the atomics. `result` starts at 1, which is
  // neither the expected byte count nor a negative error, so an unset result cannot pass.
  struct Seen {
    std::atomic<int> result{1};
    std::atomic<bool> called{false};
  } seen;
  ASSERT_EQ(velmora_aio_submit_with_callback(
                ctx, &read,
                [](void* data, int result) {
                  auto* s = static_cast<Seen*>(data);
                  s->result = result;
                  // Set last: once the waiting test sees `called`, the result stored before it is
                  // visible as well.
                  s->called = true;
                },
                &seen),
            0);
  ASSERT_TRUE(WaitUntil([&] { return seen.called.load(); }));
  EXPECT_EQ(seen.result.load(), 10100);
  // The hole reads as 100 zero bytes, replacing the 'x' filler, and the 10000 written bytes
  // follow.
  EXPECT_EQ(back, std::string(100, '\0') + data);

  // fsync, fallocate's modes (the refused ones as the synchronous call
  // refuses them) and an opcode of none.
  ScopedLogCapture log;
  velmora_iocb fsync = Request(VELMORA_AIO_FSYNC, fh, nullptr, 0, 0);
  velmora_iocb keep = Request(VELMORA_AIO_FALLOCATE, fh, nullptr, 0, 4096);
  keep.flags = FALLOC_FL_KEEP_SIZE;
  velmora_iocb zero_range = Request(VELMORA_AIO_FALLOCATE, fh, nullptr, 0, 4096);
  zero_range.flags = FALLOC_FL_ZERO_RANGE;
  velmora_iocb punch = Request(VELMORA_AIO_FALLOCATE, fh, nullptr, 0, 4096);
  punch.flags = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  velmora_iocb unknown = Request(7, fh, nullptr, 0, 0);
  // Submitting succeeds even for the requests that cannot be carried out; their refusal arrives
  // later as an event.
  for (velmora_iocb* iocb : {&fsync, &keep, &zero_range, &punch, &unknown}) {
    ASSERT_EQ(velmora_aio_submit(ctx, iocb), 0);
  }
  std::map<velmora_iocb*, velmora_io_event> by_request;
  // With two workers the five may complete in any order, so the events are looked up by request
  // address instead of position.
  for (const velmora_io_event& e : Events(ctx, 5)) by_request[e.obj] = e;
  EXPECT_EQ(by_request[&fsync].res, 0);
  EXPECT_EQ(by_request[&keep].res, 0);
  // An event carries the failure twice: negated in `res`, as a positive errno in `error`.
  EXPECT_EQ(by_request[&zero_range].res, -EOPNOTSUPP);
  EXPECT_EQ(by_request[&zero_range].error, EOPNOTSUPP);
  EXPECT_EQ(by_request[&punch].res, 0);
  EXPECT_EQ(by_request[&unknown].res, -EINVAL);
  EXPECT_EQ(by_request[&unknown].error, EINVAL);
  EXPECT_TRUE(log.Contains("Unknown OP code: 7"));
  char head[16];
  ASSERT_EQ(velmora_read(fh, head, 0, sizeof head), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), std::string(sizeof head, '\0'));
  // Succeeds because the six requests without a callback have had their events fetched. The
  // callback request leaves no event to fetch.
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

// An allocation completes once whether or not it has anything to write:
// one inside the file (nothing to write), one that grows it.
TEST_F(AioTest, EachAllocationCompletesOnce) {
  const std::string path = InVolume("/allocated");
  const std::string data = WriteFile(path, 8192);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(2);
  // Bytes 0 to 4095 lie within the 8192 already written, while the next request covers 8192 to
  // 16383 and so doubles the file.
  velmora_iocb inside = Request(VELMORA_AIO_FALLOCATE, fh, nullptr, 0, 4096);
  velmora_iocb growing = Request(VELMORA_AIO_FALLOCATE, fh, nullptr, 8192, 8192);
  ASSERT_EQ(velmora_aio_submit(ctx, &inside), 0);
  ASSERT_EQ(velmora_aio_submit(ctx, &growing), 0);
  // One more slot than there are requests, so that a duplicate completion has room to show up in
  // the count.
  velmora_io_event events[3];
  // A bounded wait, unlike Events(): a lost completion fails the assertion after 30 seconds
  // instead of hanging the test.
  struct timespec timeout = {.tv_sec = 30, .tv_nsec = 0};
  ASSERT_EQ(velmora_aio_getevents(ctx, 2, 3, events, &timeout), 2);
  for (const velmora_io_event& event : std::span(events, 2)) {
    EXPECT_TRUE(event.obj == &inside || event.obj == &growing);
    EXPECT_EQ(event.res, 0);
    EXPECT_EQ(event.error, 0);
  }
  // Two events alone would not prove two completions, since both could name the same request.
  EXPECT_NE(events[0].obj, events[1].obj);
  // A duplicate might come late, so the context is given another 100 ms. With a minimum of 1 the
  // call waits out that time unless an event turns up.
  struct timespec brief = {.tv_sec = 0, .tv_nsec = 100 * 1000 * 1000};
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 3, events, &brief), 0) << "a second completion";
  struct stat st;
  ASSERT_EQ(velmora_fstat(fh, &st), 0);
  EXPECT_EQ(st.st_size, 16384);
  std::string back(16384, 'x');
  ASSERT_EQ(velmora_read(fh, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  // The first allocation must leave the old contents untouched, and the grown half must read as
  // zeros.
  EXPECT_EQ(back, data + std::string(8192, '\0'));
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

// A write whose segment the metadata service fails to make completes once,
// with the failure, and the request's slot serves the next request.
TEST_F(AioTest, AWriteWhoseSegmentCannotBeMadeCompletesOnce) {
  const std::string path = InVolume("/segmented");
  const std::string data = WriteFile(path, kObjectSize);
  // The file's one segment ends with its first object.
  const std::string& volume = cluster_.VolumeUuid("capi");
  const int64_t file_id = cluster_.metadata().IdOfPath("segmented", volume).value();
  testcluster::MetadataFile record = cluster_.metadata().file(file_id, volume).value();
  // Cut to 131072 bytes, the segment stops where the write below starts, so that write needs a
  // segment which does not exist yet.
  record.layout.mutable_segment(0)->set_length(static_cast<int64_t>(kObjectSize));
  cluster_.metadata().SetFile(record, volume);
  // The new adapter has to be created after the record was changed, so that it cannot work from a
  // layout cached earlier.
  ASSERT_EQ(velmora_destroy_adapter(), 0);
  Create();
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr) << std::strerror(errno);
  // The fault stays in place until ClearFaults, so repeating the call inside the adapter would not
  // get past it.
  testcluster::MetadataFault refused;
  refused.kind = testcluster::MetadataFault::Kind::kErrno;
  refused.proc_id = testcluster::MetadataProc::kGetOrCreateSegment;
  refused.posix_errno = EIO;
  refused.count = -1;
  cluster_.metadata().AddFault(refused);

  // One slot only. If the failed write kept it, the read further down could not start and its wait
  // would run out.
  const int ctx = velmora_aio_setup(1);
  std::string more(4096, 'm');
  // Covers bytes 131072 to 135167, entirely outside the shortened segment.
  velmora_iocb beyond = Request(VELMORA_AIO_WRITE, fh, more.data(), static_cast<int64_t>(kObjectSize), more.size());
  ASSERT_EQ(velmora_aio_submit(ctx, &beyond), 0);
  velmora_io_event events[2];
  struct timespec timeout = {.tv_sec = 30, .tv_nsec = 0};
  // Minimum 1 and maximum 2: the call returns with the first completion, yet would also report a
  // second one that is already there.
  ASSERT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &timeout), 1);
  EXPECT_EQ(events[0].obj, &beyond);
  EXPECT_EQ(events[0].res, -EIO);
  struct timespec brief = {.tv_sec = 0, .tv_nsec = 200 * 1000 * 1000};
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &brief), 0) << "a second completion";

  // Lifted before the slot is reused, so that the outcome of the read says something about the
  // slot and not about the fault.
  cluster_.metadata().ClearFaults();
  std::string back(kObjectSize, 'x');
  velmora_iocb read = Request(VELMORA_AIO_READ, fh, back.data(), 0, back.size());
  ASSERT_EQ(velmora_aio_submit(ctx, &read), 0);
  ASSERT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &timeout), 1);
  EXPECT_EQ(events[0].obj, &read);
  EXPECT_EQ(events[0].res, static_cast<int64_t>(kObjectSize));
  // The failed write beyond the first object must not have disturbed the object itself.
  EXPECT_EQ(back, data);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

// Coded storage cannot deallocate: a hole in a coded file is written as
// zeros, and the request still completes once, with 0.
class CodedAioTest : public LibVelmoraTest {
 protected:
  // Two data parts and one code part take up the three devices, which makes files on this volume
  // coded.
  CodedAioTest()
      : LibVelmoraTest(e2e::LoopbackClusterOptions{
            .volumes = {"capi"}, .devices = {1, 2, 3}, .ec_data = 2, .ec_code = 1}) {}
  void SetUp() override { Create(); }
};

TEST_F(CodedAioTest, AHoleInACodedFileCompletesOnce) {
  const std::string path = InVolume("/coded");
  const std::string data = WriteFile(path, 64 * 1024);
  velmora_fh* fh = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(1);
  // Filled in by hand because Request() belongs to the other fixture.
  velmora_iocb punch{};
  punch.opcode = VELMORA_AIO_FALLOCATE;
  punch.fh = fh;
  punch.offset = 4096;
  punch.nbytes = 8192;
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE, and the file's length must stay as it
  // was.
  punch.flags = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
  ASSERT_EQ(velmora_aio_submit(ctx, &punch), 0);
  velmora_io_event events[2];
  struct timespec timeout = {.tv_sec = 30, .tv_nsec = 0};
  ASSERT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &timeout), 1);
  EXPECT_EQ(events[0].obj, &punch);
  EXPECT_EQ(events[0].res, 0);
  // Writing zeros is a path of its own, with its own completion, so the request is watched for
  // another 200 ms in case it is reported twice.
  struct timespec brief = {.tv_sec = 0, .tv_nsec = 200 * 1000 * 1000};
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &brief), 0) << "a second completion";
  std::string back(data.size(), 'x');
  ASSERT_EQ(velmora_read(fh, back.data(), 0, back.size()), static_cast<ssize_t>(back.size()));
  std::string expected = data;
  // Bytes 4096 to 12287 become zero; those before and after keep their contents, and the total
  // stays at 65536.
  expected.replace(4096, 8192, std::string(8192, '\0'));
  EXPECT_EQ(back, expected);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

// The limit is checked when the request is carried out and not at submit, so both submits return 0
// and the refusal comes through the events.
TEST_F(AioTest, ATransferBeyondA32BitResultIsRefusedWithoutIo) {
  velmora_fh* fh = velmora_create(InVolume("/large").c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(1);
  // Far less memory than the request names: any I/O would overrun it.
  char small[8] = {};
  // 2^31 is 2147483648, one more than the largest signed 32-bit value, which makes it the smallest
  // size that must be refused.
  velmora_iocb read = Request(VELMORA_AIO_READ, fh, small, 0, uint64_t{1} << 31);
  // 2^32 would become 0 if cut to 32 bits and could pass for an empty write that succeeded, so the
  // check has to see the full 64-bit size.
  velmora_iocb write = Request(VELMORA_AIO_WRITE, fh, small, 0, uint64_t{1} << 32);
  ASSERT_EQ(velmora_aio_submit(ctx, &read), 0);
  ASSERT_EQ(velmora_aio_submit(ctx, &write), 0);
  for (const velmora_io_event& event : Events(ctx, 2)) {
    EXPECT_EQ(event.res, -EINVAL);
    EXPECT_EQ(event.error, EINVAL);
  }
  struct stat st;
  ASSERT_EQ(velmora_fstat(fh, &st), 0);
  // A size of 0 shows that the refused write did not reach the file.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

TEST_F(AioTest, GeteventsGivesUpAtItsTimeout) {
  const int ctx = velmora_aio_setup(1);
  velmora_io_event events[2];
  // Nothing has been submitted, so only the timeout can end this call. Running out of time is
  // reported as 0 events and not as an error.
  struct timespec timeout = {.tv_sec = 0, .tv_nsec = 50 * 1000 * 1000};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &timeout), 0);
  // Measured on the steady clock, which does not jump when the system time is set. Only the lower
  // bound is checked, since a busy machine may return late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // A nanosecond field may be 999999999 at most; this value is one above that.
  struct timespec bad = {.tv_sec = 0, .tv_nsec = 1000 * 1000 * 1000};
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &bad), -1);
  EXPECT_EQ(errno, EINVAL);

  // An event that arrives while it waits is taken, and counts as fetched.
  velmora_fh* fh = velmora_create(InVolume("/timed").c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  velmora_iocb fsync = Request(VELMORA_AIO_FSYNC, fh, nullptr, 0, 0);
  // Submitting from a second thread lets the fetch below be waiting already. If the submit wins
  // the race instead, the result is the same: one event.
  std::thread submitter([&] { EXPECT_EQ(velmora_aio_submit(ctx, &fsync), 0); });
  struct timespec long_timeout = {.tv_sec = 60, .tv_nsec = 0};
  EXPECT_EQ(velmora_aio_getevents(ctx, 1, 2, events, &long_timeout), 1);
  submitter.join();
  EXPECT_EQ(events[0].obj, &fsync);
  // This would be refused if the event taken during the wait still counted as outstanding.
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

TEST_F(AioTest, AContextIsDestroyedOnlyOnceItsEventsWereFetched) {
  velmora_fh* fh = velmora_create(InVolume("/busy").c_str(), 0644);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(1);
  velmora_iocb fsync = Request(VELMORA_AIO_FSYNC, fh, nullptr, 0, 0);
  // The fsync may finish before or after the destroy attempt. Either way its event has not been
  // fetched, so the refusal does not depend on timing.
  ASSERT_EQ(velmora_aio_submit(ctx, &fsync), 0);
  {
    ScopedLogCapture log;
    EXPECT_EQ(velmora_aio_destroy(ctx), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(log.Contains("io_context (" + std::to_string(ctx) + ") has outstanding requests. Finish them first"));
  }
  // Fetching the event is all that changes between the refused destroy and the one that succeeds.
  Events(ctx, 1);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

TEST_F(AioTest, TheInFlightLimitHoldsAgainstSlowStorage) {
  std::string data;
  velmora_fh* fh = StoredFile(InVolume("/held"), 10, &data);
  ASSERT_NE(fh, nullptr);
  auto* gauge = MetricByName<GaugeMetric>("/client/aio/requests_in_flight");
  ASSERT_NE(gauge, nullptr);
  // Other work in the process may have moved the gauge, so the test compares differences from this
  // value.
  const int64_t gauge_before = gauge->Value();
  const int ctx = velmora_aio_setup(2);
  // The public interface does not expose the counts, so the test looks at the context itself. The
  // pointer must not be used after the context is destroyed.
  AioContext* context = LibVelmoraState::Get()->FindAioContext(ctx);
  ASSERT_NE(context, nullptr);

  HoldReads();
  std::vector<std::string> buffers(10, std::string(kObjectSize, '\0'));
  std::vector<velmora_iocb> requests;
  for (int i = 0; i < 10; ++i) {
    requests.push_back(Request(VELMORA_AIO_READ, fh, buffers[static_cast<size_t>(i)].data(),
                               static_cast<int64_t>(kObjectSize) * i, kObjectSize));
  }
  // Submitting waits until the vector is complete: a push_back that reallocates would move
  // requests whose addresses were already handed over.
  for (velmora_iocb& request : requests) ASSERT_EQ(velmora_aio_submit(ctx, &request), 0);

  // Two reads wait at storage, the other eight for a slot.
  ASSERT_TRUE(WaitUntil([&] { return context->in_flight() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return device().ServedCount(kStorageRead) >= 2; }));
  // Checked again once storage has seen the reads: with ten submitted and none answered, a missing
  // limit would show a higher number here.
  EXPECT_EQ(context->in_flight(), 2);
  EXPECT_EQ(gauge->Value() - gauge_before, 2);
  // Outstanding covers queued requests as well as running ones: 2 at storage plus 8 waiting make
  // 10.
  EXPECT_EQ(context->outstanding(), 10);

  // Released a few at a time: never more than two at once.
  int fetched = 0;
  int32_t most = 0;
  std::vector<velmora_io_event> events(10);
  while (fetched < 10) {
    // Repeated on each turn because the hold is still active: reads that start in slots just freed
    // are held again.
    device().server()->ReleaseHeldResponses();
    most = std::max(most, context->in_flight());
    EXPECT_LE(gauge->Value() - gauge_before, 2);
    struct timespec pause = {.tv_sec = 0, .tv_nsec = 20 * 1000 * 1000};
    // New events go behind those already fetched. After 3, for example, up to 7 more are written
    // from events[3] on, so the array cannot overflow.
    const int got = velmora_aio_getevents(ctx, 0, 10 - fetched, events.data() + fetched, &pause);
    ASSERT_GE(got, 0);
    fetched += got;
  }
  EXPECT_LE(most, 2);
  // The reads ahead of the requests (one past the file's end, too) may still
  // be held; the close waits for them.
  cluster_.ClearStorageFaults();
  device().server()->ReleaseHeldResponses();
  for (const velmora_io_event& event : events) {
    EXPECT_EQ(event.res, static_cast<int32_t>(kObjectSize));
    // Completions come in no fixed order; the distance of the request's address from the start of
    // the vector gives the object it read.
    const size_t index = static_cast<size_t>(event.obj - requests.data());
    // EXPECT_TRUE on the comparison keeps 128 KiB of file data out of a failure message.
    EXPECT_TRUE(buffers[index] == data.substr(index * kObjectSize, kObjectSize)) << index;
  }
  // Each increment must have been matched by a decrement by the time the last event is out.
  EXPECT_EQ(gauge->Value(), gauge_before);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(fh), 0);
}

// Run under ASan: a request queued behind a held one when its handle is
// closed still finds the handle; the close waits for it.
TEST_F(AioTest, ACloseWaitsForTheRequestsSubmittedOnItsHandle) {
  const std::string path = InVolume("/closed_early");
  std::string data;
  velmora_fh* holder = StoredFile(path, 2, &data);
  ASSERT_NE(holder, nullptr);
  // A second handle on the same file. The held read uses `holder`, so the close of `closed` has
  // just the queued read to wait for.
  velmora_fh* closed = velmora_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(closed, nullptr);
  const int ctx = velmora_aio_setup(1);
  AioContext* context = LibVelmoraState::Get()->FindAioContext(ctx);
  ASSERT_NE(context, nullptr);

  HoldReads();
  std::string first(kObjectSize, '\0');
  std::string second(kObjectSize, '\0');
  velmora_iocb held = Request(VELMORA_AIO_READ, holder, first.data(), 0, kObjectSize);
  velmora_iocb queued = Request(VELMORA_AIO_READ, closed, second.data(), kObjectSize, kObjectSize);
  ASSERT_EQ(velmora_aio_submit(ctx, &held), 0);
  // Only when the first read has reached storage is the single slot certainly occupied.
  ASSERT_TRUE(WaitUntil([&] { return device().ServedCount(kStorageRead) >= 1; }));
  // The only slot is taken: the second request waits for it.
  ASSERT_EQ(velmora_aio_submit(ctx, &queued), 0);
  EXPECT_EQ(context->in_flight(), 1);

  // Capturing starts before the closing thread does, so its message cannot be missed.
  ScopedLogCapture log;
  std::atomic<bool> close_returned{false};
  std::thread closer([&] {
    EXPECT_EQ(velmora_close(closed), 0);
    close_returned = true;
  });
  // The message marks the moment the close is really waiting; checking `close_returned` without it
  // might merely catch a thread that had not started.
  ASSERT_TRUE(WaitUntil([&] {
    return log.Contains("Waiting for 1 asynchronous requests on " + path + " before the close");
  }));
  EXPECT_FALSE(close_returned.load());
  cluster_.ClearStorageFaults();
  device().server()->ReleaseHeldResponses();
  closer.join();

  std::map<velmora_iocb*, velmora_io_event> by_request;
  // Events belong to the context and not to the handle, so both can still be fetched after
  // `closed` is gone.
  for (const velmora_io_event& event : Events(ctx, 2)) by_request[event.obj] = event;
  EXPECT_EQ(by_request[&held].res, static_cast<int32_t>(kObjectSize));
  EXPECT_EQ(by_request[&queued].res, static_cast<int32_t>(kObjectSize));
  EXPECT_TRUE(first == data.substr(0, kObjectSize));
  EXPECT_TRUE(second == data.substr(kObjectSize, kObjectSize));
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
  EXPECT_EQ(velmora_close(holder), 0);
}

// A callback may close its own request's handle: the request has finished
// with it before the callback runs, whether the completion came from
// storage (a read), from inside the adapter's call (a buffered write) or
// at once (an fsync), and on a context of one worker.
TEST_F(AioTest, ACallbackClosesItsOwnRequestsHandle) {
  const std::string path = InVolume("/closed_by_callback");
  std::string data;
  velmora_fh* reader = StoredFile(path, 1, &data);
  ASSERT_NE(reader, nullptr);
  const int ctx = velmora_aio_setup(1);
  // Both numbers start at 1, which a successful close or any of the expected results cannot
  // produce.
  struct Closing {
    velmora_fh* fh = nullptr;
    std::atomic<int> result{1};
    std::atomic<int> closed{1};
    std::atomic<bool> called{false};
  };
  const auto close_in_callback = [](void* data, int result) {
    auto* closing = static_cast<Closing*>(data);
    closing->result = result;
    // If the request still counted as pending on its handle here, this close would wait for the
    // very callback it is called from.
    closing->closed = velmora_close(closing->fh);
    // Stored last, because the test goes on as soon as it sees this and then reads the other two.
    closing->called = true;
  };

  std::string back(kObjectSize, '\0');
  Closing read_closing{.fh = reader};
  velmora_iocb read = Request(VELMORA_AIO_READ, reader, back.data(), 0, kObjectSize);
  ASSERT_EQ(velmora_aio_submit_with_callback(ctx, &read, close_in_callback, &read_closing), 0);
  ASSERT_TRUE(WaitUntil([&] { return read_closing.called.load(); }));
  EXPECT_EQ(read_closing.result.load(), static_cast<int>(kObjectSize));
  EXPECT_EQ(read_closing.closed.load(), 0);
  EXPECT_TRUE(back == data);

  // The callback has closed the previous handle, so each case opens one of its own.
  velmora_fh* writer = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(writer, nullptr);
  std::string text(5000, 'w');
  Closing write_closing{.fh = writer};
  velmora_iocb write = Request(VELMORA_AIO_WRITE, writer, text.data(), 0, text.size());
  ASSERT_EQ(velmora_aio_submit_with_callback(ctx, &write, close_in_callback, &write_closing), 0);
  ASSERT_TRUE(WaitUntil([&] { return write_closing.called.load(); }));
  EXPECT_EQ(write_closing.result.load(), 5000);
  EXPECT_EQ(write_closing.closed.load(), 0) << "the close flushed the write";

  velmora_fh* syncer = velmora_open(path.c_str(), O_RDWR, 0);
  ASSERT_NE(syncer, nullptr);
  Closing fsync_closing{.fh = syncer};
  velmora_iocb fsync = Request(VELMORA_AIO_FSYNC, syncer, nullptr, 0, 0);
  ASSERT_EQ(velmora_aio_submit_with_callback(ctx, &fsync, close_in_callback, &fsync_closing), 0);
  ASSERT_TRUE(WaitUntil([&] { return fsync_closing.called.load(); }));
  EXPECT_EQ(fsync_closing.result.load(), 0);
  EXPECT_EQ(fsync_closing.closed.load(), 0);

  // The writing handle is gone, so a fresh one shows whether the 5000 bytes outlived its close.
  velmora_fh* check = velmora_open(path.c_str(), O_RDONLY, 0);
  ASSERT_NE(check, nullptr);
  std::string stored(text.size(), '\0');
  ASSERT_EQ(velmora_read(check, stored.data(), 0, stored.size()), static_cast<ssize_t>(stored.size()));
  EXPECT_EQ(stored, text);
  EXPECT_EQ(velmora_close(check), 0);
  // No events were fetched here: requests with a callback are finished once it has run and do not
  // hold up the destroy.
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
}

// A callback on the only worker of its context closes a handle that still
// has a request queued behind it: the close waits for that request, which
// runs all the same, with its own result, and the handle goes after it.
TEST_F(AioTest, ACallbackOnTheOnlyWorkerClosesAHandleWithARequestQueued) {
  const std::string path = InVolume("/closed_with_queue");
  std::string data;
  velmora_fh* fh = StoredFile(path, 1, &data);
  ASSERT_NE(fh, nullptr);
  const int ctx = velmora_aio_setup(1);
  struct Closing {
    velmora_fh* fh = nullptr;
    // Opened once the read is queued behind the callback's request.
    Gate queued;
    std::atomic<int> closed{1};
    std::atomic<bool> done{false};
  };
  Closing closing{.fh = fh};
  const auto close_when_queued = [](void* data, int) {
    auto* c = static_cast<Closing*>(data);
    // Keeps the only worker busy until the read has been submitted. Without this the close could
    // run first and find nothing queued.
    c->queued.Wait();
    c->closed = velmora_close(c->fh);
    c->done = true;
  };
  velmora_iocb fsync = Request(VELMORA_AIO_FSYNC, fh, nullptr, 0, 0);
  std::string back(kObjectSize, '\0');
  velmora_iocb read = Request(VELMORA_AIO_READ, fh, back.data(), 0, kObjectSize);
  // The fsync has to go first so that its callback occupies the worker while the read is queued
  // behind it.
  ASSERT_EQ(velmora_aio_submit_with_callback(ctx, &fsync, close_when_queued, &closing), 0);
  ASSERT_EQ(velmora_aio_submit(ctx, &read), 0);
  closing.queued.Open();
  // The time limit turns a deadlock into a reported failure. Leaving the test normally is
  // impossible then, as `closing` and the buffers are on this stack and still in use.
  if (!WaitUntil([&] { return closing.done.load(); }, std::chrono::seconds(20))) {
    // The worker waits for itself: nothing can end the test cleanly.
    ADD_FAILURE() << "the close in the callback still waits for the request queued behind it";
    // _exit skips the flushing of stdio buffers, so the failure just recorded could be lost
    // without this.
    fflush(stdout);
    fprintf(stderr, "deadlocked close in a completion callback\n");
    _exit(1);
  }
  EXPECT_EQ(closing.closed.load(), 0);
  // The read was submitted without a callback, so its result comes as an event, still available
  // after the handle was closed.
  const std::vector<velmora_io_event> events = Events(ctx, 1);
  EXPECT_EQ(events[0].obj, &read);
  EXPECT_EQ(events[0].res, static_cast<int32_t>(kObjectSize));
  EXPECT_TRUE(back == data);
  EXPECT_EQ(velmora_aio_destroy(ctx), 0);
}

// Run under ASan: completions arriving after the destroy began find their
// contexts and the adapter still there.
TEST_F(AioTest, DestroyingTheAdapterWaitsForRequestsInFlight) {
  std::string data;
  velmora_fh* fh = StoredFile(InVolume("/destroyed"), 4, &data);
  ASSERT_NE(fh, nullptr);
  // Two contexts with two slots each let the four reads be in flight together, half ending as
  // events and half as callbacks.
  const int events_ctx = velmora_aio_setup(2);
  const int callback_ctx = velmora_aio_setup(2);
  HoldReads();
  std::vector<std::string> buffers(4, std::string(kObjectSize, '\0'));
  std::vector<velmora_iocb> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back(Request(VELMORA_AIO_READ, fh, buffers[static_cast<size_t>(i)].data(),
                               static_cast<int64_t>(kObjectSize) * i, kObjectSize));
  }
  std::atomic<int> callbacks{0};
  ASSERT_EQ(velmora_aio_submit(events_ctx, &requests[0]), 0);
  ASSERT_EQ(velmora_aio_submit(events_ctx, &requests[1]), 0);
  for (int i = 2; i < 4; ++i) {
    ASSERT_EQ(velmora_aio_submit_with_callback(
                  callback_ctx, &requests[static_cast<size_t>(i)],
                  [](void* counter, int) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }, &callbacks),
              0);
  }
  // Waiting for four served reads makes sure the destroy meets requests at storage and not ones
  // still queued.
  ASSERT_TRUE(WaitUntil([&] { return device().ServedCount(kStorageRead) >= 4; }));

  ScopedLogCapture log;
  std::atomic<bool> destroyed{false};
  // The destroy blocks until the reads finish, so it needs its own thread while this one releases
  // them.
  std::thread destroyer([&] {
    EXPECT_EQ(velmora_destroy_adapter(), 0);
    destroyed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("asynchronous requests to complete before the adapter stops"); }));
  EXPECT_FALSE(destroyed.load());
  cluster_.ClearStorageFaults();
  device().server()->ReleaseHeldResponses();
  destroyer.join();
  // Both callbacks had run by the time the destroy returned. The two events were not fetched, yet
  // that does not stop the adapter as it would stop velmora_aio_destroy.
  EXPECT_EQ(callbacks.load(), 2);
  // The handle was closed by the destroy.
  EXPECT_EQ(velmora_close(fh), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace velmora
