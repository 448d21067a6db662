// Throughput of our yamux over a socketpair: one stream, then 64 streams at
// once, client to server. Then runs the hashicorp yamux package doing the
// same (yamuxgobench) so both figures come from one run.
// Our receiving side runs two ways: a thread per stream calling Read, and
// ("inline") the receive thread delivering each stream's bytes to a
// ConnHandler that copies them out as a Read would, the way balsard's gRPC
// server takes its connection's bytes. A third way ("events") also writes
// without a thread per stream: one thread offers every stream its next
// 64 KiB with TryWrite, the way balsard's gRPC server answers, and waits
// in a blocking Write only when no stream can take a write at once.
//
// Usage: bench_yamux [MiB per run, default 256] [ours|theirs|both] [STREAMS]
// Each figure is the best of three runs; "ours" skips the hashicorp run,
// "theirs" runs only it; STREAMS (1 or 64) runs one case only. Besides MB/s
// of wall clock it prints MB per CPU-second of the whole process (all
// threads, user and system), the steadier figure on a loaded machine.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "pkg/yamux/session.h"
#include "pkg/yamux/test_util.h"

namespace {

double CpuSeconds() {
  rusage u;
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double mb_per_s = 0;    // wall clock
  double mb_per_cpu = 0;  // per CPU-second of the whole process
};

// Takes the bytes of one stream on the receive thread, copying them out
// as a Read would.
class CopyingReceiver : public backend::ConnHandler {
 public:
  void OnBytes(const uint8_t* data, size_t n) override {
    for (size_t off = 0; off < n; off += buf_.size()) {
      std::memcpy(buf_.data(), data + off, std::min(buf_.size(), n - off));
    }
    got_.fetch_add(n, std::memory_order_relaxed);
  }
  void OnEnd(base::Status why) override {
    ok_ = why.ok();
    end_.Notify();
  }
  std::atomic<size_t> got_{0};
  bool ok_ = false;  // read after end_
  base::Notification end_;

