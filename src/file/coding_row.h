#pragma once

// A coding row of an erasure-coded segment in memory: object number r of
// every stripe, the k data objects and the m code objects whose blocks are
// the Reed-Solomon parity of the data.  A CodingRow exists while the row is
// written, preloaded, recovered or repaired: it pins the row's cached object
// on every stripe, owns the row's coder and keeps the row's write marks
// (which block rows each data stripe wrote, whether the row is dirty,
// whether its parity is current).
//
// Life: created and destroyed only by the segment's CodingRowManager, which
// counts the row's holders and hands the row out locked (CodingRowHolder).
// The row lock is taken by one function and released by another
// (acquisition and release), and not always on the same thread (the idle
// write-back locks a row on the timer's thread for a task on the write-back
// pool), so it is a binary semaphore, which any thread may release.
//
// Thread safety: the write marks are guarded by `state_mutex_`, the pinned
// objects by `objects_mutex_`; the reference count changes only under the
// manager's `rows_mutex_` and is read without a lock.  Lock order: the
// manager's `rows_mutex_`, then `state_mutex_` or `objects_mutex_`; a thread
// holding the row lock releases it before it takes `rows_mutex_`.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/access_pattern.h"
#include "base/function_ref.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "base/vl_vector.h"
#include "cache/block_marker.h"
#include "ec/ec_operation.h"
#include "ec/reed_solomon_encoder.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"
#include "threads/semaphore.h"

namespace velmora {

class CachedObject;
class CodedSegment;
class CodingRowManager;
class EcStateHolder;
class Executor;
class ReadResultView;

// The coder's view of one block row of a coding row: one block pointer per
// data stripe and one per code stripe.  The pointers are not owned; the
// blocks they point into stay referenced by the caller while the holder is
// used.  Stripe numbers run over the whole row: below the number of data
// stripes they address a data block, from there on a parity block.
class EcEncodeMemoryHolder {
 public:
  // Fatal for a negative count.  The pointers start unset.
  EcEncodeMemoryHolder(std::string name, int32_t num_data, int32_t num_parity, int32_t block_row);
  virtual ~EcEncodeMemoryHolder();
  EcEncodeMemoryHolder(const EcEncodeMemoryHolder&) = delete;
  EcEncodeMemoryHolder& operator=(const EcEncodeMemoryHolder&) = delete;

  // Fatal for a null pointer.
  virtual void SetData(int32_t stripe, char* block);
  // Fatal when the stripe's pointer is unset.
  virtual char* GetData(int32_t stripe) const;
  // The coder's inputs and outputs.
  virtual uint8_t* const* GetDataPointers() const { return data_.get(); }
  virtual uint8_t* const* GetParityPointers() const { return parity_.get(); }
  // Diagnostics at Error: the label and, per stripe, "[<stripe> | <block
  // address>] " and the CRC-32C of the block's first `bytes` bytes.  Block
  // contents are file data and never reach the log; LogBlockChecksums also
  // names the block row.  Both count what they read into the memory
  // bandwidth monitor.
  virtual void LogBlockBytes(const std::string& label, int32_t bytes) const;
  virtual void LogBlockChecksums(const std::string& label, int32_t bytes) const;

  // Points the holder at another block row, every pointer unset: one holder
  // serves the block rows an encode task covers one after another.
  void Rebind(int32_t block_row);

  int32_t block_row() const { return block_row_; }
  int32_t num_data() const { return num_data_; }
  int32_t num_parity() const { return num_parity_; }

 private:
  std::string BlockChecksums(int32_t bytes) const;

  const std::string name_;
  int32_t block_row_;
  const int32_t num_data_;
  const int32_t num_parity_;
  const std::unique_ptr<uint8_t*[]> data_;
  const std::unique_ptr<uint8_t*[]> parity_;
};

// The memory of a recovery: the holder also owns the views of the blocks it
// allocated itself, pooled blocks of `block_size` bytes.
class EcRepairMemoryHolder : public EcEncodeMemoryHolder {
 public:
  // A block for every stripe, its content undefined.
  EcRepairMemoryHolder(std::string name, int32_t num_data, int32_t num_parity, int32_t block_size);
  // A zero-filled block for each stripe of `stripes`; the others' pointers
  // stay unset for the caller's blocks.
  EcRepairMemoryHolder(std::string name, const vl::vector<int>& stripes, int32_t num_data, int32_t num_parity,
                       int32_t block_size);
  ~EcRepairMemoryHolder() override;

