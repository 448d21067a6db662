// Settings of one yamux session and its diagnostic log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/yamux/frame.h"

namespace yamux {

// Receives each diagnostic line, already complete: local date and time
// "YYYY/MM/DD HH:MM:SS ", the message, and a line break, in one call.
// Called from the session's threads; it must be thread-safe and must not
// call back into the session.
using LogSink = std::function<void(std::string_view line)>;

struct Config {
  // Streams opened by the peer and not yet accepted; the next one is reset.
  int accept_backlog = 256;
  // Send a ping every keepalive_interval and end the session when its reply
  // does not come within connection_write_timeout. Pings from the peer are
  // answered either way.
  bool enable_keepalive = true;
  std::chrono::milliseconds keepalive_interval{30'000};
  // The longest a frame waits to be queued and written before the operation
  // fails with "connection write timeout" (the session stays up).
  std::chrono::milliseconds connection_write_timeout{10'000};
  // The receive window each stream grows to. At the initial 256 KiB the
  // window never grows.
  uint32_t max_stream_window = kInitialStreamWindow;
  // After this side closed a stream, the longest it waits for the peer's
  // close before resetting the stream. Zero disables the timer.
  std::chrono::milliseconds stream_close_timeout{300'000};
  // The FIN that answers the peer's (this side closing a stream the peer
  // has already closed) is queued this much later; a session that ends
  // meanwhile never sends it. The stream leaves the session at once. Zero:
  // queued at once. For a transport whose next peer may receive what was
  // meant for the last one (the serial port), this keeps the one frame a
  // peer provokes just before it leaves from reaching its successor.
  std::chrono::milliseconds fin_reply_delay{0};
  // Before a thread sleeps it first polls for up to this long, yielding the
  // CPU between tries: the receive thread over a socket (or the serial
  // port's reader) with non-blocking reads, a stream's Read or Write with
  // looks at its wake-up word. An event that comes within it costs no
  // wake-up, which on a virtual machine's idle CPU is most of a call's
  // latency; the price is at most this much CPU time each time the peer
  // falls silent. A poll ends early once another thread wants the CPU
  // (see base::BusyPoll). Zero: never poll. 200 us covers a typical
  // client's turn between an answer and its next call (gRPC over a Unix
  // socket: median 0.49 of the comparison server's latency against 0.56 at
  // 50 us, with no more CPU per call, since the next call mostly comes
  // within it).
  std::chrono::microseconds busy_poll{200};
  // Where diagnostics go; empty means standard error.
  LogSink log_sink;
};

// The settings balsard's serial-port backend runs with: keep-alive off,
// everything else at the defaults above.
Config DefaultServerConfig(LogSink sink);

// Checks a configuration; the texts are the ones peers' tooling knows.
base::Status VerifyConfig(const Config& c);

// Writes diagnostic lines with the local-time prefix to a sink.
class Logger {
 public:
  explicit Logger(LogSink sink);
  // printf-style message without the prefix and without the line break.
  void Printf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  LogSink sink_;
};

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogTimePrefix();

}  // namespace yamux
