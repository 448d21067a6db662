// Fuzz target: the agent's request payloads. The first input byte picks one
// of the six methods of oam.AgentService, the rest is the Request payload;
// the method handler checks and decodes it, runs the (fake) operation and
// encodes the answer. Whatever the payload, a handler either refuses it
// (returns an error and sends nothing) or sends exactly one answer for the
// call's stream, and that answer is a well-formed Response whose status
// message is valid UTF-8 (clients cannot decode it otherwise).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz/agent/fake_agent_service.h"
#include "protocols/agent_ttrpc.h"
#include "ostrel/ttrpc/envelope.pb.h"

namespace {

struct Answer {
  uint32_t stream_id;
  std::string body;
};

class CollectingQueue : public ttrpc::AnswerQueue {
 public:
  base::Status Send(uint32_t stream_id, std::string response_body) override {
    answers.push_back(Answer{stream_id, std::move(response_body)});
    return base::Ok();
  }
  std::vector<Answer> answers;
};

const char* const kMethods[] = {
    "/oam.AgentService/CopyFile",      "/oam.AgentService/ReadFileByOffset", "/oam.AgentService/RunCommand",
    "/oam.AgentService/RunCommandExt", "/oam.AgentService/ReadLast",         "/oam.AgentService/GetVersion",
};

const ttrpc::MethodTable& Table() {
  static const ttrpc::MethodTable* table =
      new ttrpc::MethodTable(oam::create_agent_service(std::make_shared<fuzzing::FakeAgentService>()));
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* method = kMethods[data[0] % std::size(kMethods)];
  auto it = Table().find(method);
  if (it == Table().end()) __builtin_trap();
  ttrpc::envelope::Request request;
  request.set_service("oam.AgentService");
  request.set_method(std::string(method).substr(sizeof("/oam.AgentService/") - 1));
  request.set_payload(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  auto queue = std::make_shared<CollectingQueue>();
  const ttrpc::Context ctx{7, queue};
  const base::Status st = it->second->Handle(ctx, std::move(request));
  if (!st.ok()) {
    if (!queue->answers.empty()) __builtin_trap();  // refused, yet answered
    return 0;
  }
  if (queue->answers.size() != 1 || queue->answers[0].stream_id != 7) __builtin_trap();
  ttrpc::envelope::Response response;
  if (!response.ParseFromString(queue->answers[0].body)) __builtin_trap();
  if (!base::IsValidUtf8(response.status().message())) __builtin_trap();
  if (response.status().code() == 0 && !response.status().message().empty()) __builtin_trap();
  return 0;
}
