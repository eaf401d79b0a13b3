// The client extended attributes of a plain file, answered from its segments,
// its storage descriptor and the data services, and the changed objects
// behind one of them (see plain_file.h).
#include "base/json.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "cache/health_status.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "rpc/message_printer.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace velmora {

namespace {

// The dispatch in GetClientXattr takes the changed-objects, locks and rebuild-state names as
// prefixes, so a caller may append text to them; the other four must match exactly. Only the
// rebuild state reads what is appended: a comma and a segment offset, as in
// "velmora.ec_get_rebuild_state,4194304".
constexpr std::string_view kEcStateAttribute = "velmora.ec_state";
constexpr std::string_view kHealthAttribute = "velmora.health";
constexpr std::string_view kChangedObjectsAttribute = "velmora.changed_objects";
constexpr std::string_view kLocksAttribute = "velmora.locks";
constexpr std::string_view kCatchUpAttribute = "velmora.ec_catchup";
constexpr std::string_view kRebuildStateAttribute = "velmora.ec_get_rebuild_state";
constexpr std::string_view kCheckConsistencyAttribute = "velmora.ec_check_consistency";

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "stoll"'s rules: leading white space, trailing text ignored; its message
// on failure.
int64_t ParseSegmentOffset(const std::string& text) { return std::stoll(text); }

// Does not return. Both callers hold segments_mutex_ shared at this point, and the unwinding
// releases it; they rely on the throw to skip the object arithmetic that follows.
void NotSupportedForMixedLayout(const std::string& global_file_id) {
  LOG(ERROR) << global_file_id << ": " << kChangedObjectsAttribute
             << " attribute is not supported for mixed file layouts";
  throw VelmoraException("Not supported");
}

}  // namespace

// False means only that the name is none of the attributes above, and the value is then empty.
// True does not mean success: catch-up and rebuild state report failures as "FAILED: ..." text,
// while an exception from another branch, such as the refusal of mixed layouts, passes through to
// the caller.
bool PlainFile::GetClientXattr(const std::string& name, std::string* value) {
  value->clear();
  if (name == kEcStateAttribute) {
    *value = EcStateText();
  } else if (name == kHealthAttribute) {
    *value = HealthText();
  } else if (name.starts_with(kChangedObjectsAttribute)) {
    *value = ChangedObjectsText();
  } else if (name.starts_with(kLocksAttribute)) {
    *value = LocksText();
  } else if (name == kCatchUpAttribute) {
    try {
      CatchUpAll();
      *value = "SUCCESS";
    } catch (const VelmoraException& e) {
      *value = std::string("FAILED: ") + e.what();
    }
  } else if (name.starts_with(kRebuildStateAttribute)) {
    *value = RebuildStateText(name);
  } else if (name == kCheckConsistencyAttribute) {
    *value = ConsistencyCheckText();
  } else {
    return false;
  }
  return true;
}

// The text is put together by hand because each erasure-coded segment supplies its own ready-made
// fragment. Without any erasure-coded segment the answer is a plain sentence rather than an
// object; in a mixed file the replicated segments appear with "N/A".
std::string PlainFile::EcStateText() {
  ReaderLock segments(&segments_mutex_);
  if (!has_ec_segments_.load()) return "No erasure coded file. Information not available.";
  CHECK(!segments_.empty()) << "!segments_.empty()";
  const pbrpc::FileStorageDescriptor& descriptor = *file_storage_descriptor_;
  // The placeholder carries its own quotes because the values that replace it are bare numbers.
  // All four stay "N/A" unless the descriptor has both the on-disk format and the distribution.
  std::string object_size = Quoted("N/A");
  std::string block_size = object_size;
  std::string data_stripes = object_size;
  std::string parity_stripes = object_size;
  if (descriptor.has_on_disk_format() && descriptor.has_distribution()) {
    object_size = std::to_string(descriptor.on_disk_format().object_size_bytes());
    block_size = std::to_string(descriptor.on_disk_format().block_size_bytes());
    data_stripes = std::to_string(descriptor.distribution().data_stripe_count());
    parity_stripes = std::to_string(descriptor.distribution().code_stripe_count());
  }
  std::string text = "{\n";
  text += "\"global_file_id\" : " + Quoted(global_file_id_) + ",\n";
  text += "\"global_object_size\" : " + object_size + ",\n";
  text += "\"global_block_size\" : " + block_size + ",\n";
  text += "\"global_data_stripes\" : " + data_stripes + ",\n";
  text += "\"global_parity_stripes\" : " + parity_stripes + ",\n";
  text += "\"segments\": {\n";
  for (size_t i = 0; i < segments_.size(); ++i) {
    FileSegment* const segment = segments_.at(i);
    if (i > 0) text += ",\n";
    text += Quoted(std::to_string(segment->start_offset())) + ": ";
    text += segment->IsErasureCoded() ? segment->GetEcStateString() : Quoted("N/A");
  }
  text += "}\n}\n";
  return text;
}

