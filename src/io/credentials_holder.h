#pragma once

// CredentialsHolder: the one current access capability and the one current
// file layout of an open file.  Every storage request of the file carries
// the capability and the replica set of the stripe it addresses; the holder
// decides which of the capabilities and layouts that arrive later (open and
// reopen responses, segment responses, renewals) replace the current ones,
// answers the per-request questions, and asks the volume layer for a
// renewal when a capability is about to expire or a storage device reports
// the file's credentials outdated.  A file whose data lies in an external
// location keeps that location's URL here as well; only the part before the
// first "?" ever leaves the holder for display.
//
// Capabilities are ranked by AccessModeToValue; a more permissive mode
// always wins, an equal mode wins with a newer layout version or a later
// expiry.  Capabilities without allowed devices are refused.  Layouts are
// replaced only by newer versions; a same-version layout must describe the
// same devices and is otherwise logged and dropped.
//
// A layout that lacks the segment or stripe a request addresses fails that
// request (EIO) instead of the process: a renewed layout may have dropped
// what an older stripe object still points at.
//
// Thread safety: every public operation may be called from any thread.
// Lock order: mutex_ before listener_mutex_; the layout listener runs with
// only listener_mutex_ held.  The renewal callback runs holding mutex_
// exclusively (TriggerRenewal) or holding no lock (at open), so it must only
// hand the request on and never call back into the holder on its thread.
// At most one renewal asked by TriggerRenewal is pending at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace velmora {

class OpenFileInfo;

namespace pbrpc {
class GetOrCreateSegmentResponse;
class openResponse;
class RPCHeader_ErrorResponse;
}  // namespace pbrpc

// The rank of the capability's access mode; higher is more permissive:
// READ_ONLY 1, READ_WRITE and READ_WRITE_NO_EXTEND 2, READ_ONLY_REOPEN_ON_WRITE
// 3, READ_ONLY_FROZEN 4.  A capability without a mode throws
// VelmoraException; a mode outside these five ranks 0 (logged).
int AccessModeToValue(const pbrpc::FileAccessCapability& capability);
// 0 for the same rank, 1 when `a` ranks higher, -1 otherwise.
int CompareAccessModes(const pbrpc::FileAccessCapability& a, const pbrpc::FileAccessCapability& b);

class CredentialsHolder {
 public:
  // Asks the volume layer to renew the given capability; may be empty.
  using TriggerNewCallback = std::function<void(const pbrpc::FileAccessCapability&)>;
  using LayoutListener = std::function<void(const pbrpc::FileLayout&)>;

  explicit CredentialsHolder(TriggerNewCallback trigger_new_cb);
  // Waits until no renewal is pending.
  virtual ~CredentialsHolder();
  CredentialsHolder(const CredentialsHolder&) = delete;
  CredentialsHolder& operator=(const CredentialsHolder&) = delete;

