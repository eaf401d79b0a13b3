#include "util/crash_section_renderer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/crash_dump_format.h"
#include "util/crash_dumper.h"

namespace velmora::crash_dumper {
namespace {

namespace cd = crash_dump;

int64_t dumper_deadline_ms = 0;

// What a renderer sends: kReady once its thread runs and has allocated, then
// per section a header and the text.
constexpr char kReady = 'R';
struct SectionHeader {
  uint64_t index;
  uint64_t size;
};

// How long an ended or killed renderer is waited for to learn how it ended;
// one in uninterruptible sleep (a page reading a stalled file) is left to
// its death signal.
constexpr int64_t kReapLimitMs = 200;

// The dumper's buffer for moving a text from the pipe into the dump: its
// own copy-on-write copy, which the crashed process never wrote.
char copy_buffer[64 * 1024];

struct RendererJob {
  RenderedSections* sections;
  size_t first;
  int fd;
};

void* RenderSections(void* argument) {
  const RendererJob& job = *static_cast<RendererJob*>(argument);
  // A thread's first allocation picks its arena: one that a crashed thread
  // holds would stop this renderer before it says it is ready.
  void* volatile probe = malloc(4096);
  free(probe);
  if (!WriteAll(job.fd, &kReady, 1)) return nullptr;
  for (size_t index = job.first; index < job.sections->count(); ++index) {
    std::string text;
    try {
      text = job.sections->Render(index);
    } catch (const std::exception& e) {
      text = std::string("(not rendered: ") + e.what() + ")";
    } catch (...) {
      text = "(not rendered: an unknown exception)";
    }
    const SectionHeader header{index, text.size()};
    if (!WriteAll(job.fd, &header, sizeof(header)) || !WriteAll(job.fd, text.data(), text.size())) {
      return nullptr;
    }
  }
  return nullptr;
}

// The renderer's work, in the process forked from the dumper.
void RunRenderer(RenderedSections* sections, size_t first, int fd, pid_t dumper) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != dumper) return;  // the dumper is gone already
  dumper_deadline_ms = 0;
  // Nothing of the crashed process's is used here: no socket is written to
  // behind its back, no FUSE device or dump file kept open.
  CloseDescriptorsExcept(fd, /*keep_standard=*/true);
  SetEverySignalToDefault();
  sections->PrepareInRenderer();
  RendererJob job{sections, first, fd};
  // The page code needs a stack of a thread's size; the dumper may run on a
  // signal stack.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RenderSections, &job) != 0) return;
  pthread_join(thread, nullptr);
}

enum class Wait { kDone, kTimedOut, kEnded };

// Reads exactly `size` bytes by `deadline_ms`.
Wait ReadWithin(int fd, void* data, size_t size, int64_t deadline_ms) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const int64_t remaining = deadline_ms - MonotonicMs();
    if (remaining <= 0) return Wait::kTimedOut;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wait::kEnded;
    if (ready == 0) continue;
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Wait::kEnded;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return Wait::kDone;
}

// One renderer, from the dumper's side.
class Renderer {
 public:
  Renderer() = default;
  ~Renderer() { End(); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // 0, or the errno of the pipe or fork that failed.
  int Start(RenderedSections* sections, size_t first) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
    const pid_t dumper = getpid();
    // Without fork handlers, for the dumper's reasons.
    const pid_t child = _Fork();
    if (child == 0) {
      close(pipe_fds[0]);
      RunRenderer(sections, first, pipe_fds[1], dumper);
      for (;;) ExitChild(0);
    }
    const int error = errno;
    close(pipe_fds[1]);
    if (child < 0) {
      close(pipe_fds[0]);
      return error;
    }
    pid_ = child;
    fd_ = pipe_fds[0];
    return 0;
  }

  int fd() const { return fd_; }

