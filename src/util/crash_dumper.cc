#include "util/crash_dumper.h"

#include <asm/prctl.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/crash_section_renderer.h"

namespace velmora::crash_dumper {

namespace cd = crash_dump;

namespace {

// Threads beyond this many are left out of a dump.
constexpr size_t kMaxDumpedThreads = 8192;
constexpr size_t kMapsBufferBytes = 4u << 20;
constexpr size_t kDirentBufferBytes = 64u << 10;
// Rounds of listing the threads while stopping them: each catches threads
// that the previous round's threads started before they were stopped.
constexpr int kThreadListRounds = 4;

// Exit statuses of the dumper process, for the asking thread.
constexpr int kDumperDone = 0;
constexpr int kDumperWriteFailed = 1;
constexpr int kDumperNotStarted = 2;

// Exit statuses of the copier.
constexpr int kCopied = 0;
constexpr int kCopyFailed = 1;
// The file could not be created: this plus the create's errno (every errno
// Linux has fits below 255).
constexpr int kCreateFailed = 64;
constexpr int kMaxCreateErrno = 255 - kCreateFailed;

}  // namespace

// Memory that only dumper processes use, each its own copy-on-write copy:
// the asking process never writes it, so one reservation serves a crash and
// on-demand dumps alike.  Only touched pages cost memory.
struct DumperScratch {
  uint8_t stack[cd::kMaxStackBytes];
  char maps[kMapsBufferBytes];
  char dirents[kDirentBufferBytes];
  pid_t tids[kMaxDumpedThreads];
  uint8_t states[kMaxDumpedThreads];
  int stop_signals[kMaxDumpedThreads];
};

// Facts about the executable, found once in normal context.
struct ProcessIdentity {
  char exe_path[PATH_MAX] = {};
  size_t exe_path_size = 0;
  uint8_t build_id[cd::kMaxBuildIdBytes] = {};
  uint32_t build_id_size = 0;
};

namespace {

int FindBuildId(dl_phdr_info* info, size_t, void* data) {
  auto* identity = static_cast<ProcessIdentity*>(data);
  // The first object is the executable itself.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* note = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
    size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
      ElfW(Nhdr) entry;
      std::memcpy(&entry, note + offset, sizeof(entry));
      const size_t name_at = offset + sizeof(entry);
      const size_t desc_at = name_at + ((entry.n_namesz + 3u) & ~size_t{3});
      const size_t next = desc_at + ((entry.n_descsz + 3u) & ~size_t{3});
      if (next > header.p_memsz) break;
      if (entry.n_type == NT_GNU_BUILD_ID && entry.n_namesz == 4 &&
          std::memcmp(note + name_at, "GNU", 4) == 0) {
        identity->build_id_size =
            static_cast<uint32_t>(std::min<size_t>(entry.n_descsz, cd::kMaxBuildIdBytes));
        std::memcpy(identity->build_id, note + desc_at, identity->build_id_size);
        return 1;
      }
      offset = next;
    }
  }
  return 1;
}

void SleepOneMillisecond() {
  timespec pause{0, 1'000'000};
  nanosleep(&pause, nullptr);
}

}  // namespace

DumperScratch* ReservedScratch() {
  static DumperScratch* const scratch = [] {
    void* memory = mmap(nullptr, sizeof(DumperScratch), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<DumperScratch*>(memory);
  }();
  return scratch;
}

const ProcessIdentity& Identity() {
  static const ProcessIdentity* const identity = [] {
    auto* found = new ProcessIdentity;
    const ssize_t size = readlink("/proc/self/exe", found->exe_path, sizeof(found->exe_path) - 1);
    found->exe_path_size = size > 0 ? static_cast<size_t>(size) : 0;
    dl_iterate_phdr(FindBuildId, found);
    return found;
  }();
  return *identity;
}

void CloseDescriptorsExcept(int kept, bool keep_standard) {
  const auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned i = first; i <= last && i < 65536; ++i) close(static_cast<int>(i));
  };
  const unsigned from = keep_standard ? 3 : 0;
  const auto kept_fd = static_cast<unsigned>(kept);
  if (kept_fd < from) {
    close_from_to(from, ~0u);
    return;
  }
  if (kept_fd > from) close_from_to(from, kept_fd - 1);
  close_from_to(kept_fd + 1, ~0u);
}

