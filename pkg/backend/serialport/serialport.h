// The serial-port backend: yamux in the server role over a virtio serial
// port, so the host can open many gRPC connections over the one port.
//
// NewSerialPort finds the port once at start-up (its name under the sysfs
// directory of virtio ports). Each serve cycle, Listen opens the device
// (blocking mode), waits until the host end is there, and starts a yamux
// session over it; the session is the cycle's listener and owns the device
// from then on. Teardown waits (at most 5 s) until that session has ended,
// which also means the device is closed again (but see below).
//
// A host that hangs up and connects again at once: the port is one byte
// stream for every host connection, and the guest learns of a hang-up only
// by sampling the host's state (a read returns 0 only while the host is away
// at that moment). So the new host's first bytes may reach the device while
// the old cycle still runs, before its session has seen the hang-up (it
// would take them as the old host's); and closing the device while a new
// host sends loses bytes (the guest kernel discards what it holds for the
// port, QEMU drops what it already took from the socket). Therefore:
//   - the device's reader (pureFd) follows the host's yamux frames
//     (HostFrames) and ends the session, as a hang-up, where the next
//     host's bytes begin: at a frame that opens stream 1 again (only a new
//     host starts its ids over); or, when a host died inside a frame and
//     the next host's bytes completed it, at the next host's first frame,
//     found once the bytes stop being frames or the input stalls. Every
//     session's bytes thus start at a frame boundary: a broken stream never
//     reaches a session, and costs at most the calls the old host had in
//     flight. The next host's bytes are kept (Carry) and given first to
//     the next cycle's session, with a warning record "host reconnected
//     before its previous session ended; carried N bytes to the next
//     session";
//   - after a session that ended with the host leaving (a hang-up or such a
//     point), the device stays open and the next Listen takes it over
//     (info record "<path> kept open for the next host") instead of opening
//     it again; after any other end the device is closed and reopened;
//   - the old session's writes are dropped once its host has left (a read
//     or a write found it away, or the next host's bytes were seen): they
//     would otherwise wait in the kernel for whichever host connects next.
// Not told apart: a new host after one that opened no stream at all (its
// ids do not start over), and frames the guest wrote before it could know
// of the hang-up (the host was still connected as far as the guest's port
// showed), which QEMU may still hand to the next host.
//
// Records go to the shared structured logger (logging::Logger()); the
// session's own diagnostics arrive there through yamuxWriter as warning
// records "yamux message: <line>".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/backend.h"
#include "pkg/backend/conn.h"
#include "pkg/backend/transport.h"
#include "pkg/log/limiter.h"
#include "pkg/yamux/config.h"
#include "base/notification.h"
#include "pkg/yamux/session.h"

namespace serialport {

inline constexpr char kDefaultPortName[] = "kubeproxy.agent.channel.20";

// Where to look and how long; the defaults are the production values.
// Tests point the roots at a temporary tree.
struct Options {
  std::string sysfs_root = "/sys/class/virtio-ports";
  std::string dev_root = "/dev";
  int attempts = 200;
  std::chrono::milliseconds interval{50};
  // Called between failed attempts; sleeps for interval when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds teardown_wait{5000};
};

// The multiplexer settings every cycle uses: server role, backlog 256,
// keep-alive off (interval 30 s), write time-out 10 s, window 256 KiB,
// stream close time-out 5 min, a FIN that answers the host's sent 50 ms
// later (see yamux::Config::fin_reply_delay), diagnostics to yamuxWriter.
yamux::Config MuxConfig();

// Finds the port named name (retrying for about attempts * interval) and
// returns the backend, or "serial port %q not found: <last error>".
base::Result<std::unique_ptr<backend::BackEnd>> NewSerialPort(const std::string& name, Options options = {});

// The device path (dev_root joined with the entry) of the first entry of
// sysfs_root, in directory order, whose "name" file contains name. Entries
// without a "name" file are skipped with an info record; any other read
// failure is returned. No match: "could not find virtio port <name>".
base::Result<std::string> findVirtualSerialPath(const std::string& name, const std::string& sysfs_root = "/sys/class/virtio-ports",
                                                const std::string& dev_root = "/dev");

// Bytes of a new host connection, kept from the end of one serve cycle
// for the session of the next. Thread-safe.
class Carry {
 public:
  // search: the bytes are the rest of a broken stream; the next host's
  // session starts at the first session start in them (HostFrames::Search).
  void Put(std::string_view bytes, bool search = false);
  std::string Take(bool* search = nullptr);
  // The device, kept open for the next session (at most one).
  void PutDevice(base::Fd fd);
  base::Fd TakeDevice();
  size_t Size();

