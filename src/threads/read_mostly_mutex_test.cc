#include "threads/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace velmora {
namespace {

// More readers than slots, so that some share a slot: all of them hold the
// lock at once, a writer waits until the last has left, and a reader that
// comes while the writer holds it gets in only after the writer.
TEST(ReadMostlyMutexTest, ReadersShareItAndAWriterExcludesEveryOne) {
  ReadMostlyMutex mutex;
  constexpr int kReaders = static_cast<int>(ReadMostlyMutex::kSlots) + 3;
  std::atomic<int> readers_inside{0};
  std::atomic<bool> let_readers_go{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      ReadMostlyReaderLock lock(&mutex);
      ++readers_inside;
      while (!let_readers_go.load()) std::this_thread::yield();
      --readers_inside;
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return readers_inside.load() == kReaders; }));

  std::atomic<bool> writing{false};
  std::atomic<bool> let_writer_go{false};
  std::atomic<int> readers_seen_by_writer{-1};
  std::thread writer([&] {
    ReadMostlyWriterLock lock(&mutex);
    readers_seen_by_writer = readers_inside.load();
    writing = true;
    while (!let_writer_go.load()) std::this_thread::yield();
    writing = false;
  });
  let_readers_go = true;
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
  EXPECT_EQ(readers_seen_by_writer.load(), 0);

  std::atomic<bool> late_reader_saw_writer{false};
  std::thread late_reader([&] {
    ReadMostlyReaderLock lock(&mutex);
    late_reader_saw_writer = writing.load();
  });
  let_writer_go = true;
  writer.join();
  late_reader.join();
  EXPECT_FALSE(late_reader_saw_writer.load());
}

}  // namespace
}  // namespace velmora
