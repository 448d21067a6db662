/*
 * Drives requests through the real dispatcher and method table, with a fake service behind them
 * and a recording queue where the connection would be. Call does one round trip and reports
 * whether the dispatcher returned an error and which Response, if any, was sent. The table shares
 * the fixture's service object, so a test that sets its failure changes what the handlers answer
 * from then on.
 */
#include "protocols/agent_ttrpc.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "ostrel/ttrpc/dispatch.h"
#include "ostrel/ttrpc/test_peer.h"

namespace oam {
namespace {

// Answers from the request's own fields so a test sees the request arrived
// decoded; fails every call with `failure` when it is set.
class FakeService : public AgentService {
 public:
  std::optional<ops::AgentError> failure;

  template <typename T>
  ops::Result<T> Answer(T answer) const {
    // Returns a copy, so failure stays set and a loop over several methods fails each time.
    if (failure) return *failure;
    return answer;
  }
  ops::Result<Empty> copy_file(const ttrpc::Context&, CopyFileRequest) const override { return Answer(Empty()); }
  ops::Result<ReadFileByOffsetResponse> read_file_by_offset(const ttrpc::Context&,
                                                           ReadFileByOffsetRequest req) const override {
    ReadFileByOffsetResponse r;
    // The sum shows that both numbers arrived: offset 4 and length 100 give 104.
    r.set_file_size(req.offset() + req.length());
    r.set_data(req.path());
    return Answer(r);
  }
  ops::Result<RunCommandResponse> run_command(const ttrpc::Context&, RunCommandRequest req) const override {
    RunCommandResponse r;
    r.set_output(req.command());
    return Answer(r);
  }
  ops::Result<RunCommandExtResponse> run_command_ext(const ttrpc::Context&, RunCommandExtRequest req) const override {
    RunCommandExtResponse r;
    // With arguments the code is negative, to exercise the long encoding of a negative int32.
    // Without them each field keeps its default, and proto3 writes no bytes at all for such a
    // message.
    r.set_exit_code(req.args_size() == 0 ? 0 : -1);
    if (req.args_size() > 0) r.set_stdout(req.args(0));
    return Answer(r);
  }
  ops::Result<ReadLastResponse> read_last(const ttrpc::Context&, ReadLastRequest req) const override {
    ReadLastResponse r;
    r.set_data(req.path());
    return Answer(r);
  }
  ops::Result<GetVersionResponse> get_version(const ttrpc::Context&, Empty) const override {
    GetVersionResponse r;
    r.set_agent_version("9.9.9-test");
    return Answer(r);
  }
};

class RecordingQueue : public ttrpc::AnswerQueue {
 public:
  // Always succeeds, so an error seen by Call never stems from sending.
  base::Status Send(uint32_t stream_id, std::string body) override {
    sent.emplace_back(stream_id, std::move(body));
    return base::Ok();
  }
  std::vector<std::pair<uint32_t, std::string>> sent;
};

// The two vary separately: a failed operation gives a response and no stop, an undecodable payload
// a stop and no response.
struct Outcome {
  bool stop = false;  // the handler returned an error (connection stops)
  std::optional<ttrpc::envelope::Response> response;
};

class AgentTtrpcTest : public ::testing::Test {
 protected:
  // Reads the queue as soon as the dispatcher returns, which works because Handle sends its answer
  // before returning.
  Outcome Call(const std::string& method, const std::string& payload) {
    auto queue = std::make_shared<RecordingQueue>();
    const auto status =
        ttrpc::DispatchRequest(table_, ttrpc::Context{5, queue}, ttrpc::testing::RequestBody(kServiceName, method, payload));
    Outcome out;
    out.stop = !status.ok();
    // None is allowed here, as an undecodable payload gets no answer; two would break the
    // one-answer rule.
    EXPECT_LE(queue->sent.size(), 1u);
    if (!queue->sent.empty()) {
      // The answer must carry the stream id given in the Context above.
      EXPECT_EQ(queue->sent[0].first, 5u);
      out.response = ttrpc::testing::ParseResponse(queue->sent[0].second);
      // Needed beside the code checks in the tests: an absent status would also read as code 0
      // with an empty message.
      EXPECT_TRUE(out.response->has_status());
    }
    return out;
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  // Must stay declared after service_: members are initialized in declaration order, and this one
  // copies that pointer.
  ttrpc::MethodTable table_ = create_agent_service(service_);
};

TEST_F(AgentTtrpcTest, TableHoldsTheSixPathsSharingOneService) {
  std::vector<std::string> paths;
  for (const auto& [path, handler] : table_) paths.push_back(path);
  // Sorted first, so the test doesn't depend on the table's iteration order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/oam.AgentService/CopyFile", "/oam.AgentService/GetVersion",
                       "/oam.AgentService/ReadFileByOffset", "/oam.AgentService/ReadLast",
                       "/oam.AgentService/RunCommand", "/oam.AgentService/RunCommandExt"}));
  EXPECT_EQ(service_.use_count(), 1 + 6);  // the test's and one per handler
}

