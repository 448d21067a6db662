/*
 * Calls the guest agent over one connection, opened on first use and then kept, and reads file
 * ranges through it. Do connects, lets Call send the request and decode the answer, and turns the
 * result into an exit code: kExitTransport when no usable answer came, kExitFailed when the agent
 * answered with an error. ReadRange repeats Do and hands each chunk to the sink.
 */
#include "tools/ostrelctl/agent.h"

#include <algorithm>

#include "protocols/agent.pb.h"
#include "tools/common/exit_codes.h"

namespace ostrelctl {

base::Status Agent::Connect() {
  if (client_) return base::Ok();
  auto fd = dial_();
  if (!fd.ok()) return std::move(fd).error();
  client_.emplace(std::move(*fd));
  return base::Ok();
}

base::Status Agent::Call(const std::string& method, const google::protobuf::MessageLite& req,
                         google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout,
                         int* code, std::string* message) {
  if (!client_) return base::Error("not connected");
  auto reply = client_->Call(kService, method, req.SerializeAsString(), timeout);
  if (!reply.ok()) return std::move(reply).error();
  *code = reply->code;
  *message = reply->message;
  // The payload is decoded only on code 0. Another code still returns Ok here, and the caller must
  // look at *code.
  if (reply->code == 0 && !resp->ParseFromString(reply->payload)) {
    return base::Error("the agent's " + method + " answer does not decode");
  }
  return base::Ok();
}

Outcome Agent::Do(const std::string& method, const google::protobuf::MessageLite& req,
                  google::protobuf::MessageLite* resp, std::optional<std::chrono::milliseconds> timeout) {
  if (auto connected = Connect(); !connected.ok()) {
    return {tools::kExitTransport, "cannot reach the agent: " + connected.error().Text()};
  }
  int code = 0;
  std::string message;
  if (auto st = Call(method, req, resp, timeout, &code, &message); !st.ok()) {
    return {tools::kExitTransport, method + ": " + st.error().Text()};
  }
  if (code != 0) return {tools::kExitFailed, message};
  return {};
}

Outcome ReadRange(Agent& agent, std::optional<std::chrono::milliseconds> timeout, const std::string& path,
                  uint64_t offset, std::optional<uint64_t> limit, const ReadSink& sink) {
  uint64_t got = 0;
  // A limit of 0 sends no request at all.
  while (!limit || got < *limit) {
    oam::ReadFileByOffsetRequest req;
    req.set_path(path);
    req.set_offset(offset);
    // The last request shrinks to fit: with a limit of 10 and 7 bytes read, it asks for at most 3.
    req.set_length(limit ? std::min(kDefaultChunk, *limit - got) : kDefaultChunk);
    oam::ReadFileByOffsetResponse resp;
    if (Outcome o = agent.Do("ReadFileByOffset", req, &resp, timeout); !o.ok()) return o;
    // Without this an empty answer would leave the offset unchanged and the loop could repeat
    // forever.
    if (resp.data().empty()) break;
    // Advances by what arrived, not by what was asked, so a short answer leaves no gap.
    offset += resp.data().size();
    got += resp.data().size();
    if (Outcome o = sink(resp.data()); !o.ok()) return o;
    // Checked after the sink has the chunk; it saves a further request at the end of the file.
    if (offset >= resp.file_size()) break;
  }
  return {};
}

}  // namespace ostrelctl
