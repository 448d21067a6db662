// Fuzz target: the input is everything a ttrpc client sends on one
// connection. It goes through a real ttrpc::Connection on a socket pair: the
// frame reader and its limits, the request-thread pool, envelope decoding,
// dispatch by method path and the oam.AgentService handlers (on a fake
// service: no files, no commands), and the answer writer. Whatever arrives,
// the connection must end once the client stops sending, every thread must
// end, and every frame it sends must be a response frame within the size
// limit whose body is a Response with a valid UTF-8 status message.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "base/utf8.h"
#include "fuzz/agent/fake_agent_service.h"
#include "ostrel/ttrpc/connection.h"
#include "ostrel/ttrpc/frame.h"
#include "ostrel/ttrpc/thread_group.h"
#include "protocols/agent_ttrpc.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace {

std::shared_ptr<const ttrpc::MethodTable> Table() {
  static const auto* table = new std::shared_ptr<const ttrpc::MethodTable>(std::make_shared<ttrpc::MethodTable>(
      oam::create_agent_service(std::make_shared<fuzzing::FakeAgentService>())));
  return *table;
}

// Checks the server's output: whole response frames, each body a Response.
void CheckAnswers(const std::string& out) {
  size_t pos = 0;
  while (pos < out.size()) {
    if (out.size() - pos < ttrpc::kHeaderLength) __builtin_trap();  // a torn header
    const ttrpc::FrameHeader h = ttrpc::DecodeHeader(reinterpret_cast<const uint8_t*>(out.data() + pos));
    pos += ttrpc::kHeaderLength;
    if (h.type != ttrpc::kTypeResponse || h.flags != 0 || h.length > ttrpc::kMaxMessageLength) __builtin_trap();
    if (out.size() - pos < h.length) __builtin_trap();  // a torn body
    ttrpc::envelope::Response response;
    if (!response.ParseFromString(out.substr(pos, h.length))) __builtin_trap();
    if (!base::IsValidUtf8(response.status().message())) __builtin_trap();
    pos += h.length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) __builtin_trap();
  base::Fd client(sv[0]);
  auto threads = ttrpc::ThreadGroup::Make();
  auto conn = ttrpc::Connection::Start(base::Fd(sv[1]), Table(), threads);
  if (!conn.ok()) __builtin_trap();
  // The client writes while it reads, as a real one does: answers must not
  // wait for the request bytes to be taken, nor the other way round.
  std::thread writer([&] {
    (void)base::WriteAll(client.get(), data, size);  // fails once the server stops reading
    ::shutdown(client.get(), SHUT_WR);
  });
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = base::ReadSome(client.get(), buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  writer.join();
  conn->reset();
  if (!threads->Wait(std::chrono::seconds(30))) __builtin_trap();  // a thread never ended
  CheckAnswers(out);
  return 0;
}
