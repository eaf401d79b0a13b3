// The handle table: what a handle finds once listed, once removed and once
// its slot serves another record; values no Add returned; growth past the
// first chunks while other threads keep finding their records.  And the
// list of open records beside it: what is left after removals anywhere in
// it, and after the list was taken whole.

#include "libvelmora/handle_table.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libvelmora/libvelmora_handles.h"

namespace velmora {
namespace {

using Kind = HandleTable::Kind;

TEST(HandleTableTest, AHandleFindsItsRecordUntilRemovedAndNeverAfter) {
  HandleTable table;
  int first = 0;
  int second = 0;
  const uint64_t handle = table.Add(&first, Kind::kFile);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(table.Find(handle, Kind::kFile), &first);
  EXPECT_EQ(table.Find(handle, Kind::kDirectory), nullptr) << "the other kind";
  table.Remove(handle);
  EXPECT_EQ(table.Find(handle, Kind::kFile), nullptr);
  // The slot serves the next record: the closed handle still finds nothing.
  const uint64_t again = table.Add(&second, Kind::kFile);
  EXPECT_EQ(again & 0xffffffffu, handle & 0xffffffffu) << "the same slot";
  EXPECT_NE(again, handle);
  EXPECT_EQ(table.Find(handle, Kind::kFile), nullptr);
  EXPECT_EQ(table.Find(again, Kind::kFile), &second);
  // And a directory in that slot is not found as a file.
  table.Remove(again);
  const uint64_t directory = table.Add(&first, Kind::kDirectory);
  EXPECT_EQ(table.Find(directory, Kind::kDirectory), &first);
  EXPECT_EQ(table.Find(directory, Kind::kFile), nullptr);
  EXPECT_EQ(table.Find(again, Kind::kFile), nullptr);
}

TEST(HandleTableTest, ValuesNoAddReturnedFindNothing) {
  HandleTable table;
  int record = 0;
  const uint64_t handle = table.Add(&record, Kind::kFile);
  const uint64_t index_bits = handle & 0xffffffffu;
  const struct {
    const char* what;
    uint64_t value;
  } cases[] = {
      {"null", 0},
      {"the slot without its generation", index_bits},
      {"the slot with another generation", index_bits | (uint64_t{7} << 33)},
      {"no slot, the generation", handle & ~uint64_t{0xffffffffu}},
      {"a slot not made yet", (handle & ~uint64_t{0xffffffffu}) | 0x7ffffff0u},
      {"beyond the last slot", (handle & ~uint64_t{0xffffffffu}) | 0xffffffffu},
      {"the record's address", reinterpret_cast<uintptr_t>(&record)},
      {"every bit", ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(table.Find(c.value, Kind::kFile), nullptr);
    EXPECT_EQ(table.Find(c.value, Kind::kDirectory), nullptr);
  }
  EXPECT_EQ(table.Find(handle, Kind::kFile), &record) << "unchanged by the lookups";
}

// Past the first three chunks (64, 128 and 256 slots): every handle is
// distinct and finds its own record, and none does once removed.
TEST(HandleTableTest, GrowsWithoutLosingAHandle) {
  HandleTable table;
  constexpr int kRecords = 64 + 128 + 256 + 10;
  std::vector<int> records(kRecords);
  std::vector<uint64_t> handles;
  for (int& record : records) handles.push_back(table.Add(&record, Kind::kFile));
  EXPECT_EQ(std::set<uint64_t>(handles.begin(), handles.end()).size(), handles.size());
  for (int i = 0; i < kRecords; ++i)
    ASSERT_EQ(table.Find(handles[i], Kind::kFile), &records[i]) << i;
  for (const uint64_t handle : handles) table.Remove(handle);
  for (const uint64_t handle : handles) EXPECT_EQ(table.Find(handle, Kind::kFile), nullptr);
}

// Lookups take no lock: threads that find their own records all along see
// them, while another thread grows the table and frees slots.
TEST(HandleTableTest, LookupsStayRightWhileAnotherThreadAddsAndRemoves) {
  HandleTable table;
  constexpr int kReaders = 3;
  int records[kReaders] = {};
  uint64_t handles[kReaders];
  for (int i = 0; i < kReaders; ++i) handles[i] = table.Add(&records[i], Kind::kFile);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      while (!done.load()) {
        if (table.Find(handles[i], Kind::kFile) != &records[i]) wrong.fetch_add(1);
      }
    });
  }
  int other = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> added;
    for (int i = 0; i < 500; ++i) added.push_back(table.Add(&other, Kind::kDirectory));
    for (const uint64_t handle : added) table.Remove(handle);
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HandleTableDeathTest, RemovingAHandleNotListedEndsTheProcess) {
  HandleTable table;
  int record = 0;
  const uint64_t handle = table.Add(&record, Kind::kFile);
  table.Remove(handle);
  EXPECT_DEATH(table.Remove(handle), "the handle removed is listed");
}

// The records of a list from its first, following `next`, and each one's
// `previous` checked against the record before it.
std::vector<OpenedDirectory*> ListedInOrder(OpenedDirectory* first) {
  std::vector<OpenedDirectory*> listed;
  for (OpenedDirectory* record = first; record != nullptr; record = record->next) {
    EXPECT_EQ(record->previous, listed.empty() ? nullptr : listed.back());
    listed.push_back(record);
  }
  return listed;
}

TEST(OpenRecordListTest, RemovalsAnywhereLeaveTheOthersLinkedNewestFirst) {
  struct Case {
    const char* what;
    std::vector<int> removed;  // indexes of the records, added 0, 1, 2, 3
    std::vector<int> left;     // newest first
  };
  const Case cases[] = {
      {"none", {}, {3, 2, 1, 0}},
      {"the newest", {3}, {2, 1, 0}},
      {"the oldest", {0}, {3, 2, 1}},
      {"one inside", {2}, {3, 1, 0}},
      {"inside, then both ends", {1, 3, 0}, {2}},
      {"all", {0, 1, 2, 3}, {}},
      {"one twice", {2, 2}, {3, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenedDirectory records[4];
    OpenRecordList<OpenedDirectory> list;
    for (OpenedDirectory& record : records) list.PushFront(&record);
    for (const int index : c.removed) {
      list.Unlink(&records[index]);
      EXPECT_EQ(records[index].previous, nullptr);
      EXPECT_EQ(records[index].next, nullptr);
    }
    std::vector<OpenedDirectory*> expected;
    for (const int index : c.left) expected.push_back(&records[index]);
    EXPECT_EQ(ListedInOrder(list.TakeAll()), expected);
    EXPECT_EQ(list.TakeAll(), nullptr) << "taken whole";
  }
}

TEST(OpenRecordListTest, ARecordTakenWithTheWholeListIsRemovedAsNotListed) {
  OpenedDirectory first;
  OpenedDirectory second;
  OpenRecordList<OpenedDirectory> list;
  list.PushFront(&first);
  list.PushFront(&second);
  OpenedDirectory* const taken = list.TakeAll();
  ASSERT_EQ(taken, &second);
  // What a destroy does with each record it took, before the record's own
  // close removes it from the list that no longer holds it.
  first.previous = first.next = nullptr;
  second.previous = second.next = nullptr;
  OpenedDirectory later;
  list.PushFront(&later);
  list.Unlink(&second);
  list.Unlink(&first);
  EXPECT_EQ(ListedInOrder(list.TakeAll()), std::vector<OpenedDirectory*>{&later});
}

}  // namespace
}  // namespace velmora
