#pragma once

// Scripted inner segments for the plain file's tests: while a
// ScopedScriptedSegments lives, every erasure-coded (REED_SOLOMON) layout
// segment a plain file builds is a ScriptedSegment instead of a coded
// segment.  A scripted segment has no stripes and sends nothing: it records
// every call it gets (as "Read [o,+n)" and the like, segment-relative), runs
// the test's hook at the start of each (the hook may throw or block), answers
// reads with bytes of `fill` and the script's counts, and holds or fires the
// completions of asynchronous reads and writes as the script says.  Its
// erasure-coding state text, health object and changed objects come from the
// script.
//
// Thread safety: the script's mutex guards what the segment and the test
// share; hooks and completions run without it.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

#include "base/exceptions.h"
#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "file/coded_segment_factory.h"
#include "io/base_segment.h"
#include "io/read_result.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"

namespace velmora::testing_support {

struct SegmentScript {
  using Completion = std::function<void(int64_t)>;

  // Started with the operation's name ("Read", "Prefetch", "CatchUp", ...).
  std::function<void(const std::string& op)> hook;
  // What a read counts: the piece size when absent.
  std::optional<int64_t> read_result;
  // The byte reads fill the view with.
  char fill = 'd';
  // Asynchronous reads and writes: completions kept for the test (Fire)
  // instead of run at once.
  bool hold_completions = false;
  std::string ec_state = "{\"state\" : \"ok\"}";
  nlohmann::json health = {{"status", "OK"}};
  // Changed objects: the highest version written per stripe and the file
  // objects whose bits are set.
  int64_t highest_version = 7;
  std::vector<int64_t> changed_objects;

  Mutex mutex;
  std::vector<std::string> calls GUARDED_BY(mutex);
  std::deque<std::pair<Completion, int64_t>> held GUARDED_BY(mutex);

  std::vector<std::string> Calls() {
    MutexLock lock(&mutex);
    return calls;
  }
  void ClearCalls() {
    MutexLock lock(&mutex);
    calls.clear();
  }
  size_t HeldCount() {
    MutexLock lock(&mutex);
    return held.size();
  }
  // Runs the oldest held completion with `result` (its own when absent).
  void Fire(std::optional<int64_t> result = std::nullopt) {
    std::pair<Completion, int64_t> next;
    {
      MutexLock lock(&mutex);
      if (held.empty()) return;
      next = std::move(held.front());
      held.pop_front();
    }
    next.first(result.value_or(next.second));
  }
};

class ScriptedSegment : public BaseSegment {
 public:
  ScriptedSegment(const CodedSegmentParameters& p, std::shared_ptr<SegmentScript> script)
      : BaseSegment(p.global_file_id, p.start_offset, p.length, p.object_size, p.block_size, p.replication_factor,
                    *p.distribution, p.writable),
        script_(std::move(script)) {}

