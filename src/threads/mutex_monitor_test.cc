/*
 * Checks the lock statistics report by building small tables by hand, writing them to a file and
 * comparing the lines read back. Each fixture test gets its own temporary directory, and Report
 * carries a table through WriteLockStatistics into a vector of lines. Function addresses serve as
 * map keys and as symbols to print. A last test looks at the process-wide table, which the others
 * leave alone.
 */
#include "threads/mutex_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/backtrace.h"
#include "base/text.h"

namespace velmora {

// Functions whose addresses stand for lock and acquisition locations; the
// test binary exports its symbols, so the report names them.
__attribute__((noinline)) void MonitoredLockSite() { asm volatile(""); }
__attribute__((noinline)) void MonitoredReaderSite() { asm volatile(""); }

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MutexMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/mutex_monitor_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // WriteLockStatistics closes its stream before returning, so the whole report can be read here.
  // Blank separator lines come back as empty strings.
  std::vector<std::string> Report(const LockStatisticsTable& table) {
    const std::string path = dir_ + "/mutexmonitor.log";
    WriteLockStatistics(table, path);
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      lines.push_back(line);
    }
    return lines;
  }

  std::string dir_;
};

// Offsets from one function give distinct keys; the addresses are only compared and symbolized,
// not called.
const void* Site(int i) { return reinterpret_cast<const char*>(&MonitoredLockSite) + i; }

// Uses the same arguments as the report's own duration formatting, so expected columns match in
// width and rounding.
std::string D(int64_t ns) { return FormatDurationShort(ns, true, 11); }

TEST_F(MutexMonitorTest, EmptyTable) {
  LockStatisticsTable table;
  EXPECT_THAT(Report(table), ElementsAre("Lock statistic summary"));
}

TEST_F(MutexMonitorTest, SummaryAndRecordLines) {
  LockStatisticsTable table;
  LockEntry& entry = table.locks[Site(0)];
  LockAcquisitionRecord writer;
  writer.location = reinterpret_cast<const void*>(&MonitoredLockSite);
  writer.calls = 4;
  writer.total_wait = 4'000;
  writer.max_wait = 2'500;
  writer.total_held = 8'000'000;
  writer.max_held = 5'000'000;
  writer.kind = LockAcquisitionRecord::kExclusive;
  entry[writer.location] = writer;
  LockAcquisitionRecord reader = writer;
  reader.location = reinterpret_cast<const void*>(&MonitoredReaderSite);
  reader.calls = 0;  // a record that counted nothing must not divide by zero
  reader.kind = LockAcquisitionRecord::kShared;
  reader.max_wait = 9'000;
  entry[reader.location] = reader;

  const std::vector<std::string> lines = Report(table);
  // One title, three header lines, one summary, two records and a blank line.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], std::string(85, '-'));
  EXPECT_EQ(
      lines[2],
      "   Type   TotalWait    Calls     AvgWait     MaxWait     AvgHeld     MaxHeld Location");
  EXPECT_EQ(lines[3], std::string(85, '-'));
  // One shared record makes the lock a reader-writer lock.
  EXPECT_EQ(lines[4], "RWMutex " + D(8'000) + "        4 " + D(2'000) + " " + D(9'000) + " " +
                          D(4'000'000) + " " + D(5'000'000) + " " +
                          SymbolizeAddress(const_cast<void*>(Site(0))));
  std::vector<std::string> records = {lines[5], lines[6]};
  // The records sit in an unordered map, so their order is not fixed; sorting puts "r" before "w".
  std::sort(records.begin(), records.end());
  EXPECT_THAT(records[0], StartsWith("      r " + D(4'000) + "        0 " + D(0) + " " + D(9'000)));
  EXPECT_THAT(records[0], HasSubstr("MonitoredReaderSite"));
  EXPECT_EQ(records[1], "      w " + D(4'000) + "        4 " + D(1'000) + " " + D(2'500) + " " +
                            D(2'000'000) + " " + D(5'000'000) + " " +
                            SymbolizeAddress(const_cast<void*>(writer.location)));
  EXPECT_EQ(lines[7], "");
}

TEST_F(MutexMonitorTest, LockWithoutCallsIsOneDashLine) {
  LockStatisticsTable table;
  // The subscript alone inserts the empty entry.
  table.locks[Site(0)];  // no records at all
  LockAcquisitionRecord idle;
  idle.location = Site(2);
  table.locks[Site(1)][idle.location] = idle;
  const std::vector<std::string> lines = Report(table);
  // One title, three header lines, and two locks of two lines each; the idle record gets no line
  // of its own.
  ASSERT_EQ(lines.size(), 8u);
  for (const size_t at : {4u, 6u}) {
    EXPECT_THAT(lines[at], StartsWith("  Mutex           -        0           -           -"
                                      "           -           - "));
    EXPECT_EQ(lines[at + 1], "");
  }
}

TEST_F(MutexMonitorTest, HeaderRepeatsEveryThirtyLines) {
  LockStatisticsTable table;
  for (int i = 0; i < 25; ++i) {
    LockAcquisitionRecord record;
    record.location = Site(100 + i);
    record.calls = 1;
    table.locks[Site(i)][record.location] = record;
  }
  const std::vector<std::string> lines = Report(table);
  // Three lines per lock: the header comes before locks 1, 11 and 21.
  std::vector<size_t> headers;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Qualified because the plain name here means the gmock matcher.
    if (velmora::StartsWith(lines[i], "   Type ")) {
      headers.push_back(i);
    }
  }
  // Ten locks fill 30 lines and a header takes three, so "Type" lines fall at indexes 2, 35 and
  // 68.
  EXPECT_THAT(headers, ElementsAre(2, 2 + 3 + 30, 2 + 2 * (3 + 30)));
  EXPECT_EQ(lines.size(), 1 + 3 * 3 + 25 * 3u);
}

// Holds as long as nothing in the test binary records into the shared table.
TEST(LockStatisticsTableTest, ProcessTableExistsAndIsEmpty) {
  ASSERT_NE(GetLockStatisticsTable(), nullptr);
  EXPECT_TRUE(GetLockStatisticsTable()->locks.empty());
}

}  // namespace
}  // namespace velmora
