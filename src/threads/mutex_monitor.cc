/*
 * Turns a table of lock statistics into a fixed-width text report and owns the process-wide table.
 * For each lock the writer first folds all its acquisition records into one summary line, then
 * prints a line per record and a blank line. Both kinds of line go through WriteTimesLine, which
 * keeps their columns aligned with the header. Locks and records appear in the unspecified order
 * of the hash maps.
 */
#include "threads/mutex_monitor.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string>

#include "base/backtrace.h"
#include "base/text.h"

namespace velmora {
namespace {

// Null until the initializer below has run, and again once the exit handler has deleted the table.
LockStatisticsTable* g_lock_statistics_table = nullptr;

// The constant exists only for its initializer, which creates the table and registers its
// deletion.
[[maybe_unused]] const bool kLockStatisticsTableCreated = [] {
  g_lock_statistics_table = new LockStatisticsTable;
  atexit([] {
    delete g_lock_statistics_table;
    g_lock_statistics_table = nullptr;
  });
  return true;
}();

// Lines written after a header before the next entry gets a new one.
constexpr int kLinesPerHeader = 30;

// The width of 11 matches the time columns of the header.
std::string Duration(int64_t nanoseconds) { return FormatDurationShort(nanoseconds, true, 11); }

// Integer division drops the remainder, and a record without calls gives 0 instead of dividing by
// zero.
int64_t Average(int64_t total, int64_t calls) { return calls > 0 ? total / calls : 0; }

std::string Symbol(const void* address) { return SymbolizeAddress(const_cast<void*>(address)); }

// Averages are derived here from totals and calls, so callers pass raw sums.
void WriteTimesLine(std::ostream& out, const std::string& type, int64_t calls, int64_t total_wait,
                    int64_t max_wait, int64_t total_held, int64_t max_held, const void* location) {
  out << std::setw(7) << type << ' ' << Duration(total_wait) << ' ' << std::setw(8) << calls << ' '
      << Duration(Average(total_wait, calls)) << ' ' << Duration(max_wait) << ' '
      << Duration(Average(total_held, calls)) << ' ' << Duration(max_held) << ' '
      << Symbol(location) << std::endl;
}

}  // namespace

LockStatisticsTable::LockStatisticsTable() { pthread_mutex_init(&mutex, nullptr); }

LockStatisticsTable::~LockStatisticsTable() { pthread_mutex_destroy(&mutex); }

LockStatisticsTable* GetLockStatisticsTable() { return g_lock_statistics_table; }

void WriteLockStatistics(const LockStatisticsTable& table) {
  WriteLockStatistics(table, "mutexmonitor.log");
}

void WriteLockStatistics(const LockStatisticsTable& table, const std::string& path) {
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  out << "Lock statistic summary" << std::endl;

  std::ostringstream header;
  const std::string rule(85, '-');
  header << rule << '\n'
         << std::setw(7) << "Type" << ' ' << std::setw(11) << "TotalWait" << ' ' << std::setw(8)
         << "Calls" << ' ' << std::setw(11) << "AvgWait" << ' ' << std::setw(11) << "MaxWait" << ' '
         << std::setw(11) << "AvgHeld" << ' ' << std::setw(11) << "MaxHeld" << ' ' << "Location"
         << '\n'
         << rule << '\n';

  // Starts above kLinesPerHeader so that the first lock gets a header; an empty table gets none.
  int lines = 100;
  for (const auto& [lock_location, records] : table.locks) {
    // An entry is never split across a header.
    if (lines >= kLinesPerHeader) {
      out << header.str() << std::flush;
      lines = 0;
    }
    int64_t calls = 0, total_wait = 0, max_wait = 0, total_held = 0, max_held = 0;
    bool shared = false;
    for (const auto& [location, record] : records) {
      calls += record.calls;
      total_wait += record.total_wait;
      total_held += record.total_held;
      max_wait = std::max(max_wait, record.max_wait);
      max_held = std::max(max_held, record.max_held);
      // One shared acquisition is enough to show that the lock is a reader-writer lock.
      shared = shared || record.kind == LockAcquisitionRecord::kShared;
    }
    const std::string type = shared ? "RWMutex" : "Mutex";
    // Covers a lock with no records and one whose records all count zero calls; the latter's
    // records are not listed.
    if (calls == 0) {
      out << std::setw(7) << type << ' ' << std::setw(11) << "-" << ' ' << std::setw(8) << 0;
      for (int i = 0; i < 4; ++i) {
        out << ' ' << std::setw(11) << "-";
      }
      out << ' ' << Symbol(lock_location) << '\n' << std::endl;
      // The dash line and the blank line after it.
      lines += 2;
      continue;
    }
    WriteTimesLine(out, type, calls, total_wait, max_wait, total_held, max_held, lock_location);
    ++lines;
    for (const auto& [location, record] : records) {
      // Marks the acquisition mode: "w" for exclusive, "r" for anything else.
      WriteTimesLine(out, record.kind == LockAcquisitionRecord::kExclusive ? "w" : "r",
                     record.calls, record.total_wait, record.max_wait, record.total_held,
                     record.max_held, record.location);
      ++lines;
    }
    out << std::endl;
    ++lines;
  }
}

}  // namespace velmora