// The file is as healthy as its worst segment. The comparison relies on HealthStatus being
// declared in order of rising severity with OK lowest, so a new enumerator has to be placed
// accordingly. A file without segments reports OK.
std::string PlainFile::HealthText() {
  nlohmann::json health = nlohmann::json::object();
  nlohmann::json segment_health = nlohmann::json::array();
  HealthStatus worst = HealthStatus::OK;
  {
    // The lock covers only the walk over the segments. The file size is read after its release and
    // can therefore be newer than the statuses collected here.
    ReaderLock segments(&segments_mutex_);
    for (const auto& segment : segments_.segments()) {
      nlohmann::json status = segment->GetStatusJson();
      const auto member = status.find("status");
      CHECK(member != status.end() && member->is_string()) << "segment health without status: " << status.dump();
      const HealthStatus segment_status = HealthStatusFromString(member->get<std::string>());
      if (segment_status > worst) worst = segment_status;
      // The move has to come last: member is an iterator into status, and its string is read just
      // above.
      segment_health.push_back(std::move(status));
    }
  }
  health["file_id"] = global_file_id_;
  health["file_size"] = GetFileSizeRecord().logical_size_in_bytes();
  health["redundancy"] =
      mixed_file_layout_.load() ? "mixed" : (has_ec_segments_.load() ? "erasure coded" : "replicated");
  health["segments"] = std::move(segment_health);
  health["status"] = HealthStatusToString(worst);
  return health.dump(4);
}

// Works in two steps: it sizes the buffers under the lock, then lets GetChangedObjects fill them.
// The lock is dropped in between because GetChangedObjects takes it itself, and it repeats the
// layout check there.
std::string PlainFile::ChangedObjectsText() {
  int64_t objects = 0;
  {
    ReaderLock segments(&segments_mutex_);
    if (mixed_file_layout_.load()) NotSupportedForMixedLayout(global_file_id_);
    objects = ObjectCount();
  }
  const int32_t count = GetNumberOfStripes();
  // One bit per object, with a spare byte when the count is a multiple of eight: 7 objects take 1
  // byte, 8 take 2.
  const int64_t bitmap_bytes = objects / 8 + 1;
  std::vector<int64_t> file_versions(static_cast<size_t>(count));
  std::vector<int64_t> base_versions(static_cast<size_t>(count));
  std::vector<uint8_t> bitmap(static_cast<size_t>(bitmap_bytes));
  const int64_t changed = GetChangedObjects(file_versions.data(), base_versions.data(), count, bitmap.data(),
                                            bitmap_bytes);
  // The file may have grown meanwhile: only bits inside the bitmap count.
  const int64_t scanned = std::min(changed, bitmap_bytes * 8);
  std::string text = "{\n\"file_version\" : ";
  for (const int64_t version : file_versions) text += Quoted(std::to_string(version)) + ", ";
  text += "\n\"base_version\" : ";
  for (const int64_t version : base_versions) text += Quoted(std::to_string(version)) + ", ";
  // This is the file's total number of objects, not the number of changed ones. It is printed
  // uncapped, so after growth it can exceed the range of the bits listed below.
  text += "\n\"number_of_objects\" : " + std::to_string(changed) + ",\n\"changed_objects\" : [";
  bool first = true;
  for (int64_t i = 0; i < scanned; ++i) {
    // The lowest bit of a byte stands for its first object: object 10 is bit 2 of byte 1, mask 4.
    if ((bitmap[static_cast<size_t>(i / 8)] & (1u << (i % 8))) == 0) continue;
    if (!first) text += ",";
    text += std::to_string(i);
    first = false;
  }
  text += "]\n}\n";
  return text;
}

// Takes no lock itself; both callers hold segments_mutex_ shared.
int64_t PlainFile::ObjectCount() {
  const int64_t object_size = file_storage_descriptor_->on_disk_format().object_size_bytes();
  // A file counts at least one object; sizes and object sizes come from
  // the services, and the count travels as an int.
  THROW_UNLESS(object_size > 0, global_file_id_ << " has no object size");
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  // Rounds up without adding to size, which could overflow near the maximum. With objects of
  // 131072 bytes, a size of 262144 gives 262143 / 131072 + 1 = 2, and one byte more gives 3.
  const int64_t objects = size <= 0 ? 1 : (size - 1) / object_size + 1;
  THROW_UNLESS(objects <= std::numeric_limits<int32_t>::max(),
               global_file_id_ << " has too many objects to list: " << objects);
  return objects;
}

