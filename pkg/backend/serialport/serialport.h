// The serial-port backend: yamux in the server role over a virtio serial
// port, so the host can open many gRPC connections over the one port.
//
// NewSerialPort finds the port once at start-up (its name under the sysfs
// directory of virtio ports). Each serve cycle, Listen opens the device
// (blocking mode), waits until the host end is there, and starts a yamux
// session over it; the session is the cycle's listener and owns the device
// from then on. Teardown waits (at most 5 s) until that session has ended,
// which also means the device is closed again.
//
// Records go to the shared structured logger (logging::Logger()); the
// session's own diagnostics arrive there through yamuxWriter as warning
// records "yamux message: <line>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/result.h"
#include "pkg/backend/backend.h"
#include "pkg/backend/conn.h"
#include "pkg/yamux/config.h"
#include "pkg/yamux/notification.h"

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
// stream close time-out 5 min, diagnostics to yamuxWriter.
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

// The raw device under the multiplexer, as a backend::Conn. Read and Write
// retry interrupted calls and, on a would-block result, try again after
// 1 ms. Close() wakes blocked calls (they fail with "use of closed file");
// the descriptor itself is closed by the destructor, once nobody can be
// inside a call, so its number is never reused under a running call.
class pureFd : public backend::Conn {
 public:
  explicit pureFd(base::Fd fd);
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  void Close() override;
  // Closes the descriptor now and returns the system's result. Only for an
  // owner that knows no call is running.
  base::Status CloseFd();
  int intFD() const { return intFD_.get(); }

 private:
  // Waits until fd is ready for events or Close() was called.
  base::Status WaitReady(short events);

  base::Fd intFD_;
  base::Fd wake_;  // eventfd signalled by Close()
};

// The session's log sink: each line becomes the warning record
// "yamux message: <line>".
class yamuxWriter {
 public:
  static size_t Write(std::string_view bytes);
};

class serialPortConn : public backend::BackEnd {
 public:
  serialPortConn(std::string path, Options options);

  // Opens the device, waits for the host end and starts the session, which
  // is returned as the cycle's listener. Every failure leaves the device
  // closed: "open path <p>: <err>", "wait serial port device ready to read:
  // <err>", or the session's start failure.
  base::Result<std::unique_ptr<backend::Listener>> Listen() override;
  // Waits for the latest session's end (its device is closed by then);
  // "timeout waiting for yamux channel to close" after the wait limit.
  base::Status Teardown() override;

  // Blocks until the opened device reports writability (the host end is
  // open). "serial port IO closed" when no device is open; "create epoll
  // fd", "epoll add", "epoll wait" wrap system failures; an error condition
  // gives "serial port IO failure". An interrupting signal fails the wait.
  base::Status waitForEvent();

  const std::string& serialDevPath() const { return serialDevPath_; }

 private:
  const std::string serialDevPath_;
  const Options options_;
  std::unique_ptr<pureFd> serialConn_;  // the device until a session owns it
  std::shared_ptr<const yamux::Notification> waitCh_;  // latest session's end
  int fd_ = 0;  // descriptor number of the latest opened device
};

}  // namespace serialport