void SetEverySignalToDefault() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// The general registers of a signal context in user_regs_struct's order.
void RegistersFromContext(const ucontext_t& context, uint64_t* registers) {
  const greg_t* g = context.uc_mcontext.gregs;
  const auto reg = [g](int index) { return static_cast<uint64_t>(g[index]); };
  const uint64_t segments = reg(REG_CSGSFS);  // cs, gs, fs, ss: 16 bits each
  uint64_t fs_base = 0;
  syscall(SYS_arch_prctl, ARCH_GET_FS, &fs_base);
  user_regs_struct out{};
  out.r15 = reg(REG_R15);
  out.r14 = reg(REG_R14);
  out.r13 = reg(REG_R13);
  out.r12 = reg(REG_R12);
  out.rbp = reg(REG_RBP);
  out.rbx = reg(REG_RBX);
  out.r11 = reg(REG_R11);
  out.r10 = reg(REG_R10);
  out.r9 = reg(REG_R9);
  out.r8 = reg(REG_R8);
  out.rax = reg(REG_RAX);
  out.rcx = reg(REG_RCX);
  out.rdx = reg(REG_RDX);
  out.rsi = reg(REG_RSI);
  out.rdi = reg(REG_RDI);
  out.orig_rax = ~0ull;  // not known in a signal context
  out.rip = reg(REG_RIP);
  out.cs = segments & 0xffff;
  out.eflags = reg(REG_EFL);
  out.rsp = reg(REG_RSP);
  out.ss = (segments >> 48) & 0xffff;
  out.fs_base = fs_base;
  out.fs = (segments >> 32) & 0xffff;
  out.gs = (segments >> 16) & 0xffff;
  std::memcpy(registers, &out, sizeof(out));
}

