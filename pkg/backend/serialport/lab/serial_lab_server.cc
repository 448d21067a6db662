// Guest side of the serial-port lab scenario: finds the port by name and
// runs serve cycles the way balsard's serve loop does (Listen, accept until
// the session ends, Teardown), echoing every stream. Ends after the given
// number of cycles (default 1); prints one line per cycle end.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/backend/serialport/serialport.h"
#include "pkg/backend/testing/stream_queue.h"

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 1;
  auto backend = serialport::NewSerialPort(serialport::kDefaultPortName);
  if (!backend.ok()) {
    std::fprintf(stderr, "start: %s\n", backend.error().Text().c_str());
    return 1;
  }
  for (int cycle = 1; cycle <= cycles;) {
    auto listener = (*backend)->Listen();
    if (!listener.ok()) {
      std::fprintf(stderr, "failed to listen: %s\n", listener.error().Text().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::vector<std::thread> echoes;
    // The session's streams, each as a blocking connection for its echo.
    backend::testing::StreamQueue served(*(*listener)->AsStreams());
    for (;;) {
      auto s = served.Accept(std::chrono::hours(24));
      if (!s.ok()) {
        std::printf("cycle %d ended: %s\n", cycle, s.error().Text().c_str());
        break;
      }
      echoes.emplace_back([st = std::move(*s)] {
        char buf[16384];
        for (;;) {
          auto r = st->Read(buf, sizeof buf);
          if (!r.ok() || *r == 0 || !st->Write(buf, *r).ok()) break;
        }
        st->Close();
      });
    }
    (*listener)->Close();
    for (auto& t : echoes) t.join();
    auto st = (*backend)->Teardown();
    std::printf("cycle %d teardown: %s\n", cycle, st.ok() ? "ok" : st.error().Text().c_str());
    std::fflush(stdout);
    cycle++;
  }
  return 0;
}
