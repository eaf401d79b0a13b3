#pragma once

// The file format of our crash dumps (".dmp"), written by the crash-dump
// writer (util/crash_dump_writer.h) and read by velmora-dumpinfo
// (util/crash_dump_reader.h).  Linux x86-64 only; every number is in the
// machine's byte order (little-endian), with no padding between records.
//
//   file header        16 bytes: the magic "VLMCRASH", the version (uint32,
//                      kFormatVersion) and the header's size (uint32, 16)
//   records            each a RecordHeader (type, reserved 0, payload length)
//                      followed by that many payload bytes:
//     kProcessRecord   once, first: ProcessInfo, then the executable's path
//                      (the rest of the payload, no terminating NUL)
//     kThreadRecord    one per thread, the dumping thread first: ThreadInfo,
//                      then the bytes of its stack from `stack_start` up (the
//                      rest of the payload; at most kMaxStackBytes, less where
//                      the stack's mapping ends or memory could not be read)
//     kMapsRecord      the text of /proc/<pid>/maps, in one or more records
//                      whose payloads are concatenated in order
//     kEndRecord       empty: the dump part is complete
//   support part       after the end record, to the end of the file: text
//                      sections of facts about the client, each framed by
//                      the marker lines below
//
// A dump cut short (the writer ran out of time or space) ends inside or
// after some record and has no end record; everything before the cut is
// still readable.  Readers skip records of types they do not know.
//
// The dumping thread is the one that crashed (signal > 0) or that asked for
// an on-demand dump (signal 0).  Its registers come from the signal context
// (from getcontext for on-demand dumps, without floating-point state); the
// other threads' from ptrace while they are stopped.  A thread that could
// not be stopped has its id and name only.

#include <sys/user.h>

#include <cstddef>
#include <cstdint>

#if !defined(__x86_64__)
#error "the crash-dump format describes x86-64 registers only"
#endif

namespace velmora::crash_dump {

inline constexpr char kMagic[8] = {'V', 'L', 'M', 'C', 'R', 'A', 'S', 'H'};
inline constexpr uint32_t kFormatVersion = 1;

// The most of a thread's stack a dump holds, counted from the stack
// pointer's red zone (kRedZoneBytes below the stack pointer) up.
inline constexpr size_t kMaxStackBytes = 256 * 1024;
// Leaf functions may keep data this far below the stack pointer.
inline constexpr uint64_t kRedZoneBytes = 128;

struct FileHeader {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
};
static_assert(sizeof(FileHeader) == 16);

enum RecordType : uint32_t {
  kProcessRecord = 1,
  kThreadRecord = 2,
  kMapsRecord = 3,
  kEndRecord = 4,
};

struct RecordHeader {
  uint32_t type;
  uint32_t reserved;
  uint64_t length;
};
static_assert(sizeof(RecordHeader) == 16);

inline constexpr size_t kMaxBuildIdBytes = 32;

struct ProcessInfo {
  uint32_t pid;
  uint32_t dumping_tid;
  int32_t signal;          // 0 for an on-demand dump
  int32_t signal_code;     // si_code
  uint64_t fault_address;  // si_addr (meaningful for SIGSEGV, SIGBUS, SIGILL, SIGFPE)
  int32_t sender_pid;      // si_pid of a signal another process sent, else 0
  uint32_t sender_uid;     // si_uid of such a signal, else 0
  int64_t time_s;          // wall clock at the start of the dump (CLOCK_REALTIME)
  int64_t time_ns;
  uint32_t build_id_size;  // the executable's GNU build id, 0 when it has none
  uint32_t reserved;
  uint8_t build_id[kMaxBuildIdBytes];
};
static_assert(sizeof(ProcessInfo) == 88);

// General registers, in the order of the kernel's user_regs_struct (ptrace's
// PTRACE_GETREGS).  From a signal context, fs_base comes from the crashing
// thread itself, gs_base is 0 and orig_rax is -1.
inline constexpr size_t kRegisterCount = 27;
inline constexpr const char* kRegisterNames[kRegisterCount] = {
    "r15",    "r14", "r13", "r12",     "rbp",     "rbx", "r11",      "r10", "r9",
    "r8",     "rax", "rcx", "rdx",     "rsi",     "rdi", "orig_rax", "rip", "cs",
    "eflags", "rsp", "ss",  "fs_base", "gs_base", "ds",  "es",       "fs",  "gs"};
inline constexpr size_t kRipIndex = 16;
inline constexpr size_t kRspIndex = 19;
static_assert(sizeof(user_regs_struct) == kRegisterCount * sizeof(uint64_t));
static_assert(offsetof(user_regs_struct, rip) == kRipIndex * sizeof(uint64_t));
static_assert(offsetof(user_regs_struct, rsp) == kRspIndex * sizeof(uint64_t));

// Floating-point and vector state: the 512-byte FXSAVE area
// (user_fpregs_struct: x87 control and status, mxcsr, st0-7, xmm0-15).
inline constexpr size_t kFpRegistersBytes = 512;
static_assert(sizeof(user_fpregs_struct) == kFpRegistersBytes);

enum ThreadFlags : uint32_t {
  kDumpingThread = 1u << 0,   // the thread that crashed or asked for the dump
  kHasRegisters = 1u << 1,    // `registers` and the stack are valid
  kHasFpRegisters = 1u << 2,  // `fp_registers` is valid
};

struct ThreadInfo {
  uint32_t tid;
  uint32_t flags;  // ThreadFlags
  char name[16];   // /proc/<pid>/task/<tid>/comm, NUL-padded
  uint64_t registers[kRegisterCount];
  uint8_t fp_registers[kFpRegistersBytes];
  uint64_t stack_start;  // address of the first stack byte that follows
};
static_assert(sizeof(ThreadInfo) == 760);

// The support part: a newline, kSupportPartMarker and a newline, then
// sections, each kSectionBeginPrefix + name + kSectionBeginSuffix and a
// newline, the content and a newline, kSectionEndMarker and a newline.
inline constexpr char kSupportPartMarker[] =
    "=============== VELMORA_SPECIFIC_SECTION ===============";
inline constexpr char kSectionBeginPrefix[] = "=============== VELMORA_SECTION: ";
inline constexpr char kSectionBeginSuffix[] = " ===============";
inline constexpr char kSectionEndMarker[] = "=============== VELMORA_SECTION_END ===============";

// The value of a lowercase hexadecimal digit (as /proc/<pid>/maps writes
// addresses), or -1.
constexpr int LowercaseHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace velmora::crash_dump
