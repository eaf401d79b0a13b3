#pragma once

// Sections of a crash's support part whose text needs what a copy of a
// crashed process may never get: memory from the allocator, locks, threads.
//
// The dumper (util/crash_dumper.h) is a copy of the crashed process made
// without fork handlers, in which a lock that any thread held at the crash
// (the allocator's, the logger's, a status page's) stays held for ever.  So
// the dumper itself makes only system calls on memory reserved before the
// crash, and a section that must allocate is rendered by a renderer: a
// process forked from the dumper (another copy, with the same held locks)
// that renders the sections one after the other on a thread of its own and
// sends each text through a pipe.  The dumper frames each section and
// copies its text into the dump.  A renderer that does not answer within a
// section's time limit is killed, the section gets a note, and a new
// renderer takes the next one: one stuck section costs only itself.  A
// renderer that cannot even allocate memory and start its thread within
// the limit (a lock of the allocator or of the thread list was held at the
// crash) leaves a note in every section still to come at once, since every
// later renderer would meet the same lock.  When the deadline comes, every
// section still to come gets a note.
//
// Renderers keep only their pipe and the standard descriptors (no socket,
// FUSE device or dump file of the crashed process), die with the dumper
// (PR_SET_PDEATHSIG) and are killed and reaped by it.
//
// Thread safety: WriteRenderedSections is async-signal-safe (no allocation,
// no lock, plain reads and writes), for the dumper; it runs one renderer at
// a time.

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::crash_dumper {

// What WriteRenderedSections renders.  Owned by the caller; each renderer
// works on its own copy of it (the process's copy-on-write memory).
class RenderedSections {
 public:
  virtual size_t count() const = 0;
  // The name of section `index`: text that lives as long as the object.
  virtual const char* name(size_t index) const = 0;
  // In a renderer, on its first thread before anything else: that thread is
  // the copy of the one that called WriteRenderedSections, with its stack.
  virtual void PrepareInRenderer() {}
  // In a renderer, on the thread of its own: the text of section `index`.
  // May allocate, take locks and throw (the text then says what it threw).
  virtual std::string Render(size_t index) = 0;

 protected:
  ~RenderedSections() = default;
};

// Writes each section of `sections` in order, framed as the support part
// frames sections (util/crash_dump_format.h), at the descriptor's position:
// the rendered text or a note in parentheses that says why there is none.
// Each section gets `section_limit_ms` from the moment it is waited for
// (a new renderer the same once more to start), all of them together until
// `deadline_ms` (MonotonicMs).  A text cut off by the deadline ends the
// part without its end marker.  Write errors end the writing silently.
void WriteRenderedSections(int fd, RenderedSections* sections, int64_t section_limit_ms,
                           int64_t deadline_ms);

// In a crash's dumper, while the support part is written: the time
// (MonotonicMs) at which the dump's limit ends the dumper; 0 in any other
// process, renderers included.
int64_t CrashDumperDeadlineMs();

namespace internal {
// Set by the dumper before it writes the support part.
void SetCrashDumperDeadlineMs(int64_t deadline_ms);
}  // namespace internal

}  // namespace velmora::crash_dumper