void FillProcessInfo(DumperInput* input, pid_t tid, int signal, const siginfo_t* info) {
  const ProcessIdentity& identity = *input->identity;
  cd::ProcessInfo& process = input->process;
  process = {};
  process.pid = static_cast<uint32_t>(input->pid);
  process.dumping_tid = static_cast<uint32_t>(tid);
  process.signal = signal;
  if (info != nullptr) {
    process.signal_code = info->si_code;
    if (info->si_code > 0) {
      // Raised by the kernel for a fault: the address is the faulting one.
      process.fault_address = reinterpret_cast<uint64_t>(info->si_addr);
    } else {
      // Sent by a process (kill, tgkill, sigqueue).
      process.sender_pid = info->si_pid;
      process.sender_uid = info->si_uid;
    }
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  process.time_s = now.tv_sec;
  process.time_ns = now.tv_nsec;
  process.build_id_size = identity.build_id_size;
  std::memcpy(process.build_id, identity.build_id, identity.build_id_size);
  input->dumping_thread = {};
  input->dumping_thread.tid = static_cast<uint32_t>(tid);
  input->dumping_thread.flags = cd::kDumpingThread | cd::kHasRegisters;
}

namespace {

class DumpSink {
 public:
  explicit DumpSink(int fd) : fd_(fd) {}
  bool ok() const { return ok_; }

  void Write(const void* data, size_t size) {
    if (ok_ && !WriteAll(fd_, data, size)) ok_ = false;
  }
  void Record(uint32_t type, const void* head, size_t head_size, const void* tail = nullptr,
              size_t tail_size = 0) {
    const cd::RecordHeader header{type, 0, head_size + tail_size};
    Write(&header, sizeof(header));
    if (head_size > 0) Write(head, head_size);
    if (tail_size > 0) Write(tail, tail_size);
  }

 private:
  int fd_;
  bool ok_ = true;
};

// One line of /proc/<pid>/maps, as far as the dumper needs it.
struct MapsLine {
  uint64_t start = 0;
  uint64_t end = 0;
  bool readable = false;
};

uint64_t ParseHex(const char*& text, const char* end) {
  uint64_t value = 0;
  for (int digit; text < end && (digit = cd::LowercaseHexDigit(*text)) >= 0; ++text) {
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// Calls visit(line) for each line of the maps text until it returns false.
template <typename Visit>
void ForEachMapsLine(const char* text, size_t size, Visit visit) {
  const char* const end = text + size;
  while (text < end) {
    const char* line_end = static_cast<const char*>(std::memchr(text, '\n', end - text));
    if (line_end == nullptr) line_end = end;
    MapsLine line;
    const char* cursor = text;
    line.start = ParseHex(cursor, line_end);
    if (cursor < line_end && *cursor == '-') {
      ++cursor;
      line.end = ParseHex(cursor, line_end);
      if (cursor + 1 < line_end) line.readable = cursor[1] == 'r';
      if (!visit(line)) return;
    }
    text = line_end + 1;
  }
}

// The range of a thread's stack to dump: from the red zone below its stack
// pointer to the end of the mapping that holds it, at most kMaxStackBytes.  A
// stack pointer in an inaccessible page (an overflow into the guard page)
// starts the range at the next readable mapping.
void StackRange(const char* maps, size_t maps_size, uint64_t sp, uint64_t* begin, uint64_t* end) {
  *begin = sp >= cd::kRedZoneBytes ? sp - cd::kRedZoneBytes : 0;
  *end = *begin + cd::kMaxStackBytes;
  bool found = false;
  uint64_t previous_end = 0;
  bool skip_guard = false;
  ForEachMapsLine(maps, maps_size, [&](const MapsLine& line) {
    if (skip_guard) {
      if (line.start == previous_end && line.readable) {
        *begin = line.start;
        *end = std::min(line.end, line.start + cd::kMaxStackBytes);
      }
      return false;
    }
    if (sp < line.start || sp >= line.end) return true;
    found = true;
    if (!line.readable) {
      previous_end = line.end;
      skip_guard = true;
      *begin = *end = line.end;
      return true;
    }
    *begin = std::max(*begin, line.start);
    *end = std::min(*end, line.end);
    return false;
  });
  if (!found && *end < *begin) *end = *begin;
}

// Reads [begin, end) of the dumped process's memory; the count read.
size_t ReadMemory(int mem_fd, uint64_t begin, uint64_t end, uint8_t* out) {
  size_t done = 0;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(end - begin, cd::kMaxStackBytes));
  while (done < wanted && mem_fd >= 0) {
    const ssize_t got = pread(mem_fd, out + done, wanted - done, static_cast<off_t>(begin + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void ReadThreadName(pid_t pid, pid_t tid, char* name, size_t size) {
  FixedText<64> path;
  path.Add("/proc/").Add(pid).Add("/task/").Add(tid).Add("/comm");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, name, size - 1);
  close(fd);
  if (got <= 0) return;
  if (name[got - 1] == '\n') --got;
  std::memset(name + got, 0, size - static_cast<size_t>(got));
}

enum ThreadState : uint8_t {
  kUntraced = 0,  // could not be traced: id and name only
  kSeized = 1,    // traced, not stopped yet
  kStopped = 2,
  kGone = 3,  // exited while being stopped
};

// Stops every thread of the process but the dumping one and lets them go
// again.  Threads stopped stay stopped until DetachAll or the dumper's exit.
class ThreadStopper {
 public:
  ThreadStopper(pid_t pid, pid_t dumping_tid, DumperScratch* scratch)
      : pid_(pid), dumping_tid_(dumping_tid), scratch_(scratch) {}

  void StopAll(int64_t deadline_ms) {
    for (int round = 0; round < kThreadListRounds; ++round) {
      if (!ListAndSeize()) break;
      WaitForStops(deadline_ms);
    }
  }

  size_t count() const { return count_; }
  pid_t tid(size_t index) const { return scratch_->tids[index]; }
  ThreadState state(size_t index) const {
    return static_cast<ThreadState>(scratch_->states[index]);
  }

  void DetachAll() {
    for (size_t i = 0; i < count_; ++i) {
      if (scratch_->states[i] == kStopped) {
        // A signal that arrived while the thread was stopped is delivered.
        ptrace(PTRACE_DETACH, scratch_->tids[i], nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(scratch_->stop_signals[i])));
      }
    }
  }

 private:
  bool Known(pid_t tid) const {
    for (size_t i = 0; i < count_; ++i) {
      if (scratch_->tids[i] == tid) return true;
    }
    return false;
  }

  // Adds and seizes threads not seen before; whether there were any.
  bool ListAndSeize() {
    FixedText<48> path;
    path.Add("/proc/").Add(pid_).Add("/task");
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool added = false;
    for (;;) {
      const long got = syscall(SYS_getdents64, dir, scratch_->dirents, kDirentBufferBytes);
      if (got <= 0) break;
      for (long offset = 0; offset < got;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        const char* entry = scratch_->dirents + offset;
        uint16_t record_length;
        std::memcpy(&record_length, entry + 16, sizeof(record_length));
        if (record_length == 0) break;
        offset += record_length;
        const char* name = entry + 19;
        if (*name < '0' || *name > '9') continue;
        pid_t tid = 0;
        for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
        if (tid == dumping_tid_ || Known(tid) || count_ == kMaxDumpedThreads) continue;
        scratch_->tids[count_] = tid;
        scratch_->stop_signals[count_] = 0;
        // Seize, then interrupt: no SIGSTOP is sent, so no group stop
        // outlives the dump, and nothing is left pending afterwards.
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0 &&
            ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
          scratch_->states[count_] = kSeized;
        } else {
          scratch_->states[count_] = errno == ESRCH ? kGone : kUntraced;
        }
        ++count_;
        added = true;
      }
    }
    close(dir);
    return added;
  }

  // A thread in uninterruptible sleep does not stop: it is dumped without
  // registers once the deadline has passed.
  void WaitForStops(int64_t deadline_ms) {
    for (;;) {
      bool waiting = false;
      for (size_t i = 0; i < count_; ++i) {
        if (scratch_->states[i] != kSeized) continue;
        int status = 0;
        const pid_t got = waitpid(scratch_->tids[i], &status, __WALL | WNOHANG);
        if (got == 0) {
          waiting = true;
        } else if (got < 0 || !WIFSTOPPED(status)) {
          scratch_->states[i] = kGone;
        } else {
          scratch_->states[i] = kStopped;
          // A signal-delivery stop (no event in the high bits) holds a signal
          // that must still reach the thread.
          const int signal = WSTOPSIG(status);
          if ((status >> 16) == 0 && signal != SIGSTOP) scratch_->stop_signals[i] = signal;
        }
      }
      if (!waiting || MonotonicMs() >= deadline_ms) return;
      SleepOneMillisecond();
    }
  }

  const pid_t pid_;
  const pid_t dumping_tid_;
  DumperScratch* const scratch_;
  size_t count_ = 0;
};

void WriteThread(DumpSink* sink, const DumperInput& input, cd::ThreadInfo* thread, int mem_fd,
                 size_t maps_size) {
  DumperScratch* const scratch = input.scratch;
  ReadThreadName(input.pid, static_cast<pid_t>(thread->tid), thread->name, sizeof(thread->name));
  size_t stack_size = 0;
  if ((thread->flags & cd::kHasRegisters) != 0) {
    uint64_t begin = 0;
    uint64_t end = 0;
    StackRange(scratch->maps, maps_size, thread->registers[cd::kRspIndex], &begin, &end);
    thread->stack_start = begin;
    stack_size = end > begin ? ReadMemory(mem_fd, begin, end, scratch->stack) : 0;
  }
  sink->Record(cd::kThreadRecord, thread, sizeof(*thread), scratch->stack, stack_size);
}

// Reads what fits of the maps into the scratch buffer; the descriptor stays
// open for the rest (maps larger than the buffer).
size_t ReadMapsStart(int maps_fd, char* buffer, bool* more) {
  size_t size = 0;
  *more = false;
  while (maps_fd >= 0 && size < kMapsBufferBytes) {
    const ssize_t got = read(maps_fd, buffer + size, kMapsBufferBytes - size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return size;
    size += static_cast<size_t>(got);
  }
  *more = maps_fd >= 0;
  return size;
}

bool WaitForGo(int control_fd, int64_t deadline_ms) {
  for (;;) {
    const int64_t remaining = deadline_ms - MonotonicMs();
    if (remaining <= 0) return false;
    pollfd wait{control_fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char go = 0;
    return read(control_fd, &go, 1) == 1 && go == 'g';
  }
}

// The dumper process's work; its exit status.
int RunDumper(const DumperInput& input) {
  // A fault in here ends this process only; the asking thread carries on.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t fatal;
  sigemptyset(&fatal);
  for (const int signal : kFatalSignals) {
    sigaction(signal, &default_action, nullptr);
    sigaddset(&fatal, signal);
  }
  sigprocmask(SIG_UNBLOCK, &fatal, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != input.pid || !WaitForGo(input.control_fd, input.deadline_ms)) {
    return kDumperNotStarted;
  }

  DumpSink sink(input.fd);
  const cd::FileHeader header{
      {'V', 'L', 'M', 'C', 'R', 'A', 'S', 'H'}, cd::kFormatVersion, sizeof(cd::FileHeader)};
  static_assert(sizeof(header.magic) == sizeof(cd::kMagic));
  sink.Write(&header, sizeof(header));
  sink.Record(cd::kProcessRecord, &input.process, sizeof(input.process), input.identity->exe_path,
              input.identity->exe_path_size);

  // Threads are stopped before anything of them is read, so that stacks and
  // maps show one moment.  Stopping may take up to a quarter of the time
  // left; a thread that has not stopped by then is left running.
  const int64_t now = MonotonicMs();
  ThreadStopper stopper(input.pid, static_cast<pid_t>(input.dumping_thread.tid), input.scratch);
  stopper.StopAll(now + (input.deadline_ms - now) / 4);

  FixedText<48> path;
  path.Add("/proc/").Add(input.pid).Add("/mem");
  const int mem_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FixedText<48> maps_path;
  maps_path.Add("/proc/").Add(input.pid).Add("/maps");
  const int maps_fd = open(maps_path.c_str(), O_RDONLY | O_CLOEXEC);
  bool more_maps = false;
  const size_t maps_size = ReadMapsStart(maps_fd, input.scratch->maps, &more_maps);

  cd::ThreadInfo dumping = input.dumping_thread;
  // The dumping thread's stack has not changed since the fork (it waits
  // below it, or on its signal stack): this process's own copy holds it, and
  // can be read where tracing the dumped process is not allowed.
  const int own_mem_fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  WriteThread(&sink, input, &dumping, own_mem_fd >= 0 ? own_mem_fd : mem_fd, maps_size);
  for (size_t i = 0; i < stopper.count(); ++i) {
    if (stopper.state(i) == kGone) continue;
    cd::ThreadInfo thread{};
    thread.tid = static_cast<uint32_t>(stopper.tid(i));
    if (stopper.state(i) == kStopped) {
      user_regs_struct registers{};
      if (ptrace(PTRACE_GETREGS, stopper.tid(i), nullptr, &registers) == 0) {
        std::memcpy(thread.registers, &registers, sizeof(registers));
        thread.flags |= cd::kHasRegisters;
      }
      user_fpregs_struct fp_registers{};
      if (ptrace(PTRACE_GETFPREGS, stopper.tid(i), nullptr, &fp_registers) == 0) {
        std::memcpy(thread.fp_registers, &fp_registers, sizeof(fp_registers));
        thread.flags |= cd::kHasFpRegisters;
      }
    }
    WriteThread(&sink, input, &thread, mem_fd, maps_size);
  }

  if (maps_size > 0) sink.Record(cd::kMapsRecord, input.scratch->maps, maps_size);
  while (more_maps) {
    const ssize_t got = read(maps_fd, input.scratch->stack, sizeof(input.scratch->stack));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    sink.Record(cd::kMapsRecord, input.scratch->stack, static_cast<size_t>(got));
  }
  sink.Record(cd::kEndRecord, nullptr, 0);
  if (sink.ok()) {
    send(input.control_fd, "D", 1, MSG_NOSIGNAL);
    // The other threads stay stopped meanwhile: a crashed process's threads
    // should not go on writing to the cluster while its dump is completed.
    if (input.support_in_dumper != nullptr && *input.support_in_dumper) {
      internal::SetCrashDumperDeadlineMs(input.deadline_ms);
      (*input.support_in_dumper)(input.fd);
    }
  }
  stopper.DetachAll();
  return sink.ok() ? kDumperDone : kDumperWriteFailed;
}

void ReapDumper(pid_t child, int64_t deadline_ms, bool* timed_out) {
  bool killed = false;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(child, &status, __WALL | WNOHANG);
    if (got != 0) return;  // reaped, or somebody else did
    if (MonotonicMs() >= deadline_ms) {
      if (killed) return;
      kill(child, SIGKILL);
      killed = true;
      *timed_out = true;
      deadline_ms = MonotonicMs() + 1000;
    }
    SleepOneMillisecond();
  }
}

// The copier's work: creates the file at `path` and copies the memory file
// into it; the copier's exit status.
int CopyDump(int memory_fd, const char* path, DumperScratch* scratch) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kCreateFailed + std::clamp(errno, 0, kMaxCreateErrno);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = pread(memory_fd, scratch->stack, sizeof(scratch->stack), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kCopyFailed;
    if (got == 0) return kCopied;
    if (!WriteAll(fd, scratch->stack, static_cast<size_t>(got))) return kCopyFailed;
    offset += got;
  }
}

}  // namespace

pid_t StartDumpCopier(int memory_fd, const char* path, int64_t time_limit_ms,
                      DumperScratch* scratch) {
  const pid_t child = _Fork();
  if (child != 0) return child;
  // Signals sent to the crashed process's group (a terminal's interrupt) do
  // not end the copy.  A group of its own, not a session: a new session is a
  // new scheduling group (autogroup), whose first share of a busy CPU can be
  // so small that the copier, preempted once, did not run again for the
  // rest of the dump's limit.
  setpgid(0, 0);
  // Another of the crashed process's descriptors (a FUSE device, a socket, a
  // pipe that a parent reads to its end) must not stay open for as long as
  // the copy takes.
  CloseDescriptorsExcept(memory_fd, /*keep_standard=*/false);
  // Every signal ends the copier.
  SetEverySignalToDefault();
  // Armed before the create: a directory that stalls holds the copier, never
  // the crashed process, and the copier only until its limit.
  itimerval limit{};
  limit.it_value.tv_sec = time_limit_ms / 1000;
  limit.it_value.tv_usec = (time_limit_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &limit, nullptr);
  const int status = CopyDump(memory_fd, path, scratch);
  for (;;) ExitChild(status);
}

void TakeCopierStatus(int wait_status, DumpResult* result) {
  result->copier = 0;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) >= kCreateFailed) {
    result->failure = "cannot create the dump file";
    result->error = WEXITSTATUS(wait_status) - kCreateFailed;
    return;
  }
  result->copy_failed = !WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != kCopied;
}

// Forks the dumper for `input` and waits for it until the input's deadline.
// Async-signal-safe.
DumpResult RunDumperProcess(DumperInput* input) {
  DumpResult result;
  int control[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    result.failure = "socketpair failed";
    result.error = errno;
    return result;
  }
  input->control_fd = control[1];
  // Without fork handlers: they take locks the crashed process may hold.
  const pid_t child = _Fork();
  if (child == 0) {
    close(control[0]);
    const int status = RunDumper(*input);
    for (;;) ExitChild(status);
  }
  const int fork_error = errno;
  close(control[1]);
  if (child < 0) {
    close(control[0]);
    result.failure = "fork failed";
    result.error = fork_error;
    return result;
  }
  // Where tracing is restricted to descendants, the dumper, a child, needs
  // leave to trace its parent.
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  send(control[0], "g", 1, MSG_NOSIGNAL);

  bool ended = false;
  for (;;) {
    const int64_t remaining = input->deadline_ms - MonotonicMs();
    if (remaining <= 0) break;
    pollfd wait{control[0], POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    char reply[8];
    const ssize_t got = read(control[0], reply, sizeof(reply));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;  // the dumper has closed its end
      break;
    }
    if (std::memchr(reply, 'D', static_cast<size_t>(got)) != nullptr) {
      result.dump_part_complete = true;
    }
  }
  // A dumper that has closed its end is exiting and gets a moment for it; one
  // still running at the deadline is killed now.
  ReapDumper(child, ended ? MonotonicMs() + 1000 : MonotonicMs(), &result.timed_out);
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  close(control[0]);
  return result;
}

}  // namespace velmora::crash_dumper
