/*
 * Checks the order of size records, the conversion between answers and records, and the holder's
 * token, commit and update rules. SizeAnswer and SizeRecord leave a field unset when its optional
 * is empty, so that cases can cover absent fields as well as zeros. The token has no getter: tests
 * observe it through eof_token_waiters, through threads that block in prepare, and through
 * CommitTruncate, which ends the process while it is held. Death tests run the failing statement
 * in a child process, so the parent's holder keeps its state and is used afterwards.
 */
#include "cache/file_size_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_file_size_sink.h"
#include "tests/support/wait_until.h"
#include "threads/mutex.h"

namespace velmora {
namespace {

// A round number, so that positions can be read off directly: byte 2510 is offset 510 of object 2.
constexpr int64_t kHolderObjectSize = 1000;

using testing_support::RecordingFileSizeSink;

pbrpc::OSDWriteResponse SizeAnswer(std::optional<int64_t> size, std::optional<int64_t> epoch,
                                   std::optional<int64_t> allocated = std::nullopt) {
  pbrpc::OSDWriteResponse answer;
  if (size) answer.set_size_in_bytes(*size);
  if (epoch) answer.set_truncate_epoch(*epoch);
  if (allocated) answer.set_allocated_size_in_bytes(*allocated);
  return answer;
}

FileSizeRecord SizeRecord(std::optional<int64_t> size, std::optional<int64_t> epoch,
                          std::vector<std::vector<int64_t>> allocated = {}) {
  FileSizeRecord record;
  if (size) record.set_logical_size_in_bytes(*size);
  if (epoch) record.set_truncate_epoch(*epoch);
  for (const auto& entry : allocated) {  // {device class, allocated, physical}
    auto* added = record.add_allocated_size_record();
    added->set_device_class(static_cast<pbrpc::DeviceClass>(entry[0]));
    added->set_allocated_size_in_bytes(entry[1]);
    // An entry of two values leaves the physical size unset.
    if (entry.size() > 2) added->set_physical_size_in_bytes(entry[2]);
  }
  return record;
}

class FileSizeHolderTest : public ::testing::Test {
 protected:
  // A holder whose local size is `size` under epoch 1.
  void StartWithSize(int64_t size) { holder_.SetFileSize(SizeAnswer(size, 1)); }