  // Told about every newer layout a renewal brought.
  void SetLayoutListener(LayoutListener listener) EXCLUDES(listener_mutex_);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) EXCLUDES(mutex_);
  std::shared_ptr<OpenFileInfo> open_file_info() EXCLUDES(mutex_);

  // Throws VelmoraException for a response that lacks what an open needs.
  static void ValidateOpenResponse(const pbrpc::openResponse& open_response);
  // A file was opened.  When the capability expires within a minute, a
  // renewal is asked for and waited for before returning.
  void UpdateFromOpenResponse(const pbrpc::openResponse& open_response) EXCLUDES(mutex_);
  // The same after the credentials became unusable: the layout is forgotten
  // first.
  void ResetFromOpenResponse(const pbrpc::openResponse& open_response) EXCLUDES(mutex_);
  // An open file was reopened.  True when the capability was replaced by
  // one of a higher access mode (or the first one).
  bool UpdateFromReopenResponse(const pbrpc::openResponse& open_response) EXCLUDES(mutex_);
  // The same taking any valid capability.
  bool ReplaceFromReopenResponse(const pbrpc::openResponse& open_response) EXCLUDES(mutex_);
  void UpdateFromSegmentResponse(const pbrpc::GetOrCreateSegmentResponse& response) EXCLUDES(mutex_);
  // A renewal answered; with `renewal_finished` the pending renewal ends.
  void UpdateCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout, bool renewal_finished)
      EXCLUDES(mutex_, listener_mutex_);
  void SetExternalLocation(const std::string& url, int64_t expiration_ms) EXCLUDES(mutex_);
  // The restore of a lazily closed file: the capability and layout it kept
  // replace the held ones, whatever their rank or version.
  void SetCapabilityAndLayout(const pbrpc::FileAccessCapability& capability,
                              const pbrpc::FileLayout& layout) EXCLUDES(mutex_);

  virtual void GetFileAccessCapability(pbrpc::FileAccessCapability* capability) EXCLUDES(mutex_);
  virtual int32_t GetAccessMode() EXCLUDES(mutex_);
  // Throws PosixErrorException EIO when the layout lacks the segment or
  // the stripe.
  virtual void GetReplicaSet(int64_t segment_start_offset, int32_t stripe_no,
                             pbrpc::ReplicaSet* replica_set) EXCLUDES(mutex_);
  void GetCapabilityAndLayout(pbrpc::FileAccessCapability* capability, pbrpc::FileLayout* layout)
      EXCLUDES(mutex_);
  // The capability and replica set a request to the stripe carries.  False
  // with `error` filled (when given) for a deleted volume, an unknown file
  // or a layout without the stripe.
  bool GetCredentialsForRequest(int64_t segment_start_offset, int32_t stripe_no,
                                pbrpc::FileAccessCapability* capability,
                                pbrpc::ReplicaSet* replica_set, pbrpc::RPCHeader_ErrorResponse* error)
      EXCLUDES(mutex_);
  int64_t GetFileLayoutVersion() EXCLUDES(mutex_);
  // The volume layer asks no renewal for such files.
  bool HasPermanentError() EXCLUDES(mutex_);
  std::string GetExternalUrl() EXCLUDES(mutex_);
  std::string GetGlobalFileId() EXCLUDES(mutex_);

  void SetVolumeDeleted() EXCLUDES(mutex_);
  // A pbrpc::RenewedCredentialsError, or 0.
  void SetRenewalError(int32_t error) EXCLUDES(mutex_);
  // A pending renewal ended without new credentials.
  void RenewalFinished();
  // At close: no renewal is asked for any more; waits for pending ones.
  void StopRenewals();
  // The volume layer renews this file's capability no more (IsRenewalDisabled).
  void DisableRenewal() { renewal_disabled_.store(true); }
  bool IsRenewalDisabled() const { return renewal_disabled_.load(); }
  // A storage device answered a request that carried the replica set of
  // `replica_set_version` with CAPABILITY_INVALID or REPLICA_SET_OUTDATED.
  virtual void TriggerRenewal(int32_t error_type, int64_t segment_start_offset, int32_t stripe_no,
                              int64_t replica_set_version) EXCLUDES(mutex_);

  int32_t pending_renewals() { return pending_renewals_.GetReferences(); }
  // StopRenewals began (the file's close waits for pending renewals from then on).
  bool renewals_stopped() const { return stopped_.load(); }

 private:
  void ApplyOpenResponseUnmutexed(const pbrpc::openResponse& open_response) REQUIRES(mutex_);
  void RenewIfExpiringSoon(const pbrpc::FileAccessCapability& capability) EXCLUDES(mutex_);
  bool UpdateFromReopenResponseUnmutexed(const pbrpc::openResponse& open_response) REQUIRES(mutex_);
  bool UpdateCapabilityUnmutexed(const pbrpc::FileAccessCapability& capability) REQUIRES(mutex_);
  bool MaybeUpdateFileLayout(const pbrpc::FileLayout& update, bool log_renewal) REQUIRES(mutex_);
  void CheckCapabilityMatchesLayout(const pbrpc::FileAccessCapability& last_capability,
                                    const pbrpc::FileLayout& last_layout) REQUIRES(mutex_);
  void GetFileAccessCapabilityUnmutexed(pbrpc::FileAccessCapability* capability) REQUIRES_SHARED(mutex_);
  // False with `error_text` set when the layout lacks the segment or stripe.
  bool FindReplicaSetUnmutexed(int64_t segment_start_offset, int32_t stripe_no,
                               pbrpc::ReplicaSet* replica_set, std::string* error_text)
      REQUIRES_SHARED(mutex_);
  void UpdateOpenFileInfoUnmutexed() REQUIRES(mutex_);

  ReaderWriterMutex mutex_;
  pbrpc::FileLayout layout_ GUARDED_BY(mutex_);
  pbrpc::FileAccessCapability capability_ GUARDED_BY(mutex_);
  bool volume_deleted_ GUARDED_BY(mutex_) = false;
  int32_t renewal_error_ GUARDED_BY(mutex_) = 0;
  std::string external_url_ GUARDED_BY(mutex_);
  int64_t external_url_expiration_ms_ GUARDED_BY(mutex_) = 0;
  Mutex listener_mutex_ ACQUIRED_AFTER(mutex_);
  LayoutListener layout_listener_ GUARDED_BY(listener_mutex_);
  // Set at construction; emptied by StopRenewals once no renewal is pending.
  TriggerNewCallback trigger_new_cb_;
  ReferenceCount pending_renewals_;
  std::shared_ptr<OpenFileInfo> open_file_info_ GUARDED_BY(mutex_);
  std::atomic<bool> stopped_{false};
  std::atomic<bool> renewal_disabled_{false};
};

}  // namespace velmora
