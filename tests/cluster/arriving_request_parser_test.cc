#include "tests/cluster/arriving_request_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "net/buffer_pool.h"

namespace velmora::testcluster {
namespace {

// A record buffer holding a write request of `blocks` entries for
// `file_id`, and the message's bytes inside it.
struct PostedRecord {
  BufferView record;
  std::string_view message;
};

PostedRecord WriteRequestRecord(const std::string& file_id, int blocks) {
  osd::StorageServiceRequest request;
  request.set_storage_file_id(file_id);
  for (int i = 0; i < blocks; ++i) {
    osd::BlockMetadata* entry = request.mutable_write_request()->add_block_metadata();
    entry->set_block_number(i);
    entry->set_crc(1000 + i);
  }
  const std::string bytes = request.SerializeAsString();
  // Some header bytes before the message, as in a record.
  constexpr int64_t kBefore = 40;
  PostedRecord posted{AllocateStandalone(kBefore + static_cast<int64_t>(bytes.size())), {}};
  std::memset(posted.record.get(), 'h', kBefore);
  std::memcpy(posted.record.get() + kBefore, bytes.data(), bytes.size());
  posted.message = std::string_view(posted.record.get() + kBefore, bytes.size());
  return posted;
}

// A posted request comes back parsed, once, to the taker that names its
// number and its bytes (a record of another server told under the same
// number is not it); its record's buffer is let go once parsed.  Unknown
// numbers and bytes that do not parse leave the taker's request as it was.
TEST(ArrivingRequestParserTest, ATakenRequestIsTheOnePostedUnderItsNumber) {
  ArrivingRequestParser parser;
  PostedRecord first = WriteRequestRecord("first", 256);
  PostedRecord second = WriteRequestRecord("second", 3);
  const std::string garbage = "\x0a\xff\xff\xff\xff\x0f";
  BufferView bad = AllocateStandalone(static_cast<int64_t>(garbage.size()));
  std::memcpy(bad.get(), garbage.data(), garbage.size());
  const std::string_view bad_message(bad.get(), garbage.size());
  parser.Post(11, first.record, first.message);
  parser.Post(12, second.record, second.message);
  parser.Post(13, bad, bad_message);

  osd::StorageServiceRequest request;
  request.set_storage_file_id("untouched");
  EXPECT_FALSE(parser.Take(99, first.message, &request));
  EXPECT_FALSE(parser.Take(13, bad_message, &request));
  EXPECT_FALSE(parser.Take(12, first.message, &request));
  EXPECT_FALSE(parser.Take(12, second.message.substr(1), &request));
  EXPECT_EQ(request.storage_file_id(), "untouched");
  ASSERT_TRUE(parser.Take(12, second.message, &request));
  EXPECT_EQ(request.storage_file_id(), "second");
  EXPECT_EQ(request.write_request().block_metadata_size(), 3);
  ASSERT_TRUE(parser.Take(11, first.message, &request));
  EXPECT_EQ(request.storage_file_id(), "first");
  ASSERT_EQ(request.write_request().block_metadata_size(), 256);
  EXPECT_EQ(request.write_request().block_metadata(255).crc(), 1255);
  EXPECT_FALSE(parser.Take(11, first.message, &request));
  // Only the test's own views are left.
  EXPECT_EQ(first.record.buffer()->references(), 1);
  EXPECT_EQ(bad.buffer()->references(), 1);
}

// Requests that are never taken (their records never reached a handler)
// give their slots to later ones, the oldest first; a post that finds every
// slot queued or taken over is dropped, and its taker parses for itself.
TEST(ArrivingRequestParserTest, UntakenRequestsMakeRoomOldestFirst) {
  ArrivingRequestParser parser(/*slots=*/3);
  PostedRecord records[5] = {WriteRequestRecord("r1", 1), WriteRequestRecord("r2", 2),
                             WriteRequestRecord("r3", 3), WriteRequestRecord("r4", 4),
                             WriteRequestRecord("r5", 5)};
  for (uint64_t number = 1; number <= 3; ++number) {
    parser.Post(number, records[number - 1].record, records[number - 1].message);
  }
  osd::StorageServiceRequest request;
  // Parsed in order of posting: once 3 is, so are 1 and 2.
  ASSERT_TRUE(parser.Take(3, records[2].message, &request));
  EXPECT_EQ(request.storage_file_id(), "r3");
  parser.Post(4, records[3].record, records[3].message);  // the free slot
  parser.Post(5, records[4].record, records[4].message);  // takes over 1's
  EXPECT_FALSE(parser.Take(1, records[0].message, &request));
  ASSERT_TRUE(parser.Take(5, records[4].message, &request));
  EXPECT_EQ(request.storage_file_id(), "r5");
  ASSERT_TRUE(parser.Take(2, records[1].message, &request));
  EXPECT_EQ(request.storage_file_id(), "r2");
  ASSERT_TRUE(parser.Take(4, records[3].message, &request));
  EXPECT_EQ(request.storage_file_id(), "r4");
}

// A taker that waits for its request's parse keeps the slot: a post that
// comes once the parse is done, before the taker has woken to take it,
// goes elsewhere or is dropped, and never makes the taker wait for, and
// take, that other request (whose blocks it would then store).  One slot,
// so that the later post has no other.
TEST(ArrivingRequestParserTest, ATakerWaitingForItsParseKeepsItsSlot) {
  ArrivingRequestParser parser(/*slots=*/1);
  PostedRecord mine = WriteRequestRecord("mine", 2000);
  PostedRecord later = WriteRequestRecord("later", 1);
  uint64_t number = 1;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const uint64_t my_number = number++;
    const uint64_t later_number = number++;
    parser.Post(my_number, mine.record, mine.message);
    std::atomic<bool> taken{false};
    osd::StorageServiceRequest request;
    bool parsed = false;
    std::thread taker([&] {
      parsed = parser.Take(my_number, mine.message, &request);
      taken = true;
    });
    // Posts from the moment the slot may be parsed until the taker is done
    // (those while it is busy are dropped).
    while (!taken.load()) parser.Post(later_number, later.record, later.message);
    taker.join();
    // Not found is allowed (a post before the taker looked took the parsed
    // slot over, and the handler parses for itself); another's never.
    if (parsed) {
      ASSERT_EQ(request.storage_file_id(), "mine");
    }
    // The later request, when it was posted, is its own taker's.
    osd::StorageServiceRequest other;
    if (parser.Take(later_number, later.message, &other)) {
      ASSERT_EQ(other.storage_file_id(), "later");
    }
  }
}

// A parser that goes with requests still queued lets go of their records.
TEST(ArrivingRequestParserTest, StoppingWithQueuedRequestsLetsGoOfTheirRecords) {
  PostedRecord record = WriteRequestRecord("queued", 256);
  {
    ArrivingRequestParser parser;
    for (uint64_t number = 1; number <= 8; ++number)
      parser.Post(number, record.record, record.message);
  }
  EXPECT_EQ(record.record.buffer()->references(), 1);
}

}  // namespace
}  // namespace velmora::testcluster
