/*
 * Feeds hand-made request bodies to DispatchRequest and checks each outcome: whether an answer was
 * queued, what it holds, and whether the returned status asks to stop the connection. The method
 * table has one entry, whose handler echoes or fails, and an in-memory queue stands in for the
 * connection's, so no socket or thread takes part.
 */
#include "ostrel/ttrpc/dispatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/ttrpc/test_peer.h"

namespace ttrpc {
namespace {

using testing::RequestBody;

class RecordingQueue : public AnswerQueue {
 public:
  // Succeeds every time, so an error returned by dispatch in this test can come only from the
  // handler.
  base::Status Send(uint32_t stream_id, std::string body) override {
    sent.emplace_back(stream_id, std::move(body));
    return base::Ok();
  }
  std::vector<std::pair<uint32_t, std::string>> sent;
};

// Answers with the request payload echoed, or fails without answering when
// the payload is "bad".
class EchoHandler : public MethodHandler {
 public:
  base::Status Handle(const Context& ctx, envelope::Request&& req) const override {
    if (req.payload() == "bad") return base::Error("payload does not decode");
    envelope::Response r;
    // Makes the status present although it stays empty; the has_status check below needs that.
    r.mutable_status();
    r.set_payload(req.payload());
    return ctx.answers->Send(ctx.stream_id, r.SerializeAsString());
  }
};

TEST(DispatchTest, Outcomes) {
  MethodTable table;
  table["/demo.Echo/Ping"] = std::make_shared<EchoHandler>();
  struct Case {
    const char* name;
    std::string body;
    bool stop;          // dispatch asks to stop the connection
    bool answered;
    // This and the two fields after it are compared only when answered is true.
    int code;
    std::string message;
    std::string payload;
  };
  // Lookup takes the whole path, so "Pings" does not match "Ping". The undecodable body announces
  // five bytes for field 1 but carries two.
  const Case cases[] = {
      {"known path", RequestBody("demo.Echo", "Ping", "hi"), false, true, 0, "", "hi"},
      {"empty payload is a message", RequestBody("demo.Echo", "Ping", ""), false, true, 0, "", ""},
      {"unknown method", RequestBody("demo.Echo", "Pings"), false, true, 3, "/demo.Echo/Pings does not exist", ""},
      {"unknown service", RequestBody("oam.AgentService", "CopyFile"), false, true, 3,
       "/oam.AgentService/CopyFile does not exist", ""},
      {"empty envelope", "", false, true, 3, "// does not exist", ""},
      {"envelope does not decode", std::string("\x0a\x05zz", 4), false, true, 3,
       "Request: truncated length-delimited field 1", ""},
      {"handler refuses payload", RequestBody("demo.Echo", "Ping", "bad"), true, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<RecordingQueue>();
    const auto status = DispatchRequest(table, Context{7, queue}, c.body);
    EXPECT_EQ(!status.ok(), c.stop);
    // Must hold before sent[0] is read below; a mismatch ends the whole test, not just this case.
    ASSERT_EQ(queue->sent.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    EXPECT_EQ(queue->sent[0].first, 7u);
    const auto r = testing::ParseResponse(queue->sent[0].second);
    EXPECT_TRUE(r.has_status());
    EXPECT_EQ(r.status().code(), c.code);
    EXPECT_EQ(r.status().message(), c.message);
    EXPECT_EQ(r.payload(), c.payload);
  }
}

}  // namespace
}  // namespace ttrpc