 protected:
  vl::vector<BufferView> owned_blocks_;
};

class CodingRow {
 public:
  // A row has at most this many data stripes: a block row's marks are one
  // bit per data stripe.
  static constexpr int32_t kMaxDataStripes = 64;
  using StripeMask = std::bitset<kMaxDataStripes>;

  // Throws std::out_of_range ("bitset::set") for more than 64 data
  // stripes.  No object is pinned yet (ReferenceObjects).
  CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder, CodedSegment* segment, int64_t object_no,
            int32_t num_block_rows, int32_t data_blocks, int32_t code_blocks, int32_t block_size,
            bool block_striping, std::string_view lock_owner_id);
  // Fatal while a write-back runs or a holder references the row; gives the
  // pinned objects back (ordinary release).
  ~CodingRow();
  CodingRow(const CodingRow&) = delete;
  CodingRow& operator=(const CodingRow&) = delete;

  // --- Objects -------------------------------------------------------------

  // Pins the row's object on every stripe, with `bytes_per_object` of memory
  // the caller reserved with the object-cache allocator.  With `whole_row`
  // every object prefers blocks; otherwise only the code objects of an
  // encrypted stripe do.
  void ReferenceObjects(int64_t bytes_per_object, bool whole_row, const std::optional<int64_t>& object_hint,
                        AccessPattern pattern) EXCLUDES(objects_mutex_);
  // Stores a set hint (the writer's expected truncate epoch) on every pinned
  // object; an empty one changes nothing.
  void SetObjectHint(const std::optional<int64_t>& object_hint) EXCLUDES(objects_mutex_);
  // Hands every pinned object back to its stripe's cache and empties the
  // slot: ObjectCacheIO::kReleaseEcObjectKeep, ...DropIfClean (the row was
  // fully written) or ...Discard (an unrecoverable error).
  void ReleaseObjects(int32_t release_mode) EXCLUDES(objects_mutex_);
  // The pinned object of `stripe` (data stripes first); null once released.
  CachedObject* object(int32_t stripe) EXCLUDES(objects_mutex_);

  // --- Writes ---------------------------------------------------------------

  // Before a write of `range_in_row` (row-relative data bytes): loads the
  // block rows the write changes only in part (LoadBlockRowsIfRequired)
  // and, with "ec_enable_fast_overwrites", snapshots their blocks that are
  // present and clean, so that the write-back can update the parity in
  // place.  The caller holds the row lock.
  void PrepareForWrite(int64_t segment_size, const Range& range_in_row) EXCLUDES(state_mutex_, objects_mutex_);

  // --- Write marks -----------------------------------------------------------

  // Data stripe `stripe` was written in block rows `first` .. `last`;
  // `ends_on_block_boundary`: the written piece ends on a block boundary.
  // Throws std::out_of_range ("bitset::test") for a stripe outside 0 .. 63.
  void MarkBlockInRow(int32_t stripe, int64_t first, int64_t last, bool ends_on_block_boundary)
      EXCLUDES(state_mutex_);
  bool IsDirty() EXCLUDES(state_mutex_);
  // The parity objects match the data objects (true for a new row).
  bool IsEncoded() EXCLUDES(state_mutex_);
  // Every block row is written by every data stripe, and a piece ended at
  // the end of the last block row of the last data stripe.
  bool IsFullyWritten() EXCLUDES(state_mutex_);
  bool IsBlockRowMarked(int64_t block_row) EXCLUDES(state_mutex_);
  // After a successful write-back: no marks, clean; block snapshots that a
  // preload took are dropped.
  void ResetAfterWriteback() EXCLUDES(state_mutex_, objects_mutex_);

  // --- Loading block rows ------------------------------------------------------

