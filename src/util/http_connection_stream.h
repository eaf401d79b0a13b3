#pragma once

// One accepted connection of the status web server, as the HTTP library
// reads and writes it.  The library bounds each single read, so a client
// that sends a byte now and then, or a request head without an end, would
// keep the one server thread (and its memory) for as long as it likes; this
// stream bounds the whole request instead:
//  - the request (line, headers and body) must arrive before a deadline
//    set when the connection was accepted, and its first byte within a
//    shorter wait;
//  - the head (request line and headers) may hold at most a number of
//    bytes and lines.
// Past either bound a read fails, and the library gives up the connection.
// The reply has one budget as well: it must have been taken whole by a
// deadline set when its first byte is written, so a reader that takes a
// few bytes now and then cannot hold the thread by keeping each single
// write short of a time-out.  Writes never block past that deadline.
//
// Internal to the HTTP server; used on its one thread.  Shutdown of the
// socket by another thread (the server's Stop) ends a waiting read or write.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

class HttpConnectionStream : public httplib::Stream {
 public:
  struct Limits {
    // From acceptance: until the first byte, and until the whole request.
    int64_t first_byte_wait_ms = 2000;
    int64_t request_deadline_ms = 5000;
    // From the first byte of the reply until its last was taken.
    int64_t reply_deadline_ms = 10000;
    size_t max_head_bytes = 32 * 1024;
    size_t max_head_lines = 100;
  };

  // `fd` stays owned by the caller.
  HttpConnectionStream(int fd, const Limits& limits);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Whether reading stopped at a bound (deadline or head size).
  bool exceeded() const { return exceeded_; }
  // Whether a write stopped at the reply deadline.
  bool reply_cut_off() const { return reply_cut_off_; }

 private:
  // Waits until the socket has `events` or the deadline (steady ns) passed.
  bool WaitFor(short events, int64_t deadline_ns) const;
  // Counts delivered bytes against the head limits; false past them.
  bool AccountHead(const char* data, size_t size);

  const int fd_;
  const Limits limits_;
  const int64_t accepted_ns_;
  char buffer_[4096];
  size_t buffered_begin_ = 0;
  size_t buffered_end_ = 0;
  bool received_any_ = false;
  bool exceeded_ = false;
  // The head ends at the first empty line.
  bool head_done_ = false;
  size_t head_bytes_ = 0;
  size_t head_lines_ = 0;
  size_t line_length_ = 0;
  char last_byte_ = 0;
  // Steady ns by when the reply must be out; 0 until its first write.
  int64_t reply_deadline_ns_ = 0;
  bool reply_cut_off_ = false;
};

}  // namespace velmora
