#include "net/socket_channel_support.h"

#include <asio/post.hpp>
#include <exception>

#include "net/net_address.h"
#include "util/logging.h"

namespace velmora::rpc::socket_channel_support {

namespace {

template <typename Value, typename Query>
std::expected<Value, std::string> AskEndpoint(const char* what, Query query) {
  std::error_code error;
  Value value = query(error);
  if (error) return std::unexpected(std::string(what) + ": " + error.message());
  return value;
}

}  // namespace

std::error_code OpenForConnect(asio::ip::tcp::socket& socket,
                               const asio::ip::tcp::endpoint& endpoint) {
  std::error_code error;
  socket.open(endpoint.protocol(), error);
  if (error) {
    LOG(ERROR) << "Could not open socket: " << error.value() << "/" << error.message();
    return error;
  }
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (error) {
    LOG(ERROR) << "Could not set TCP_NODELAY: " << error.value() << "/" << error.message();
    std::error_code ignored;
    socket.close(ignored);
    return error;
  }
  return {};
}

void PostConnectResult(asio::ip::tcp::socket& socket, AbstractSocketChannel::ConnectHandler handler,
                       std::error_code error) {
  asio::post(socket.get_executor(),
             [handler = std::move(handler), error] { handler(error); });
}

void ShutDown(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  if (socket.is_open()) {
    // Pending operations are aborted first: the shutdown alone would let a
    // pending receive see the end of the stream instead.
    socket.cancel(ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }
}

void ShutDownAndClose(asio::ip::tcp::socket& socket) {
  ShutDown(socket);
  std::error_code ignored;
  socket.close(ignored);
}

void ApplyKeepAlive(asio::ip::tcp::socket& socket) {
  SetTcpKeepAliveOptions(socket.native_handle());
}

std::expected<uint16_t, std::string> LocalPort(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<uint16_t>("local_endpoint", [&](std::error_code& error) {
    return socket.local_endpoint(error).port();
  });
}

std::expected<std::string, std::string> LocalAddress(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<std::string>("local_endpoint", [&](std::error_code& error) {
    const asio::ip::tcp::endpoint endpoint = socket.local_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
  });
}

std::expected<uint16_t, std::string> RemotePort(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<uint16_t>("remote_endpoint", [&](std::error_code& error) {
    return socket.remote_endpoint(error).port();
  });
}

std::expected<std::string, std::string> RemoteAddress(const asio::ip::tcp::socket& socket) {
  return AskEndpoint<std::string>("remote_endpoint", [&](std::error_code& error) {
    const asio::ip::tcp::endpoint endpoint = socket.remote_endpoint(error);
    return error ? std::string() : endpoint.address().to_string();
  });
}

std::expected<std::string, std::string> NativeHandleString(asio::ip::tcp::socket& socket) {
  try {
    return std::to_string(socket.is_open() ? socket.native_handle() : -1);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace velmora::rpc::socket_channel_support
