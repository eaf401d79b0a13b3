#include "util/support_dump.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <sstream>
#include <streambuf>
#include <utility>

#include "base/backtrace.h"
#include "base/text.h"
#include "base/version.h"
#include "time/clock.h"
#include "util/break_pad_context.h"
#include "util/crash_dump_format.h"
#include "util/crash_dump_writer.h"
#include "util/crash_dumper.h"
#include "util/crash_section_renderer.h"
#include "util/status_server.h"

namespace velmora {
namespace {

// The environment variables of an embedding runtime that the basic
// information reports, in this order.
constexpr const char* kSupportDumpEnvironment[] = {"_JAVA_OPTIONS", "CLASSPATH", "JAVA_HOME"};

// The sections after the basic information, in order: a status page, or
// the stack of the writing thread (no path).
struct SectionSource {
  const char* name;
  const char* path;
};
constexpr char kStackSection[] = "internal_stackdump.txt";
constexpr SectionSource kSectionsAfterBasicInformation[] = {
    {"log.json", "/log/json/10000/raw"},
    {"metrics.html", "/metrics"},
    {"metrics.prometheus", "/prometheus"},
    {"constants.html", "/constants"},
    {"threadpools.html", "/pools"},
    {kStackSection, nullptr},
    {"rpc_statuspage.html", "/rpc"},
    {"oft.html", "/oft"},
    {"resolver.html", "/resolver"},
    {"timer.html", "/timer"},
    {"connections.html", "/connections"},
    {"jemalloc.txt", "/jemalloc"},
    {"nfs.html", "/nfs"},
};
constexpr size_t kSectionSourceCount = std::size(kSectionsAfterBasicInformation);
constexpr char kBasicInformationSection[] = "basic_information.json";

// Time the dumper keeps, after the support part, to let the threads go and
// end before the dump's limit kills it.
constexpr int64_t kDumperEndMarginMs = 100;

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

std::string RenderCatching(const std::function<std::string()>& render) {
  try {
    return render();
  } catch (const std::exception& e) {
    return std::string("(not rendered: ") + e.what() + ")";
  } catch (...) {
    return "(not rendered: an unknown exception)";
  }
}

std::string RenderStatusPage(StatusServer* server, const std::string& path) {
  return RenderCatching([server, &path] {
    std::string content_type;
    return server->HandleRequest(path, &content_type);
  });
}

// The sections after the basic information in a crash's dumper, rendered
// by renderers (util/crash_section_renderer.h).  Chosen in the dumper with
// no allocation: the pages only with a status server.
class CrashSections final : public crash_dumper::RenderedSections {
 public:
  explicit CrashSections(StatusServer* server) : server_(server) {
    for (const SectionSource& source : kSectionsAfterBasicInformation) {
      if (source.path == nullptr || server_ != nullptr) chosen_[count_++] = &source;
    }
  }

  size_t count() const override { return count_; }
  const char* name(size_t index) const override { return chosen_[index]->name; }
  // The stack of the thread that writes the part, as the renderer's first
  // thread (its copy) has it.
  void PrepareInRenderer() override { stack_.CreateBacktrace(); }
  std::string Render(size_t index) override {
    const SectionSource& source = *chosen_[index];
    if (source.path == nullptr) {
      return RenderCatching([this] { return stack_.FancyCallChainString(); });
    }
    return RenderStatusPage(server_, source.path);
  }

 private:
  StatusServer* const server_;
  const SectionSource* chosen_[kSectionSourceCount] = {};
  size_t count_ = 0;
  RawBacktrace stack_;
};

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

// Every section after the basic information, rendered on this thread.
void WriteSectionsAfterBasicInformation(const BreakPad& context, std::ostream& out) {
  for (const SectionSource& source : kSectionsAfterBasicInformation) {
    if (source.path != nullptr) {
      WriteStatusPageSection(context, source.name, source.path, out);
      continue;
    }
    // Taken here: the stack of the writing thread.
    RawBacktrace stack;
    stack.CreateBacktrace();
    WriteSection(out, kStackSection, RenderCatching([&stack] { return stack.FancyCallChainString(); }));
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
                            const std::string& path, std::ostream& out) {
  StatusServer* const server = context.facts().status_server;
  if (server == nullptr) return;
  WriteSection(out, section_name, RenderStatusPage(server, path));
}

void WriteSupportSections(const BreakPad& context, std::ostream& out) {
  out << "\n" << crash_dump::kSupportPartMarker << "\n";
  std::ostringstream basic;
  WriteBasicInformation(context, basic);
  std::string basic_line = basic.str();
  basic_line.pop_back();  // the section's own newline follows
  WriteSection(out, kBasicInformationSection, basic_line);
  WriteSectionsAfterBasicInformation(context, out);
}

void WriteSupportDump(const BreakPad& context, int fd, SupportDumpMode mode) {
  const CrashContextFacts& facts = context.facts();
  if (mode == SupportDumpMode::kOnDemand) {
    WriteSupportHead(facts, fd);
    DescriptorStreamBuffer buffer(fd);
    std::ostream out(&buffer);
    WriteSectionsAfterBasicInformation(context, out);
    out.flush();
    return;
  }
  // In a crash's dumper every lock that a thread held at the crash stays
  // held (the allocator's among them): only system calls here, on text
  // rendered before the crash and on the stack; what needs more is
  // rendered by renderers, each section within its limit.
  WriteSupportHead(facts, fd);
  const int64_t dumper_deadline_ms = crash_dumper::CrashDumperDeadlineMs();
  const int64_t deadline_ms = dumper_deadline_ms != 0
                                  ? dumper_deadline_ms - kDumperEndMarginMs
                                  : crash_dumper::MonotonicMs() + kDefaultDumpTimeLimitMs;
  CrashSections sections(facts.status_server);
  crash_dumper::WriteRenderedSections(fd, &sections, kCrashSectionTimeLimitMs, deadline_ms);
}

}  // namespace velmora