// Both version arrays need room for count entries, and the bitmap for bitmap_bytes. The bitmap and
// the base versions are cleared first; file_versions is not, so an entry no segment writes keeps
// the caller's value. The result is the file's object count, not the number of changes.
int PlainFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions, int32_t count,
                                 uint8_t* changed_bitmap, int64_t bitmap_bytes) {
  ReaderLock segments(&segments_mutex_);
  if (mixed_file_layout_.load()) NotSupportedForMixedLayout(global_file_id_);
  THROW_UNLESS(count >= 0 && bitmap_bytes >= 0, "Invalid arguments: " << count << " stripes, " << bitmap_bytes
                                                                      << " bitmap bytes for " << global_file_id_);
  // The guard lets a caller pass a null bitmap with zero bytes, since memset on a null pointer is
  // undefined even for length zero.
  if (bitmap_bytes > 0) std::memset(changed_bitmap, 0, static_cast<size_t>(bitmap_bytes));
  for (int32_t i = 0; i < count; ++i) base_versions[i] = 0;
  CHECK(segments_.size() > 0) << "segments_.size() > 0";
  const int64_t stripes_per_segment = segments_.at(0)->GetNumberOfStripes();
  // A first segment without length is the file's only one.
  const int64_t segment_length = segments_.at(0)->segment_range().size();
  // The division gives the segment's index and must come before the multiplication. With a first
  // segment of 4 MiB and 6 stripes each, the segment at 8 MiB starts at slot 8 / 4 * 6 = 12.
  const auto first_slot = [&](const FileSegment& segment) {
    return segment.start_offset() / segment_length * stripes_per_segment;
  };
  // The caller's arrays hold one entry per stripe slot of the file: every
  // segment's slots are checked before any task writes.
  for (const auto& segment : segments_.segments()) {
    // Both arrays are written from first_slot on for a whole segment's stripes. With count 12 and
    // 6 stripes per segment, slots 0 and 6 pass and 12 is refused, as 12 > 12 - 6. A count below
    // one segment's stripes makes the right side negative and refuses every segment.
    THROW_UNLESS(segment->GetNumberOfStripes() == stripes_per_segment &&
                     first_slot(*segment) <= count - stripes_per_segment,
                 "Invalid stripe count " << count << " for the segment at " << segment->start_offset() << " of "
                                         << global_file_id_);
  }
  // Each segment sets its bits under a lock of its own, and neighbouring
  // segments may have objects in one bitmap byte: segments that share a
  // byte never run at the same time, or one's bits could overwrite the
  // other's.  Every wave runs in parallel; typical layouts need one or two.
  for (const std::vector<FileSegment*>& wave : SegmentWavesWithoutSharedBitmapBytes()) {
    TaskGroupWithException group(SegmentsExecutor(), OperationContext::GetCurrent());
    for (FileSegment* const target : wave) {
      const int64_t slot = first_slot(*target);
      group.Add("FileSegment::GetChangedObjects", [=] {
        target->GetChangedObjects(file_versions + slot, base_versions + slot, changed_bitmap, bitmap_bytes);
      });
    }
    // The next wave may touch the same bitmap bytes, so this one has to finish first. The shared
    // lock stays held across the wait, which keeps the segment pointers used by the tasks valid.
    group.Join();
  }
  // The count is taken afresh after the scan. The cast cannot truncate, because ObjectCount throws
  // above the 32-bit maximum.
  return static_cast<int>(ObjectCount());
}

// Puts each segment into the first wave whose last byte lies before the segment's first. With 4
// objects per segment, segments 0 and 1 share byte 0 and go to waves 0 and 1; segment 2 starts in
// byte 1 and returns to wave 0, segment 3 to wave 1. Comparing only the last byte depends on
// segments coming in ascending order of start. The caller must hold segments_mutex_ for as long as
// it uses the raw pointers.
std::vector<std::vector<FileSegment*>> PlainFile::SegmentWavesWithoutSharedBitmapBytes() {
  std::vector<std::vector<FileSegment*>> waves;
  // The last bitmap byte each wave touches so far.
  std::vector<int64_t> wave_end;
  for (const auto& segment : segments_.segments()) {
    // Bits stand for file objects (numbered from the file's start).
    const int64_t object_size = segment->object_size();
    const int64_t first_byte = segment->start_offset() / object_size / 8;
    // The range's end is exclusive, hence the minus one: a segment ending at 8 objects has object
    // 7 as its last, in byte 0, not byte 1.
    const int64_t last_byte = (segment->segment_range().End() / object_size - 1) / 8;
    size_t wave = 0;
    while (wave < waves.size() && wave_end[wave] >= first_byte) ++wave;
    if (wave == waves.size()) {
      waves.emplace_back();
      // Keeps wave_end parallel to waves; the zero is overwritten below.
      wave_end.push_back(0);
    }
    waves[wave].push_back(segment.get());
    wave_end[wave] = last_byte;
  }
  return waves;
}

