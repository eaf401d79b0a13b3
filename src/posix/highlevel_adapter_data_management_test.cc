// The path adapter's data-management calls: the three ways their failures
// reach the caller (errnos, 0 with a log line, exceptions with context),
// the fatal null handle, and the calls on a real erasure-coded file of the
// test cluster.

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "file/file_handle.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "posix/highlevel_adapter.h"
#include "posix/highlevel_adapter_test_support.h"
#include "posix/lowlevel_definitions.h"
#include "tests/cluster/metadata_service.h"
#include "tests/support/log_capture.h"

namespace velmora {
namespace highlevel_adapter_data_management_test {
namespace {

using highlevel_adapter_testing::kAlpha;
using testcluster::MetadataFile;

// A handle whose data-management calls run `fail` (when set) and record
// what they were given.
class ScriptedHandle : public highlevel_adapter_testing::StubFileHandle {
 public:
  // Runs after the call has been recorded, so a call that throws still shows up in the list.
  std::function<void()> fail;
  // One line per call, in the order made: the method's name, then its numbers separated by spaces.
  std::vector<std::string> calls;
  int64_t object_size = 0;
  int64_t allocated = 0;

  // Offset 4096 with stripes {1, 2} is recorded as "CatchUp 4096 1 2".
  void CatchUp(int64_t offset, const std::vector<int32_t>& stripes) override {
    Record("CatchUp " + std::to_string(offset) + Join(stripes));
  }
  // The state is written only when Record returns; with a throwing script it stays as the caller
  // passed it.
  void GetRebuildState(int64_t offset, jni::EcRebuildState* state) override {
    Record("GetRebuildState " + std::to_string(offset));
    state->set_required_number_of_stripes(4);
  }
  void RebuildObject(int64_t offset, int64_t object, const std::vector<int32_t>& stripes) override {
    Record("RebuildObject " + std::to_string(offset) + " " + std::to_string(object) + Join(stripes));
  }
  void RebuildStripes(int64_t offset, const std::vector<int32_t>& stripes) override {
    Record("RebuildStripes " + std::to_string(offset) + Join(stripes));
  }
  // Returns 1 so that a test can tell the handle's value from the fixed 0 of the other repair
  // calls.
  int ConvertEcEncryption(int64_t offset) override {
    Record("ConvertEcEncryption " + std::to_string(offset));
    return 1;
  }
  void CheckConsistencyAndRepair(int64_t offset) override {
    Record("CheckConsistencyAndRepair " + std::to_string(offset));
  }
  // Writes the first element of both outputs, so callers must pass arrays of at least one element.
  // The base versions and the bitmap's size are ignored. The bitmap value 0x5 has bits 0 and 2
  // set.
  int GetChangedObjects(int64_t* file_versions, int64_t*, int32_t count, uint8_t* bitmap, int32_t) override {
    Record("GetChangedObjects " + std::to_string(count));
    file_versions[0] = -1;  // the highest unsigned version
    bitmap[0] = 0x5;
    return 3;
  }
  int64_t GetObjectSize() override {
    Record("GetObjectSize");
    return object_size;
  }
  // A number used nowhere else in the stub, so a 6 at the adapter can only have come from here.
  int GetNumberOfStripes() override {
    Record("GetNumberOfStripes");
    return 6;
  }
  // Fills in the allocated size alone, the one field the adapter reads from the record.
  void GetFileSize(pbrpc::OSDWriteResponse* size) override {
    Record("GetFileSize");
    size->set_allocated_size_in_bytes(allocated);
  }

