// Tests and benchmarks: yamux server sessions (Mux) over sockets, each on a
// loop of its own, the way balsard runs one over the serial port.
// Header-only; users link yamux_mux and backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/socket_conn.h"
#include "pkg/backend/socket_stream.h"
#include "pkg/loop/loop.h"
#include "pkg/yamux/mux.h"

namespace yamux::testing {

// One Mux over a connected socket, on a loop of its own, run by run (e.g.
// grpc::Server::ServeStreams) on a thread of its own. The destructor ends
// the session, waits for run, stops the loop and only then destroys the
// Mux, as mux.h asks of its owner.
class ServedMux {
 public:
  using Runner = std::function<base::Status(Mux&)>;

  static base::Result<std::unique_ptr<ServedMux>> Start(base::Fd fd, const Config& config, Runner run,
                                                        const char* loop_name = "mux-loop") {
    base::Result<std::shared_ptr<loop::Loop>> l = loop::Loop::Start(loop_name);
    if (!l.ok()) return std::move(l).error();
    std::unique_ptr<ServedMux> s(new ServedMux(std::move(*l)));
    s->mux_ = std::make_unique<Mux>(std::make_unique<backend::SocketStream>(s->loop_, std::move(fd), "mux"), config);
    s->thread_ = std::thread([m = s.get(), run = std::move(run)] { m->result_ = run(*m->mux_); });
    return s;
  }
  ~ServedMux() {
    Close();
    (void)Wait();
    loop_->StopAndWait();
    mux_.reset();
  }
  ServedMux(const ServedMux&) = delete;
  ServedMux& operator=(const ServedMux&) = delete;

  Mux& mux() { return *mux_; }
  // Any thread: ends the session ("session shutdown").
  void Close() { mux_->Close(); }
  // Whether the session has ended.
  bool Ended() const { return mux_->Done()->HasBeenNotified(); }
  // Waits until run returned (the session ended); its result. One thread
  // at a time.
  base::Status Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  explicit ServedMux(std::shared_ptr<loop::Loop> l) : loop_(std::move(l)) {}

  std::shared_ptr<loop::Loop> loop_;
  std::unique_ptr<Mux> mux_;
  std::thread thread_;
  base::Status result_;  // written by thread_, read after joining it
};

// Every connection of a listening socket carries one ServedMux, until the
// destructor, which closes the listener and every session. Sessions that
// ended are released at the next connection.
class MuxPerConnection {
 public:
  MuxPerConnection(std::unique_ptr<backend::SocketListener> listener, Config config, ServedMux::Runner run)
      : listener_(std::move(listener)), config_(std::move(config)), run_(std::move(run)) {
    acceptor_ = std::thread([this] { Accepting(); });
  }
  ~MuxPerConnection() {
    listener_->Close();
    acceptor_.join();
    std::vector<std::unique_ptr<ServedMux>> sessions;
    {
      base::MutexLock l(mu_);
      sessions.swap(sessions_);
    }
    for (auto& s : sessions) s->Close();
    sessions.clear();  // each waits for its runner, then stops its loop
  }
  MuxPerConnection(const MuxPerConnection&) = delete;
  MuxPerConnection& operator=(const MuxPerConnection&) = delete;

 private:
  void Accepting() {
    for (;;) {
      base::Result<base::Fd> fd = listener_->AcceptFd();
      if (!fd.ok()) return;
      base::Result<std::unique_ptr<ServedMux>> s = ServedMux::Start(std::move(*fd), config_, run_);
      std::vector<std::unique_ptr<ServedMux>> ended;
      base::MutexLock l(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->Ended()) {
          ended.push_back(std::move(*it));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      if (s.ok()) sessions_.push_back(std::move(*s));
      l.Unlock();
      ended.clear();  // outside the lock: each waits for its runner
    }
  }

  const std::unique_ptr<backend::SocketListener> listener_;
  const Config config_;
  const ServedMux::Runner run_;
  base::Mutex mu_;  // guards sessions_
  std::vector<std::unique_ptr<ServedMux>> sessions_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace yamux::testing
