#pragma once

// A thread of a test whose body may throw or hang.  What the body throws is
// carried back to the test's thread and reported there as a failure of the
// test: a throw on a plain std::thread ends the whole test program, and with
// it every other test of its shard.  A plain std::thread left joinable when
// a failed assertion returns early ends the program too; this one is
// joined by its destructor.
//
//   testing_support::WatchedThread writer([&] { Write(data); });
//   ...
//   writer.Join();  // a failure naming what Write threw, if it did

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

namespace velmora::testing_support {

class WatchedThread {
 public:
  explicit WatchedThread(std::function<void()> body) {
    std::packaged_task<void()> task(std::move(body));
    done_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  // Joins as Join does.
  ~WatchedThread() {
    if (thread_.joinable()) Join();
  }
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  // Whether the body returned (or threw) already.
  bool finished() const { return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // Waits for the body; true when it returned, false with a failure of the
  // test naming what it threw.  A body still running after `limit` is a
  // hang, which nothing can end: the program ends with a failure.  Never
  // throws, so that it may run in a destructor or on another thread.
  bool Join(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!thread_.joinable()) return returned_;
    if (done_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "watched thread still running after " << limit.count() << " s";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    thread_.join();
    try {
      done_.get();
      returned_ = true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the watched thread threw: " << e.what();
    } catch (...) {
      ADD_FAILURE() << "the watched thread threw something that is not a std::exception";
    }
    return returned_;
  }

 private:
  std::future<void> done_;
  std::thread thread_;
  bool returned_ = false;
};

}  // namespace velmora::testing_support
