// The serial-port backend: yamux in the server role over a virtio serial
// port, so the host can open many gRPC connections over the one port.
//
// NewSerialPort finds the port once at start-up (its name under the sysfs
// directory of virtio ports). Each serve cycle, Listen opens the device
// (blocking mode), waits until the host end is there, and starts one loop
// thread (loop::Loop) that owns everything of the host's session: the
// device (DeviceStream, device_stream.h), the yamux session over it
// (yamux::Mux) and the HTTP/2 codecs of its streams. The cycle's listener
// hands the session's streams to the server on that loop (AsStreams).
// Teardown waits (at most 5 s) until the session has ended, then stops the
// loop; the device is closed by then, or kept for the next host (below).
//
// A host that hangs up and connects again at once: the port is one byte
// stream for every host connection, and the guest learns of a hang-up only
// by sampling the host's state (a read returns 0 only while the host is away
// at that moment). So the new host's first bytes may reach the device while
// the old cycle still runs, before its session has seen the hang-up (it
// would take them as the old host's); and closing the device while a new
// host sends loses bytes (the guest kernel discards what it holds for the
// port, QEMU drops what it already took from the socket). Therefore:
//   - the device's reader (DeviceStream) follows the host's yamux frames
//     (SerialInput, serial_input.h) and ends the session, as a hang-up,
//     where its host's stream cannot go on: at a SYN on an id the session
//     used already (on stream 1 the next host's first frame: its ids start
//     over), or at an invalid frame (the host left inside a frame and the
//     next host's bytes completed it). Never at a pattern inside a Data
//     body, and never at a pause. The next host's bytes are kept (Carry)
//     and given first to the next cycle's session, with the warning record
//     "host reconnected before its previous session ended; carried N bytes
//     to the next session", or, after an invalid frame, "invalid frame
//     from the host (<what>): its session ends; carried N bytes to the next
//     session". After an invalid frame the next session drops the bytes
//     before the first frame of a host's session, with the warning record
//     "dropped N bytes before the next host's first frame" (or "dropped N
//     bytes of a broken host stream; no host's first frame followed" when
//     the search ends otherwise, at a hang-up for instance). The search
//     starts at the header of the frame the invalid one followed: the old
//     host may have left inside that frame, and the next host's first
//     bytes completed it (both counts include that frame, which the old
//     session was given too);
//   - a session after a hang-up (or the first) searches nothing: a host
//     whose first frame is invalid (garbage, HTTP/2 without yamux) has it
//     passed to the session, which ends with its protocol error; should the
//     session take that frame, its next read fails with "the host's first
//     frame is invalid: <what>". The serve loop logs "rpc serve error: ..."
//     and starts a new cycle;
//   - after a session that ended with the host leaving (a hang-up or such a
//     point), the device stays open and the next Listen takes it over
//     (info record "<path> kept open for the next host") instead of opening
//     it again; after any other end the device is closed and reopened;
//   - the old session's writes are dropped once its host has left (a read
//     or a write found it away, or the next host's bytes were seen): they
//     would otherwise wait in the kernel for whichever host connects next.
// Not told apart: a new host after one that opened no stream at all (its
// ids do not start over); a host that left inside a frame, the hang-up
// unseen, followed by one whose bytes do not complete that frame (the new
// host waits until it hangs up); and frames the guest wrote before it could
// know of the hang-up (the host was still connected as far as the guest's
// port showed), which QEMU may still hand to the next host.
//
// Records go to the shared structured logger (logging::Logger()); the
// session's own diagnostics arrive there through yamuxWriter as warning
// records "yamux message: <line>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/backend/backend.h"
#include "pkg/backend/serialport/serial_input.h"
#include "pkg/backend/conn.h"
#include "pkg/log/limiter.h"
#include "pkg/yamux/config.h"
#include "base/notification.h"
#include "pkg/loop/loop.h"
#include "pkg/yamux/mux.h"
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
  // session starts at the first session start in them (SerialInput).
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
  // The latest session: its loop owns the device from Listen on.
  std::shared_ptr<loop::Loop> loop_;
  std::unique_ptr<yamux::Mux> mux_;
  // The new host's bytes from the end of one cycle to the next session.
  const std::shared_ptr<Carry> carry_ = std::make_shared<Carry>();
  std::shared_ptr<const base::Notification> waitCh_;  // latest session's end
  int fd_ = 0;  // descriptor number of the latest opened device
};

}  // namespace serialport
