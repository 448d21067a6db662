/*
 * Tests the service's handlers through a real client and server, so that routing, decoding, the
 * interceptor and the encoding of answers are all exercised. The fixture serves a RecordingService
 * and notes the last method name its interceptor saw. A separate test serves a ListService, whose
 * two optional members choose whether GetServiceList answers from its message, from ready bytes or
 * with an error. Both set the interceptor and register the handlers before serving starts.
 */
#include "pkg/api/v1/api_service.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/grpc/test_util.h"

namespace v1 {
namespace {

using grpc::Code;

// Records what reached it; NewService fails when vs is absent, as the real
// conversion does, and echoes a destination's fields otherwise.
class RecordingService : public UnimplementedIPVSServiceServer {
 public:
  base::Result<CommonResponse> NewService(Ctx&, const NewServiceRequest& req) override {
    if (!req.has_vs()) {
      // Wrap joins the two texts with ": ", which the failure test expects in full.
      return base::Error::Wrap("convert to ipvs service", base::Error("virtual server should not be empty"));
    }
    last_vs = req.vs();
    return CommonResponse();
  }
  base::Result<GetServicesResponse> GetServices(Ctx&, const GetServicesRequest&) override {
    return GetServicesResponse();
  }
  base::Result<SetMultiNICSupportResponse> SetMultiNICSupport(Ctx&, const SetMultiNICSupportRequest& r) override {
    SetMultiNICSupportResponse resp;
    // Echoes the request's flag, so a test can produce both a default answer and one that is not.
    resp.set_result(r.enable());
    return resp;
  }
  base::Result<GetDestinationsResponse> GetDestinations(Ctx&, const GetDestinationsRequest& r) override {
    GetDestinationsResponse resp;
    RealServer* rs = resp.add_rss();
    rs->set_address(r.vs().address());
    // A negative value shows that the sign survives the encoding and decoding.
    rs->set_weight(-7);
    rs->set_activeconn(1);
    return resp;
  }
  VirtualServer last_vs;
};

// Members are destroyed in reverse order of declaration: the client goes first, then the serving
// object, the server and last the implementation its handlers refer to. Keep this order when
// adding members.
class ApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterIPVSServiceServer(server_, impl_);
    server_.SetInterceptor([this](grpc::CallContext& ctx, const std::function<grpc::Status()>& next) {
      // Makes a copy, because FullMethod returns only a view and the tests read the name after the
      // call has ended.
      intercepted_ = std::string(ctx.FullMethod());
      return next();
    });
    serving_ = std::make_unique<grpc::testing::ServingServer>(server_);
    client_ = serving_->Connect();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client_
    // without checking it.
    ASSERT_NE(client_, nullptr);
  }
  grpc::Status Call(const std::string& method, const std::string& req, std::string* resp) {
    return client_->Call("/v1.IPVSService/" + method, req, resp);
  }

  RecordingService impl_;
  grpc::Server server_;
  std::unique_ptr<grpc::testing::ServingServer> serving_;
  std::unique_ptr<grpc::Client> client_;
  std::string intercepted_;
};

TEST_F(ApiServiceTest, EveryMethodIsRoutedAndUnbuiltOnesSayNotImplemented) {
  // These are the eight operations RecordingService does not override. The other four are called
  // in the next test.
  const char* unbuilt[] = {"GetService",     "UpdateService",     "DelService",     "Flush",
                           "NewDestination", "UpdateDestination", "DelDestination", "GetServiceList"};
  for (const char* m : unbuilt) {
    SCOPED_TRACE(m);
    std::string resp;
    grpc::Status st = Call(m, "", &resp);
    EXPECT_EQ(st, grpc::Status(Code::kUnknown, "not implemented"));
    // The interceptor saw the call although the operation failed, and the name it saw proves which
    // path was routed.
    EXPECT_EQ(intercepted_, std::string("/v1.IPVSService/") + m);
  }
}

TEST_F(ApiServiceTest, RequestsDecodeAndAnswersEncode) {
  NewServiceRequest req;
  req.mutable_vs()->set_address("10.0.0.1");
  req.mutable_vs()->set_protocol("tcp");
  req.mutable_vs()->set_port(80);
  req.mutable_vs()->set_scheduler("rr");
  // Starts with a value that is not empty, so the check below shows that the call replaced it with
  // the empty answer.
  std::string resp = "x";
  ASSERT_TRUE(Call("NewService", req.SerializeAsString(), &resp).ok());
  EXPECT_EQ(resp, "");  // CommonResponse is empty
  // Compares the encoded forms, which covers all the fields set above at once.
  EXPECT_EQ(impl_.last_vs.SerializeAsString(), req.vs().SerializeAsString());

  // Answers whose fields all hold defaults travel as zero bytes.
  resp = "x";
  ASSERT_TRUE(Call("GetServices", "", &resp).ok());
  EXPECT_EQ(resp, "");
  // enable stays false, so result is false too, and a default value takes no bytes in the answer.
  SetMultiNICSupportRequest off;
  ASSERT_TRUE(Call("SetMultiNICSupport", off.SerializeAsString(), &resp).ok());
  EXPECT_EQ(resp, "");
  SetMultiNICSupportRequest on;
  on.set_enable(true);
  ASSERT_TRUE(Call("SetMultiNICSupport", on.SerializeAsString(), &resp).ok());
  SetMultiNICSupportResponse on_resp;
  ASSERT_TRUE(on_resp.ParseFromString(resp));
  EXPECT_TRUE(on_resp.result());

  // Counters in a request are accepted (and ignored by the operations).
  GetDestinationsRequest dreq;
  dreq.mutable_vs()->set_address("fd00::1");
  ASSERT_TRUE(Call("GetDestinations", dreq.SerializeAsString(), &resp).ok());
  GetDestinationsResponse dresp;
  ASSERT_TRUE(dresp.ParseFromString(resp));
  ASSERT_EQ(dresp.rss_size(), 1);
  EXPECT_EQ(dresp.rss(0).address(), "fd00::1");
  EXPECT_EQ(dresp.rss(0).weight(), -7);
}

