/*
 * Checks the dump reader and its report against dumps built byte by byte, without the writer.
 * DumpBytes starts with a file header and appends records; SampleDump uses it to make one dump
 * with two threads, maps in two pieces, an unknown record type and two support sections. The tests
 * read that dump whole, cut short at each length and with single header bytes changed, and then
 * try records with bad lengths.
 */
#include "util/crash_dump_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/crash_dump_format.h"

namespace velmora::crash_dump {
namespace {

using ::testing::HasSubstr;

// Dumps laid out by hand from the format's description.
class DumpBytes {
 public:
  // Sixteen bytes in all: the magic, the version at offset 8 and the header's own size at offset
  // 12.
  DumpBytes() {
    Append("VLMCRASH", 8);
    Number<uint32_t>(1);
    Number<uint32_t>(16);
  }
  // Callers name the type, since it sets how many bytes are written: a plain 1 would go in as an
  // int.
  template <typename T>
  void Number(T value) {
    Append(&value, sizeof(value));
  }
  void Append(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
  }
  // Writes the payload's true length; a test that needs a false one writes the record header field
  // by field.
  void Record(uint32_t type, const std::string& payload) {
    Number<uint32_t>(type);
    Number<uint32_t>(0);
    Number<uint64_t>(payload.size());
    bytes_ += payload;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

template <typename T>
std::string Raw(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The values come back in the report: 86400 seconds is one day after the epoch, and 0x01 in the
// build id shows that a leading zero is kept.
ProcessInfo SampleProcess() {
  ProcessInfo process{};
  process.pid = 4242;
  process.dumping_tid = 4243;
  process.signal = 7;
  process.signal_code = 2;
  process.fault_address = 0xdead000;
  process.time_s = 86400;
  process.time_ns = 5;
  process.build_id_size = 2;
  process.build_id[0] = 0xab;
  process.build_id[1] = 0x01;
  return process;
}

ThreadInfo SampleThread(uint32_t tid, const char* name, uint32_t flags) {
  ThreadInfo thread{};
  thread.tid = tid;
  thread.flags = flags;
  std::strncpy(thread.name, name, sizeof(thread.name));
  thread.registers[kRipIndex] = 0x401010;
  thread.registers[kRspIndex] = 0x7ff000;
  // The red zone lies below rsp, so the stack starts there: 0x7ff000 less 0x80 is the 0x7fef80 the
  // report must show.
  thread.stack_start = 0x7ff000 - kRedZoneBytes;
  return thread;
}

// The sample thread's rip, 0x401010, falls in the first mapping, whose path holds a blank. The
// second has no path, and the third line does not parse.
constexpr char kMaps[] =
    "00400000-00402000 r-xp 00001000 08:01 1234 /usr/bin/mount velmora\n"
    "7fe000-800000 rw-p 00000000 00:00 0 \n"
    "not a line\n";

std::string SampleDump() {
  DumpBytes dump;
  dump.Record(kProcessRecord, Raw(SampleProcess()) + "/usr/bin/mount velmora");
  dump.Record(kThreadRecord,
              Raw(SampleThread(4243, "crasher", kDumpingThread | kHasRegisters)) + "STACK");
  dump.Record(kThreadRecord, Raw(SampleThread(4244, "stuck-in-d", 0)));
  dump.Record(99, "a later version's record");
  // Maps come in pieces that are joined.
  const std::string maps = kMaps;
  // The cut falls inside the first line's permissions, so neither piece alone holds that mapping.
  dump.Record(kMapsRecord, maps.substr(0, 20));
  dump.Record(kMapsRecord, maps.substr(20));
  dump.Record(kEndRecord, "");
  dump.Append("\n", 1);
  // The marker line comes while no section is open and is passed over. The second section has no
  // end marker.
  const std::string support = std::string(kSupportPartMarker) + "\n" + kSectionBeginPrefix +
                              "one.json" + kSectionBeginSuffix + "\n{}\n\n" + kSectionEndMarker +
                              "\n" + kSectionBeginPrefix + "cut" + kSectionBeginSuffix +
                              "\npartial";
  dump.Append(support.data(), support.size());
  return dump.bytes();
}

TEST(CrashDumpReaderTest, ReadsEveryRecordAndSection) {
  // The temporary string is gone after this statement, so the result must own all it holds.
  const auto dump = ParseCrashDump(SampleDump());
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_TRUE(dump->complete);
  EXPECT_EQ(dump->problem, "");
  EXPECT_EQ(dump->process.pid, 4242u);
  EXPECT_EQ(dump->executable, "/usr/bin/mount velmora");
  ASSERT_EQ(dump->threads.size(), 2u);
  EXPECT_EQ(dump->threads[0].name, "crasher");
  EXPECT_EQ(dump->threads[0].stack, "STACK");
  EXPECT_EQ(dump->threads[1].name, "stuck-in-d");
  EXPECT_EQ(dump->threads[1].stack, "");
  EXPECT_EQ(dump->maps, kMaps);
  ASSERT_EQ(dump->sections.size(), 2u);
  EXPECT_EQ(dump->sections[0].name, "one.json");
  // Only the newline the framing adds is taken off.
  EXPECT_EQ(dump->sections[0].content, "{}\n");
  EXPECT_TRUE(dump->sections[0].complete);
  EXPECT_EQ(dump->sections[1].name, "cut");
  EXPECT_EQ(dump->sections[1].content, "partial");
  EXPECT_FALSE(dump->sections[1].complete);

  const std::string report = FormatCrashDump(*dump);
  EXPECT_THAT(report, HasSubstr("Process 4242, executable /usr/bin/mount velmora\n"
                                "Build id ab01\n"
                                "Signal 7 (SIGBUS), code 2, fault address 0xdead000\n"
                                "Time 1970-01-02 00:00:00.000000005 UTC\n"
                                "Dumping thread 4243\n"
                                "Threads: 2\n"
                                "Thread 4243 \"crasher\" (dumping thread)\n"
                                "  rip 0x401010 in /usr/bin/mount velmora+0x2010\n"
                                "  r15=0x0 r14=0x0 r13=0x0 r12=0x0\n"));
  // The sizes count the content without its framing: 3 for the braces and their own newline, 7 for
  // the cut section.
  EXPECT_THAT(report, HasSubstr("  stack 0x7fef80-0x7fef85 (5 bytes)\n"
                                "Thread 4244 \"stuck-in-d\"\n"
                                "  no registers (not stopped)\n"
                                "Memory maps: 2 mappings\n"
                                "Support sections: 2\n"
                                "  one.json (3 bytes)\n"
                                "  cut (7 bytes, cut short)\n"));
}

TEST(CrashDumpReaderTest, EveryCutKeepsWhatPrecedesIt) {
  const std::string whole = SampleDump();
  const size_t header_size = sizeof(FileHeader);
  size_t previous_threads = 0;
  // Stops one byte short of the whole, so the cuts fall in headers, payloads and support text
  // alike.
  for (size_t size = 0; size < whole.size(); ++size) {
    const auto dump = ParseCrashDump(std::string_view(whole).substr(0, size));
    if (size < header_size) {
      EXPECT_FALSE(dump.has_value()) << size;
      continue;
    }
    ASSERT_TRUE(dump.has_value()) << size;
    EXPECT_GE(dump->threads.size(), previous_threads) << size;
    previous_threads = dump->threads.size();
    // Before the end record the dump is incomplete and says why; after it
    // only the support part is short.
    if (!dump->complete) {
      EXPECT_NE(dump->problem, "") << size;
    }
    // The text is not checked; the call must just get through each partial dump.
    FormatCrashDump(*dump);
  }
  EXPECT_EQ(previous_threads, 2u);
}

TEST(CrashDumpReaderTest, RefusesWhatIsNoDumpOfAKnownVersion) {
  std::string bytes = SampleDump();
  // Each case changes one header byte. Making the size 20 leaves the version at 1, so that message
  // names a version the reader knows.
  const struct {
    size_t offset;
    char value;
    const char* error;
  } kCases[] = {
      {0, 'X', "not a crash dump (no magic)"},
      {8, 2, "crash dump version 2 is not known (this reader knows 1)"},
      {12, 20, "crash dump version 1 is not known (this reader knows 1)"},
  };
  for (const auto& c : kCases) {
    std::string changed = bytes;
    changed[c.offset] = c.value;
    const auto dump = ParseCrashDump(changed);
    ASSERT_FALSE(dump.has_value()) << c.offset;
    EXPECT_EQ(dump.error(), c.error);
  }
}

TEST(CrashDumpReaderTest, RecordsLongerThanTheFileOrTooShortStopTheReading) {
  const std::string thread = Raw(SampleThread(1, "t", kHasRegisters));
  // The first case claims 2^64 - 1 bytes, which would wrap around if added to a position. The
  // others state their true length but are shorter than their structs.
  const struct {
    uint32_t type;
    std::string payload;
    uint64_t claimed_length;
    const char* problem;
  } kCases[] = {
      {kThreadRecord, thread, ~uint64_t{0}, "the dump ends inside a record of type 2"},
      {kThreadRecord, thread.substr(0, 100), 100, "a malformed thread record"},
      {kProcessRecord, "short", 5, "a malformed process record"},
  };
  for (const auto& c : kCases) {
    DumpBytes dump;
    dump.Number<uint32_t>(c.type);
    dump.Number<uint32_t>(0);
    dump.Number<uint64_t>(c.claimed_length);
    dump.Append(c.payload.data(), c.payload.size());
    const auto parsed = ParseCrashDump(dump.bytes());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->complete);
    EXPECT_EQ(parsed->problem, c.problem);
    // A refused thread record must not leave an entry behind.
    EXPECT_TRUE(parsed->threads.empty());
  }
}

}  // namespace
}  // namespace velmora::crash_dump
