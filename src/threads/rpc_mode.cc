/*
 * Combines one process-wide RPC retry mode with a mode and a force flag held per thread, and
 * converts modes to and from text and from protocol numbers. SetRpcRetryMode fills the shared
 * word, ScopedRpcRetryMode or SetThreadRpcRetryMode the thread-local values, and
 * GetCurrentRpcRetryMode reads them to give one answer. Scopes must end on the thread that opened
 * them, in reverse order, since each puts back the values it saved.
 */
#include "threads/rpc_mode.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "util/logging.h"

namespace velmora {
namespace {

// Relaxed atomic: it is written once with the configured mode, and readers
// only need to see either the initial value or that mode.
std::atomic<RpcRetryMode> process_mode{kUndefined};

thread_local RpcRetryMode thread_mode = kUndefined;
thread_local bool thread_force = false;

}  // namespace

std::string RpcRetryModeToString(RpcRetryMode mode) {
  switch (mode) {
    case kForever:
      return "forever";
    case kForeverUnlessFull:
      return "forever-unless-full";
    case kInteractive:
      return "interactive";
    case kNever:
      return "never";
    case kMaintenance:
      return "maintenance";
    // kNeverRetried has no text of its own, and ParseRpcRetryMode accepts none for it.
    case kUndefined:
    case kNeverRetried:
      break;
  }
  return "undefined";
}

RpcRetryMode ParseRpcRetryMode(const std::string& text) {
  static const std::pair<const char*, RpcRetryMode> kTexts[] = {
      {"interactive", kInteractive}, {"forever-unless-full", kForeverUnlessFull},
      {"forever", kForever},         {"never", kNever},
      {"undefined", kUndefined},     {"maintenance", kMaintenance},
  };
  for (const auto& [name, mode] : kTexts) {
    if (text == name) {
      return mode;
    }
  }
  LOG(WARNING) << "Unknown RPC retry mode " << text << ". Fallback to undefined.";
  return kUndefined;
}

RpcRetryMode RpcRetryModeFromProto(int32_t value) {
  // Indexed by the protocol value; the protocol numbers maintenance 5.
  static constexpr RpcRetryMode kByProtocolValue[] = {
      kUndefined, kForever, kForeverUnlessFull, kInteractive, kNever, kMaintenance,
  };
  // Protocol 5 becomes kMaintenance, whose enum value is 6; a plain cast would give kNeverRetried.
  // The check also keeps other values from indexing outside the table.
  if (value >= 1 && value <= 5) {
    return kByProtocolValue[value];
  }
  LOG(WARNING) << "Unknown RPC retry mode " << value << ". Fallback to default 'forever'.";
  return kForever;
}

void SetRpcRetryMode(RpcRetryMode mode) { process_mode.store(mode, std::memory_order_relaxed); }

void SetThreadRpcRetryMode(RpcRetryMode mode) { thread_mode = mode; }

RpcRetryMode GetCurrentRpcRetryMode() {
  if (thread_force) {
    return thread_mode;
  }
  const RpcRetryMode process = process_mode.load(std::memory_order_relaxed);
  if (process != kUndefined) {
    return process;
  }
  // The enum's order matters here: kUndefined (0) is raised to kForever (1), while kInteractive
  // (3) stays 3.
  return static_cast<RpcRetryMode>(
      std::max(static_cast<uint32_t>(thread_mode), static_cast<uint32_t>(kForever)));
}

ScopedRpcRetryMode::ScopedRpcRetryMode(RpcRetryMode mode, bool force)
    : previous_mode_(thread_mode), previous_force_(thread_force) {
  // Set even when the mode is kUndefined, so that a scope can force the mode an outer scope chose.
  thread_force = force;
  if (mode != kUndefined) {
    thread_mode = mode;
  }
}

ScopedRpcRetryMode::~ScopedRpcRetryMode() {
  thread_mode = previous_mode_;
  thread_force = previous_force_;
}

}  // namespace velmora