TEST_F(ApiServiceTest, FailuresCarryTheirStatus) {
  std::string resp;
  // Absent vs decodes fine and the operation's full error text comes back.
  EXPECT_EQ(Call("NewService", "", &resp),
            grpc::Status(Code::kUnknown, "convert to ipvs service: virtual server should not be empty"));
  // Undecodable bytes never reach the operation or the interceptor.
  intercepted_.clear();
  // The bytes announce a field 1 of five bytes but only one follows, so parsing fails.
  grpc::Status st = Call("NewService", "\x0a\x05\x0a", &resp);
  EXPECT_EQ(st.code(), Code::kInternal);
  // rfind with position 0 tests for a prefix. The rest of the message is left open, so the
  // parser's wording may change.
  EXPECT_EQ(st.message().rfind("grpc: error unmarshalling request: ", 0), 0u) << st.message();
  EXPECT_EQ(intercepted_, "");
  EXPECT_EQ(Call("Nope", "", &resp),
            grpc::Status(Code::kUnimplemented, "unknown method Nope for service v1.IPVSService"));
}

// A minimal context that lets a test call an operation directly, without a server.
class NoCallContext : public grpc::CallContext {
 public:
  std::string_view FullMethod() const override { return ""; }
  bool Cancelled() const override { return false; }
  grpc::Status Intercept(const std::function<grpc::Status()>& next) override { return next(); }
};

// GetServiceList's tree answer (or tree_error), and an encoded answer that
// replaces the default encoding when set.
class ListService : public UnimplementedIPVSServiceServer {
 public:
  base::Result<GetServiceListResponse> GetServiceList(Ctx&, const GetServiceListRequest&) override {
    if (tree_error) return *tree_error;
    GetServiceListResponse resp;
    ServiceItem* item = resp.mutable_sl()->add_si();
    item->mutable_vs()->set_address("10.0.0.1");
    item->add_rs()->set_address("192.168.1.2");
    return resp;
  }
  EncodedResult GetServiceListEncoded(Ctx& ctx, const GetServiceListRequest& req) override {
    // Returns a copy, so the same answer stays set for later calls. It is tested before the tree,
    // so encoded wins when both members are set.
    if (encoded) return *encoded;
    // The qualified name calls the base version and not this override again, which would recurse
    // without end. The base version then reaches the GetServiceList above through its virtual
    // call.
    return IPVSServiceServer::GetServiceListEncoded(ctx, req);
  }
  std::optional<base::Error> tree_error;
  std::optional<EncodedResult> encoded;
};

// GetServiceList is answered from its encoded form: by default the tree's
// encoding (an operation error is status 2); an override's bytes or status
// go out unchanged, through the interceptor. The status comes from the
// encoder, never from an error's text.
TEST(ApiServiceListTest, AnswersTheEncodedForm) {
  ListService impl;
  grpc::Server server;
  RegisterIPVSServiceServer(server, impl);
  int intercepted = 0;
  server.SetInterceptor([&](grpc::CallContext&, const std::function<grpc::Status()>& next) {
    ++intercepted;
    return next();
  });
  grpc::testing::ServingServer serving(server);
  auto client = serving.Connect();
  ASSERT_NE(client, nullptr);
  auto call = [&](std::string* resp) { return client->Call("/v1.IPVSService/GetServiceList", "", resp); };
  std::string resp;
  ASSERT_TRUE(call(&resp).ok());
  NoCallContext ctx;
  // The expected bytes come from calling the operation directly, so the test does not repeat the
  // message's contents.
  EXPECT_EQ(resp, impl.GetServiceList(ctx, {})->SerializeAsString());

  impl.tree_error = base::Error::Wrap("get ipvs svc list", base::Error("boom"));
  EXPECT_EQ(call(&resp), grpc::Status(Code::kUnknown, "get ipvs svc list: boom"));
  // An operation error that merely reads like the encoding failure stays 2.
  impl.tree_error = base::Error(std::string(kMarshalError));
  EXPECT_EQ(call(&resp), grpc::Status(Code::kUnknown, std::string(kMarshalError)));

  // The length is given because the second byte is zero and would otherwise end the string.
  // tree_error is still set from above, so success shows that the message was not asked for.
  impl.encoded = EncodedResult(std::string("\x0a\x00", 2));
  ASSERT_TRUE(call(&resp).ok());
  EXPECT_EQ(resp, std::string("\x0a\x00", 2));
  // The two statuses differ in code, 2 here and 13 below, and both must reach the client
  // unchanged.
  impl.encoded = EncodedResult(grpc::Status::FromError(base::Error("boom")));
  EXPECT_EQ(call(&resp), grpc::Status(Code::kUnknown, "boom"));
  impl.encoded = EncodedResult(MarshalError());
  EXPECT_EQ(call(&resp), grpc::Status(Code::kInternal, "grpc: error while marshaling: proto: cannot encode message"));
  // One for each call through the client above, failed ones included. The direct call to
  // GetServiceList does not count, since it bypasses the server.
  EXPECT_EQ(intercepted, 6);
}

}  // namespace
}  // namespace v1