  // Ends the renderer: with `let_it_end` it is given kReapLimitMs to end by
  // itself first (one whose pipe was closed is ending).  Its wait status,
  // or -1 when it could not be reaped.
  int End(bool let_it_end = false) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = -1;
    const int64_t until = MonotonicMs() + kReapLimitMs;
    if (!let_it_end || !Reap(until, &status)) {
      kill(pid_, SIGKILL);
      if (!Reap(MonotonicMs() + kReapLimitMs, &status)) status = -1;
    }
    pid_ = -1;
    return status;
  }

 private:
  bool Reap(int64_t until_ms, int* status) {
    for (;;) {
      const pid_t got = waitpid(pid_, status, __WALL | WNOHANG);
      if (got == pid_) return true;
      if (got < 0 && errno != EINTR) return false;
      if (MonotonicMs() >= until_ms) return false;
      timespec pause{0, 1'000'000};
      nanosleep(&pause, nullptr);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

using Note = FixedText<256>;

// The framed sections on the dump's descriptor.
class SectionWriter {
 public:
  SectionWriter(int fd, RenderedSections* sections) : fd_(fd), sections_(sections) {}

  bool ok() const { return ok_; }

  void Begin(size_t index) {
    Write(cd::kSectionBeginPrefix);
    Write(sections_->name(index));
    Write(cd::kSectionBeginSuffix);
    Write("\n");
  }
  void Write(const char* text) { Write(text, std::strlen(text)); }
  void Write(const char* data, size_t size) {
    if (ok_ && !WriteAll(fd_, data, size)) ok_ = false;
  }
  void End() {
    Write("\n");
    Write(cd::kSectionEndMarker);
    Write("\n");
  }
  void WithNote(size_t index, const Note& note) {
    Begin(index);
    Write(note.c_str(), note.size());
    End();
  }
  // Every section from `first` on gets the note.
  void NoteFrom(size_t first, const Note& note) {
    for (size_t index = first; index < sections_->count(); ++index) WithNote(index, note);
  }

 private:
  const int fd_;
  RenderedSections* const sections_;
  bool ok_ = true;
};

Note TimeLimitNote() { return Note().Add("(not rendered: the dump's time limit came)"); }

Note StuckNote(int64_t section_limit_ms) {
  return Note()
      .Add("(not rendered within ")
      .Add(section_limit_ms)
      .Add(" ms: it may wait for a lock that a crashed thread holds)");
}

Note NotStartedNote(int64_t section_limit_ms) {
  return Note()
      .Add("(not rendered: a copy of the crashed process could not allocate memory or start a "
           "thread within ")
      .Add(section_limit_ms)
      .Add(" ms: a crashed thread may hold the allocator's lock)");
}

Note EndedNote(int status, bool before_ready) {
  Note note;
  note.Add("(not rendered: its renderer ended");
  if (status >= 0 && WIFSIGNALED(status)) {
    note.Add(" by signal ").Add(WTERMSIG(status));
  } else if (status >= 0 && WIFEXITED(status)) {
    note.Add(" with status ").Add(WEXITSTATUS(status));
  }
  if (before_ready) note.Add(" before it could render");
  return note.Add(")");
}

// Copies `size` bytes of text from the renderer into the dump by the
// deadline; false when they did not all come.
bool CopyText(Renderer* renderer, SectionWriter* out, uint64_t size, int64_t deadline_ms) {
  while (size > 0 && out->ok()) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, sizeof(copy_buffer)));
    // Whatever came of the chunk so far is written, so a cut text keeps it.
    size_t got = 0;
    while (got < chunk) {
      const int64_t remaining = deadline_ms - MonotonicMs();
      if (remaining <= 0) break;
      pollfd wait{renderer->fd(), POLLIN, 0};
      const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t read_now = read(renderer->fd(), copy_buffer + got, chunk - got);
      if (read_now < 0 && errno == EINTR) continue;
      if (read_now <= 0) break;
      got += static_cast<size_t>(read_now);
    }
    out->Write(copy_buffer, got);
    if (got < chunk) return false;
    size -= chunk;
  }
  return out->ok();
}

// Takes the sections from `first` on from a renderer that is ready; the
// section a new renderer is to start at, or the count when all are done
// (or the part has ended, `*stop`).
size_t CopySections(Renderer* renderer, SectionWriter* out, RenderedSections* sections,
                    size_t first, int64_t section_limit_ms, int64_t deadline_ms, bool* stop) {
  for (size_t index = first; index < sections->count(); ++index) {
    SectionHeader header{};
    const Wait wait = ReadWithin(renderer->fd(), &header, sizeof(header),
                                 std::min(MonotonicMs() + section_limit_ms, deadline_ms));
    if (wait == Wait::kTimedOut) {
      renderer->End();
      out->WithNote(index,
                    MonotonicMs() >= deadline_ms ? TimeLimitNote() : StuckNote(section_limit_ms));
      return index + 1;
    }
    if (wait == Wait::kEnded || header.index != index) {
      out->WithNote(index, EndedNote(renderer->End(/*let_it_end=*/true), false));
      return index + 1;
    }
    out->Begin(index);
    if (!CopyText(renderer, out, header.size, deadline_ms)) {
      *stop = true;
      return sections->count();
    }
    out->End();
  }
  return sections->count();
}

}  // namespace

void WriteRenderedSections(int fd, RenderedSections* sections, int64_t section_limit_ms,
                           int64_t deadline_ms) {
  SectionWriter out(fd, sections);
  size_t next = 0;
  while (next < sections->count() && out.ok()) {
    if (MonotonicMs() >= deadline_ms) {
      out.NoteFrom(next, TimeLimitNote());
      return;
    }
    Renderer renderer;
    if (const int error = renderer.Start(sections, next); error != 0) {
      out.NoteFrom(next, Note().Add("(not rendered: no renderer process (errno ").Add(error).Add("))"));
      return;
    }
    char ready = 0;
    const Wait started = ReadWithin(renderer.fd(), &ready, 1,
                                    std::min(MonotonicMs() + section_limit_ms, deadline_ms));
    if (started != Wait::kDone || ready != kReady) {
      // Every later renderer would meet what stopped this one.
      if (started == Wait::kEnded) {
        out.NoteFrom(next, EndedNote(renderer.End(/*let_it_end=*/true), true));
      } else {
        renderer.End();
        out.NoteFrom(next, MonotonicMs() >= deadline_ms ? TimeLimitNote()
                                                        : NotStartedNote(section_limit_ms));
      }
      return;
    }
    bool stop = false;
    next = CopySections(&renderer, &out, sections, next, section_limit_ms, deadline_ms, &stop);
    if (stop) return;
  }
}

int64_t CrashDumperDeadlineMs() { return dumper_deadline_ms; }

namespace internal {
void SetCrashDumperDeadlineMs(int64_t deadline_ms) { dumper_deadline_ms = deadline_ms; }
}  // namespace internal

}  // namespace velmora::crash_dumper