 private:
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

enum class Mode { kThreads, kInline, kEvents };

// One thread writes all streams: each pass offers every unfinished stream
// its next chunk with TryWrite; a pass in which no stream took one waits in
// a blocking Write on the next unfinished stream (credit or room is then
// short everywhere, and that stream gets it as soon as any does).
void WriteAllStreams(std::vector<std::unique_ptr<yamux::Stream>>& streams, size_t per_stream) {
  std::vector<char> buf(64 * 1024);
  // Not a vector: gcc 12 warns falsely of freeing a non-heap pointer here.
  auto sent = std::make_unique<size_t[]>(streams.size());  // zeroed
  size_t unfinished = streams.size(), next_wait = 0;
  // A finished stream is closed at once, as a writer thread's would be: its
  // reader sees the end.
  auto finish = [&](size_t i) {
    streams[i].reset();
    unfinished--;
  };
  while (unfinished > 0) {
    bool progress = false;
    for (size_t i = 0; i < streams.size(); i++) {
      if (sent[i] >= per_stream) continue;
      auto r = streams[i]->TryWrite(buf.data(), buf.size());
      if (!r.ok()) std::abort();
      if (*r == 0) continue;
      progress = true;
      if ((sent[i] += buf.size()) >= per_stream) finish(i);
    }
    if (progress || unfinished == 0) continue;
    while (sent[next_wait % streams.size()] >= per_stream) next_wait++;
    const size_t i = next_wait++ % streams.size();
    if (!streams[i]->Write(buf.data(), buf.size()).ok()) std::abort();
    if ((sent[i] += buf.size()) >= per_stream) finish(i);
  }
}

// kThreads: a thread per stream Reads, and one per stream Writes. kInline:
// the server's streams deliver to CopyingReceivers (the way balsard's gRPC
// server takes its bytes). kEvents: inline receivers, and one thread
// writes every stream (WriteAllStreams).
Figures Run(int n, size_t per_stream, Mode mode) {
  const bool inline_rx = mode != Mode::kThreads;
  double cpu0 = CpuSeconds();
  auto [a, b] = yamux::testing::SocketPair();
  auto server = yamux::Session::Server(std::move(a), yamux::DefaultServerConfig([](std::string_view) {}));
  auto client = yamux::Session::Client(std::move(b), yamux::DefaultServerConfig([](std::string_view) {}));
  if (!server.ok() || !client.ok()) std::abort();
  std::vector<std::thread> readers, writers;
  std::thread acceptor([&] {
    for (int i = 0; i < n; i++) {
      auto s = (*server)->AcceptStream();
      if (!s.ok()) std::abort();
      readers.emplace_back([st = std::move(*s), per_stream, inline_rx] {
        ::pthread_setname_np(::pthread_self(), "reader");
        CopyingReceiver rx;
        size_t got = 0;
        if (inline_rx) {
          // Every byte and the end come on the receive thread.
          if (!st->StartDelivery(&rx).ok()) std::abort();
          rx.end_.Wait();
          st->StopDelivery();
          if (!rx.ok_) std::abort();
        } else {
          std::vector<char> buf(64 * 1024);
          while (got < per_stream) {
            auto r = st->Read(buf.data(), buf.size());
            if (!r.ok()) std::abort();
            if (*r == 0) break;
            got += *r;
          }
        }
        if (got + rx.got_.load() != per_stream) std::abort();
      });
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<yamux::Stream>> opened;
  for (int i = 0; i < n; i++) {
    auto s = (*client)->Open();
    if (!s.ok()) std::abort();
    opened.push_back(std::move(*s));
  }
  std::thread events;
  if (mode == Mode::kEvents) {
    events = std::thread([&opened, per_stream] {
      ::pthread_setname_np(::pthread_self(), "writer");
      WriteAllStreams(opened, per_stream);
    });
  } else {
    for (auto& s : opened) {
      writers.emplace_back([st = std::move(s), per_stream] {
        ::pthread_setname_np(::pthread_self(), "writer");
        std::vector<char> buf(64 * 1024);
        for (size_t sent = 0; sent < per_stream; sent += buf.size()) {
          if (!st->Write(buf.data(), buf.size()).ok()) std::abort();
        }
      });
    }
  }
  acceptor.join();
  for (auto& t : readers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : writers) t.join();
  if (events.joinable()) events.join();
  double mb = static_cast<double>(per_stream) * n / 1e6;
  return {mb / secs, mb / (CpuSeconds() - cpu0)};
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 256;
  size_t total = static_cast<size_t>(mib) << 20;
  // Best of three: the machine is shared, the best run is the one least
  // disturbed. The Go driver does the same.
  // MB per CPU-second is the steadier figure on a loaded machine.
  auto report = [&](int n, Mode mode) {
    Figures b;
    for (int i = 0; i < 3; i++) {
      Figures f = Run(n, total / n, mode);
      b.mb_per_s = std::max(b.mb_per_s, f.mb_per_s);
      b.mb_per_cpu = std::max(b.mb_per_cpu, f.mb_per_cpu);
    }
    const char* name = mode == Mode::kThreads ? "       " : mode == Mode::kInline ? " inline" : " events";
    std::printf("ours%s %2d stream%s: %8.1f MB/s  %8.1f MB/cpu-s\n", name, n, n == 1 ? " " : "s", b.mb_per_s,
                b.mb_per_cpu);
  };
  const std::string which = argc > 2 ? argv[2] : "both";
  const int only = argc > 3 ? std::atoi(argv[3]) : 0;
  if (which != "theirs") {
    if (only != 64) report(1, Mode::kThreads);
    if (only != 1) report(64, Mode::kThreads);
    if (only != 64) report(1, Mode::kInline);
    if (only != 1) report(64, Mode::kInline);
    if (only != 1) report(64, Mode::kEvents);
  }
  std::fflush(stdout);
  if (which == "ours") return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string arg = std::to_string(mib);
    std::string streams = std::to_string(only);
    ::execl(YAMUX_GOBENCH, YAMUX_GOBENCH, arg.c_str(), streams.c_str(), static_cast<char*>(nullptr));
    std::perror("exec " YAMUX_GOBENCH);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
