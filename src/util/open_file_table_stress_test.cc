// The open-file table under load: eight callers register, count IO on and
// close files that they share, while "/oft/json" is rendered over and over.
// Whatever the interleaving, no count may go below zero, and once every
// opener has closed, every node is back at zero open files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "tests/support/caller_context.h"
#include "tests/support/log_capture.h"
#include "time/clock.h"
#include "util/open_file_table_statuspage.h"

namespace velmora {
namespace {

using testing_support::ScopedCallerContext;

constexpr int kOftStressThreads = 8;
constexpr int kOftStressRounds = 1500;
// Few keys, so that the threads keep opening and closing the same records.
constexpr int kOftStressKeys = 12;

// Every node from the record up to its volume.
std::vector<std::shared_ptr<HierarchicalCounter>> OftChainOf(
    const std::shared_ptr<HierarchicalCounter>& node) {
  std::vector<std::shared_ptr<HierarchicalCounter>> chain;
  for (std::shared_ptr<HierarchicalCounter> at = node; at != nullptr; at = at->GetParent()) {
    chain.push_back(at);
  }
  return chain;
}

TEST(OpenFileTableStressTest, CountsStayConsistentWhileTheJsonFormRenders) {
  OpenFileTableStatusPage page;
  std::atomic<int> renders{0};
  std::atomic<int> workers_left{kOftStressThreads};
  std::atomic<int64_t> negative_seen{0};

  // Keeps every record and node seen, so that the final counts can be read
  // after the threads let go of them.
  std::mutex seen_mutex;
  std::set<std::shared_ptr<HierarchicalCounter>> seen;

  std::thread renderer([&] {
    do {
      const std::string body = page.GetJson("/json");
      const nlohmann::json document = nlohmann::json::parse(body);
      for (const nlohmann::json& file : document.at("files")) {
        const nlohmann::json& statistics = file.at("statistics");
        if (statistics.at("in_flight").at("operations").get<int64_t>() < 0 ||
            statistics.at("total").at("operations").get<int64_t>() < 0) {
          negative_seen.fetch_add(1);
        }
      }
      renders.fetch_add(1);
    } while (workers_left.load() > 0);
  });
  // The first document is rendered before anyone registers.
  while (renders.load() == 0) std::this_thread::yield();

  std::vector<std::thread> workers;
  for (int t = 0; t < kOftStressThreads; ++t) {
    workers.emplace_back([&, t] {
      // Two users, a process per thread, three directories.
      ScopedCallerContext caller(1000 + t % 2, 100 + t, t % 2 == 0 ? "alice" : "bob");
      std::vector<std::shared_ptr<HierarchicalCounter>> mine;
      for (int round = 0; round < kOftStressRounds; ++round) {
        // Halfway, wait for a render that began after this thread's
        // first files were open, so that renders meet open records.
        if (round == kOftStressRounds / 2) {
          const int seen_renders = renders.load();
          while (renders.load() < seen_renders + 2) std::this_thread::yield();
        }
        const int key = (round * 7 + t) % kOftStressKeys;
        const std::string path = "/d" + std::to_string(key % 3) + "/f" + std::to_string(key);
        const std::shared_ptr<OpenFileInfo> record =
            page.AddOpenFile("V:" + std::to_string(key), file_id_t(0), &path, round % 5 == 0, {});
        if (record->GetOpenFiles() < 1) negative_seen.fetch_add(1);
        record->RecordIo(4096);
        record->RecordIo(512);
        record->EndIo();
        record->EndIo();
        if (round % 50 == 0) {
          for (auto& node : OftChainOf(record)) mine.push_back(std::move(node));
        }
        record->Close();
        for (const auto& node : OftChainOf(record)) {
          if (node->GetOpenFiles() < 0) negative_seen.fetch_add(1);
        }
        if (record->GetInFlight() < 0) negative_seen.fetch_add(1);
      }
      {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.insert(mine.begin(), mine.end());
      }
      workers_left.fetch_sub(1);
    });
  }
  for (std::thread& worker : workers) worker.join();
  renderer.join();

  EXPECT_EQ(negative_seen.load(), 0);
  EXPECT_GE(renders.load(), 3);
  // Every opener closed: no node holds an open file, no record is listed.
  EXPECT_EQ(page.GetJson("/json"), "{\"files\": []}");
  int64_t io_operations = 0;
  for (const auto& node : seen) {
    EXPECT_EQ(node->GetOpenFiles(), 0) << node->GetName();
    EXPECT_EQ(node->GetInFlight(), 0) << node->GetName();
  }
  // The records of all keys together counted every IO once.
  for (int key = 0; key < kOftStressKeys; ++key) {
    ScopedCallerContext caller(1000, 100, "alice");
    const std::string path = "/d" + std::to_string(key % 3) + "/f" + std::to_string(key);
    const std::shared_ptr<OpenFileInfo> record =
        page.AddOpenFile("V:" + std::to_string(key), file_id_t(0), &path, false, {});
    io_operations += record->GetTotal(kActivityIoOperations);
    record->Close();
  }
  EXPECT_EQ(io_operations, int64_t{2} * kOftStressThreads * kOftStressRounds);
}

// Analysis passes that drop idle entries, run while eight callers keep
// opening and closing: an entry is never dropped while something under it is
// open (a close would then find no record), and the counts still end at 0.
// The table also holds 10,000 files kept open by 1,000 processes, so the
// pass has the size the data path must live with.
TEST(OpenFileTableStressTest, PassesDropOnlyIdleEntriesWhileCallersOpenAndClose) {
  InstallFakeClock();
  SetFakeTimeMs(1'000'000);
  ScopedLogCapture capture;
  OpenFileTableStatusPage page;
  std::vector<std::shared_ptr<OpenFileInfo>> resident;
  for (int pid = 0; pid < 1000; ++pid) {
    ScopedCallerContext caller(2000 + pid % 50, 10000 + pid, "resident");
    for (int file = 0; file < 10; ++file) {
      const std::string path = "/r" + std::to_string(pid) + "/f" + std::to_string(file);
      resident.push_back(page.AddOpenFile("R:" + std::to_string(pid * 10 + file), file_id_t(0),
                                          &path, false, {}));
      resident.back()->RecordIo(4096);
    }
  }

  std::atomic<int> workers_left{kOftStressThreads};
  std::atomic<int> passes{0};
  std::atomic<int64_t> longest_pass_us{0};
  std::atomic<int64_t> negative_seen{0};
  std::thread analyst([&] {
    int64_t now_ms = 1'000'000;
    do {
      // Every pass finds the entries of the previous one idle.
      now_ms += 4000;
      SetFakeTimeMs(now_ms);
      const auto start = std::chrono::steady_clock::now();
      page.Analyze();
      const int64_t took_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
      if (took_us > longest_pass_us.load()) longest_pass_us.store(took_us);
      if (passes.fetch_add(1) % 8 == 0) page.GetHtmlBody("");
    } while (workers_left.load() > 0);
  });
  while (passes.load() == 0) std::this_thread::yield();

  std::vector<std::thread> workers;
  for (int t = 0; t < kOftStressThreads; ++t) {
    workers.emplace_back([&, t] {
      ScopedCallerContext caller(1000 + t % 2, 100 + t, "worker");
      for (int round = 0; round < kOftStressRounds / 3; ++round) {
        if (round == kOftStressRounds / 6) {
          const int seen_passes = passes.load();
          while (passes.load() < seen_passes + 2) std::this_thread::yield();
        }
        const int key = (round * 7 + t) % kOftStressKeys;
        const std::string path = "/d" + std::to_string(key % 3) + "/f" + std::to_string(key);
        const std::shared_ptr<OpenFileInfo> record =
            page.AddOpenFile("V:" + std::to_string(key), file_id_t(0), &path, false, {});
        record->RecordIo(512);
        record->EndIo();
        if (round % 3 == 0) page.RecordStat("V");
        record->Close();
        for (const auto& node : OftChainOf(record)) {
          if (node->GetOpenFiles() < 0) negative_seen.fetch_add(1);
        }
      }
      workers_left.fetch_sub(1);
    });
  }
  for (std::thread& worker : workers) worker.join();
  analyst.join();

  EXPECT_EQ(negative_seen.load(), 0);
  EXPECT_FALSE(capture.Contains("Deregistering unknown open file"));
  // The residents stayed through every pass.
  for (const auto& record : resident) {
    ASSERT_EQ(record->GetOpenFiles(), 1);
    record->Close();
  }
  EXPECT_FALSE(capture.Contains("Deregistering unknown open file"));
  for (const auto& node : OftChainOf(resident.front())) EXPECT_EQ(node->GetOpenFiles(), 0);
  std::printf("%d passes over 10,000 open files, the longest %lld us\n", passes.load(),
              static_cast<long long>(longest_pass_us.load()));
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace velmora
