// One accepted ttrpc connection and its threads.
//
// Threads: one writer, which sends the queued answers in queue order, and a
// pool of request threads. One request thread at a time reads the next frame
// (read_mu_); having read a request it leaves the pool's waiting set and
// handles the call, so the next thread reads the next frame. When fewer than
// kMinWaiting threads wait, the pool is topped up to kDefaultWaiting waiting
// threads; a thread that finishes a call while kMaxWaiting wait already ends.
// Busy threads are not counted: calls run concurrently without a fixed bound.
//
// Reading: frames of a type other than request are read whole and dropped;
// a request frame over the limit has its body skipped and is answered on its
// stream id with INVALID_ARGUMENT, and reading goes on in step. End of
// stream, a truncated header or body, or a read error end reading without an
// answer.
//
// Ending: when reading has ended (hang-up, error, Stop or Abort) and no call
// is running, the answer queue closes; the writer sends what is queued and
// ends; the socket is closed when the last thread lets go of the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "ostrel/ttrpc/method.h"
#include "ostrel/ttrpc/thread_group.h"

namespace ttrpc {

class Connection : public AnswerQueue, public std::enable_shared_from_this<Connection> {
 public:
  static constexpr int kMinWaiting = 1;
  static constexpr int kDefaultWaiting = 3;
  static constexpr int kMaxWaiting = 5;

  // Starts serving the connected socket fd on threads of the group.
  static base::Result<std::shared_ptr<Connection>> Start(base::Fd fd, std::shared_ptr<const MethodTable> table,
                                                         std::shared_ptr<ThreadGroup> threads);

  base::Status Send(uint32_t stream_id, std::string response_body) override;

  // Takes no new requests; running calls finish and their answers are sent,
  // then the connection closes. Safe from any thread, any number of times.
  void Stop();

  // Shuts the socket down both ways at once: running calls' answers are
  // dropped. Safe from any thread.
  void Abort();

  ~Connection() override = default;

 private:
  struct RequestFrame {
    uint32_t stream_id = 0;
    uint64_t length = 0;
    bool oversize = false;
    std::string body;
  };
  struct Answer {
    uint32_t stream_id;
    std::string body;
  };

  Connection(base::Fd fd, std::shared_ptr<const MethodTable> table, std::shared_ptr<ThreadGroup> threads)
      : fd_(std::move(fd)), table_(std::move(table)), threads_(std::move(threads)) {}

  void RequestLoop();
  std::optional<RequestFrame> ReadRequest() REQUIRES(read_mu_);
  bool Discard(uint64_t n) REQUIRES(read_mu_);
  void Handle(RequestFrame& frame);
  void SpawnRequestThreads(int n) REQUIRES(pool_mu_);
  void CloseQueueIfIdle() REQUIRES(pool_mu_) EXCLUDES(queue_mu_);
  void WriterLoop();
  bool WriteBatch(std::deque<Answer>& batch);

  const base::Fd fd_;
  const std::shared_ptr<const MethodTable> table_;
  const std::shared_ptr<ThreadGroup> threads_;
  std::atomic<bool> stopping_{false};

  base::Mutex read_mu_;  // one reader of the socket at a time
  bool read_ended_ GUARDED_BY(read_mu_) = false;

  base::Mutex pool_mu_;  // taken before queue_mu_
  int waiting_ GUARDED_BY(pool_mu_) = 0;          // threads not handling a call
  int busy_ GUARDED_BY(pool_mu_) = 0;             // threads handling a call
  bool pool_ended_ GUARDED_BY(pool_mu_) = false;  // a reader saw the end

  base::Mutex queue_mu_;
  base::CondVar queue_cv_;  // signalled on push and on close
  std::deque<Answer> queue_ GUARDED_BY(queue_mu_);
  bool queue_closed_ GUARDED_BY(queue_mu_) = false;
};

}  // namespace ttrpc
