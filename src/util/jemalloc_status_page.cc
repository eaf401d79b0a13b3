#include "util/jemalloc_status_page.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "base/thread_annotations.h"
#include "util/dynamic_library.h"

namespace velmora {

namespace {

// The exclusion of the rings.  The hook can run inside the allocator, so
// it may neither allocate nor log, and a mutex's slow path is not ours to
// vouch for; the work under it is a copy of at most one ring.
class CAPABILITY("mutex") RingSpinLock {
 public:
  void lock() ACQUIRE() {
    while (locked_.test_and_set(std::memory_order_acquire)) {
      while (locked_.test(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() RELEASE() { locked_.clear(std::memory_order_release); }

 private:
  std::atomic_flag locked_;
};

class SCOPED_CAPABILITY RingLock {
 public:
  explicit RingLock(RingSpinLock* lock) ACQUIRE(lock) : lock_(lock) { lock_->lock(); }
  ~RingLock() RELEASE() { lock_->unlock(); }
  RingLock(const RingLock&) = delete;
  RingLock& operator=(const RingLock&) = delete;

 private:
  RingSpinLock* const lock_;
};

// Constant-initialised, so that a hook running before or after every
// static object of the program still finds them valid.
constinit RingSpinLock ring_lock;
constinit JemallocStatusPage* current_page GUARDED_BY(ring_lock) = nullptr;

constexpr char kMessagesHeading[] =
    "Jemalloc diagnostic messages:\n=============================\n\n";
constexpr char kStatisticsHeading[] = "\n\n\nJemalloc Statistics:\n====================\n\n";
constexpr char kNoStatistics[] =
    "The statistics are not available: this program does not allocate through jemalloc.\n";

// The bytes of [begin, end) up to the first NUL.
std::string UpToNul(const char* begin, const char* end) {
  return std::string(begin, std::find(begin, end, '\0'));
}

}  // namespace

JemallocEntryPoints JemallocEntryPoints::Find() {
  JemallocEntryPoints found;
  try {
    DynamicLibrary program(nullptr);
    found.message_hook = reinterpret_cast<MessageHook*>(program.Resolve("malloc_message"));
    found.stats_print = reinterpret_cast<StatsPrinter>(program.Resolve("malloc_stats_print"));
  } catch (const std::exception&) {
    // Not linked with jemalloc: the page says so.  The loader keeps the
    // program's own handle open whatever happens to ours, so what was found
    // stays valid.
    return {};
  }
  return found;
}

JemallocStatusPage::JemallocStatusPage(JemallocEntryPoints entry_points)
    : StatusServerPage("/jemalloc", "Jemalloc Statistics"),
      entry_points_(entry_points),
      ring_(new char[kMessageRingSize]()) {
  {
    RingLock lock(&ring_lock);
    current_page = this;
  }
  if (entry_points_.message_hook != nullptr) *entry_points_.message_hook = &OnJemallocMessage;
}

JemallocStatusPage::~JemallocStatusPage() {
  RingLock lock(&ring_lock);
  if (current_page == this) current_page = nullptr;
}

StatusServerPage::ContentType JemallocStatusPage::GetContentType(const std::string& /*sub_path*/) {
  return kText;
}

std::string JemallocStatusPage::GetText(const std::string& /*sub_path*/) {
  return GeneratePlainText();
}

bool JemallocStatusPage::IsHidden() const { return true; }

void JemallocStatusPage::AppendMessage(const char* text) {
  RingLock lock(&ring_lock);
  AppendToRing(text);
}

// The header cannot name ring_lock, which this file keeps to itself, so the
// analysis is told nothing; every caller holds it.
void JemallocStatusPage::AppendToRing(const char* text) NO_THREAD_SAFETY_ANALYSIS {
  size_t remaining = strlen(text);
  while (remaining > 0) {
    const size_t n = std::min<size_t>(kMessageRingSize - position_, remaining);
    memcpy(ring_.get() + position_, text, n);
    text += n;
    remaining -= n;
    position_ = (position_ + n) % kMessageRingSize;
  }
}

std::string JemallocStatusPage::GeneratePlainText() {
  std::string stats;
  if (entry_points_.stats_print != nullptr) {
    entry_points_.stats_print(&AppendStatsText, &stats, "a");
  } else {
    stats = kNoStatistics;
  }
  // Allocated before the lock is taken: nothing under it may allocate.
  std::unique_ptr<char[]> copy(new char[kMessageRingSize]);
  uint64_t position;
  {
    RingLock lock(&ring_lock);
    memcpy(copy.get(), ring_.get(), kMessageRingSize);
    position = position_;
  }
  const char* ring = copy.get();
  // Before the ring has wrapped, the region after the position is still zero.
  const std::string older = UpToNul(ring + position, ring + kMessageRingSize);
  const std::string newer = UpToNul(ring, ring + position);
  return kMessagesHeading + older + newer + kStatisticsHeading + stats;
}

void OnJemallocMessage(void* /*opaque*/, const char* text) {
  RingLock lock(&ring_lock);
  if (current_page != nullptr) current_page->AppendToRing(text);
}

void AppendStatsText(void* opaque, const char* text) {
  static_cast<std::string*>(opaque)->append(text);
}

}  // namespace velmora
