#include "util/support_dump.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <streambuf>
#include <system_error>
#include <thread>
#include <utility>

#include "base/backtrace.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/version.h"
#include "threads/mutex.h"
#include "time/clock.h"
#include "util/break_pad_context.h"
#include "util/crash_dump_format.h"
#include "util/status_server.h"

namespace velmora {
namespace {

// The environment variables of an embedding runtime that the basic
// information reports, in this order.
constexpr const char* kSupportDumpEnvironment[] = {"_JAVA_OPTIONS", "CLASSPATH", "JAVA_HOME"};

struct StatusPageSection {
  const char* name;
  const char* path;
};
// Before and after the stack section.
constexpr StatusPageSection kPagesBeforeStack[] = {
    {"log.json", "/log/json/10000/raw"},      {"metrics.html", "/metrics"},
    {"metrics.prometheus", "/prometheus"},    {"constants.html", "/constants"},
    {"threadpools.html", "/pools"},
};
constexpr StatusPageSection kPagesAfterStack[] = {
    {"rpc_statuspage.html", "/rpc"}, {"oft.html", "/oft"},
    {"resolver.html", "/resolver"},  {"timer.html", "/timer"},
    {"connections.html", "/connections"}, {"jemalloc.txt", "/jemalloc"},
    {"nfs.html", "/nfs"},
};
constexpr char kStackSection[] = "internal_stackdump.txt";
constexpr char kBasicInformationSection[] = "basic_information.json";

// Writes everything it is given to a descriptor, in chunks, from its
// current position; errors end the writing silently.
class DescriptorStreamBuffer : public std::streambuf {
 public:
  explicit DescriptorStreamBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof(buffer_)); }
  ~DescriptorStreamBuffer() override { sync(); }
  DescriptorStreamBuffer(const DescriptorStreamBuffer&) = delete;
  DescriptorStreamBuffer& operator=(const DescriptorStreamBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* at = pbase();
    while (at < pptr() && !failed_) {
      const ssize_t written = write(fd_, at, static_cast<size_t>(pptr() - at));
      if (written > 0) {
        at += written;
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        failed_ = true;
      }
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return failed_ ? -1 : 0;
  }

 private:
  const int fd_;
  bool failed_ = false;
  char buffer_[16 * 1024];
};

// What a render on the helper thread hands back.
struct SectionRendering {
  Mutex mutex;
  ConditionVariable rendered;
  bool done GUARDED_BY(mutex) = false;
  std::string text GUARDED_BY(mutex);
};

std::string RenderCatching(const std::function<std::string()>& render) {
  try {
    return render();
  } catch (const std::exception& e) {
    return std::string("(not rendered: ") + e.what() + ")";
  } catch (...) {
    return "(not rendered: an unknown exception)";
  }
}

// The section's text: rendered here on demand; in a crash's dumper on a
// thread of its own, given up after the time limit (the thread stays
// blocked until the dumper ends).
std::string RenderSection(SupportDumpMode mode, std::function<std::string()> render) {
  if (mode == SupportDumpMode::kOnDemand) return RenderCatching(render);
  auto rendering = std::make_shared<SectionRendering>();
  try {
    std::thread([rendering, render] {
      std::string text = RenderCatching(render);
      MutexLock lock(&rendering->mutex);
      rendering->text = std::move(text);
      rendering->done = true;
      rendering->rendered.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return RenderCatching(render);
  }
  const int64_t deadline_ms = GetClock()->GetSteadyCoarseTimeMs() + kCrashSectionTimeLimitMs;
  MutexLock lock(&rendering->mutex);
  while (!rendering->done) {
    const int64_t left_ms = deadline_ms - GetClock()->GetSteadyCoarseTimeMs();
    if (left_ms <= 0 || !rendering->rendered.WaitForMilliseconds(&lock, left_ms)) break;
  }
  if (!rendering->done) {
    return "(not rendered within " + std::to_string(kCrashSectionTimeLimitMs) +
           " ms: it may wait for a lock that a crashed thread holds)";
  }
  return rendering->text;
}

void WriteSection(std::ostream& out, const std::string& name, const std::string& content) {
  out << crash_dump::kSectionBeginPrefix << name << crash_dump::kSectionBeginSuffix << "\n"
      << content << "\n"
      << crash_dump::kSectionEndMarker << "\n";
  out.flush();
}

void WriteStringMember(std::ostream& out, const char* key, const std::string& value) {
  out << "\"" << key << "\": \"" << EscapeJsonString(value) << "\"";
}

// Writes the whole text with plain writes; nothing is allocated.
void WriteText(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, text, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    size -= static_cast<size_t>(written);
  }
}
void WriteText(int fd, const char* text) { WriteText(fd, text, std::strlen(text)); }

// The part's marker and the framed basic information, from the published
// record, the time formatted on the stack.
void WriteSupportHead(const CrashContextFacts& facts, int fd) {
  char time[24];
  const auto formatted =
      std::to_chars(time, time + sizeof(time), GetClock()->GetSystemCoarseTimeMs());
  WriteText(fd, "\n");
  WriteText(fd, crash_dump::kSupportPartMarker);
  WriteText(fd, "\n");
  WriteText(fd, crash_dump::kSectionBeginPrefix);
  WriteText(fd, kBasicInformationSection);
  WriteText(fd, crash_dump::kSectionBeginSuffix);
  WriteText(fd, "\n");
  WriteText(fd, facts.basic_information_before_time.data(),
            facts.basic_information_before_time.size());
  WriteText(fd, time, static_cast<size_t>(formatted.ptr - time));
  WriteText(fd, facts.basic_information_after_time.data(),
            facts.basic_information_after_time.size());
  WriteText(fd, "\n");
  WriteText(fd, crash_dump::kSectionEndMarker);
  WriteText(fd, "\n");
}

// Every section after the basic information.
void WriteSectionsAfterBasicInformation(const BreakPad& context, std::ostream& out,
                                        SupportDumpMode mode) {
  for (const StatusPageSection& page : kPagesBeforeStack) {
    WriteStatusPageSection(context, page.name, page.path, out, mode);
  }
  // Taken here: the stack of the writing thread, not of a helper.
  RawBacktrace stack;
  stack.CreateBacktrace();
  WriteSection(out, kStackSection,
               RenderSection(mode, [stack] { return stack.FancyCallChainString(); }));
  for (const StatusPageSection& page : kPagesAfterStack) {
    WriteStatusPageSection(context, page.name, page.path, out, mode);
  }
}

}  // namespace

void RenderBasicInformation(CrashContextFacts* facts) {
  std::ostringstream before;
  before << "{";
  WriteStringMember(before, "version", GetShortVersion());
  before << ",";
  WriteStringMember(before, "version-long", GetFullVersion());
  before << ",\"crash-date-ms\": \"";
  facts->basic_information_before_time = before.str();

  std::ostringstream out;
  out << "\",\"env\": {";
  bool first = true;
  for (const char* name : kSupportDumpEnvironment) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (!first) out << ",";
    first = false;
    WriteStringMember(out, name, value);
  }
  out << "}";
  const std::pair<const char*, const std::string*> optional[] = {
      {"hostname", &facts->hostname},
      {"client-uuid", &facts->client_uuid},
      {"cluster-uuid", &facts->cluster_uuid},
      {"mount-point", &facts->mount_point},
  };
  for (const auto& [key, value] : optional) {
    if (value->empty()) continue;
    out << ",";
    WriteStringMember(out, key, *value);
  }
  out << ", ";
  WriteStringMember(out, "os_name", facts->os_name);
  out << "}";
  facts->basic_information_after_time = out.str();
}

