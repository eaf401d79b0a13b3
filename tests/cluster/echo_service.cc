#include "tests/cluster/echo_service.h"

#include <string>

#include "tests/cluster/rpc_server.h"
#include "testing/EchoTest.pb.h"

namespace velmora::testcluster {

namespace {

// Larger responses are refused rather than allocated: no test needs them.
constexpr int64_t kMaxEchoDataSize = int64_t{256} << 20;

}  // namespace

std::string PatternData(uint64_t size) {
  std::string data(size, '\0');
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>(i & 0xFF);
  return data;
}

EchoService::EchoService(RpcServer* server) : server_(server) {
  auto answer = [this](const Request& request, bool with_data) {
    ++calls_;
    // Handlers of a server run on its one I/O thread; these keep their
    // memory from call to call, so that an echo allocates only its answer.
    thread_local echotest::EchoRequest echo;
    thread_local echotest::EchoResponse reply;
    echo.Clear();
    reply.Clear();
    if (!echo.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()))) {
      return Response::Error(3 /* INVALID_ARGUMENTS */, "echo request does not parse");
    }
    reply.set_payload(echo.payload());
    reply.set_request_data_size(static_cast<int64_t>(request.data.size()));
    // The answer is built in the connection's room for it.
    const auto of_reply = [&request](std::string data = {}) {
      AnswerRoom room = request.TakeAnswerRoom();
      Response response;
      response.message = std::move(room.message);
      response.data_views = std::move(room.data_views);
      reply.SerializeToString(&response.message);
      response.data = std::move(data);
      return response;
    };
    if (!with_data) return of_reply();
    std::optional<uint64_t> size;
    {
      MutexLock lock(&mutex_);
      size = response_data_size_;
    }
    if (echo.response_data_size() < 0 || echo.response_data_size() > kMaxEchoDataSize) {
      return Response::Error(3 /* INVALID_ARGUMENTS */, "response_data_size out of range");
    }
    if (!size && echo.has_response_data_size()) {
      size = static_cast<uint64_t>(echo.response_data_size());
    }
    if (size) return of_reply(PatternData(*size));
    // The request's data goes back from its own buffer, without a copy.
    Response response = of_reply();
    if (!request.data.empty()) response.data_views.push_back(request.data_view);
    return response;
  };
  server->Register(kInterfaceId, kEchoProcId,
                   [answer](const Request& request) { return answer(request, true); });
  server->Register(kInterfaceId, kEchoMessageProcId,
                   [answer](const Request& request) { return answer(request, false); });
}

EchoService::~EchoService() {
  server_->Unregister(kInterfaceId, kEchoProcId);
  server_->Unregister(kInterfaceId, kEchoMessageProcId);
}

void EchoService::SetResponseDataSize(std::optional<uint64_t> size) {
  MutexLock lock(&mutex_);
  response_data_size_ = size;
}

std::function<Response(const Request&)> HeldEchoHandler() {
  return [](const Request& request) {
    echotest::EchoRequest echo;
    echo.ParseFromArray(request.message.data(), static_cast<int>(request.message.size()));
    echotest::EchoResponse reply;
    reply.set_payload(echo.payload());
    Response response = Response::Of(reply, std::string(request.data));
    response.hold_final = true;
    return response;
  };
}

}  // namespace velmora::testcluster