  // Before a write of `range_in_row` (row-relative data bytes): loads the
  // block rows the write changes only in part from storage, so that the
  // new parity can be computed (read-modify-write), and returns them.  A
  // row the file of `segment_size` bytes does not reach loads nothing, now
  // and later.  The caller holds the row lock.
  vl::vector<int64_t> LoadBlockRowsIfRequired(int64_t segment_size, const Range& range_in_row)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Loads block rows `first` .. `last` of every data stripe into the row's
  // objects under the EC retry loop; a stripe that cannot be read fails the
  // attempt (after a refresh of the EC state when more than m failed).
  // Throws PosixErrorException with the loop's give-up errno.
  void PreloadBlockRows(int64_t segment_size, int64_t first, int64_t last) EXCLUDES(state_mutex_, objects_mutex_);
  // The bytes of a file of `segment_size` bytes stored in this row's object
  // of `stripe` (a code stripe counts what its data stripes need).
  int64_t GetNumBytesOnRowForStripe(int64_t segment_size, int32_t stripe) const;
  // Loads [offset, offset + length) of the objects of stripes `from` ..
  // `to` - 1 that the EC state calls available, in parallel on
  // "ec_coding_rows"; appends the stripes not loaded (in ascending order) to
  // `missing` and marks those whose storage file is unreadable OUTDATED and
  // those that are gone LOST.  Counts in `no_such_file` (when given) the
  // stripes that answered that the file does not exist.  The stripes of
  // `skipped` are not asked and count as missing, marked nothing.
  void LoadStripesToCache(int64_t offset, int64_t length, int32_t from, int32_t to, vl::vector<int>* missing,
                          int32_t* no_such_file = nullptr, const vl::vector<int>& skipped = {})
      EXCLUDES(objects_mutex_);
  // The stored form of an all-zero block of `stripe` in block row
  // `block_row` once filled with zeros: plain, or for an encrypted stripe a
  // view that encrypts what it is filled with under the block's tweak (with
  // `legacy`, the tweak of object number 0).
  BufferView CreatePaddingBlock(int32_t stripe, int32_t block_row, bool legacy) const;

  // --- Recovery ---------------------------------------------------------------

  // Told each recovered (or handed-over) block: the stripe, the block row,
  // whether it is a padding block, its block_size bytes in stored form and
  // the bytes of it that hold file data.
  using RecoveredBlockCallback =
      FunctionRef<void(int32_t stripe, int32_t block_row, bool is_padding_block, const char* block, int64_t bytes)>;
  // For every block row `first` .. `last`: recomputes the blocks of the
  // stripes of `hint` (filled up with the lowest other stripes to m erasures
  // unless the row is encrypted and `requested` is `hint`, so that exactly k
  // stripes are sources) from the others, and calls `callback` for each
  // stripe of `requested` in order.  Padding data blocks of an encrypted row
  // verify the code first (the legacy padding form is tried once, with a
  // Warning).  With `verify` the recomputed extra stripes must match their
  // cached blocks.  The row is encoded and every source block with data is
  // present (fatal otherwise).  Throws EcErrorException EPERM
  // CONSISTENCY_CHECK_SEGMENT_INCONSISTENT, logged and counted, when the
  // stored code is inconsistent; earlier block rows stay handed over.
  void RecoverBlocks(int64_t file_size, const vl::vector<int>& requested, const vl::vector<int>& hint, int32_t first,
                     int32_t last, bool verify, RecoveredBlockCallback callback) EXCLUDES(state_mutex_, objects_mutex_);
  // Recomputes the blocks of `stripes` in block rows `first` .. `last` into
  // the row's objects as volatile (clean) blocks.
  void RecoverToVolatile(int64_t file_size, const vl::vector<int>& stripes, int32_t first, int32_t last)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Makes block rows `first` .. `last` of every stripe readable from the
  // row's objects: encodes a written row, loads the available stripes
  // (with `data_stripes_first`, the code stripes only when a data stripe is
  // missing) and recovers the missing ones.  False, recovering nothing,
  // when more than m stripes are missing; with `fail_if_deleted`, throws
  // PosixErrorException ENOENT instead when a stripe answered that the file
  // does not exist (it was deleted: waiting cannot help).  The stripes of
  // `untrusted` are missing whatever they hold: their objects of the row are
  // not part of its committed state, and their blocks are recovered over
  // what the caches held of them.
  bool PrepareRecoveredBlocks(int64_t file_size, int32_t first, int32_t last, bool data_stripes_first,
                              bool fail_if_deleted = false, const vl::vector<int>& untrusted = {})
      EXCLUDES(state_mutex_, objects_mutex_);
  // Serves `size` bytes (at most one block, within one block) at `offset` of
  // `stripe`'s object into `view` after preparing its block row; zeros for a
  // block not present.  Returns `size`, or -1 when the block row cannot be
  // recovered.
  int64_t ReadRecoveredBlock(int32_t stripe, int64_t offset, int64_t size, int64_t file_size, ReadResultView* view)
      EXCLUDES(state_mutex_, objects_mutex_);
  // The same once the block row is prepared (PrepareRecoveredBlocks).
  int64_t ReadPreparedBlock(int32_t stripe, int64_t offset, int64_t size, ReadResultView* view)
      EXCLUDES(objects_mutex_);
  // Recomputes `size` bytes at `offset` of `stripe`'s object (within one
  // block) into `buffer`, reading only k sources; a failed stripe read is
  // reported as the segment's stripe-read failure.  Returns the bytes
  // written, 0 where the stripe holds no data at the segment's size, -1
  // (logged) when more than m stripes are missing.
  int64_t RecoverToBuffer(int32_t stripe, int64_t offset, int64_t size, char* buffer)
      EXCLUDES(state_mutex_, objects_mutex_);