 private:
  // The push comes first because the script may throw and would otherwise hide that the call had
  // arrived.
  void Record(const std::string& call) {
    calls.push_back(call);
    if (fail) fail();
  }
  // Each number brings its own leading space, so the result can be appended directly to the
  // offset, and an empty list adds nothing.
  static std::string Join(const std::vector<int32_t>& stripes) {
    std::string text;
    for (const int32_t stripe : stripes) text += " " + std::to_string(stripe);
    return text;
  }
};

class HighlevelDataManagementTest : public highlevel_adapter_testing::HighlevelAdapterTestBase {};

// Both sizes are multiples of 2 to the 32nd, so cutting one down to 32 bits anywhere on the way
// would give 0 and fail the comparison.
TEST_F(HighlevelDataManagementTest, ValuesPassThroughUnchangedAndWide) {
  MakeHighlevel("alpha");
  ScriptedHandle fh;
  fh.object_size = int64_t{5} << 32;
  fh.allocated = int64_t{3} << 40;
  // The arrays start at 7, so a UINT64_MAX in the first slot shows that the handle wrote through
  // the cast pointer into the caller's own memory.
  uint64_t file_versions[2] = {7, 7};
  uint64_t base_versions[2] = {7, 7};
  uint8_t bitmap[1] = {0};
  EXPECT_EQ(highlevel_->GetChangedObjects("/p", &fh, file_versions, base_versions, 2, bitmap, 1), 3);
  // The stub stored a signed -1, which has all 64 bits set and therefore reads as the largest
  // unsigned value.
  EXPECT_EQ(file_versions[0], UINT64_MAX);
  EXPECT_EQ(bitmap[0], 0x5);
  EXPECT_EQ(highlevel_->GetObjectSize("/p", &fh), int64_t{5} << 32);
  EXPECT_EQ(highlevel_->GetNumberOfStorageFiles("/p", &fh), 6);
  EXPECT_EQ(highlevel_->GetNumberOfAllocatedBytes(&fh), int64_t{3} << 40);
  EXPECT_EQ(highlevel_->CatchUp(&fh, 4096, {1, 2}), 0);
  jni::EcRebuildState state;
  EXPECT_EQ(highlevel_->GetRebuildState(&fh, 4096, &state), 0);
  EXPECT_EQ(state.required_number_of_stripes(), 4);
  EXPECT_EQ(highlevel_->RebuildObject(&fh, 4096, 9, {0}), 0);
  EXPECT_EQ(highlevel_->RebuildStripes(&fh, 4096, {3}), 0);
  // The 1 is the stub's own answer, passed on where the neighbouring calls report 0.
  EXPECT_EQ(highlevel_->CovertEcEncrpytion(&fh, 4096), 1);
  EXPECT_EQ(highlevel_->CheckConsistencyAndRepair(&fh, 4096), 0);
  // Comparing the whole list checks the arguments, the order, and that each adapter call reached
  // the handle exactly once.
  EXPECT_EQ(fh.calls, (std::vector<std::string>{
                          "GetChangedObjects 2", "GetObjectSize", "GetNumberOfStripes", "GetFileSize",
                          "CatchUp 4096 1 2", "GetRebuildState 4096", "RebuildObject 4096 9 0",
                          "RebuildStripes 4096 3", "ConvertEcEncryption 4096",
                          "CheckConsistencyAndRepair 4096"}));
}

// Changed objects, object size and storage files answer errnos as every
// path operation does.
TEST_F(HighlevelDataManagementTest, TheCountingCallsAnswerTheErrnoOfTheirFailure) {
  MakeHighlevel("alpha");
  struct Case {
    const char* what;
    std::function<void()> fail;
    int result;
    const char* logged;
  };
  // The three cases show that the kind of exception decides the answer. A PosixErrorException
  // gives its own errno negated, a plain VelmoraException becomes -EIO, and an EcErrorException
  // becomes -EAGAIN even though the one thrown here carries EIO.
  for (const Case& c : std::vector<Case>{
           {"mixed layout object size", [] {
              throw PosixErrorException("GetObjectSize not supported on mixed file layout file v:1", EOPNOTSUPP);
            },
            -EOPNOTSUPP, nullptr},
           {"mixed layout", [] { throw VelmoraException("Not supported"); }, -EIO,
            "An exception occurred: Not supported. Passing IO error (EIO) to application"},
           {"unhealthy", [] { throw EcErrorException("too many stripes", EIO, 11); }, -EAGAIN,
            "A temporary EC error occurred: too many stripes"},
       }) {
    SCOPED_TRACE(c.what);
    ScriptedHandle fh;
    fh.fail = c.fail;
    uint64_t versions[1] = {0};
    uint8_t bitmap[1] = {0};
    // A new capture for each case keeps the lines of earlier cases out of the count below.
    ScopedLogCapture log;
    EXPECT_EQ(highlevel_->GetChangedObjects("/p", &fh, versions, versions, 1, bitmap, 1), c.result);
    EXPECT_EQ(highlevel_->GetObjectSize("/p", &fh), c.result);
    EXPECT_EQ(highlevel_->GetNumberOfStorageFiles("/p", &fh), c.result);
    if (c.logged != nullptr) {
      // One line for each of the three calls above. The case without a text makes no statement
      // about the log.
      EXPECT_EQ(log.Count(c.logged), 3);
    }
  }
}

TEST_F(HighlevelDataManagementTest, AllocatedBytesAreZeroWithAnErrorLineWhenTheRecordFails) {
  MakeHighlevel("alpha");
  ScriptedHandle fh;
  // A nonzero size is set so that the 0 expected below cannot be mistaken for the handle's value.
  fh.allocated = 8192;
  fh.fail = [] { throw PosixErrorException("no size record", EIO); };
  // Read before the failures and compared after both, since a failure answered with 0 must not
  // count as an application error.
  const int64_t errors = lowlevel::application_errors.Value();
  ScopedLogCapture log;
  EXPECT_EQ(highlevel_->GetNumberOfAllocatedBytes(&fh), 0);
  EXPECT_TRUE(log.Contains("Received unexpected exception for GetNumberOfAllocatedBytes on file volume:42: "
                           "no size record"));
  // An exception from outside the project's own classes takes the same path, because the adapter
  // catches std::exception.
  fh.fail = [] { throw std::runtime_error("bad record"); };
  EXPECT_EQ(highlevel_->GetNumberOfAllocatedBytes(&fh), 0);
  EXPECT_TRUE(log.Contains("GetNumberOfAllocatedBytes on file volume:42: bad record"));
  EXPECT_EQ(lowlevel::application_errors.Value(), errors);
}

// An erasure-coding error leaves the four repair calls with the call, file
// and segment in front of its text and both its codes; every other failure,
// and every failure of the state and check calls, reaches the caller as it
// was thrown.
TEST_F(HighlevelDataManagementTest, ErasureCodingFailuresAreThrownWithTheirContext) {
  MakeHighlevel("alpha");
  ScriptedHandle fh;
  jni::EcRebuildState state;
  struct Call {
    const char* prefix;  // null: rethrown unchanged
    std::function<int()> run;
  };
  // The lambdas hold fh and state by reference and run only in the loop below, so each run sees
  // the script that was set just before it.
  const std::vector<Call> calls = {
      {"Failed to catch-up volume:42, segment offset 8192: ",
       [&] { return highlevel_->CatchUp(&fh, 8192, {2}); }},
      {"Failed to rebuild object 12 of volume:42, segment offset 8192: ",
       [&] { return highlevel_->RebuildObject(&fh, 8192, 12, {2}); }},
      {"Failed to rebuild stripes 1,4,7 of volume:42, segment offset 8192: ",
       [&] { return highlevel_->RebuildStripes(&fh, 8192, {1, 4, 7}); }},
      {"Failed to convert EC encryption of volume:42, segment offset 8192: ",
       [&] { return highlevel_->CovertEcEncrpytion(&fh, 8192); }},
      {nullptr, [&] { return highlevel_->GetRebuildState(&fh, 8192, &state); }},
      {nullptr, [&] { return highlevel_->CheckConsistencyAndRepair(&fh, 8192); }},
  };
  // Every call runs twice: first with an erasure-coding error, which four of them must wrap, then
  // with a POSIX error, which none may touch.
  for (const Call& call : calls) {
    SCOPED_TRACE(call.prefix != nullptr ? call.prefix : "unchanged");
    fh.fail = [] { throw EcErrorException("3 stripes lost", EAGAIN, 11); };
    try {
      call.run();
      // Reached only if the call returned. It records a failure without leaving the test, so the
      // remaining calls are still tried.
      ADD_FAILURE() << "nothing thrown";
    } catch (const EcErrorException& e) {
      // The full text is compared, not just searched, so a prefix added twice or added to an
      // unwrapped call would show.
      EXPECT_EQ(std::string(e.what()), std::string(call.prefix != nullptr ? call.prefix : "") + "3 stripes lost");
      EXPECT_EQ(e.ec_error(), 11);
      EXPECT_EQ(e.posix_errno(), EAGAIN);
    }
    fh.fail = [] { throw PosixErrorException("Trying to write on a read-only file handle.", EPERM); };
    try {
      call.run();
      ADD_FAILURE() << "nothing thrown";
    } catch (const EcErrorException&) {
      // The separate handler names this particular mistake, where a wrong type would otherwise
      // leave the test body uncaught.
      ADD_FAILURE() << "a POSIX error became an erasure-coding error";
    } catch (const PosixErrorException& e) {
      EXPECT_STREQ(e.what(), "Trying to write on a read-only file handle.");
      EXPECT_EQ(e.posix_errno(), EPERM);
    }
  }
}

using HighlevelDataManagementDeathTest = highlevel_adapter_testing::UnstartedHighlevelAdapterTest;

// EXPECT_DEATH runs each statement in a child process, so the test goes on after every crash. The
// expected texts are regular expressions, hence the escaped parentheses, and the two spaces before
// "was" in the first four belong to the messages.
TEST_F(HighlevelDataManagementDeathTest, ANullHandleIsFatalAndSaysWhichCall) {
  uint64_t versions[1] = {0};
  uint8_t bitmap[1] = {0};
  jni::EcRebuildState state;
  EXPECT_DEATH(highlevel_->GetChangedObjects("/a/b", nullptr, versions, versions, 1, bitmap, 1),
               "Assertion has failed fh != nullptr: Crashing since GetChangedObjects\\(\\)  was called on a "
               "file which was not opened. Path: /a/b");
  EXPECT_DEATH(highlevel_->GetObjectSize("/a/b", nullptr),
               "GetObjectSize\\(\\)  was called on a file which was not opened. Path: /a/b");
  EXPECT_DEATH(highlevel_->GetNumberOfStorageFiles("/a/b", nullptr),
               "GetNumberOfStorageFiles\\(\\)  was called on a file which was not opened. Path: /a/b");
  // This call takes no path, so its message ends without one.
  EXPECT_DEATH(highlevel_->GetNumberOfAllocatedBytes(nullptr),
               "GetNumberOfAllocatedBytes\\(\\)  was called on a file which was not opened.");
  EXPECT_DEATH(highlevel_->CatchUp(nullptr, 0, {}), "CatchUp\\(\\) was called on a file which was not opened.");
  EXPECT_DEATH(highlevel_->GetRebuildState(nullptr, 0, &state),
               "GetRebuildState\\(\\) was called on a file which was not opened.");
  EXPECT_DEATH(highlevel_->RebuildObject(nullptr, 0, 0, {}),
               "RebuildObject\\(\\) was called on a file which was not opened.");
  EXPECT_DEATH(highlevel_->RebuildStripes(nullptr, 0, {}),
               "RebuildStripes\\(\\) was called on a file which was not opened.");
  // The message uses a different spelling from the method called here, so a search of the logs has
  // to use the text and not the method's name.
  EXPECT_DEATH(highlevel_->CovertEcEncrpytion(nullptr, 0),
               "ConvertEcEncryption\\(\\) was called on a file which was not opened.");
  EXPECT_DEATH(highlevel_->CheckConsistencyAndRepair(nullptr, 0),
               "Crashing since CheckConsistencyAndRepair\\(\\) was called on a file which was not opened.");
}

// The counting calls on a real file of three stripes, written through the
// adapter.
TEST_F(HighlevelDataManagementTest, OnAStripedFileTheCountsAreTheFilesOwn) {
  MetadataFile striped = MetadataFile::Striped(0, {1}, 3, 64 * 1024);
  metadata().MakeFile(1, "striped", striped, kAlpha);
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->open("/striped", O_RDWR, &fh, nullptr), 0);
  // That is 196618 bytes: three full objects of 65536 bytes and a fourth holding the last 10.
  const std::string data(3 * 64 * 1024 + 10, 's');
  ASSERT_EQ(highlevel_->write(data.data(), data.size(), 0, true, fh), static_cast<int64_t>(data.size()));
  EXPECT_EQ(highlevel_->GetNumberOfStorageFiles("/striped", fh), 3);
  EXPECT_EQ(highlevel_->GetObjectSize("/striped", fh), 64 * 1024);
  // There are three version slots, as many as the file has stripes, while the bitmap counts
  // objects: its two bytes have room for 16, and four are used.
  uint64_t file_versions[3] = {0, 0, 0};
  uint64_t base_versions[3] = {0, 0, 0};
  uint8_t bitmap[2] = {0, 0};
  const int objects = highlevel_->GetChangedObjects("/striped", fh, file_versions, base_versions, 3, bitmap, 2);
  // Three full objects and the short one make four, so the lowest four bits of the bitmap are set,
  // which is 0x0f.
  EXPECT_EQ(objects, 4);
  EXPECT_EQ(bitmap[0], 0x0f) << "every object written";
  // Only a lower bound is checked, as the test does not fix how much space the storage side
  // allocates for the data.
  EXPECT_GT(highlevel_->GetNumberOfAllocatedBytes(fh), 0);
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
}

// The calls on a real erasure-coded file (two data stripes, one code
// stripe, not encrypted) opened through the adapter.
TEST_F(HighlevelDataManagementTest, OnACodedFileTheCallsReachItsSegment) {
  // Three entries in the list serve the two data stripes and the one code stripe.
  MetadataFile coded = MetadataFile::Coded(600, {1, 2, 3}, 2, 1);
  // SetFile takes the whole record, so the parent and the name that make up the path "/coded" are
  // filled in by hand, where MakeFile above received them as arguments.
  coded.parent_id = 1;
  coded.name = "coded";
  metadata().SetFile(coded, kAlpha);
  StartHighlevel("alpha");
  FileHandle* fh = nullptr;
  ASSERT_EQ(highlevel_->open("/coded", O_RDWR, &fh, nullptr), 0);
  EXPECT_EQ(highlevel_->GetObjectSize("/coded", fh), 1024 * 1024);
  // The real file answers 0 where the stub answered 1, so both values are seen to pass through.
  EXPECT_EQ(highlevel_->CovertEcEncrpytion(fh, 0), 0);
  jni::EcRebuildState state;
  EXPECT_EQ(highlevel_->GetRebuildState(fh, 0, &state), 0);
  // Two is the number of data stripes; the code stripe does not raise the number required.
  EXPECT_EQ(state.required_number_of_stripes(), 2);
  EXPECT_FALSE(state.has_unavailable_stripes());
  // On a writable handle an empty stripe list is accepted and reported as success.
  EXPECT_EQ(highlevel_->CatchUp(fh, 0, {}), 0);
  // The segment's own refusal reaches the caller as it was thrown.
  try {
    highlevel_->CheckConsistencyAndRepair(fh, 0);
    ADD_FAILURE() << "nothing thrown";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.ec_error(), EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It would fail if the adapter had put a context in front.
    EXPECT_EQ(std::string(e.what()).rfind("Skipping consistency check for ", 0), 0u) << e.what();
  }
  EXPECT_EQ(highlevel_->release(0, &fh), 0);

  // A read-only handle refuses the repairs with the file layer's error.
  ASSERT_EQ(highlevel_->open("/coded", O_RDONLY, &fh, nullptr), 0);
  // The list mixes two wrapped calls with an unwrapped one, and the POSIX error must look the same
  // from both kinds. CatchUp with an empty list succeeded on the writable handle above, so the
  // refusal here comes from the open mode and not from the arguments.
  for (const std::function<int()>& repair : std::vector<std::function<int()>>{
           [&] { return highlevel_->CatchUp(fh, 0, {}); },
           [&] { return highlevel_->RebuildStripes(fh, 0, {1}); },
           [&] { return highlevel_->CheckConsistencyAndRepair(fh, 0); },
       }) {
    try {
      repair();
      ADD_FAILURE() << "nothing thrown";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EPERM);
      EXPECT_STREQ(e.what(), "Trying to write on a read-only file handle.");
    }
  }
  EXPECT_EQ(highlevel_->release(0, &fh), 0);
}

}  // namespace
}  // namespace highlevel_adapter_data_management_test
}  // namespace velmora
