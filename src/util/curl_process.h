#pragma once

// The process's libcurl state: libcurl's global initialisation, run once
// before main, with its result kept for the external-location file's open,
// and one share handle through which every external read shares cookies,
// DNS results, TLS sessions and connections.  libcurl serialises its use of
// each kind of shared data through one of eight mutexes.
//
// The share is configured once, when it is made, before any transfer can use
// it: libcurl refuses (and does not synchronise) a change of a share that
// transfers are using, so setting it again per read would race with the
// reads in flight.
//
// Thread safety: made and destroyed while the process has one thread; the
// accessors may be called from any thread.  curl_global_cleanup runs when the
// state is destroyed at exit.

typedef void CURLSH;

namespace velmora {

class CurlProcessState {
 public:
  CurlProcessState();
  ~CurlProcessState();
  CurlProcessState(const CurlProcessState&) = delete;
  CurlProcessState& operator=(const CurlProcessState&) = delete;
};

// The result of curl_global_init(CURL_GLOBAL_ALL); 0 is success.  -1 before
// the state was made.
int CurlGlobalInitResult();
// The process-wide share handle; null when it could not be made.
CURLSH* CurlShareHandle();

}  // namespace velmora