  // Declared before holder_, so it is built first and destroyed last: the holder keeps a plain
  // pointer to it.
  RecordingFileSizeSink sink_;
  FileSizeHolder holder_{kHolderObjectSize, "7:42", false, &sink_};
};

// Each row checks one direction only, because the last step is not symmetric: two records that
// differ just in the allocations they both carry are each newer than the other.
TEST(CompareFileSizeRecordsTest, OrdersByPresenceEpochSizeAndAllocation) {
  const FileSizeRecord empty;
  const struct {
    const char* name;
    std::optional<FileSizeRecord> a;
    std::optional<FileSizeRecord> b;
    int expected;
  } kCases[] = {
      {"both absent", std::nullopt, std::nullopt, 0},
      {"only a present", empty, std::nullopt, 1},
      {"only b present", std::nullopt, empty, -1},
      {"newer epoch, smaller size", SizeRecord(10, 3), SizeRecord(500, 2), 1},
      {"older epoch, larger size", SizeRecord(500, 2), SizeRecord(10, 3), -1},
      {"absent epoch counts as 0", SizeRecord(500, std::nullopt), SizeRecord(10, 1), -1},
      {"equal epoch, larger size", SizeRecord(11, 2), SizeRecord(10, 2), 1},
      {"equal epoch, smaller size", SizeRecord(9, 2), SizeRecord(10, 2), -1},
      {"absent size counts as 0", SizeRecord(std::nullopt, 2), SizeRecord(0, 2), 0},
      {"same state", SizeRecord(10, 2), SizeRecord(10, 2), 0},
      {"a without allocation", SizeRecord(10, 2), SizeRecord(10, 2, {{1, 5}}), 0},
      {"a with allocation, b without", SizeRecord(10, 2, {{1, 5}}), SizeRecord(10, 2), 1},
      {"same allocation", SizeRecord(10, 2, {{1, 5, 9}}), SizeRecord(10, 2, {{1, 5, 9}}), 0},
      // Differences never make a older.
      {"smaller allocation", SizeRecord(10, 2, {{1, 4}}), SizeRecord(10, 2, {{1, 5}}), 1},
      {"other device class", SizeRecord(10, 2, {{2, 5}}), SizeRecord(10, 2, {{1, 5}}), 1},
      {"other physical size", SizeRecord(10, 2, {{1, 5, 8}}), SizeRecord(10, 2, {{1, 5, 9}}), 1},
      {"fewer entries", SizeRecord(10, 2, {{1, 5}}), SizeRecord(10, 2, {{1, 5}, {2, 3}}), 1},
  };
  for (const auto& c : kCases) {
    // An empty optional becomes the null pointer that stands for an absent record.
    EXPECT_EQ(CompareFileSizeRecords(c.a ? &*c.a : nullptr, c.b ? &*c.b : nullptr), c.expected)
        << c.name;
  }
}

TEST(FileSizeRecordConversionTest, AnswerAndRecordTranslate) {
  FileSizeRecord record;
  auto answer = SizeAnswer(4096, 3, 8192);
  answer.set_device_class(pbrpc::SSD);
  FileSizeRecordFromWriteResponse(answer, &record);
  EXPECT_EQ(record.logical_size_in_bytes(), 4096);
  EXPECT_EQ(record.truncate_epoch(), 3);
  ASSERT_EQ(record.allocated_size_record_size(), 1);
  EXPECT_EQ(record.allocated_size_record(0).device_class(), pbrpc::SSD);
  // Checked for presence, as reading the value could not tell an unset field from one set to its
  // default.
  EXPECT_FALSE(record.allocated_size_record(0).has_physical_size_in_bytes());

  pbrpc::OSDWriteResponse back;
  // Two allocated sizes of different device classes fold into one answer: 5 + 7 = 12, with no
  // class named.
  FileSizeRecordToOSDWriteResponse(SizeRecord(std::nullopt, 3, {{1, 5}, {2, 7}}), &back);
  EXPECT_FALSE(back.has_size_in_bytes());
  EXPECT_EQ(back.truncate_epoch(), 3);
  EXPECT_EQ(back.allocated_size_in_bytes(), 12);
  EXPECT_FALSE(back.has_device_class());
}

// Each row gives the length and token expected for one object. At size 2010 object 2 is the
// partial last one, so it has 10 bytes and takes the token; object 1 is full and takes none;
// object 5 lies beyond the end, so it has 0 bytes but still takes the token.
TEST(FileSizeHolderDeathTest, LengthsAndEofTokenFollowTheLastObject) {
  const struct {
    int64_t size;
    int64_t object_no;
    int64_t length;
    bool takes_token;
  } kCases[] = {
      {0, 0, 0, false},  // an empty stripe: object 0 ends at the end of the file
      {0, 1, 0, true},
      {3 * kHolderObjectSize, 2, kHolderObjectSize, false},
      {3 * kHolderObjectSize, 3, 0, true},
      {2 * kHolderObjectSize + 10, 1, kHolderObjectSize, false},
      {2 * kHolderObjectSize + 10, 2, 10, true},
      {2 * kHolderObjectSize + 10, 5, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", object " << c.object_no);
    // A new holder for each row, so that no token or epoch carries over from the row before.
    FileSizeHolder holder(kHolderObjectSize, "7:42", false, nullptr);
    holder.SetFileSize(SizeAnswer(c.size, 1));
    EXPECT_EQ(holder.LengthOfObject(c.object_no), c.length);
    EXPECT_EQ(holder.PrepareWriteAndMaybeLockEofObject(c.object_no), c.length);
    // Whether the token was taken shows in whether a truncate may run.
    if (c.takes_token) {
      // Only the child process dies; in this one the token stays held until the CommitWrite below.
      EXPECT_DEATH(holder.CommitTruncate(0, 2), "Truncate was not executed with barrier");
    } else {
      // Sets the size it already has, so the call serves purely as a probe that no token is held.
      holder.CommitTruncate(c.size, 2);
    }
    // The negative length releases the token without raising the size, and changes nothing in rows
    // that took none.
    holder.CommitWrite(c.object_no, Range(0, -1));
    // Passes only if the token is free again, also in the rows that took it.
    holder.CommitTruncate(0, 3);
  }
}

// Passes the token through three writers: the first holds it for object 2, the second waits for
// the same object and the third for object 3. Each one that gets through must see the size left by
// the writer before it.
TEST_F(FileSizeHolderTest, ASecondEofWriterWaitsForTheFirstAndSeesItsSize) {
  StartWithSize(2 * kHolderObjectSize + 10);
  EXPECT_EQ(holder_.PrepareWriteAndMaybeLockEofObject(2), 10);
  // Prepare returns no negative length, so -2 shows that the second thread has not come back yet.
  std::atomic<int64_t> second_length{-2};
  std::thread second([&] { second_length = holder_.PrepareWriteAndMaybeLockEofObject(2); });
  // The counter shows that the thread is really blocked inside prepare. Without this wait, the
  // checks below could pass merely because the thread had not started.
  ASSERT_TRUE(WaitUntil([&] { return holder_.eof_token_waiters() == 1; }));
  // A write inside the file's full objects neither waits nor releases.
  EXPECT_EQ(holder_.PrepareWriteAndMaybeLockEofObject(0), kHolderObjectSize);
  holder_.CommitWrite(0, Range(0, kHolderObjectSize));
  EXPECT_EQ(holder_.eof_token_waiters(), 1);
  EXPECT_EQ(second_length.load(), -2);
  // The first write extends object 2 to 510 bytes.
  holder_.CommitWrite(2, Range(10, 500));
  // Returns only once the second prepare has ended, so a missing wake-up would hang the test here.
  second.join();
  EXPECT_EQ(second_length.load(), 510);
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 2 * kHolderObjectSize + 510);
  // The second writer holds the token now: an append beyond waits for it.
  std::atomic<int64_t> third_length{-2};
  // The size is 2510, so object 3 lies beyond last object 2 and needs the token, which is held for
  // another object.
  std::thread third([&] { third_length = holder_.PrepareWriteAndMaybeLockEofObject(3); });
  ASSERT_TRUE(WaitUntil([&] { return holder_.eof_token_waiters() == 1; }));
  // The write ends at 2 * 1000 + 510 + 490 = 3000. Object 3 is then still beyond last object 2, so
  // the third writer takes the token, and its length is 3000 % 1000 = 0.
  holder_.CommitWrite(2, Range(510, 490));  // fills object 2
  third.join();
  EXPECT_EQ(third_length.load(), 0);
  holder_.CommitWrite(3, Range(0, 50));
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 3 * kHolderObjectSize + 50);
  holder_.CommitTruncate(0, 2);  // the token is free again
}

