#include "ostrel/src/run.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/memory.h"
#include "base/utf8.h"
#include "ostrel/ops/version.h"
#include "ostrel/src/ctrl_c.h"
#include "ostrel/src/fatal.h"
#include "ostrel/src/rpc_server.h"
#include "ostrel/src/shutdown_channel.h"

namespace ostrel {
namespace {

// Installs the interrupt callback, then announces that the agent runs and
// leaves a note for the main thread. On failure the sender dies with this
// thread, which ends the main thread's wait.
void SetUp(ShutdownChannel::Sender sender) {
  SetThreadName("ctrl-c-setup");
  auto shared = std::make_shared<ShutdownChannel::Sender>(std::move(sender));
  auto status = SetCtrlCHandler([shared] { return shared->Send(); });
  if (!status.ok()) {
    Diagnose("Error setting Ctrl-C handler: " + status.error().Text());
    return;
  }
  std::printf("Server is running, press Ctrl + C to exit\n");
  std::fflush(stdout);
  shared->Note();
}

}  // namespace

int Run(int argc, char** argv, std::string_view host, uint16_t port, const ttrpc::Limits& limits) {
  // A client that hangs up must give EPIPE on write, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  SetThreadName("main", /*is_main=*/true);
  for (int i = 0; i < argc; ++i) {
    if (!base::IsValidUtf8(argv[i])) Fatal("command-line argument " + std::to_string(i) + " is not valid UTF-8");
  }
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) {
    std::printf("%s\n", ops::get_version().c_str());
    return 0;
  }
  std::unique_ptr<ttrpc::Server> server = new_server(host, port, limits);
  server->OnIdle(base::GiveBackIdleMemory);
  if (auto started = server->Start(); !started.ok()) Fatal("start server: " + started.error().Text());

  auto [sender, receiver] = ShutdownChannel::Make();
  std::thread set_up;
  try {
    set_up = std::thread(SetUp, std::move(sender));
  } catch (const std::system_error& e) {
    Fatal(std::string("start set-up thread: ") + e.what());
  }
  // The note says start-up is over: once the set-up thread has ended (it
  // has nothing left that could block), its pages and those of start-up
  // are given back. Not before: a thread's exit touches much code again.
  const auto started = [&set_up] {
    set_up.join();
    base::GiveBackIdleMemory();
  };
  if (auto got = receiver.Recv(started); !got.ok()) Fatal(got.error().Text());

  // Running calls are abandoned: the server is released without draining.
  server.reset();
  std::fflush(stdout);
  // Threads may still be inside calls; end without running static
  // destructors underneath them.
  std::_Exit(0);
}

}  // namespace ostrel
