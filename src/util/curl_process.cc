#include "util/curl_process.h"

#include <curl/curl.h>

#include <array>
#include <atomic>

#include "threads/mutex.h"

namespace velmora {
namespace {

// One per lock-data kind libcurl hands to the callbacks (CURL_LOCK_DATA_*
// lie below 8).
constexpr int kCurlShareMutexCount = 8;

std::atomic<int> g_curl_global_init_result{-1};
std::atomic<CURLSH*> g_curl_share{nullptr};
// Made with the state and never destroyed before it: libcurl may call the
// callbacks until the share is cleaned up.
std::array<Mutex, kCurlShareMutexCount>* g_curl_share_mutexes = nullptr;

Mutex* CurlShareMutexFor(curl_lock_data data, void* user) {
  auto* mutexes = static_cast<std::array<Mutex, kCurlShareMutexCount>*>(user);
  const int index = static_cast<int>(data);
  return &(*mutexes)[index >= 0 && index < kCurlShareMutexCount ? index : 0];
}

// libcurl locks and unlocks in separate calls, which the thread-safety
// analysis cannot pair.
void CurlShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
  CurlShareMutexFor(data, user)->lock();
}

void CurlShareUnlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
  CurlShareMutexFor(data, user)->unlock();
}

}  // namespace

CurlProcessState::CurlProcessState() {
  g_curl_global_init_result.store(static_cast<int>(curl_global_init(CURL_GLOBAL_ALL)));
  g_curl_share_mutexes = new std::array<Mutex, kCurlShareMutexCount>();
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, CurlShareLock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, CurlShareUnlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, g_curl_share_mutexes);
  }
  g_curl_share.store(share);
}

CurlProcessState::~CurlProcessState() {
  // A transfer still running at exit keeps the share in use; libcurl then
  // refuses the cleanup, and the share is left to the process's end.
  CURLSH* share = g_curl_share.exchange(nullptr);
  if (share != nullptr && curl_share_cleanup(share) != CURLSHE_OK) return;
  delete g_curl_share_mutexes;
  g_curl_share_mutexes = nullptr;
  if (g_curl_global_init_result.exchange(-1) == 0) curl_global_cleanup();
}

int CurlGlobalInitResult() { return g_curl_global_init_result.load(); }

CURLSH* CurlShareHandle() { return g_curl_share.load(); }

namespace {
// libcurl's global initialisation, its eight share mutexes and the share
// handle, made before main and released at exit.  Defined beside the
// accessors, so that every program that asks for the result has it.
CurlProcessState g_curl_process_state;
}  // namespace

}  // namespace velmora
