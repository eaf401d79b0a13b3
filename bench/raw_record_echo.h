#pragma once

// The raw baseline's echo loop, shared by the benchmarks that compare a
// client against bare asio: reads whole records (marker, then the lengths
// it announces) from `socket` and writes each back as it came, until the
// peer closes or an error ends the connection.

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <system_error>
#include <vector>

#include "net/record_marker.h"

namespace velmora::bench_support {

// A blocking client's read of one answer: its marker, then the lengths the
// marker announces, into `buffer` (grown as needed).  Throws on errors.
inline void ReadRecord(asio::ip::tcp::socket& socket, std::vector<char>& buffer) {
  if (buffer.size() < rpc::RecordMarker::kSize) buffer.resize(rpc::RecordMarker::kSize);
  asio::read(socket, asio::buffer(buffer.data(), rpc::RecordMarker::kSize));
  const rpc::RecordMarker marker(buffer.data());
  const size_t rest = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
  if (rest > buffer.size()) buffer.resize(rest);
  asio::read(socket, asio::buffer(buffer.data(), rest));
}

inline void EchoRecordsUntilClosed(asio::ip::tcp::socket& socket, size_t initial_capacity) {
  std::error_code error;
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  std::vector<char> record(initial_capacity);
  while (!error) {
    asio::read(socket, asio::buffer(record.data(), rpc::RecordMarker::kSize), error);
    if (error) break;
    const rpc::RecordMarker marker(record.data());
    const size_t rest = size_t{marker.header_len()} + marker.message_len() + marker.data_len();
    if (rpc::RecordMarker::kSize + rest > record.size()) record.resize(rpc::RecordMarker::kSize + rest);
    asio::read(socket, asio::buffer(record.data() + rpc::RecordMarker::kSize, rest), error);
    if (error) break;
    asio::write(socket, asio::buffer(record.data(), rpc::RecordMarker::kSize + rest), error);
  }
}

}  // namespace velmora::bench_support