  void InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) override { Start("InitializeFileSize"); }
  void UpdateFileSizeFromStorage() override { Start("UpdateFileSizeFromStorage"); }
  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool, CompletionCallback callback,
               AccessPattern, BlockMarkerView*) override {
    Start("Read " + Piece(object_no, range));
    const int64_t count = script_->read_result.value_or(range.size());
    if (result != nullptr && count > 0) result->AddRangeOfByte(0, std::min(count, range.size()), script_->fill);
    Complete(std::move(callback), count);
    return count;
  }
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView*, BlockMarkerView*) override {
    Start("ReadDirtyAndDiscard " + Piece(object_no, range));
    return range.size() / 2;
  }
  int32_t Prefetch(int64_t object_no, CompletionCallback callback) override {
    Start("Prefetch " + std::to_string(object_no));
    // Completes at once, on the calling thread.
    callback(object_size_);
    return 1;
  }
  void Prefetch(PrefetchOperation::Range operation) override {
    Start("PrefetchOperation " + RangeText(operation.GetRelativeRange()));
    operation.SetDone();
  }
  void Write(int64_t object_no, const Range& range, const char*, bool sync, bool direct, CompletionCallback callback,
             bool deallocate, std::optional<int64_t>, AccessPattern) override {
    Start(std::string(deallocate ? "Deallocate " : "Write ") + Piece(object_no, range) + (sync ? " sync" : "") +
          (direct ? " direct" : ""));
    Complete(std::move(callback), range.size());
  }
  void Sync() override { Start("Sync"); }
  void Flush() override { Start("Flush"); }
  void Freeze() override { Start("Freeze"); }
  void Truncate(int64_t new_segment_size, int64_t truncate_epoch) override {
    Start("Truncate " + std::to_string(new_segment_size) + " " + std::to_string(truncate_epoch));
  }
  void CatchUp(const vl::vector<int>& stripes) override { Start("CatchUp " + std::to_string(stripes.size())); }
  void GetRebuildState(jni::EcRebuildState*) override { Start("GetRebuildState"); }
  void RebuildObject(int64_t row, const vl::vector<int>&) override { Start("RebuildObject " + std::to_string(row)); }
  void RebuildStripes(const vl::vector<int>&) override { Start("RebuildStripes"); }
  bool ConvertEcEncryption() override {
    Start("ConvertEcEncryption");
    return true;
  }
  void CheckConsistencyAndRepair(int64_t file_timestamp_s, const vl::vector<int64_t>& versions) override {
    std::string text = "CheckConsistencyAndRepair " + std::to_string(file_timestamp_s);
    for (const int64_t version : versions) text += " " + std::to_string(version);
    Start(text);
  }
  void UpdateEcState() override { Start("UpdateEcState"); }
  void DiscardCaches() override { Start("DiscardCaches"); }
  void DropCaches() override { Start("DropCaches"); }
  void DropObjectsOnClose() override { Start("DropObjectsOnClose"); }
  void DeleteFile(OsdClientFactory*, DeleteFileLimiter*) override { Start("DeleteFile"); }
  osd::StorageService* GetLockingOsdClientForStripe(int32_t) override { return nullptr; }
  std::string GetEcStateString() override { return script_->ec_state; }
  nlohmann::json GetStatusJson() override { return script_->health; }
  Range AlignToBlocks(int64_t offset, int64_t size) override {
    const int64_t begin = offset - offset % block_size_;
    const int64_t end = (offset + size + block_size_ - 1) / block_size_ * block_size_;
    return Range(begin, end - begin);
  }
  void GetChangedObjects(int64_t, const int64_t*, int64_t* highest_versions, uint8_t* bitmap,
                         int64_t bitmap_size) override {
    Start("GetChangedObjects");
    for (int32_t i = 0; i < data_blocks_; ++i) highest_versions[i] = script_->highest_version;
    for (const int64_t object : script_->changed_objects) {
      if (object / 8 < bitmap_size) bitmap[object / 8] = static_cast<uint8_t>(bitmap[object / 8] | (1u << (object % 8)));
    }
  }
  // Without stripes of its own: the layout's count.
  int64_t GetNumberOfStripes() override { return data_blocks_ + coding_blocks_; }
  bool IsErasureCoded() override { return true; }
  void ValidateFileSize() override { Start("ValidateFileSize"); }

  const std::shared_ptr<SegmentScript>& script() const { return script_; }

 private:
  static std::string RangeText(const Range& range) {
    return "[" + std::to_string(range.Begin()) + ",+" + std::to_string(range.size()) + ")";
  }
  static std::string Piece(int64_t object_no, const Range& range) {
    return std::to_string(object_no) + " " + RangeText(range);
  }
  void Start(const std::string& call) {
    {
      MutexLock lock(&script_->mutex);
      script_->calls.push_back(call);
    }
    if (script_->hook) script_->hook(call.substr(0, call.find(' ')));
  }
  void Complete(CompletionCallback callback, int64_t result) {
    if (!callback) return;
    if (script_->hold_completions) {
      MutexLock lock(&script_->mutex);
      script_->held.emplace_back(std::move(callback), result);
      return;
    }
    callback(result);
  }

  const std::shared_ptr<SegmentScript> script_;
};

// Installs the scripted segments: the coded segment at each start offset
// gets that offset's script (made on first use).
class ScopedScriptedSegments {
 public:
  ScopedScriptedSegments()
      : factory_([this](const CodedSegmentParameters& parameters) -> std::unique_ptr<BaseSegment> {
          return std::make_unique<ScriptedSegment>(parameters, Script(parameters.start_offset));
        }) {}

  // The script of the segment starting at `start_offset`.
  std::shared_ptr<SegmentScript> Script(int64_t start_offset) {
    MutexLock lock(&mutex_);
    std::shared_ptr<SegmentScript>& script = scripts_[start_offset];
    if (script == nullptr) script = std::make_shared<SegmentScript>();
    return script;
  }

 private:
  Mutex mutex_;
  std::map<int64_t, std::shared_ptr<SegmentScript>> scripts_ GUARDED_BY(mutex_);
  ScopedCodedSegmentFactoryForTesting factory_;
};

}  // namespace velmora::testing_support
