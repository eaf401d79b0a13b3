/*
 * Drives the descriptor checks, the choice of format and the geometry validation through tables of
 * descriptors, each with the outcome it must have. The inputs grow from one descriptor that
 * passes: a case either spoils a part of it or gives its segment a format and distribution of its
 * own. A shared wrapper runs the call under a log capture and turns a PosixErrorException into an
 * errno and message, so a case can compare the error and the log line together. Refusals that
 * surface as a plain VelmoraException are caught in the tests themselves, because the wrapper lets
 * them pass. The file id and signature set in the base descriptor reappear in the expectations:
 * the id must show up in errors, the signature must not.
 */
#include "schemas/storage_geometry.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "schemas/replication_factor.h"
#include "tests/support/log_capture.h"

namespace velmora::schemas {
namespace {

using pbrpc::DistributionSchema;
using pbrpc::FileAccessCapability;
using pbrpc::FileStorageDescriptor;
using pbrpc::Segment;

// The expected ends of unbounded segments are derived from this: kLargest - (kMiB - 1) is 2^63 -
// 2^20, the largest multiple of 1 MiB that an int64_t holds.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
constexpr int64_t kMiB = 1 << 20;

// A descriptor that passes the open checks: one replicated segment of one
// stripe on two devices, 4 KiB blocks in 1 MiB objects.
FileStorageDescriptor GoodDescriptor() {
  FileStorageDescriptor descriptor;
  FileAccessCapability* capability = descriptor.mutable_access_capability();
  // The expected log lines and messages below quote this id, so the two must change together.
  capability->set_global_file_id("vol:17");
  // A marker to search for: the tests look for this text in logs and exception messages to prove
  // that printing a descriptor leaves the signature out.
  capability->set_signature("SECRET-SIGNATURE");
  capability->set_global_expiration_timestamp_ms(1000);
  capability->set_access_mode(FileAccessCapability::READ_WRITE);
  // Format and distribution are set on the descriptor and not on the segment, so validation takes
  // the fallback branch of EffectiveSegmentFormat.
  descriptor.mutable_on_disk_format()->set_block_size_bytes(4096);
  descriptor.mutable_on_disk_format()->set_object_size_bytes(kMiB);
  // The coding stripe count stays unset and reads as 0, and the unset striping method makes the
  // chunk a whole object.
  descriptor.mutable_distribution()->set_data_stripe_count(1);
  Segment* segment = descriptor.mutable_file_layout()->add_segment();
  // No length is set, which makes the segment unbounded: its range runs to the last whole object
  // below 2^63.
  segment->set_start_offset(0);
  pbrpc::ReplicaSet* stripe = segment->add_stripe();
  // Two devices in the only stripe are what the expected replication factor of 2 in UsableSegments
  // rests on.
  stripe->add_device_id(1);
  stripe->add_device_id(2);
  return descriptor;
}

// The same descriptor with segment 0 stored with its own format and
// distribution, over `stripes` stripes of one device each.
FileStorageDescriptor WithOwnFormat(int32_t block_size, int64_t object_size, int32_t data,
                                    int32_t code, bool reed_solomon, int stripes) {
  FileStorageDescriptor descriptor = GoodDescriptor();
  Segment* segment = descriptor.mutable_file_layout()->mutable_segment(0);
  // The stripe of the base descriptor has to go first, or the segment would hold one entry more
  // than `stripes` and the cases with too few stripes would pass.
  segment->clear_stripe();
  for (int i = 0; i < stripes; ++i) segment->add_stripe()->add_device_id(10 + i);
  // The segment must receive both a format and a distribution; with only one of them
  // EffectiveSegmentFormat throws before any geometry is checked.
  segment->mutable_on_disk_format()->set_block_size_bytes(block_size);
  segment->mutable_on_disk_format()->set_object_size_bytes(object_size);
  DistributionSchema* distribution = segment->mutable_distribution();
  distribution->set_data_stripe_count(data);
  distribution->set_code_stripe_count(code);
  // The striping method is left unset here, so these descriptors deal out whole objects unless a
  // test sets a method afterwards.
  if (reed_solomon) distribution->set_coding_method(DistributionSchema::REED_SOLOMON);
  return descriptor;
}

// Runs `check`; returns the lines it logged and the PosixErrorException's
// errno and message ("" and 0 without one).
template <typename Check>
std::string LoggedWhile(Check check, int* posix_errno, std::string* message) {
  *posix_errno = 0;
  // Both outputs are reset up front because callers reuse the same variables for several calls; a
  // result left from an earlier failure would otherwise look like a new one.
  message->clear();
  // Declared outside the try block so that the capture is still alive when the lines are read
  // after an exception.
  ScopedLogCapture capture;
  try {
    check();
  } catch (const PosixErrorException& e) {
    *posix_errno = e.posix_errno();
    *message = e.what();
  }
  // Each line ends in a newline, so a search for text without one can match only within a single
  // logged line.
  std::string log;
  for (const std::string& line : capture.lines()) log += line + "\n";
  return log;
}

// Each case starts from a fresh good descriptor and breaks one thing, so the refusal can be put
// down to that one change.
TEST(StorageGeometryTest, OpenDescriptorChecks) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(FileStorageDescriptor*);
    const char* message;  // "" when the descriptor passes
  };
  // Written out instead of using kIncompleteOpenFileFormat, so a change to the constant's text
  // fails this test.
  const char* const kIncomplete = "Incomplete open file format";
  const Case cases[] = {
      {"complete", [](FileStorageDescriptor*) {}, ""},
      {"no layout", [](FileStorageDescriptor* d) { d->clear_file_layout(); },
       "File is not completely mirrored."},
      {"no capability", [](FileStorageDescriptor* d) { d->clear_access_capability(); },
       kIncomplete},
      {"no file id",
       [](FileStorageDescriptor* d) { d->mutable_access_capability()->clear_global_file_id(); },
       kIncomplete},
      {"no signature",
       [](FileStorageDescriptor* d) { d->mutable_access_capability()->clear_signature(); },
       kIncomplete},
      {"no expiry",
       [](FileStorageDescriptor* d) {
         d->mutable_access_capability()->clear_global_expiration_timestamp_ms();
       },
       kIncomplete},
      {"no access mode",
       [](FileStorageDescriptor* d) { d->mutable_access_capability()->clear_access_mode(); },
       kIncomplete},
      {"layout without segments",
       [](FileStorageDescriptor* d) { d->mutable_file_layout()->clear_segment(); }, kIncomplete},
      {"second segment without stripes",
       [](FileStorageDescriptor* d) { d->mutable_file_layout()->add_segment(); }, kIncomplete},
      {"stripe without devices",
       [](FileStorageDescriptor* d) {
         // Segment 0 keeps its valid first stripe and gains an empty second one, which shows that
         // the check goes on past the first stripe.
         d->mutable_file_layout()->mutable_segment(0)->add_stripe();
       },
       kIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileStorageDescriptor descriptor = GoodDescriptor();
    c.spoil(&descriptor);
    // Needs no initial value: LoggedWhile writes it before running the check.
    int posix_errno;
    std::string message;
    const std::string log = LoggedWhile(
        [&] { CheckOpenStorageDescriptor(descriptor, /*skip_mirror_check=*/false); }, &posix_errno,
        &message);
    EXPECT_EQ(message, c.message);
    // Both kinds of refusal carry EIO, so the expected errno follows from whether a message is
    // expected.
    EXPECT_EQ(posix_errno, message.empty() ? 0 : EIO);
    // The mirroring refusal logs a different line, which the next test examines; only the
    // incomplete case prints the descriptor.
    if (message == kIncomplete) {
      EXPECT_NE(log.find("FileStorageDescriptor is missing necessary fields: "),
                std::string::npos);
    }
    // Checked for every case, but it matters most where the whole descriptor is printed with its
    // signature still set.
    EXPECT_EQ(log.find("SECRET-SIGNATURE"), std::string::npos) << log;
  }
}

// The same missing layout gives two different errors, depending on whether the mirror check is
// skipped.
TEST(StorageGeometryTest, MissingLayoutNamesTheFileOrIsIncomplete) {
  FileStorageDescriptor descriptor = GoodDescriptor();
  descriptor.clear_file_layout();
  int posix_errno;
  std::string message;
  std::string log = LoggedWhile([&] { CheckOpenStorageDescriptor(descriptor, false); },
                                &posix_errno, &message);
  EXPECT_NE(log.find("Refused to open file vol:17 that was not completely mirrored yet."),
            std::string::npos)
      << log;
  EXPECT_EQ(message, "File is not completely mirrored.");
  EXPECT_EQ(posix_errno, EIO);

  // Without the mirror check a missing layout is an incomplete descriptor:
  // nothing could read the file's data.
  log = LoggedWhile([&] { CheckOpenStorageDescriptor(descriptor, /*skip_mirror_check=*/true); },
                    &posix_errno, &message);
  EXPECT_EQ(message, kIncompleteOpenFileFormat);
  EXPECT_EQ(posix_errno, EIO);
  EXPECT_NE(log.find("FileStorageDescriptor is missing necessary fields: "), std::string::npos)
      << log;
  // With the check skipped, the mirroring line must not appear beside the incomplete one.
  EXPECT_EQ(log.find("not completely mirrored"), std::string::npos) << log;
  EXPECT_NO_THROW(CheckOpenStorageDescriptor(GoodDescriptor(), true));

  // Layout and capability are now both missing. The mirror check comes first, so its message wins
  // over the incomplete one, and the log falls back to a placeholder because there is no file id
  // to name.
  descriptor.clear_access_capability();
  log = LoggedWhile([&] { CheckOpenStorageDescriptor(descriptor, false); }, &posix_errno,
                    &message);
  EXPECT_NE(log.find("Refused to open file UNKOWN_FILE that was not completely mirrored yet."),
            std::string::npos)
      << log;
  EXPECT_EQ(message, "File is not completely mirrored.");
}

TEST(StorageGeometryTest, EffectiveFormatAndChunkSize) {
  FileStorageDescriptor descriptor = GoodDescriptor();
  Segment segment;
  // Neither: the descriptor's.
  const SegmentFormat file_format = EffectiveSegmentFormat(descriptor, segment);
  // Comparing addresses and not values proves that the result refers to the caller's messages
  // without copying them. The descriptor and segment must therefore outlive the SegmentFormat.
  EXPECT_EQ(&file_format.on_disk_format, &descriptor.on_disk_format());
  EXPECT_EQ(&file_format.distribution, &descriptor.distribution());
  // Both: the segment's own.
  segment.mutable_on_disk_format()->set_block_size_bytes(512);
  // Calling the mutable accessor is enough to mark the field as present, even though the
  // distribution stays empty; presence is all that EffectiveSegmentFormat looks at.
  segment.mutable_distribution();
  const SegmentFormat own_format = EffectiveSegmentFormat(descriptor, segment);
  EXPECT_EQ(&own_format.on_disk_format, &segment.on_disk_format());
  EXPECT_EQ(&own_format.distribution, &segment.distribution());

  struct Case {
    const char* what;
    void (*spoil)(FileStorageDescriptor*, Segment*);
    const char* details;
  };
  const Case cases[] = {
      {"segment with format only", [](FileStorageDescriptor*, Segment* s) {
         // As above, the bare accessor call makes the field present. The descriptor is complete
         // here, yet it must not fill in the half that the segment lacks.
         s->mutable_on_disk_format();
       },
       "segment is missing fields: "},
      {"segment with distribution only", [](FileStorageDescriptor*, Segment* s) {
         s->mutable_distribution();
       },
       "segment is missing fields: "},
      {"descriptor without distribution", [](FileStorageDescriptor* d, Segment*) {
         // The segment carries neither part, so the descriptor is consulted and fails for the one
         // it lacks.
         d->clear_distribution();
       },
       "file storage descriptor is missing fields: "},
      {"descriptor without either", [](FileStorageDescriptor* d, Segment*) {
         d->clear_distribution();
         d->clear_on_disk_format();
       },
       "file storage descriptor is missing fields: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileStorageDescriptor broken = GoodDescriptor();
    Segment bare;
    c.spoil(&broken, &bare);
    try {
      EffectiveSegmentFormat(broken, bare);
      ADD_FAILURE() << "no exception";
    } catch (const VelmoraException& e) {
      const std::string what = e.what();
      // The text before " has failed: " is left unmatched; only the part that tells the two
      // failures apart is compared.
      EXPECT_NE(what.find(" has failed: " + std::string(c.details)), std::string::npos) << what;
      EXPECT_EQ(what.find("SECRET-SIGNATURE"), std::string::npos) << what;
    }
  }

  struct Chunk {
    const char* what;
    // Needed beside `method` because an unset field also reads as BLOCK_LEVEL: the first two rows
    // read the same method but expect chunks of 1 MiB and 4096 bytes.
    bool set;
    DistributionSchema::StripingMethod method;
    int64_t chunk;
  };
  const Chunk chunks[] = {
      {"unset: whole objects", false, DistributionSchema::BLOCK_LEVEL, kMiB},
      {"block level", true, DistributionSchema::BLOCK_LEVEL, 4096},
      {"object level", true, DistributionSchema::OBJECT_LEVEL, kMiB},
  };
  for (const Chunk& c : chunks) {
    DistributionSchema distribution;
    if (c.set) distribution.set_striping_method(c.method);
    EXPECT_EQ(StripingChunkSize(descriptor.on_disk_format(), distribution), c.chunk) << c.what;
  }
}

// Covers layouts that must open, among them the extremes: 64 data and 64 coding stripes, a segment
// that ends at the last whole object below 2^63, and more stripe entries than the distribution
// uses.
TEST(StorageGeometryTest, UsableSegments) {
  struct Case {
    const char* what;
    FileStorageDescriptor descriptor;
    int64_t start_offset;
    int64_t length;
    Range range;
    bool erasure_coded;
    int32_t replication_factor;
  };
  // Takes the descriptor by value, so the caller's copy stays unbounded.
  auto bounded = [](FileStorageDescriptor d, int64_t start, int64_t length) {
    Segment* segment = d.mutable_file_layout()->mutable_segment(0);
    segment->set_start_offset(start);
    segment->set_length(length);
    return d;
  };
  // Unbounded ranges stop at the last whole granule. For 4+2 that is a row of 4 MiB, giving 2^63 -
  // 4 MiB. For 6+3 the row is 6 MiB and the end is 2^63 - 2 MiB, which 6 MiB divides. In "end just
  // fits" the start is 2^63 - 2 MiB and the end 2^63 - 1 MiB.
  const Case cases[] = {
      {"replicated, unbounded", GoodDescriptor(), 0, 0, Range(0, kLargest - (kMiB - 1)), false, 2},
      {"replicated, bounded", bounded(GoodDescriptor(), 4 * kMiB, 2 * kMiB), 4 * kMiB, 2 * kMiB,
       Range(4 * kMiB, 2 * kMiB), false, 2},
      {"4+2 erasure-coded, unbounded", WithOwnFormat(4096, kMiB, 4, 2, true, 6), 0, 0,
       Range(0, kLargest - (4 * kMiB - 1)), true, 1},
      // Six data stripes: 2^63 - 1 is no multiple of a row of 6 MiB, and
      // the unbounded segment ends at the last whole row instead.
      {"6+3 erasure-coded, unbounded", WithOwnFormat(4096, kMiB, 6, 3, true, 9), 0, 0,
       Range(0, 9223372036852678656), true, 1},
      {"64+64 erasure-coded, bounded", bounded(WithOwnFormat(4096, 4096, 64, 64, true, 128),
                                                0, 3 * 64 * 4096),
       0, 3 * 64 * 4096, Range(0, 3 * 64 * 4096), true, 1},
      {"end just fits", bounded(GoodDescriptor(), kLargest - (kLargest % kMiB) - kMiB, kMiB),
       kLargest - (kLargest % kMiB) - kMiB, kMiB,
       Range(kLargest - (kLargest % kMiB) - kMiB, kMiB), false, 2},
      {"more stripe entries than needed", WithOwnFormat(4096, kMiB, 2, 0, false, 3), 0, 0,
       Range(0, kLargest - (kMiB - 1)), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SegmentGeometry geometry =
        ValidateSegmentGeometry(c.descriptor, c.descriptor.file_layout(), 0);
    EXPECT_EQ(geometry.start_offset, c.start_offset);
    EXPECT_EQ(geometry.length, c.length);
    EXPECT_EQ(geometry.range, c.range);
    EXPECT_EQ(geometry.erasure_coded, c.erasure_coded);
    EXPECT_EQ(geometry.replication_factor, c.replication_factor);
    if (c.erasure_coded) {
      // Holds for bounded and unbounded segments alike: the 64+64 case covers three rows of 64 x
      // 4096 bytes.
      EXPECT_EQ(geometry.range.size() % (geometry.data_stripes * geometry.object_size), 0);
    }
  }

  // Checks the fields that the table leaves out. Data and coding counts differ, so swapping them
  // would show, and the chunk is a whole object because no striping method is set.
  const FileStorageDescriptor striped = WithOwnFormat(4096, kMiB, 4, 2, true, 6);
  const SegmentGeometry geometry = ValidateSegmentGeometry(striped, striped.file_layout(), 0);
  EXPECT_EQ(geometry.block_size, 4096);
  EXPECT_EQ(geometry.object_size, kMiB);
  EXPECT_EQ(geometry.data_stripes, 4);
  EXPECT_EQ(geometry.code_stripes, 2);
  EXPECT_EQ(geometry.chunk_size, kMiB);
}

// ValidateSegmentGeometry of segment 0, as LoggedWhile reports it.
std::string LoggedValidation(const FileStorageDescriptor& descriptor, int* posix_errno, std::string* message) {
  // The geometry is dropped; only the error and the log matter. A VelmoraException of another kind
  // is not turned into a result and ends the test.
  return LoggedWhile([&] { ValidateSegmentGeometry(descriptor, descriptor.file_layout(), 0); }, posix_errno,
                     message);
}

// Formats the data path would divide by zero with, or lists it would read
// past, fail the open with EIO before anything is set up.
TEST(StorageGeometryTest, UnusableGeometryIsRefusedWithEio) {
  auto segment_of = [](FileStorageDescriptor d, void (*change)(Segment*)) {
    change(d.mutable_file_layout()->mutable_segment(0));
    return d;
  };
  struct Case {
    const char* what;
    FileStorageDescriptor descriptor;
  };
  // Some cases depend on the order of the checks. Without data stripes an erasure-coded segment
  // also breaks the rule that coding stripes may not outnumber data stripes, but the general check
  // runs first and gives EIO. With 2 data and -1 coding stripes the sum is 1, so the stripe count
  // alone would accept the segment.
  const Case cases[] = {
      {"block size 0", WithOwnFormat(0, kMiB, 1, 0, false, 1)},
      {"negative block size", WithOwnFormat(-4096, kMiB, 1, 0, false, 1)},
      {"object size 0", WithOwnFormat(4096, 0, 1, 0, false, 1)},
      {"object size 0, erasure-coded", WithOwnFormat(4096, 0, 2, 1, true, 3)},
      {"object size not a multiple of the block size", WithOwnFormat(4096, 6000, 1, 0, false, 1)},
      {"no data stripes", WithOwnFormat(4096, kMiB, 0, 0, false, 1)},
      {"no data stripes, erasure-coded", WithOwnFormat(4096, kMiB, 0, 1, true, 1)},
      {"negative coding stripes", WithOwnFormat(4096, kMiB, 2, -1, false, 2)},
      {"fewer stripes than data stripes", WithOwnFormat(4096, kMiB, 3, 0, false, 2)},
      {"fewer stripes than data + code", WithOwnFormat(4096, kMiB, 4, 2, true, 5)},
      {"length not a multiple of the object size",
       segment_of(GoodDescriptor(), [](Segment* s) { s->set_length(kMiB + 4096); })},
      {"negative start offset",
       segment_of(GoodDescriptor(), [](Segment* s) { s->set_start_offset(-kMiB); })},
      {"end overflows", segment_of(GoodDescriptor(), [](Segment* s) {
         // The largest start that a length of 1 MiB allows is kLargest - kMiB. This one lies 2
         // above it, so the end would be kLargest + 2.
         s->set_start_offset(kLargest - kMiB + 2);
         s->set_length(kMiB);
       })},
      {"coding row beyond int64",
       WithOwnFormat(4096, int64_t{1} << 58, 64, 1, true, 65)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int posix_errno;
    std::string message;
    const std::string log = LoggedValidation(c.descriptor, &posix_errno, &message);
    EXPECT_EQ(posix_errno, EIO);
    EXPECT_EQ(message, "Incomplete open file format");
    // The match stops before the reason in parentheses, so rewording a reason does not break the
    // test.
    EXPECT_NE(log.find("Unusable storage geometry of segment 0 of file vol:17"),
              std::string::npos)
        << log;
  }
}

// Block-level striping deals each object's blocks over the stripes: where
// an object holds a block per stripe or more and its blocks do not divide
// over the stripes, neighbouring objects would overlap, so the open fails
// with an error that names the layout.  Layouts that divide, objects of
// fewer blocks than stripes (dealt across objects) and object-level
// striping open.
TEST(StorageGeometryTest, UnevenBlockLevelStripingIsRefused) {
  auto striped = [](FileStorageDescriptor d, DistributionSchema::StripingMethod method) {
    // Only for descriptors from WithOwnFormat: on a segment without its own format this call would
    // create a distribution alone, and validation would fail for that instead.
    d.mutable_file_layout()->mutable_segment(0)->mutable_distribution()->set_striping_method(method);
    return d;
  };
  const auto kBlock = DistributionSchema::BLOCK_LEVEL;
  struct Case {
    const char* what;
    FileStorageDescriptor descriptor;
    // Empty: the layout opens.
    std::string refusal;
  };
  // A row is one block on each stripe. Three stripes of 4096 bytes make 12288, which leaves 8192
  // of a 131072-byte object over, so it is refused. The 2+1 replicated case counts all 3 stripes.
  // The 6+2 erasure-coded one counts only its 6 data stripes: 256 blocks would divide over 8. An
  // object of 2 blocks is smaller than a row of 3 and opens.
  const Case cases[] = {
      {"32 blocks over 3 stripes", striped(WithOwnFormat(4096, 128 * 1024, 3, 0, false, 3), kBlock),
       "objects of 32 blocks of 4096 bytes do not divide over 3 stripes"},
      {"32 blocks over 2 data and 1 coding stripe, replicated",
       striped(WithOwnFormat(4096, 128 * 1024, 2, 1, false, 3), kBlock),
       "objects of 32 blocks of 4096 bytes do not divide over 3 stripes"},
      {"256 blocks over 6 data stripes, erasure-coded",
       striped(WithOwnFormat(4096, kMiB, 6, 2, true, 8), kBlock),
       "objects of 256 blocks of 4096 bytes do not divide over 6 stripes"},
      {"32 blocks over 4 stripes", striped(WithOwnFormat(4096, 128 * 1024, 4, 0, false, 4), kBlock), ""},
      {"256 blocks over 4 data stripes, erasure-coded",
       striped(WithOwnFormat(4096, kMiB, 4, 2, true, 6), kBlock), ""},
      {"2 blocks over 3 stripes", striped(WithOwnFormat(4096, 8192, 3, 0, false, 3), kBlock), ""},
      {"32 blocks over 3 stripes, object-level",
       striped(WithOwnFormat(4096, 128 * 1024, 3, 0, false, 3), DistributionSchema::OBJECT_LEVEL), ""},
      {"32 blocks over 3 stripes, no striping method", WithOwnFormat(4096, 128 * 1024, 3, 0, false, 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int posix_errno;
    std::string message;
    const std::string log = LoggedValidation(c.descriptor, &posix_errno, &message);
    if (c.refusal.empty()) {
      // An errno of 0 means no PosixErrorException was thrown; the message is printed to show
      // which refusal came instead.
      EXPECT_EQ(posix_errno, 0) << message;
      continue;
    }
    EXPECT_EQ(posix_errno, EIO);
    const std::string expected = "Unsupported block-level striping of segment 0 of file vol:17: " + c.refusal;
    EXPECT_EQ(message, expected);
    // The log line shows the segment as received.
    EXPECT_NE(log.find(expected + ": "), std::string::npos) << log;
    // The printed segment shows the method by name because it was set explicitly on the segment's
    // own distribution.
    EXPECT_NE(log.find("striping_method: BLOCK_LEVEL"), std::string::npos) << log;
  }
}

// These break rules specific to erasure coding, which are reported as a VelmoraException that
// prints the distribution and layout, not as an EIO refusal.
TEST(StorageGeometryTest, MisconfiguredErasureCodingIsRefused) {
  auto bounded = [](FileStorageDescriptor d, int64_t length) {
    d.mutable_file_layout()->mutable_segment(0)->set_length(length);
    return d;
  };
  struct Case {
    const char* what;
    FileStorageDescriptor descriptor;
  };
  // Each case breaks one limit: 65 data stripes is one over the 64 allowed, and 3 coding stripes
  // exceed 2 data stripes. The bounded length of 1 MiB is a whole object, which would do for a
  // replicated segment, but only a quarter of the 4 MiB row.
  const Case cases[] = {
      {"65 data stripes", WithOwnFormat(4096, kMiB, 65, 1, true, 66)},
      {"no coding stripes", WithOwnFormat(4096, kMiB, 4, 0, true, 4)},
      {"more coding than data stripes", WithOwnFormat(4096, kMiB, 2, 3, true, 5)},
      {"object size not a multiple of the block size",
       WithOwnFormat(4096, kMiB + 512, 2, 1, true, 3)},
      {"bounded length not whole rows", bounded(WithOwnFormat(4096, kMiB, 4, 2, true, 6), kMiB)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The PosixErrorException handler stands first so that an EIO refusal is reported as the wrong
    // kind of error and cannot be taken for the expected one.
    try {
      ValidateSegmentGeometry(c.descriptor, c.descriptor.file_layout(), 0);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      ADD_FAILURE() << "refused as incomplete: " << e.what();
    } catch (const VelmoraException& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(" has failed: Cannot open misconfigured EC file. Check volume config "
                          "for file vol:17 with distribution_schema data_stripe_count: "),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(" and layout segment {"), std::string::npos) << what;
    }
  }
}

// The index is the caller's own loop variable, never a received value.
TEST(StorageGeometryDeathTest, SegmentIndexOutsideTheLayout) {
  const FileStorageDescriptor descriptor = GoodDescriptor();
  // The layout has one segment, so index 1 is the first one past the end. The check stops the
  // process instead of throwing, hence a death test.
  EXPECT_DEATH(ValidateSegmentGeometry(descriptor, descriptor.file_layout(), 1),
               "Assertion has failed .*segment 1 of 1");
  // Called directly because ValidateSegmentGeometry checks the index itself before it gets to this
  // function; -1 covers the lower bound.
  EXPECT_DEATH(SegmentReplicationFactor(descriptor, descriptor.file_layout(), -1),
               "Assertion has failed .*segment -1 of 1");
}

}  // namespace
}  // namespace velmora::schemas