 private:
  base::Mutex mu_;
  std::string bytes_ GUARDED_BY(mu_);
  bool search_ GUARDED_BY(mu_) = false;
  base::Fd device_ GUARDED_BY(mu_);
};

// The stream ids a host opened so far (it opens odd ids, each above the
// last).
struct HostIds {
  uint32_t max = 0;     // highest id opened
  bool opened = false;  // whether any was
};

enum class HeaderVerdict {
  kOk,       // a frame this host may send here (a SYN is noted in ids)
  kNewHost,  // a SYN on stream 1 on an id this host used: the next host's first frame
  kInvalid,  // no frame a host sends: a version other than 0, an unknown type or flag, a
             // Data body beyond the window, a stream frame on id 0 or a session frame on
             // another, a SYN on an id already used (other than 1) or an even one, a frame
             // on a stream never opened
};

// Judges the 12-byte header at bytes, found where a frame of the host
// starts.
HeaderVerdict CheckHeader(const uint8_t* bytes, HostIds& ids);

// Follows the yamux frames the host sends (12-byte headers, Data bodies
// skipped by their length) and finds where the next host's bytes begin,
// so that every session's byte stream starts at a frame boundary:
//   - at a frame boundary, a SYN on stream 1 that this host cannot send
//     (it opened that id already): the next host's bytes start there;
//   - bytes that cannot be a frame where one should start: the host left
//     inside a frame and the next host's bytes completed it. The next
//     host's start (a SYN on stream 1 from which every byte in hand parses
//     as frames) is searched for in the bytes of the host's last frames
//     and what follows;
//   - Stalled: the input stopped, and a whole session start lies in the
//     host's last frames (the next host filled in the unfinished frame and
//     now waits).
// The session's stream ends at such a point (a cut); its bytes up to there
// were passed on, TakeNext() returns the next host's. A session whose very
// first bytes are no frame, or that begins with the rest of a broken stream
// (Search), drops bytes until a session start.
class HostFrames {
 public:
  struct Step {
    size_t skip = 0;   // leading bytes of buf that belong to nobody: drop them
    size_t pass = 0;   // after those, how many may be passed on
    bool cut = false;  // the stream ends after them; TakeNext() has the next host's bytes
  };
  // Scans buf[0, n), the bytes that follow those passed or dropped by
  // earlier calls. Passed bytes stop at the start of a header that is not
  // complete yet (its bytes come again, with more, in the next call).
  Step Scan(const uint8_t* buf, size_t n);
  // Whether a stall of the input is worth a look (Stalled): frames were
  // passed and the stream was not cut.
  bool Watching() const;
  // The input stalled with buf[0, n) not passed: true (a cut) if the next
  // host's whole start lies in the last frames passed and after.
  bool Stalled(const uint8_t* buf, size_t n);
  // The bytes to come are the rest of a broken stream: drop them up to
  // the first session start. Before the first Scan.
  void Search() { searching_ = true; }
  // Whether nothing may be passed until a session start is found.
  bool Searching() const { return searching_; }
  // After a cut: the next host's bytes, and whether they are the rest of
  // a broken stream, still to be searched (see Search).
  std::string TakeNext(bool* search = nullptr);

