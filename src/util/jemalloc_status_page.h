#pragma once

// JemallocStatusPage: the page "/jemalloc" (plain text, left out of the
// landing page) with the allocator's recent diagnostic messages and a fresh
// statistics report.  The allocator reports its messages through a
// process-wide hook; the page keeps the last 128 KiB of them in a ring.
//
// The programs link jemalloc in optimised builds only; sanitizer builds keep
// the sanitizer's allocator.  So the page looks the allocator's entry points
// up at run time, and without them shows its headings and a line saying
// that the statistics are not available.
//
// The client object holds one page, constructs and destroys it with itself
// and registers it with its status server when it starts.  The most
// recently constructed page is the current one, the only one that receives
// messages; once it is destroyed, messages are dropped.  The hook stays
// installed and is safe to call at any time, on any thread.
//
// Thread safety: the hook may run on any thread, also from inside the
// allocator, and the page text is built on status-server threads.  One
// process-wide spin lock serialises the hook's appends, the choice of the
// current page and the reader's copy of a ring; nothing done under it
// allocates or logs.  The statistics are gathered outside it.

#include <cstdint>
#include <memory>
#include <string>

#include "util/status_server_page.h"

namespace velmora {

// jemalloc's entry points, as the running program offers them.
struct JemallocEntryPoints {
  using MessageHook = void (*)(void* opaque, const char* text);
  using StatsPrinter = void (*)(MessageHook write, void* opaque, const char* options);

  // The message hook variable ("malloc_message"); null without jemalloc.
  MessageHook* message_hook = nullptr;
  // "malloc_stats_print"; null without jemalloc.
  StatsPrinter stats_print = nullptr;

  // The running program's, found by name; none that are missing.
  static JemallocEntryPoints Find();
};

class JemallocStatusPage : public StatusServerPage {
 public:
  static constexpr uint64_t kMessageRingSize = 131072;

  // Becomes the current page and installs OnJemallocMessage as the hook.
  explicit JemallocStatusPage(JemallocEntryPoints entry_points = JemallocEntryPoints::Find());
  // Stops being the current page if it still is; the hook stays.
  ~JemallocStatusPage() override;

  ContentType GetContentType(const std::string& sub_path) override;
  std::string GetText(const std::string& sub_path) override;
  bool IsHidden() const override;

  // Adds `text` to the ring, overwriting the oldest bytes; empty text
  // changes nothing.
  void AppendMessage(const char* text);
  // The messages, oldest first, then the statistics; built anew each time.
  std::string GeneratePlainText();

 private:
  friend void OnJemallocMessage(void* opaque, const char* text);
  // AppendMessage with the ring lock held.
  void AppendToRing(const char* text);

  const JemallocEntryPoints entry_points_;
  // Guarded by the process-wide ring lock (jemalloc_status_page.cc).
  const std::unique_ptr<char[]> ring_;
  uint64_t position_ = 0;
};

// The hook: appends to the current page, if there is one.
void OnJemallocMessage(void* opaque, const char* text);
// The statistics printer's write callback: appends `text` to the
// std::string that `opaque` points to.
void AppendStatsText(void* opaque, const char* text);

}  // namespace velmora