TEST_F(FileSizeHolderTest, CommitWriteWithNegativeAndZeroLengths) {
  StartWithSize(500);
  ASSERT_EQ(holder_.PrepareWriteAndMaybeLockEofObject(0), 500);
  // Offset 900 lies well past the size of 500, so a commit that ignored the negative length would
  // show in the size.
  holder_.CommitWrite(0, Range(900, -1));  // a failed write: release only
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 500);
  // Possible only because the failed write gave the token back; size and epoch stay as they were.
  holder_.CommitTruncate(500, 1);

  // A zero length is not a failure: the write ends at 2 * 1000 + 0 = 2000, above 500, so the size
  // rises although no bytes were written.
  holder_.CommitWrite(2, Range(0, 0));
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 2 * kHolderObjectSize);
  holder_.CommitWrite(1, Range(100, 0));  // below the size: unchanged
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 2 * kHolderObjectSize);
  // The epoch and the allocation are the truncate's and the answer's alone.
  EXPECT_EQ(holder_.GetFileSizeRecord().truncate_epoch(), 1);
}

// Of the write and truncate calls only prepare insists on an initialised size. Here the write
// raises the size to 1010 and the truncate sets 5 under epoch 4, yet neither marks the size
// initialised, so the first answer wins even with the older epoch 1.
TEST_F(FileSizeHolderTest, WritesAndTruncatesMayComeBeforeTheFirstSize) {
  holder_.CommitWrite(1, Range(0, 10));
  holder_.CommitTruncate(5, 4);
  EXPECT_FALSE(holder_.file_size_initialized());
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 5);
  EXPECT_EQ(holder_.GetFileSizeRecord().truncate_epoch(), 4);
  // The first answer is taken whatever it says.
  holder_.UpdateFileSize(SizeAnswer(1, 1), FileSizeHolder::SizeSource::kSegment);
  EXPECT_TRUE(holder_.file_size_initialized());
  EXPECT_TRUE(holder_.size_from_segment());
  EXPECT_EQ(holder_.GetFileSizeRecord().truncate_epoch(), 1);
}

