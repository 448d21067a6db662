#include "cmd/balsard/server.h"

#include <fcntl.h>

#include <iostream>
#include <thread>

#include "base/io.h"
#include "base/memory.h"
#include "pkg/backend/vsock/vsock.h"
#include "pkg/stackdump/debug.h"
#include "pkg/log/logger.h"
#include "pkg/log/rotating_writer.h"
#include "pkg/log/text.h"
#include "pkg/version/version.h"

namespace balsard {

using base::Error;
using base::Result;
using base::Status;

Options OptionsFrom(const cli::Context& ctx) {
  Options o;
  o.vsock_port = ctx.Int("vsock-port");
  o.serialport_name = ctx.String("serialport-name");
  o.type = ctx.String("type");
  o.version = ctx.Bool("version");
  o.log_file = ctx.String("log-file");
  o.no_rotate = ctx.Bool("no-rotate");
  o.enable_multi_nic_svc = ctx.Bool("enable-multi-nic-svc");
  return o;
}

cli::App App(const Deps& deps) {
  cli::App app;
  app.name = "balsard";
  app.flags = {
      cli::Flag::Int("vsock-port", "p", 0, "vsock listen port for ipvs GRPC service"),
      cli::Flag::String("serialport-name", "", kDefaultSerialPort, "serialport name for ipvs GRPC service"),
      cli::Flag::String("type", "t", "serialport", "backend server type. (vsock, serialport)"),
      cli::Flag::Bool("version", "v", "version"),
      cli::Flag::String("log-file", "", "", "log to file instead of stdout. log file will be limited to 1MB"),
      cli::Flag::Bool("no-rotate", "", "whether rotate log file or not"),
      cli::Flag::Bool("enable-multi-nic-svc", "", "enable multi nic svc feature (always)"),
  };
  app.action = [deps](const cli::Context& ctx) { return Start(OptionsFrom(ctx), deps); };
  return app;
}

namespace {

// Points the process-wide logger at the log file the options name.
Status SetUpLogFile(const Options& options) {
  logging::Std().Log(logging::Level::kInfo, {{"sub-system", "ipvs"}}, "log to file " + options.log_file);
  if (options.no_rotate) {
    base::Fd fd(::open(options.log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return Error("failed to open log file " + options.log_file);
    logging::Std().SetOutput(logging::FdWriter::Own(std::move(fd)));
  } else {
    logging::RotationOptions rotation{.path = options.log_file};  // 1 MiB, 3 backups, 28 days
    logging::Std().SetOutput(std::make_unique<logging::RotatingWriter>(std::move(rotation)));
  }
  return base::Ok();
}

Result<std::unique_ptr<backend::BackEnd>> NewBackEnd(const Options& options, const Deps& deps) {
  if (options.type == "vsock") {
    // The flag is a signed integer; its low 32 bits are the port (-1: any).
    return std::unique_ptr<backend::BackEnd>(new vsock::vsockConn(static_cast<uint32_t>(options.vsock_port)));
  }
  if (options.type == "serialport") {
    auto be = deps.new_serial_port(options.serialport_name);
    if (!be.ok()) return Error::Wrap("new serial port backend", std::move(be).error());
    return be;
  }
  return Error("unknown backend type " + options.type);
}

Status StartServing(const Options& options, const Deps& deps) {
  auto backend = NewBackEnd(options, deps);
  if (!backend.ok()) return std::move(backend).error();
  stackdump::SetupDumpStackTrap();
  std::unique_ptr<v1::IPVSServiceServer> service;  // declared first: outlives the server calling it
  grpc::ServerOptions server_options;
  // A connection or call refused for a spent budget (or a thread the system
  // would not give) is worth a record: the host sees only a refusal.
  server_options.refusal_log = [](const std::string& line) { logging::Logger().Warning(line); };
  // The buffers of a host's calls are not needed while no host is connected.
  server_options.on_idle = base::GiveBackIdleMemory;
  grpc::Server server(std::move(server_options));
  server.SetInterceptor(BadRequestLogger);
  auto built = deps.build_service(options.enable_multi_nic_svc);
  if (!built.ok()) return Error::Wrap("new service", std::move(built).error());
  service = std::move(built).value();
  if (Status st = deps.register_service(server, *service); !st.ok()) {
    return Error::Wrap("register grpc service", std::move(st).error());
  }
  if (deps.serve) {
    deps.serve(server, **backend);
    return base::Ok();
  }
  ServeForever(server, **backend);
}

}  // namespace

Status Start(const Options& options, const Deps& deps) {
  std::ostream& out = deps.out ? *deps.out : std::cout;
  if (options.version) {
    out << "balsard " << version::GetVersion(version::Version, version::GitCommit, version::BuildTime) << "\n";
    out.flush();
    return base::Ok();
  }
  if (!options.log_file.empty()) BASE_RETURN_IF_ERROR(SetUpLogFile(options));
  logging::Std().SetLayout(logging::Layout::kPlain);
  logging::SetLogger(logging::Entry().WithField("sub-system", "ipvs"));
  return StartServing(options, deps);
}

int Main(const std::vector<std::string>& args, const Deps& deps) {
  std::ostream& out = deps.out ? *deps.out : std::cout;
  std::ostream& err = deps.err ? *deps.err : std::cerr;
  Status st = cli::Run(App(deps), args, out);
  if (st.ok()) return 0;
  // Closes a log file opened for this run before the process ends.
  logging::Std().SetOutput(logging::FdWriter::Borrow(2));
  err << "ipvs service: " << st.error().Text() << "\n";
  err.flush();
  return 1;
}

bool IsEndOfStream(const base::Error& error) { return error.Text() == "EOF"; }

namespace {

// Serves on the listener until accepting fails; the listener is released
// before the caller tears the backend down.
Status ServeOn(grpc::Server& server, std::unique_ptr<backend::Listener> listener) {
  return server.Serve(*listener);
}

}  // namespace

void ServeCycle(grpc::Server& server, backend::BackEnd& backend,
                const std::function<void(std::chrono::milliseconds)>& sleep) {
  const logging::Entry& log = logging::Logger();
  log.Info("rpc serve");
  // A cycle begins idle, after start-up or after the last host's session:
  // what that work left in the allocator and the code pages it touched are
  // given back while the cycle waits for a host.
  base::GiveBackIdleMemory();
  auto listener = backend.Listen();
  if (!listener.ok()) {
    log.Errorf("failed to listen: %s", listener.error().Text().c_str());
    sleep(std::chrono::milliseconds(100));
    return;
  }
  log.Info("rpc serve begin");
  Status st = ServeOn(server, std::move(listener).value());
  if (!st.ok() && !IsEndOfStream(st.error())) log.Errorf("rpc serve error: %s", st.error().Text().c_str());
  (void)backend.Teardown();
  log.Info("rpc serve end");
}

void ServeForever(grpc::Server& server, backend::BackEnd& backend) {
  auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (;;) ServeCycle(server, backend, sleep);
}

grpc::Status TimeRequest(grpc::CallContext& ctx, const std::function<grpc::Status()>& next,
                         const MonotonicClock& clock) {
  auto start = clock();
  grpc::Status status = next();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(clock() - start).count() > 500) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start);
    logging::Logger().Infof("request %s elapse %s", std::string(ctx.FullMethod()).c_str(),
                            logging::FormatDuration(elapsed).c_str());
  }
  return status;
}

grpc::Status BadRequestLogger(grpc::CallContext& ctx, const std::function<grpc::Status()>& next) {
  return TimeRequest(ctx, next, [] { return std::chrono::steady_clock::now(); });
}

}  // namespace balsard