 private:
  void Keep(const uint8_t* p, size_t k);
  void KeepHeader(const uint8_t* p);
  void CutAt(std::string next);

  uint64_t body_left_ = 0;  // bytes of the current Data body still to skip
  HostIds ids_;
  bool passed_any_ = false;  // some frame was passed on
  bool searching_ = false;   // the first bytes were no frame: looking for a start
  bool cut_ = false;
  // Passed bytes from the header of the oldest of the last frames on, and
  // where those headers start in it: the next host's start may lie there.
  std::string kept_;
  std::vector<size_t> starts_;
  std::string next_;  // after a cut: the next host's bytes
  bool next_search_ = false;
};

// The raw device under the multiplexer, as its backend::Transport. Reads
// and writes retry interrupted calls and, on a would-block result, try
// again after 1 ms. Close() wakes blocked calls (they fail with "use of
// closed file"); the descriptor itself is closed by the destructor, once
// nobody can be inside a call, so its number is never reused under a
// running call.
//
// With a Carry: reads start with the carried bytes; a new host's frame
// (HostFrames) ends this stream like a hang-up (Read returns 0 after the
// bytes before it), and the destructor puts it and everything after it that
// was read in the Carry. After such a frame or a hang-up the destructor
// hands the open device to the Carry instead of closing it. Once either
// happened, or a write found the host away, Write drops its bytes: they
// were meant for a host that has left.
//
// Small frames of one WriteV are gathered into writes of up to 64 KiB: the
// port makes each write a buffer of its own. TryWriteV lets a session's
// callers write frames straight to the device while its send thread is idle.
class pureFd : public backend::Transport {
 public:
  explicit pureFd(base::Fd fd, std::shared_ptr<Carry> carry = nullptr);
  ~pureFd() override;
  // Up to n bytes; 0 at a hang-up (or a new host's frame).
  base::Result<size_t> Read(void* buf, size_t n);
  base::Status Write(const void* buf, size_t n);
  // What the device takes at once, never waiting: 0 while the host is away
  // or the device is full, and after the host left or Close() (the session's
  // Write then drops the bytes or reports the failure). Not while a Write
  // runs.
  size_t TryWrite(const void* buf, size_t n);
  // A read that would wait first looks for input without waiting, yielding
  // the CPU between looks, for up to this long (see yamux::Config's
  // busy_poll). Zero, the default: it waits at once. Before the first Read.
  void SetBusyPoll(std::chrono::nanoseconds d) { busy_poll_ = d; }

  // backend::Transport.
  base::Result<size_t> ReadV(const iovec* iov, int n) override;
  size_t TryReadV(const iovec* iov, int n) override;
  void WakeReader() override;
  base::Status WriteV(const iovec* iov, int n) override;
  size_t TryWriteV(const iovec* iov, int n) override;
  void Close() override;

  // Closes the descriptor now and returns the system's result. Only for an
  // owner that knows no call is running.
  base::Status CloseFd();
  int intFD() const { return intFD_.get(); }

 private:
  // Waits until fd is ready for events (or the host is away) or Close()
  // was called; a reader also wakes at WakeReader() (an error with errno
  // EAGAIN). With timed_out: after timeout_ms without any of these it
  // returns with *timed_out set.
  base::Status WaitReady(short events, int timeout_ms = -1, bool* timed_out = nullptr);
  // One read of the device appended to in_: the count (0 at a hang-up),
  // or -1 when it would block.
  base::Result<ssize_t> ReadOnce();
  // Waits for and reads the device once, taking note of the bytes or the
  // hang-up; or ends the stream where the host stalled inside a frame
  // that the next host filled in (HostFrames::Stalled).
  base::Status Fill();
  // The old host's stream ends at ready_; the next host's bytes go to next_.
  void Cut();
  // Takes note of a read of k bytes into in_.
  void Got(size_t k);
  // The carried bytes come first (at the first read).
  void Start();
  // Copies up to the room of iov from the passable bytes in_[0, ready_).
  size_t Take(const iovec* iov, int n);
  // Scans in_ from ready_ on.
  void Advance();
  // After the host left: the new host's bytes already read, and the open
  // device, go to the carry.
  void HandOver();

