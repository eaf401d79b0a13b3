#pragma once

// An HTTPS object store on a free loopback port for the tests of the crash
// dump upload, with a certificate of the test cluster's CA: it records every
// multipart form POSTed to "/" and answers with the status it was told, or
// holds the request until released.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/tls_material.h"
#include "tests/support/wait_until.h"

namespace velmora {
namespace testing_support {

// One part of a recorded form, in the order it arrived.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

// The store; `directory` receives the certificates (ca.pem names the CA).
class ObjectStoreDouble {
 public:
  explicit ObjectStoreDouble(const std::string& directory) {
    testcluster::SharedTlsMaterial().WriteFiles(directory);
    ca_file_ = directory + "/ca.pem";
    server_ = std::make_unique<httplib::SSLServer>((directory + "/server.pem").c_str(),
                                                   (directory + "/server-key.pem").c_str());
    server_->Post("/", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& reader) {
      std::vector<FormPart> parts;
      if (request.is_multipart_form_data()) {
        reader(
            [&parts](const httplib::MultipartFormData& header) {
              parts.push_back({header.name, header.filename, header.content_type, ""});
              return true;
            },
            [&parts](const char* data, size_t length) {
              parts.back().content.append(data, length);
              return true;
            });
      }
      std::unique_lock<std::mutex> lock(mutex_);
      forms_.push_back(std::move(parts));
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      response.status = status_;
      if (!body_.empty()) response.set_content(body_, "application/xml");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the server runs would be lost, and the join would wait
    // for ever.
    EXPECT_TRUE(WaitUntil([this] { return server_->is_running(); }));
  }

  ~ObjectStoreDouble() {
    Release();
    server_->stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& ca_file() const { return ca_file_; }

  // The status of every answer, and its body (none when empty).
  void AnswerWith(int status, std::string body = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Requests wait for Release before they are answered.
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitForForms(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return forms_.size() >= count; });
  }
  std::vector<std::vector<FormPart>> forms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forms_;
  }

 private:
  std::string ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int status_ = 204;
  std::string body_;
  bool hold_ = false;
  std::vector<std::vector<FormPart>> forms_;
};

}  // namespace testing_support
}  // namespace velmora
