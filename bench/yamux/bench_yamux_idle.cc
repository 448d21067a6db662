// Cost of idle yamux streams on the serving side: a client process opens
// STREAMS streams (default 1000) and sends each the first bytes an HTTP/2
// client sends (preface and SETTINGS), then nothing; the server accepts
// them all and has their bytes delivered to handlers on its receive thread
// (Stream::StartDelivery), as balsard's gRPC server does. Prints the
// threads and resident memory (Rss of /proc/self/smaps_rollup) the streams
// added to the server process.
//
// Usage: bench_yamux_idle [STREAMS]
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/notification.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace {

// An HTTP/2 client's first bytes: the preface and an empty SETTINGS frame.
const std::string kFirstBytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

long RssKiB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value;
  while (in >> key) {
    if (key == "Rss:" && in >> value) return value;
  }
  return -1;
}

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class Counter : public backend::ConnHandler {
 public:
  explicit Counter(std::atomic<size_t>* total) : total_(total) {}
  void OnBytes(const uint8_t*, size_t n) override { total_->fetch_add(n); }
  void OnEnd(base::Status) override {}

 private:
  std::atomic<size_t>* const total_;
};

// The client: opens one stream, then (once a byte comes on hold_fd) n more,
// sends each its first bytes, reports on done_fd and stays until its parent
// closes hold_fd.
[[noreturn]] void Client(base::Fd sock, int n, int done_fd, int hold_fd) {
  auto client = yamux::Session::Client(std::move(sock), yamux::DefaultServerConfig([](std::string_view) {}));
  if (!client.ok()) std::_Exit(1);
  std::vector<std::unique_ptr<yamux::Stream>> streams;
  char c;
  for (int i = 0; i <= n; i++) {
    if (i == 1 && ::read(hold_fd, &c, 1) != 1) std::_Exit(1);
    auto s = (*client)->Open();
    if (!s.ok() || !(*s)->Write(kFirstBytes.data(), kFirstBytes.size()).ok()) std::_Exit(1);
    streams.push_back(std::move(*s));
  }
  c = 1;
  if (::write(done_fd, &c, 1) != 1) std::_Exit(1);
  (void)!::read(hold_fd, &c, 1);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto [a, b] = yamux::testing::SocketPair();
  int done[2], hold[2];
  if (::pipe(done) != 0 || ::pipe(hold) != 0) return 1;
  pid_t pid = ::fork();
  if (pid == 0) {
    a.reset();
    ::close(done[0]);
    ::close(hold[1]);
    Client(std::move(b), n, done[1], hold[0]);
  }
  b.reset();
  ::close(done[1]);
  ::close(hold[0]);
  auto server = yamux::Session::Server(std::move(a), yamux::DefaultServerConfig([](std::string_view) {}));
  if (!server.ok()) return 1;
  std::atomic<size_t> delivered{0};
  std::vector<std::unique_ptr<Counter>> handlers;
  std::vector<std::unique_ptr<yamux::Stream>> streams;
  auto accept_one = [&] {
    auto s = (*server)->AcceptStream();
    if (!s.ok()) std::exit(1);
    handlers.push_back(std::make_unique<Counter>(&delivered));
    if (!(*s)->StartDelivery(handlers.back().get()).ok()) std::exit(1);
    streams.push_back(std::move(*s));
  };
  // One stream first, so the session's own start-up costs are not counted.
  accept_one();
  while (delivered.load() < kFirstBytes.size()) ::usleep(1000);
  const long rss0 = RssKiB();
  const int threads0 = Threads();
  char c = 1;
  if (::write(hold[1], &c, 1) != 1) return 1;  // the client opens the rest
  for (int i = 0; i < n; i++) accept_one();
  if (::read(done[0], &c, 1) != 1) return 1;
  while (delivered.load() < kFirstBytes.size() * static_cast<size_t>(n + 1)) ::usleep(1000);
  const long rss1 = RssKiB();
  const int threads1 = Threads();
  std::printf("yamux idle streams: %d, threads added %d, Rss +%ld KiB (%.1f KiB per stream)\n", n,
              threads1 - threads0, rss1 - rss0, static_cast<double>(rss1 - rss0) / n);
  std::fflush(stdout);
  ::close(hold[1]);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
