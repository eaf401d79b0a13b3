#pragma once

// The support part of every dump (util/crash_dump_format.h gives its
// framing): basic facts about the client as one JSON line, the stack of the
// thread that writes it, and the current text of the main status pages.
// Tools find the sections by their marker lines.
//
// Sections, in this order: "basic_information.json", "log.json"
// ("/log/json/10000/raw"), "metrics.html" ("/metrics"), "metrics.prometheus"
// ("/prometheus"), "constants.html" ("/constants"), "threadpools.html"
// ("/pools"), "internal_stackdump.txt", "rpc_statuspage.html" ("/rpc"),
// "oft.html" ("/oft"), "resolver.html" ("/resolver"), "timer.html"
// ("/timer"), "connections.html" ("/connections"), "jemalloc.txt"
// ("/jemalloc"), "nfs.html" ("/nfs").  The status-page sections are left out
// when the context has no status server; a page that is not registered
// gives the server's "not found" text.
//
// On a crash the part is written in the dumper process, a copy of the
// crashed one in which a lock that any thread held at the crash stays held
// for ever (the allocator's, the logger's, a page's).  There the writer
// makes only system calls: the marker and the basic information are plain
// writes of text rendered before the crash, and the stack and the pages are
// rendered by renderers (util/crash_section_renderer.h), processes forked
// from the dumper, each section within kCrashSectionTimeLimitMs: a section
// that does not come in time says so, and the next one is written, so one
// stuck page costs only itself; when memory cannot be allocated at all,
// every page says so at once.  On demand the sections are rendered on the
// asking thread.
//
// Thread safety: the writers read the context's facts, which its setters
// replace whole; any thread may write a support part.

#include <cstdint>
#include <ostream>
#include <string>

namespace velmora {

class BreakPad;
struct CrashContextFacts;

// How long one section may take to render in the dumper of a crash (and a
// renderer to start).
inline constexpr int64_t kCrashSectionTimeLimitMs = 1000;

enum class SupportDumpMode {
  // On demand: render in-process, on the asking thread.
  kOnDemand,
  // In the dumper of a crash: async-signal-safe, each section rendered in
  // a renderer within its time limit, all of them before the dump's limit
  // (the whole default limit outside a dumper).
  kCrash,
};

// The support part at the descriptor's current position, written section by
// section as each is rendered, so that a dumper stopped at its time limit
// leaves the sections written so far.  Write errors are not reported.
void WriteSupportDump(const BreakPad& context, int fd, SupportDumpMode mode);

// The whole support part, rendered on this thread (on demand): a newline,
// the part's marker line, the sections.  The stream is flushed after every
// section.
void WriteSupportSections(const BreakPad& context, std::ostream& out);

// Section "basic_information.json": one JSON line with the version texts,
// the wall-clock time of writing ("crash-date-ms"), the environment
// variables "_JAVA_OPTIONS", "CLASSPATH" and "JAVA_HOME" that were set when
// the facts were last published, the host name, client and cluster UUID and
// mount point when known, and the distribution's name.  Every value is
// escaped as JSON.
void WriteBasicInformation(const BreakPad& context, std::ostream& out);

// Renders the line of WriteBasicInformation around its time into the
// record's basic_information_* fields (the context does with every record
// it publishes).
void RenderBasicInformation(CrashContextFacts* facts);

// One status-page section: the reply of the context's status server for
// `path`.  Nothing without a status server.
void WriteStatusPageSection(const BreakPad& context, const std::string& section_name,
                            const std::string& path, std::ostream& out);

}  // namespace velmora