  // --- Repair -----------------------------------------------------------------
  // The caller holds the row lock for the whole call, and the lease for the
  // write-backs.  `file_size` is the segment's file size; `commit_id` the
  // object commit id the repaired objects are written with.

  // The bytes of the row that hold file data, and per block row that holds
  // some, each stripe's data bytes in its block (a code stripe counts what
  // its data stripes need).
  struct BlockRowBytes {
    int64_t row_bytes = 0;
    vl::vector<vl::vector<int64_t>> block_rows;
  };
  BlockRowBytes GetBytesOnBlockRows(int64_t file_size) const;
  // `stripes_to_repair` followed by the unavailable stripes not listed yet.
  // Throws EcErrorException once the list outgrows m: EIO
  // TOO_MANY_STRIPES_LOST when it does even without the UNKNOWN stripes,
  // else EAGAIN TOO_MANY_STRIPES_UNAVAILABLE.
  vl::vector<int> GetEffectiveErasures(const vl::vector<int>& stripes_to_repair) const;
  // Loads the file's bytes of the row's object of every stripe outside
  // `effective_erasures`, in parallel and without RPC retries, and adds the
  // stripes that failed (a gone one is marked LOST).  Throws
  // PosixErrorException ENOENT when the file was deleted, and
  // EcErrorException when fewer than k stripes loaded (EIO
  // TOO_MANY_STRIPES_NOT_HEALTHY, or EAGAIN TOO_MANY_STRIPES_UNAVAILABLE
  // when only unexplained failures make the difference).
  void LoadForRepair(int64_t file_size, vl::vector<int>* effective_erasures) EXCLUDES(objects_mutex_);
  // Recomputes the blocks of `stripes_to_repair` from the loaded stripes,
  // verifying the stripes the erasures are filled up with, and stores those
  // holding file data dirty in the row's objects.  Returns the stripes that
  // received data (none when the row holds no file data).
  std::unordered_set<int> RepairRow(int64_t file_size, const vl::vector<int>& stripes_to_repair,
                                    const vl::vector<int>& effective_erasures) EXCLUDES(state_mutex_, objects_mutex_);
  // One write-back attempt of the `repaired` stripes with `commit_id`
  // (repair overwrite) that records the id of each stripe written.  Returns
  // the stripes that failed, their cached data dropped; a failed stripe of
  // `must_repair` throws EcErrorException INCOMPLETE_REPAIR instead (EPERM
  // when the failures are not retryable or a must-repair stripe is LOST,
  // else EAGAIN).  A write-back that raises a server error counts every
  // repaired stripe as failed.
  vl::vector<int> WriteBackAfterRepair(int64_t commit_id, const std::unordered_set<int>& repaired,
                                       const vl::vector<int>& stripes_to_repair, const vl::vector<int>& must_repair,
                                       const vl::vector<int>& effective_erasures) EXCLUDES(objects_mutex_);
  // The majority decision of a restore: which of the stripes whose object
  // commit id for the row is not `commit_id` hold the row's true content.
  // With fewer than k stripes at `commit_id`, every set of older stripes
  // that makes k sources with them is tried in ascending order; the first
  // that reproduces every other readable stripe (or, failing that, the one
  // with the fewest differing blocks while at most one stripe differs or is
  // `unavailable`) decides, and the row is repaired from it
  // (RepairRow).  Returns nothing when no stripe is older.  Throws
  // EcErrorException: TOO_MANY_STRIPES_UNAVAILABLE "Cannot restore row as
  // too many stripes are unavailable" for more than one unavailable stripe
  // (EPERM when they are LOST, else EAGAIN); when nothing qualifies,
  // EIO INCOMPLETE_REPAIR (logged) once only LOST stripes are missing,
  // else EAGAIN TOO_MANY_STRIPES_UNAVAILABLE.
  // With `undecidable`, the EIO case sets it and returns nothing instead
  // (nothing logged).
  std::unordered_set<int> RebuildRow(int64_t commit_id, int64_t file_size, const vl::vector<int>& stripes_to_repair,
                                     const vl::vector<int>& unavailable, bool* undecidable = nullptr)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Rewrites `stripes_to_restore` with `commit_id` (a row's restore plan):
  // from the others when the code can recompute them, else after the
  // majority decision (RebuildRow).  Returns WriteBackAfterRepair's list.
  // With `zero_if_undecidable` (the caller knows that no committed stripe
  // holds an object of the row), a row that no majority decides is rolled
  // back to the zero row (RollBackToZeroRow) instead of failing with EIO.
  vl::vector<int> RestoreRow(const vl::vector<int>& stripes_to_restore, const vl::vector<int>& must_restore,
                             int64_t file_size, int64_t commit_id, bool zero_if_undecidable = false)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Writes the zero row (zeros on every stripe of the row, data and code)
  // back to every stripe with `commit_id` (above 0: a written object never
  // goes back to 0): the committed state of a row that only a write cut
  // short holds.  Every stripe must take it (INCOMPLETE_REPAIR otherwise).
  // The caller holds the row lock and the lease.
  void RollBackToZeroRow(int64_t file_size, int64_t commit_id) EXCLUDES(state_mutex_, objects_mutex_);
  // Repairs `stripes_to_repair` from the row's readable stripes: the
  // effective erasures, the loads, the recomputation and the write-back
  // above; returns WriteBackAfterRepair's list.
  vl::vector<int> RecoverRow(const vl::vector<int>& stripes_to_repair, const vl::vector<int>& must_repair,
                             int64_t file_size, int64_t commit_id) EXCLUDES(state_mutex_, objects_mutex_);

  // --- Consistency check and encryption conversion ---------------------------

  // The stripes of `erasures` whose stored blocks differ from the blocks
  // the code recomputes from the other stripes, block row by block row of
  // a file of `file_size` bytes; `failed` (stripes that did not load, all
  // among the erasures) are not compared.  In an encrypted row a stored
  // padding parity block beside data blocks counts as inconsistent (no
  // recovery accepts such a block row); a block row that is all padding
  // is not compared.  Throws EcErrorException EAGAIN
  // TOO_MANY_STRIPES_UNAVAILABLE while m or more stripes are LOST or
  // UNKNOWN.  The caller holds the row lock and loaded the row.
  std::set<int> GetInconsistentStripes(const vl::vector<int>& erasures, const vl::vector<int>& failed,
                                       int64_t file_size) EXCLUDES(state_mutex_, objects_mutex_);
  // Replaces the data blocks stored in the legacy encrypted zero form by
  // zero blocks of the current form and marks block rows with padding
  // blocks for a new parity; writes the row back when anything changed,
  // and returns whether it did.  The caller holds the row lock and the
  // lease.
  bool ConvertEcEncryption(int64_t file_size) EXCLUDES(state_mutex_, objects_mutex_);

  // --- Truncation ---------------------------------------------------------------
  // The caller holds the row lock and the lease.  The EOF stripe is the
  // data stripe that holds the new last byte, `bytes_on_eof_stripe` its
  // bytes in this row (the row is the EOF row).

  // Block-level striping: recomputes the parity of the block row holding
  // the new end from the blocks before it, the EOF stripe's block cut at the
  // end and zero blocks after it (unreadable blocks recovered), and puts it
  // into the code stripes' objects.  False, changing nothing, when too few
  // stripes can be read or recovered.  PosixErrorException EIO when a
  // parity block cannot be stored in its object.
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe)
      EXCLUDES(state_mutex_, objects_mutex_);
  // The same for an encrypted file: each available code stripe's parity
  // block goes out with the stripe's truncate (WriteTruncateEncryptedStripe);
  // an unavailable one gets FAILED in `responses`.
  bool RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe, int64_t truncate_epoch,
                                            int64_t commit_id, bool repair_overwrite,
                                            const std::string& lock_owner_id, vl::vector<EcIOResponse>* responses)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Object-level striping: recomputes the parity of every block row that
  // changes into the code stripes' objects.  PosixErrorException EIO
  // "Encrypted EC object-level striping unsupported" for an encrypted
  // stripe; EcErrorException EAGAIN when too few stripes can be read.
  void RewriteParitiesForObjectLevelTruncate(int32_t eof_stripe, int64_t bytes_on_eof_stripe)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Writes the rewritten parity objects back to the available stripes of
  // `code_stripes` under `commit_id` (the EC retry loop, until the required
  // code writes are done) and returns the stripes written; the cached
  // parity of every other code stripe is discarded.  The truncate records
  // the commit ids.
  std::unordered_set<int> WriteBackParitiesForTruncate(int64_t commit_id, const std::unordered_set<int>& code_stripes)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Writes the row back to `stripes` under `commit_id` (dirty objects sent,
  // clean ones only move their stored id) and records the id of each stripe
  // written.
  void WriteBackRowForTruncate(const std::unordered_set<int>& stripes, int64_t commit_id)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Sends code stripe `stripe`'s parity `block` of block row `eof_block_row`
  // together with the stripe's truncate to the end of that block; its
  // result in `responses` says how it went (nothing when SUCCESS already).
  void WriteTruncateEncryptedStripe(int32_t stripe, int32_t eof_block_row, const char* block, bool repair_overwrite,
                                    int64_t commit_id, int64_t truncate_epoch, const std::string& lock_owner_id,
                                    vl::vector<EcIOResponse>* responses) EXCLUDES(objects_mutex_);

  // --- Encode and write-back ---------------------------------------------------

  static constexpr int32_t kEncodeAllStripes = -1;
  // Recomputes the parity of every block row with write marks from the data
  // blocks (absent ones as padding): the current blocks, or, for a single
  // data stripe `stripe_filter`, that stripe's current blocks and the
  // others' snapshots where they keep one.  Then the code objects' writes
  // are committed up to the end of the last block row encoded (block row 0
  // when none was).  Leaves `encoded_` as it was.
  void Encode(int32_t stripe_filter) EXCLUDES(state_mutex_, objects_mutex_);
  // Encode of every stripe, then the parity counts as current.
  void EncodeAll() EXCLUDES(state_mutex_, objects_mutex_);

  // The write-back task of the row manager: locks the row unless
  // `row_locked`, writes a dirty row back (under a lease reference of its
  // own unless `caller_holds_lease`) and releases the row on every exit,
  // as fully written (the cache may drop its objects early) when it was at
  // the start.  Failures reach the caller; the row then stays dirty.
  void EncodeAndWriteback(bool commit_when_last, bool row_locked, bool caller_holds_lease);
  // Encodes and writes back; the caller holds the row lock and the lease.
  // The row's objects go to storage under a new object commit id, at once,
  // or, with "ec_enable_fast_overwrites" for a row whose committed data is
  // overwritten, one dirty data stripe at a time with the parity, each step
  // under an id of its own.  Throws the retry loop's give-up error (the row
  // stays dirty).
  void EncodeAndWritebackUnLocked() EXCLUDES(state_mutex_, objects_mutex_);

  // The pools of row work, made on first use: "ec_coding_rows" (the
  // per-stripe loads and write-backs; "threads.coding_rows" workers) and
  // "ec_encoder" (the encode tasks; EncoderThreads() workers).  Tests put
  // both on pools of their own while a ScopedExecutors lives.
  static Executor* StripeExecutor();
  static Executor* EncoderExecutor();
  // The workers of the production encoder pool: the hardware threads, at
  // least 4, less 2.
  static int32_t EncoderThreads();
  class ScopedExecutors {
   public:
    ScopedExecutors(Executor* stripes, Executor* encoder);
    ~ScopedExecutors();
    ScopedExecutors(const ScopedExecutors&) = delete;
    ScopedExecutors& operator=(const ScopedExecutors&) = delete;
  };

  // --- Lock, references, accessors -----------------------------------------------

  // The row lock; Unlock may run on another thread than Lock.  Fatal when
  // the lock is released twice.
  void Lock();
  void Unlock();
  // Changed only under the manager's rows_mutex_.
  void AddReference() { references_.fetch_add(1, std::memory_order_relaxed); }
  // True when the last reference went.
  bool DropReference();
  bool HasReferences() const { return references_.load(std::memory_order_relaxed) > 0; }
  int32_t references() const { return references_.load(std::memory_order_relaxed); }
  bool IsDoingWriteback() const { return doing_writeback_.load(); }
  // Coarse wall-clock ms of the last release; 0 before the first.
  int64_t last_release_ms() const { return last_release_ms_.load(std::memory_order_relaxed); }
  void set_last_release_ms(int64_t ms) { last_release_ms_.store(ms, std::memory_order_relaxed); }
  int64_t object_no() const { return object_no_; }
  int32_t num_block_rows() const { return num_block_rows_; }
  const std::string& lock_owner_id() const { return lock_owner_id_; }
  const ReedSolomonEncoder& encoder() const { return encoder_; }
  // The stripe's storage file is encrypted; its format keeps block lengths.
  bool IsStripeEncrypted(int32_t stripe) const;
  bool HasStripePersistentBlockLength(int32_t stripe) const;
  // The bytes of a segment of `segment_size` bytes that lie in this row.
  int64_t GetFileBytesInRow(int64_t segment_size) const;

 private:
  struct EncryptedTruncate {
    int64_t truncate_epoch;
    int64_t commit_id;
    bool repair_overwrite;
    const std::string* lock_owner_id;
    vl::vector<EcIOResponse>* responses;
  };
  bool RewriteBlockLevel(int32_t eof_stripe, int64_t bytes_on_eof_stripe, const EncryptedTruncate* encrypted)
      EXCLUDES(state_mutex_, objects_mutex_);
  // Stripe `stripe`'s stored block of `block_row` into `block`; false when
  // it is not up to date or cannot be read (a gone stripe marked LOST).
  bool ReadBlockForTruncate(int32_t stripe, int32_t block_row, char* block) EXCLUDES(objects_mutex_);
  // The data blocks of `block_row` as the truncate leaves them; false when
  // too few stripes are left to recover an unreadable one.
  bool FillBlockRowForTruncate(int32_t eof_stripe, int32_t block_row, int64_t length_of_eof_block,
                               EcEncodeMemoryHolder* memory) EXCLUDES(state_mutex_, objects_mutex_);
  void DiscardUnwritten(const std::vector<CachedObject*>& objects, const std::unordered_set<int>& succeeded);
  // The pinned objects as they are now (valid while the row is held).
  std::vector<CachedObject*> PinnedObjects() EXCLUDES(objects_mutex_);
  vl::vector<int64_t> LoadRequiredBlockRowsBlockStriping(int64_t segment_size, int64_t offset, int64_t size,
                                                         int64_t file_bytes) EXCLUDES(state_mutex_);
  vl::vector<int64_t> LoadRequiredBlockRowsObjectStriping(int64_t segment_size, int64_t offset, int64_t size,
                                                          int64_t file_bytes) EXCLUDES(state_mutex_);
  // One encode task: block rows `block_rows` with one holder, one after
  // another; the absent blocks of unencrypted stripes share one zero block.
  void EncodeBlockRows(std::span<const int32_t> block_rows, int32_t stripe_filter,
                       const std::vector<CachedObject*>& objects, bool legacy) EXCLUDES(state_mutex_);
  void VerifyRecoveredBlocks(int32_t block_row, const vl::vector<int>& erasures, const vl::vector<int>& hint,
                             const vl::vector<int64_t>& bytes_in_block, const EcEncodeMemoryHolder& memory,
                             const std::vector<CachedObject*>& objects);
  // The inconsistent-code failure: logged at Error, counted, thrown.
  [[noreturn]] void ThrowInconsistentCode(const std::string& text) const;
  // One attempt of PreloadBlockRows; true when done.
  bool PreloadStep(int64_t segment_size, int64_t first, int64_t last) EXCLUDES(state_mutex_);
  // Marks block rows `first` .. `last` as loaded.
  void MarkPreloaded(int64_t first, int64_t last) EXCLUDES(state_mutex_);
  bool IsPreloaded(int64_t block_row) EXCLUDES(state_mutex_);
  void SetEncoded() EXCLUDES(state_mutex_);
  void WriteBack() EXCLUDES(state_mutex_, objects_mutex_);
  void WriteBackInPlace() EXCLUDES(state_mutex_, objects_mutex_);
  // One write-back operation of `objects` under `new_object_commit_id`;
  // returns the stripes that succeeded.
  std::unordered_set<int> RunWriteback(const std::vector<CachedObject*>& objects,
                                       std::unordered_set<int> write_back, std::unordered_set<int> ids_only,
                                       int64_t new_object_commit_id);
  void FinishWriteBack(const std::vector<CachedObject*>& objects, const std::unordered_set<int>& succeeded)
      EXCLUDES(state_mutex_, objects_mutex_);

  CodingRowManager* const coding_row_manager_;
  EcStateHolder* const ec_state_holder_;
  CodedSegment* const segment_;
  const int64_t object_no_;
  const int32_t num_block_rows_;
  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int32_t stripe_count_;
  const int32_t block_size_;
  const bool block_striping_;
  const int64_t data_bytes_in_coding_row_;
  const int64_t data_bytes_in_block_row_;
  const StripeMask data_stripe_mask_;

  std::atomic<int32_t> references_{0};
  std::atomic<int64_t> last_release_ms_{0};

  Mutex state_mutex_;
  int32_t marked_block_rows_ GUARDED_BY(state_mutex_) = 0;
  bool dirty_ GUARDED_BY(state_mutex_) = false;
  bool encoded_ GUARDED_BY(state_mutex_) = true;
  bool fully_marked_ GUARDED_BY(state_mutex_) = false;
  std::vector<StripeMask> block_row_marks_ GUARDED_BY(state_mutex_);

  std::atomic<bool> doing_writeback_{false};
  // Block rows whose data a partial overwrite loaded (and snapshotted).
  BlockMarker preload_marker_ GUARDED_BY(state_mutex_);
  // The file does not reach the row: nothing of it is ever loaded.
  bool no_stored_data_ GUARDED_BY(state_mutex_) = false;
  const std::string lock_owner_id_;

  Mutex objects_mutex_;
  std::vector<CachedObject*> referenced_objects_ GUARDED_BY(objects_mutex_);

  // The row lock; see the top.  `row_locked_` catches a second release.
  Semaphore row_lock_{1};
  std::atomic<bool> row_locked_{false};
  const ReedSolomonEncoder encoder_;
};

}  // namespace velmora
