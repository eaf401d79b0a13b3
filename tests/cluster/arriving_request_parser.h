#pragma once

// Parses the messages of large storage requests on a thread of its own
// while their data is still arriving, so that the connection thread, which
// is busy receiving and checksumming that data, finds the request parsed
// when its handler runs (RpcServer's ServerOptions::message_arrived).
//
// A request is posted under the server's early number with a view that
// keeps its record's buffer (let go once the message is parsed, before the
// taker sees it parsed); its
// handler takes the parsed request by that number, waiting for a parse in
// progress.  What is never taken (the connection ended mid-record, the
// record failed its checks) is dropped when its slot is needed again; what
// is not found (never posted, slots full, the bytes did not parse) the
// handler parses itself.  The parsed messages are swapped with the taker's,
// so that the slots keep their parts and a steady stream of requests
// allocates nothing.
//
// Thread safety: Post and Take from any threads; one mutex guards the
// slots.  The destructor waits for the parse in progress and joins.

#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"

namespace velmora::testcluster {

class ArrivingRequestParser {
 public:
  // `slots`: requests posted and not yet taken that are kept at most.
  explicit ArrivingRequestParser(size_t slots = 8);
  ~ArrivingRequestParser();
  ArrivingRequestParser(const ArrivingRequestParser&) = delete;
  ArrivingRequestParser& operator=(const ArrivingRequestParser&) = delete;

  // Queues `message` (bytes inside the buffer `record` keeps) for parsing
  // under `number` (above 0).  Never waits for a parse.
  void Post(uint64_t number, const BufferView& record, std::string_view message);
  // The request posted under `number` with these very bytes (`message`
  // where it lies, a second check that it is this record's), swapped into
  // *request once parsed; false (and *request untouched) when there is none
  // or it did not parse.
  bool Take(uint64_t number, std::string_view message, osd::StorageServiceRequest* request);

 private:
  enum class State { kFree, kQueued, kParsing, kParsed, kFailed };
  struct Slot {
    State state = State::kFree;
    uint64_t number = 0;
    // Order of posting, for dropping the oldest untaken one.
    uint64_t posted = 0;
    BufferView record;
    // The message's bytes, read only while the record is kept, and where
    // they lay (kept for Take's check).
    std::string_view message;
    const char* message_at = nullptr;
    size_t message_size = 0;
    // A taker waits for this slot's parse: no post takes it over until
    // that taker has its request.
    bool awaited = false;
    osd::StorageServiceRequest request;
  };

  // The parsing thread: the oldest queued slot, parsed outside the lock.
  void Run();

  Mutex mutex_;
  // A slot was queued, parsed or failed, or the parser stops.
  ConditionVariable changed_;
  // Its size fixed at construction.
  std::vector<Slot> slots_ GUARDED_BY(mutex_);
  uint64_t next_posted_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace velmora::testcluster