TEST_F(FileSizeHolderTest, OnlyNewerUpdatesAreAdopted) {
  StartWithSize(1000);  // epoch 1
  // The epoch decides before the size, so 5000 bytes under epoch 0 lose to 1000 under epoch 1.
  holder_.UpdateFileSize(SizeAnswer(5000, 0), FileSizeHolder::SizeSource::kStorageService);
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 1000);
  // The reverse case: the newer epoch wins although the size shrinks from 1000 to 10.
  holder_.UpdateFileSize(SizeAnswer(10, 2), FileSizeHolder::SizeSource::kOwnTruncate);
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 10);
  EXPECT_EQ(holder_.GetFileSizeRecord().truncate_epoch(), 2);

  // Epoch and size equal the held ones, so the added allocated size alone makes this update newer.
  holder_.UpdateFileSize(SizeAnswer(10, 2, 4096), FileSizeHolder::SizeSource::kSegment);
  EXPECT_EQ(holder_.GetFileSizeRecord().allocated_size_record_size(), 1);
  EXPECT_TRUE(holder_.size_from_segment());
  // Without allocated sizes an update of the same state is not newer.
  holder_.UpdateFileSize(SizeAnswer(10, 2), FileSizeHolder::SizeSource::kStorageService);
  EXPECT_EQ(holder_.GetFileSizeRecord().allocated_size_record_size(), 1);
  EXPECT_FALSE(holder_.size_from_segment());  // set by every update
  // An adopted update replaces every field: the allocation goes.
  holder_.UpdateFileSize(SizeAnswer(20, 2), FileSizeHolder::SizeSource::kStorageService);
  EXPECT_EQ(holder_.GetFileSizeRecord().allocated_size_record_size(), 0);
  // SetFileSize replaces even with an older record.
  holder_.SetFileSize(SizeAnswer(3, 1));
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 3);
  // UpdateFileSize and SetFileSize do not call the sink; that is left to the notifying methods.
  EXPECT_TRUE(sink_.records().empty());
}

TEST_F(FileSizeHolderTest, TheSinkHearsEveryNotifiedUpdate) {
  StartWithSize(1000);
  holder_.UpdateAndNotify(SizeAnswer(2000, 1, 64));
  holder_.UpdateAndNotify(SizeAnswer(10, 0));  // older: kept out of the holder
  EXPECT_EQ(holder_.GetFileSizeRecord().logical_size_in_bytes(), 2000);
  const auto records = sink_.records();
  // Both answers arrive in call order, the rejected one included, because NotifySink converts the
  // answer itself and does not look at the held record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].allocated_size_record(0).allocated_size_in_bytes(), 64);
  EXPECT_EQ(records[1].logical_size_in_bytes(), 10);
  EXPECT_FALSE(holder_.size_from_segment());
}