void WriteBasicInformation(const BreakPad& context, std::ostream& out) {
  const CrashContextFacts& facts = context.facts();
  out << facts.basic_information_before_time << GetClock()->GetSystemCoarseTimeMs()
      << facts.basic_information_after_time << "\n";
}

void WriteStatusPageSection(const BreakPad& context, const std::string& section_name,
                            const std::string& path, std::ostream& out, SupportDumpMode mode) {
  StatusServer* const server = context.facts().status_server;
  if (server == nullptr) return;
  const std::string content = RenderSection(mode, [server, path] {
    std::string content_type;
    return server->HandleRequest(path, &content_type);
  });
  WriteSection(out, section_name, content);
}

void WriteSupportSections(const BreakPad& context, std::ostream& out, SupportDumpMode mode) {
  out << "\n" << crash_dump::kSupportPartMarker << "\n";
  std::ostringstream basic;
  WriteBasicInformation(context, basic);
  std::string basic_line = basic.str();
  basic_line.pop_back();  // the section's own newline follows
  WriteSection(out, kBasicInformationSection, basic_line);
  WriteSectionsAfterBasicInformation(context, out, mode);
}

void WriteSupportDump(const BreakPad& context, int fd, SupportDumpMode mode) {
  // First, before anything is allocated: in a crash's dumper the allocator's
  // lock may be held for ever by a thread that was inside it at the crash.
  WriteSupportHead(context.facts(), fd);
  DescriptorStreamBuffer buffer(fd);
  std::ostream out(&buffer);
  WriteSectionsAfterBasicInformation(context, out, mode);
  out.flush();
}

}  // namespace velmora
