// A ConnHandler for tests: records the bytes and the end it is given, and
// the threads its callbacks ran on, and lets a test wait for them. And a
// hold on its OnBytes, for what has to happen while a callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/notification.h"
#include "base/result.h"
#include "pkg/backend/conn.h"

namespace backend::testing {

class RecordingHandler : public ConnHandler {
 public:
  // Runs inside OnBytes, after the bytes are recorded (e.g. to stop
  // delivery from within it).
  std::function<void()> on_bytes;

  void OnBytes(const uint8_t* data, size_t n) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      got_.append(reinterpret_cast<const char*>(data), n);
      threads_.insert(std::this_thread::get_id());
      bytes_threads_.insert(std::this_thread::get_id());
      if (end_) bytes_after_end_ = true;
      cv_.notify_all();
    }
    if (on_bytes) on_bytes();
  }
  void OnEnd(base::Status why) override {
    std::lock_guard<std::mutex> l(mu_);
    ends_++;
    end_ = why.ok() ? "OK" : why.error().Text();
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
  }

  // True once at least n bytes came, false after 10 s without them.
  bool WaitForBytes(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kWait, [&] { return got_.size() >= n; });
  }
  // The end's text ("OK" for a clean one), or nothing if none came in 10 s.
  std::optional<std::string> WaitForEnd() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, kWait, [&] { return end_.has_value(); });
    return end_;
  }
  std::string got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  int ends() {
    std::lock_guard<std::mutex> l(mu_);
    return ends_;
  }
  bool bytes_after_end() {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_after_end_;
  }
  // The threads of every callback.
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> l(mu_);
    return threads_;
  }
  // The threads of OnBytes alone.
  std::set<std::thread::id> bytes_threads() {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_threads_;
  }

 private:
  static constexpr std::chrono::seconds kWait{10};

  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  std::optional<std::string> end_;
  int ends_ = 0;
  bool bytes_after_end_ = false;
  std::set<std::thread::id> threads_;
  std::set<std::thread::id> bytes_threads_;
};

// Holds the next OnBytes of a RecordingHandler (for up to 10 s) until
// released, and tells whether a StopDelivery made meanwhile returned before
// the held callback did.
struct HeldCallback {
  explicit HeldCallback(RecordingHandler& rec) {
    rec.on_bytes = [this] {
      entered.Notify();
      release.WaitFor(std::chrono::seconds(10));
      if (stop_returned.load()) returned_early = true;
    };
  }

  // Runs stop on another thread while the callback is held, releases the
  // callback, and returns once stop has returned.
  void StopWhileHeld(const std::function<void()>& stop) {
    std::thread stopper([&] {
      stop();
      stop_returned = true;
    });
    release.Notify();
    stopper.join();
  }

  base::Notification entered, release;
  std::atomic<bool> stop_returned{false}, returned_early{false};
};

}  // namespace backend::testing
