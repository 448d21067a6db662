// balsard's start-up, serve loop and request timing, behind a thin main.
//
// Start-up (the action run after the command line parsed):
//   1. --version: print "balsard <version line>" to standard output, done.
//   2. --log-file: announce the path (still time-stamped, on stderr); with
//      --no-rotate append to the existing file (never created; failure:
//      "failed to open log file <path>"), else a rotating writer (1 MiB,
//      3 backups, 28 days).
//   3. records switch to the plain layout; 4. Logger() gets sub-system=ipvs;
//   5. the backend named by --type ("vsock" or "serialport", exactly; else
//      "unknown backend type <type>"); 6. the SIGUSR1 stack-dump trap;
//   7. one gRPC server with BadRequestLogger; 8. the IPVS service ("new
//      service: ..."); 9. its registration ("register grpc service: ...");
//   10. the serve loop, for ever.
// Main prints a failed start-up as "ipvs service: <error>" on standard error
// and answers exit status 1; 0 after the version line or the help screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/api/v1/api_service.h"
#include "pkg/backend/backend.h"
#include "pkg/cli/cli.h"
#include "pkg/grpc/server.h"

namespace balsard {

inline constexpr char kDefaultSerialPort[] = "kubeproxy.agent.channel.20";

// The parsed command line.
struct Options {
  int64_t vsock_port = 0;
  std::string serialport_name = kDefaultSerialPort;
  std::string type = "serialport";
  bool version = false;
  std::string log_file;
  bool no_rotate = false;
  bool enable_multi_nic_svc = false;
};

Options OptionsFrom(const cli::Context& ctx);

// ---- Seams: the parts of start-up that other folders provide. ----

// The serial-port backend for the port named `name` (searched for up to
// 10 s). Fails honestly in builds that do not have one.
base::Result<std::unique_ptr<backend::BackEnd>> NewSerialPortBackend(const std::string& name);

// The one IPVS service object, behind the control protocol's server over it
// (v1::ServiceServer). Fails honestly where it cannot be built.
base::Result<std::unique_ptr<v1::IPVSServiceServer>> BuildIPVSService(bool enable_multi_nic_svc);

// Registers the service's twelve methods on the server.
base::Status RegisterIPVSService(grpc::Server& server, v1::IPVSServiceServer& service);

// ---- Start-up and serve loop. ----

// What start-up builds and how it serves; tests replace parts of it.
struct Deps {
  std::function<base::Result<std::unique_ptr<backend::BackEnd>>(const std::string&)> new_serial_port =
      NewSerialPortBackend;
  std::function<base::Result<std::unique_ptr<v1::IPVSServiceServer>>(bool)> build_service = BuildIPVSService;
  std::function<base::Status(grpc::Server&, v1::IPVSServiceServer&)> register_service = RegisterIPVSService;
  // Serves for ever in production; a test's version may return.
  std::function<void(grpc::Server&, backend::BackEnd&)> serve;  // empty: ServeForever
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
};

// The command-line application: name "balsard", the seven flags, Start as
// its action.
cli::App App(const Deps& deps = {});

// The start-up action; returns only on failure (or when deps.serve returns).
base::Status Start(const Options& options, const Deps& deps = {});

// Runs the application on the process arguments; returns the exit status.
int Main(const std::vector<std::string>& args, const Deps& deps = {});

// One cycle of the serve loop: "rpc serve", idle memory given back
// (base::GiveBackIdleMemory), Listen (failure: "failed to
// listen: <err>" and sleep(100 ms)), "rpc serve begin", serve until
// accepting fails ("rpc serve error: <err>" unless it is end-of-stream),
// Teardown (result ignored), "rpc serve end".
void ServeCycle(grpc::Server& server, backend::BackEnd& backend,
                const std::function<void(std::chrono::milliseconds)>& sleep);

// ServeCycle for ever, with a real sleep.
[[noreturn]] void ServeForever(grpc::Server& server, backend::BackEnd& backend);

// Whether a listener's failure is the normal end of its stream (the host
// hung up the serial port): an error whose text is "EOF".
bool IsEndOfStream(const base::Error& error);

// ---- Request timing. ----

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The server's unary interceptor: runs the call and, when it took more than
// 500 whole milliseconds, writes "request <full method> elapse <duration>".
// The call's status is returned unchanged.
grpc::Status BadRequestLogger(grpc::CallContext& ctx, const std::function<grpc::Status()>& next);

// BadRequestLogger with the clock given (tests).
grpc::Status TimeRequest(grpc::CallContext& ctx, const std::function<grpc::Status()>& next,
                         const MonotonicClock& clock);

}  // namespace balsard