// The first row meets every condition for the warning and the others must stay silent. The row
// whose update has no epoch holds epoch 0, which an absent epoch equals in the comparison, so its
// larger size still gets it adopted and the silence is not due to a rejected update.
TEST(FileSizeHolderWarningTest, ConcurrentTruncateWarningNeedsAllFiveConditions) {
  const std::string kWarning = "File 7:42 was truncated concurrently! Old size ";
  const struct {
    const char* name;
    bool handle_concurrent_appends;
    bool suppress;
    std::optional<int64_t> held_epoch;
    pbrpc::OSDWriteResponse update;
    bool warned;
  } kCases[] = {
      {"newer epoch adopted", false, false, 1, SizeAnswer(10, 2), true},
      {"concurrent appends handled", true, false, 1, SizeAnswer(10, 2), false},
      {"suppressed by the client's truncate", false, true, 1, SizeAnswer(10, 2), false},
      {"held record without epoch", false, false, std::nullopt, SizeAnswer(10, 2), false},
      {"update without epoch", false, false, 0, SizeAnswer(2000, std::nullopt), false},
      {"same epoch", false, false, 1, SizeAnswer(2000, 1), false},
      {"not adopted", false, false, 3, SizeAnswer(2000, 2), false},
  };
  for (const auto& c : kCases) {
    FileSizeHolder holder(kHolderObjectSize, "7:42", c.handle_concurrent_appends, nullptr);
    holder.SetFileSize(SizeAnswer(1000, c.held_epoch));
    // Capturing starts after SetFileSize, so the text comes from the update under test.
    std::optional<ScopedLogCapture> log(std::in_place);
    holder.UpdateFileSize(c.update, c.suppress ? FileSizeHolder::SizeSource::kOwnTruncate
                                                  : FileSizeHolder::SizeSource::kStorageService);
    const std::string text = TakeLog(&log);
    EXPECT_EQ(text.find(kWarning) != std::string::npos, c.warned) << c.name << ": " << text;
  }
  // The loop looks only for the fixed start of the message; this part checks both records in it.
  // The text must be built before the records are swapped, or old and new would change places.
  FileSizeHolder holder(kHolderObjectSize, "7:42", false, nullptr);
  holder.SetFileSize(SizeAnswer(1000, 1));
  ScopedLogCapture log;
  holder.UpdateFileSize(SizeAnswer(10, 2), FileSizeHolder::SizeSource::kStorageService);
  EXPECT_TRUE(log.Contains(kWarning + "logical_size_in_bytes: 1000 truncate_epoch: 1, new size: "
                                      "logical_size_in_bytes: 10 truncate_epoch: 2"))
      << JoinStrings(log.lines(), "\n");
}

TEST(FileSizeHolderDeathTest, BrokenInvariantsEndTheProcess) {
  FileSizeHolder holder(kHolderObjectSize, "7:42", false, nullptr);
  EXPECT_DEATH(holder.PrepareWriteAndMaybeLockEofObject(0), "file_size_initialized_");
  // The write would end at 0 * 1000 - 10 + 5 = -5, which no file size can be.
  EXPECT_DEATH(holder.CommitWrite(0, Range(-10, 5)), "new_file_size >= 0");
  holder.SetFileSize(SizeAnswer(10, 1));
  ASSERT_EQ(holder.PrepareWriteAndMaybeLockEofObject(0), 10);
  // The pattern matches the failed condition as well as the message, so another check failing
  // would not pass for this one.
  EXPECT_DEATH(holder.CommitTruncate(0, 2),
               "eof_token_ == -1.*Truncate was not executed with barrier");
  // The prepare above took the token in this process too, and every prepare has to be ended by a
  // commit.
  holder.CommitWrite(0, Range(0, -1));
}

}  // namespace
}  // namespace velmora