// Without a lock manager, or without locks, the result is an empty list.
std::string PlainFile::LocksText() {
  std::vector<osd::Lock> locks;
  if (lock_manager_ != nullptr) locks = lock_manager_->FetchLocks();
  std::string text = "[\n";
  for (size_t i = 0; i < locks.size(); ++i) {
    const osd::Lock& lock = locks[i];
    text += "  {\n";
    text += "    \"namespace\" : " + Quoted(osd::Lock_LockNamespace_Name(lock.lock_namespace())) + ",\n";
    text += "    \"owner\" : " + Quoted(FormatLockOwner(lock.owner_id())) + ",\n";
    text += "    \"offset\" : " + std::to_string(lock.offset()) + ",\n";
    text += "    \"length\" : " + std::to_string(lock.length()) + ",\n";
    text += std::string("    \"exclusive\" : ") + (lock.exclusive() ? "true" : "false") + "\n";
    text += i + 1 < locks.size() ? "  },\n" : "  }\n";
  }
  text += "]\n";
  return text;
}

// Splits at the first colon, so later colons stay in the owner. "host/12:app" becomes "lock:
// {client: host, owner: app, pid: 12}"; without a slash before the colon the pid is "NA", and
// without a colon the id is returned unchanged.
std::string PlainFile::FormatLockOwner(const std::string& owner_id) {
  const size_t colon = owner_id.find(':');
  if (colon == std::string::npos) return owner_id;
  std::string client = owner_id.substr(0, colon);
  const std::string owner = owner_id.substr(colon + 1);
  std::string pid = "NA";
  const size_t slash = client.find('/');
  if (slash != std::string::npos) {
    // The pid has to be copied before the resize cuts it off.
    pid = client.substr(slash + 1);
    client.resize(slash);
  }
  return "lock: {client: " + client + ", owner: " + owner + ", pid: " + pid + "}";
}

std::string PlainFile::RebuildStateText(const std::string& name) {
  const size_t comma = name.find(',');
  if (comma == std::string::npos) return "FAILED: segment offset expected";
  try {
    const int64_t offset = ParseSegmentOffset(name.substr(comma + 1));
    jni::EcRebuildState state;
    GetRebuildState(offset, &state);
    return rpc::MessageTextOneLine(state);
  } catch (const EcErrorException& e) {
    // This handler stands before the general one so that the errno reaches the text. The general
    // one also takes what stoll throws for an offset that is no number or out of range.
    return "FAILED: [errno: " + std::to_string(e.posix_errno()) + "] " + e.what();
  } catch (const std::exception& e) {
    return std::string("FAILED: ") + e.what();
  }
}

// Covers the erasure-coded segments only, one line each; a file without any yields an empty text.
std::string PlainFile::ConsistencyCheckText() {
  std::vector<int64_t> offsets;
  {
    // Offsets are collected instead of pointers because the checks run after the lock is released,
    // when a pointer to a segment might no longer be valid.
    ReaderLock segments(&segments_mutex_);
    for (const auto& segment : segments_.segments()) {
      if (segment->IsErasureCoded()) offsets.push_back(segment->start_offset());
    }
  }
  std::string text;
  for (const int64_t offset : offsets) {
    if (!text.empty()) text += "\n";
    text += "Segment at offset " + std::to_string(offset) + ": ";
    try {
      CheckConsistencyAndRepair(offset);
    } catch (const EcErrorException& e) {
      // The exception carries the outcome of the check, good ones included, so catching it does
      // not by itself mean failure. Repaired, inconsistent and undecided are findings and show
      // their own message; other codes are marked as errors, and the loop goes on to the next
      // segment.
      switch (e.ec_error()) {
        case EcErrorException::NO_EC_ERROR:
        case EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED:
          text += "checked successfully";
          break;
        case EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED:
        case EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT:
        case EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED:
          text += e.what();
          break;
        default:
          text += std::string("an error occurred: ") + e.what();
          break;
      }
    }
  }
  return text;
}

}  // namespace velmora