  base::Fd intFD_;
  base::Fd wake_;   // eventfd signalled by Close()
  base::Fd nudge_;  // eventfd signalled by WakeReader()
  const std::shared_ptr<Carry> carry_;
  // Reader state (the session's one receive thread).
  HostFrames frames_;
  bool started_ = false;  // the carried bytes were taken (at the first Read)
  std::chrono::nanoseconds busy_poll_{0};
  std::string in_;        // read from the device, not yet passed on
  size_t ready_ = 0;      // in_[0, ready_) scanned and may be passed on
  bool cut_ = false;      // the old host's stream ends at in_[ready_]
  std::string next_;      // after a cut: the next host's bytes, for the carry
  bool next_search_ = false;  // and whether they are still to be searched
  bool hung_up_ = false;  // a read returned 0: the host was away
  std::optional<base::Error> read_error_;  // a failed TryReadV's, for the next ReadV
  std::string scratch_;   // the writer's (one at a time): small frames gathered for one write
  std::atomic<bool> host_left_{false};  // the session's host is gone: drop writes
  std::atomic<bool> closed_{false};     // Close() was called
  const int status_flags_;              // the device's file status flags; -1 if unknown
};

// The session's log sink: each line becomes the warning record
// "yamux message: <line>". The warnings a peer can repeat at will (a frame
// for a missing stream, data discarded for one) go out at most once a
// second per kind, through a process-wide logging::RecordLimiter; the next
// one that goes out carries suppressed=<n>, the count held back.
class yamuxWriter {
 public:
  static size_t Write(std::string_view bytes);
  // The same, limited by limiter (tests pass one on a fake clock).
  static size_t Write(std::string_view bytes, logging::RecordLimiter& limiter);
};

// The cycle's listener over a running session: the session's streams; once
// the session has ended, every Accept fails with its end reason as a plain
// error (the same text, no errno), so that failure is final.
std::unique_ptr<backend::Listener> NewSessionListener(std::unique_ptr<yamux::Session> session);

class serialPortConn : public backend::BackEnd {
 public:
  serialPortConn(std::string path, Options options);

  // Opens the device (or takes over the one the last session left open
  // after its host left), waits for the host end and starts the session,
  // which is returned as the cycle's listener. Every failure leaves the
  // device closed: "open path <p>: <err>", "wait serial port device ready
  // to read: <err>", or the session's start failure.
  base::Result<std::unique_ptr<backend::Listener>> Listen() override;
  // Waits for the latest session's end (its device is closed, or kept for
  // the next Listen, by then);
  // "timeout waiting for yamux channel to close" after the wait limit.
  base::Status Teardown() override;

  // Blocks until the opened device reports writability (the host end is
  // open). "serial port IO closed" when no device is open; "create epoll
  // fd", "epoll add", "epoll wait" wrap system failures; an error condition
  // gives "serial port IO failure". A signal handled meanwhile does not end
  // the wait (there is no deadline to keep).
  base::Status waitForEvent();

  const std::string& serialDevPath() const { return serialDevPath_; }

 private:
  const std::string serialDevPath_;
  const Options options_;
  std::unique_ptr<pureFd> serialConn_;  // the device until a session owns it
  // The new host's bytes from the end of one cycle to the next session.
  const std::shared_ptr<Carry> carry_ = std::make_shared<Carry>();
  std::shared_ptr<const base::Notification> waitCh_;  // latest session's end
  int fd_ = 0;  // descriptor number of the latest opened device
};

}  // namespace serialport