TEST_F(AgentTtrpcTest, SuccessAnswersCarryTheEncodedAnswer) {
  CopyFileRequest copy;
  copy.set_dir("/d");
  ReadFileByOffsetRequest rfo;
  rfo.set_path("/f");
  rfo.set_offset(4);
  rfo.set_length(100);
  RunCommandRequest rc;
  rc.set_command("echo hi");
  RunCommandExtRequest rce;
  rce.set_command("ls");
  rce.add_args("-l");
  ReadLastRequest rl;
  rl.set_path("/log");
  struct Case {
    std::string method;
    std::string payload;
    // Gets the payload bytes still encoded, so a case can compare exact bytes or parse them
    // itself.
    std::function<void(const std::string&)> check;
  };
  // The literal payloads are key, length, value: in "\x0a\x04true" the key means field 1,
  // length-delimited, and 4 bytes follow, so the command is "true" with no args. The version
  // answer is 2 + 10 = 12 bytes.
  const Case cases[] = {
      {"CopyFile", copy.SerializeAsString(), [](const std::string& p) { EXPECT_EQ(p, ""); }},
      {"ReadFileByOffset", rfo.SerializeAsString(),
       [](const std::string& p) {
         ReadFileByOffsetResponse r;
         // A failed ASSERT in a lambda leaves only the lambda; the loop goes on to the next case.
         ASSERT_TRUE(r.ParseFromString(p));
         EXPECT_EQ(r.file_size(), 104u);
         EXPECT_EQ(r.data(), "/f");
       }},
      {"RunCommand", rc.SerializeAsString(),
       [](const std::string& p) {
         RunCommandResponse r;
         ASSERT_TRUE(r.ParseFromString(p));
         EXPECT_EQ(r.output(), "echo hi");
       }},
      {"RunCommandExt", rce.SerializeAsString(),
       [](const std::string& p) {
         RunCommandExtResponse r;
         ASSERT_TRUE(r.ParseFromString(p));
         // The one argument "-l" makes the fake return -1. Sign-extended to 64 bits at 7 bits a
         // byte, that takes ten bytes; with the key byte in front, the prefix compared below is 11
         // long.
         EXPECT_EQ(r.exit_code(), -1);
         EXPECT_EQ(r.stdout(), "-l");
         // A negative int32 is a ten-byte varint.
         EXPECT_EQ(p.substr(0, 11), std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
       }},
      {"ReadLast", rl.SerializeAsString(),
       [](const std::string& p) {
         ReadLastResponse r;
         ASSERT_TRUE(r.ParseFromString(p));
         EXPECT_EQ(r.data(), "/log");
       }},
      // Empty payload decodes as Empty; unknown fields are skipped.
      {"GetVersion", "", [](const std::string& p) { EXPECT_EQ(p, std::string("\x0a\x0a" "9.9.9-test", 12)); }},
      {"GetVersion", std::string("\x08\x01\x12\x01x", 5),
       [](const std::string& p) { EXPECT_EQ(p, std::string("\x0a\x0a" "9.9.9-test", 12)); }},
      // exit code 0 and empty outputs: an empty answer, still status 0.
      {"RunCommandExt", std::string("\x0a\x04true", 6), [](const std::string& p) { EXPECT_EQ(p, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Outcome out = Call(c.method, c.payload);
    EXPECT_FALSE(out.stop);
    // Guards the dereferences below; on failure it leaves the whole test, skipping the remaining
    // cases.
    ASSERT_TRUE(out.response.has_value());
    EXPECT_EQ(out.response->status().code(), 0);
    EXPECT_EQ(out.response->status().message(), "");
    c.check(out.response->payload());
  }
}

TEST_F(AgentTtrpcTest, FailuresAreUnknownWithWrappedQuotedText) {
  // The second argument becomes the "Caused by:" part of the expected text.
  service_->failure = ops::AgentError("open guest file \"/x\"", "No such file or directory (os error 2)");
  for (const char* method : {"CopyFile", "ReadFileByOffset", "RunCommand", "RunCommandExt", "ReadLast", "GetVersion"}) {
    SCOPED_TRACE(method);
    // An empty payload is valid for all six requests, since proto3 fields may be absent, so the
    // error comes from the service and not from decoding.
    const Outcome out = Call(method, "");
    EXPECT_FALSE(out.stop);
    ASSERT_TRUE(out.response.has_value());
    EXPECT_EQ(out.response->status().code(), ttrpc::envelope::UNKNOWN);
    // The raw string needs its x delimiter because the text itself contains )" and would otherwise
    // end early. The \n in it are a backslash and an n, as quoting leaves them.
    EXPECT_EQ(out.response->status().message(),
              R"x(Others("open guest file \"/x\"\n\nCaused by:\n    No such file or directory (os error 2)"))x");
    EXPECT_EQ(out.response->payload(), "");
  }
}

TEST_F(AgentTtrpcTest, ResourceExhaustedKeepsItsText) {
  // The sizes are only text here: the fake measures nothing.
  service_->failure = ops::AgentError::ResourceExhausted("answer of 5000000 bytes exceeds the limit of 4128768");
  const Outcome out = Call("ReadLast", "");
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status().code(), ttrpc::envelope::RESOURCE_EXHAUSTED);
  EXPECT_EQ(out.response->status().message(), "answer of 5000000 bytes exceeds the limit of 4128768");
}

TEST_F(AgentTtrpcTest, UndecodablePayloadIsNotAnsweredAndStops) {
  struct Case {
    const char* method;
    std::string payload;
  };
  // Lengths are given explicitly because a payload may hold a zero byte: built from the bare
  // literal, the first would lose its last byte. The args element announces 5 bytes and brings 2.
  // The ReadFileByOffset payload has a complete path "/", then the key of field 3 without a value,
  // so a good start doesn't save it.
  const Case cases[] = {
      {"CopyFile", std::string("\x1a\x01\x00", 3)},     // file_size sent length-delimited
      {"RunCommand", std::string("\x0a\x01\xff", 3)},   // command not UTF-8
      {"RunCommandExt", std::string("\x12\x05" "ab", 4)},  // args element cut short
      {"ReadLast", std::string("\x10", 1)},              // length varint missing
      {"ReadFileByOffset", std::string("\x0a\x01/\x18", 4)},
      {"GetVersion", std::string("\x0b", 1)},            // a group: not proto3
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Outcome out = Call(c.method, c.payload);
    EXPECT_TRUE(out.stop);
    // No failure is set, so the fake would have answered had the call reached it.
    EXPECT_FALSE(out.response.has_value());
  }
}

// The name is one letter off a real one. No handler runs; the dispatcher itself answers, naming
// the full path it looked up.
TEST_F(AgentTtrpcTest, UnknownMethodOfTheService) {
  const Outcome out = Call("CopyFiles", "");
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status().code(), ttrpc::envelope::INVALID_ARGUMENT);
  EXPECT_EQ(out.response->status().message(), "/oam.AgentService/CopyFiles does not exist");
}

}  // namespace
}  // namespace oam
