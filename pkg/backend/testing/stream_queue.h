// Tests of a StreamListener: serves it on a thread of its own and hands the
// test each stream it adopts as a blocking Conn (Read, Write, Close from the
// test's thread; the stream itself is used on its loop only).
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "pkg/backend/conn.h"
#include "pkg/backend/stream.h"

namespace backend::testing {

// The state a QueuedConn shares with its stream's loop.
class QueuedCore : public StreamReceiver, public std::enable_shared_from_this<QueuedCore> {
 public:
  explicit QueuedCore(std::unique_ptr<Stream> s) : stream_(std::move(s)), loop_(stream_->loop()) {}

  // ---- Loop thread. ----
  void Start() {
    if (base::Status st = stream_->Start(this); !st.ok()) OnEnd(std::move(st));
  }
  void OnBytes(const uint8_t* data, size_t n) override {
    base::MutexLock l(mu_);
    in_.append(reinterpret_cast<const char*>(data), n);
    cv_.NotifyAll();
  }
  void OnWritable() override { Flush(); }
  void OnEnd(base::Status why) override {
    base::MutexLock l(mu_);
    ended_ = true;
    end_ = std::move(why);
    cv_.NotifyAll();
  }
  void Flush() {
    std::string out;
    {
      base::MutexLock l(mu_);
      out = out_;
    }
    if (out.empty() || stream_ == nullptr) return;
    iovec v{out.data(), out.size()};
    base::Result<size_t> n = stream_->Write(&v, 1);
    base::MutexLock l(mu_);
    if (!n.ok()) {
      write_error_ = n.error();
      out_.clear();
    } else {
      out_.erase(0, *n);
    }
    cv_.NotifyAll();
  }
  void CloseOnLoop() {
    if (stream_ != nullptr) stream_->Close();
    stream_.reset();
  }

  // ---- Test thread. ----
  base::Result<size_t> Read(void* buf, size_t n, std::chrono::milliseconds limit) {
    base::MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (in_.empty() && !ended_) {
      if (!cv_.WaitUntil(mu_, until)) return base::Error("test read: nothing within the limit");
    }
    if (in_.empty()) {
      if (end_.ok()) return size_t{0};
      return end_.error();
    }
    const size_t k = std::min(n, in_.size());
    in_.copy(static_cast<char*>(buf), k);
    in_.erase(0, k);
    return k;
  }
  base::Status Write(const void* buf, size_t n, std::chrono::milliseconds limit) {
    {
      base::MutexLock l(mu_);
      out_.append(static_cast<const char*>(buf), n);
    }
    if (!loop_->Post([self = shared_from_this()] { self->Flush(); })) return base::Error("stream closed");
    base::MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!out_.empty() && !write_error_) {
      if (ended_ && !end_.ok()) return end_.error();
      if (!cv_.WaitUntil(mu_, until)) return base::Error("test write: not taken within the limit");
    }
    if (write_error_) return *write_error_;
    return base::Ok();
  }
  void Close() {
    loop_->Post([self = shared_from_this()] { self->CloseOnLoop(); });
  }

 private:
  std::unique_ptr<Stream> stream_;  // loop thread; dropped there by Close
  const std::shared_ptr<loop::Loop> loop_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string in_ GUARDED_BY(mu_);
  std::string out_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  base::Status end_ GUARDED_BY(mu_);
  std::optional<base::Error> write_error_ GUARDED_BY(mu_);
};

// A stream as a blocking Conn. Reads and writes wait at most 30 s.
class QueuedConn : public Conn {
 public:
  explicit QueuedConn(std::shared_ptr<QueuedCore> core) : core_(std::move(core)) {}
  ~QueuedConn() override { core_->Close(); }
  base::Result<size_t> Read(void* buf, size_t n) override { return core_->Read(buf, n, kLimit); }
  base::Status Write(const void* buf, size_t n) override { return core_->Write(buf, n, kLimit); }
  base::Result<size_t> TryWrite(const void* buf, size_t n) override {
    BASE_RETURN_IF_ERROR(core_->Write(buf, n, kLimit));
    return n;
  }
  base::Status StartDelivery(ConnHandler*) override { return base::Error("a test stream is read with Read"); }
  void StopDelivery() override {}
  void Close() override { core_->Close(); }

 private:
  static constexpr std::chrono::milliseconds kLimit{30'000};
  std::shared_ptr<QueuedCore> core_;
};

// Serves a StreamListener on its own thread and queues what it adopts.
class StreamQueue : public StreamSink {
 public:
  explicit StreamQueue(StreamListener& listener) {
    thread_ = std::thread([this, &listener] {
      base::Status st = listener.Run(*this);
      base::MutexLock l(mu_);
      result_ = std::move(st);
      cv_.NotifyAll();
    });
  }
  ~StreamQueue() override {
    if (thread_.joinable()) thread_.join();
  }

  void Adopt(std::unique_ptr<Stream> s) override {
    auto core = std::make_shared<QueuedCore>(std::move(s));
    core->Start();
    base::MutexLock l(mu_);
    adopted_.push_back(std::move(core));
    cv_.NotifyAll();
  }
  void Refused(const base::Error& why) override {
    base::MutexLock l(mu_);
    refused_.push_back(why.Text());
  }

  // The next stream adopted; or, once Run returned and none is left, its
  // result as the error ("EOF" at a clean end). Waits at most limit.
  base::Result<std::unique_ptr<Conn>> Accept(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    base::MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (adopted_.empty() && !result_) {
      if (!cv_.WaitUntil(mu_, until)) return base::Error("test accept: nothing within the limit");
    }
    if (!adopted_.empty()) {
      auto core = std::move(adopted_.front());
      adopted_.pop_front();
      return std::unique_ptr<Conn>(new QueuedConn(std::move(core)));
    }
    if (result_->ok()) return base::Error("listener ended without an error");
    return result_->error();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::shared_ptr<QueuedCore>> adopted_ GUARDED_BY(mu_);
  std::vector<std::string> refused_ GUARDED_BY(mu_);
  std::optional<base::Status> result_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace backend::testing
