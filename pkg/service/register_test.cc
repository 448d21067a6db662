// The object served on a real gRPC server through the control protocol's
// server over it, called by the gRPC client over a Unix socket.
#include "pkg/grpc/test_util.h"
#include "pkg/service/service_fixture_test.h"

namespace service::testing {
namespace {

using RegisterTest = ServiceFixture;

TEST_F(RegisterTest, CallsReachTheObjectAndErrorsCarryTheirText) {
  Make(/*gate=*/false);
  grpc::Server server;
  v1::RegisterIPVSServiceServer(server, *svc);
  grpc::testing::ServingServer serving(server);
  ASSERT_TRUE(serving.ok());
  auto client = serving.Connect();
  ASSERT_NE(client, nullptr);

  v1::NewServiceRequest add;
  *add.mutable_vs() = VS("10.0.0.1");
  std::string out;
  auto st = client->Call("/v1.IPVSService/NewService", add.SerializeAsString(), &out);
  EXPECT_TRUE(st.ok()) << st.message();
  st = client->Call("/v1.IPVSService/NewService", add.SerializeAsString(), &out);
  EXPECT_EQ(st, grpc::Status(grpc::Code::kUnknown, "file exists"));

  v1::NewDestinationRequest noRS;
  *noRS.mutable_vs() = VS("10.0.0.1");
  st = client->Call("/v1.IPVSService/NewDestination", noRS.SerializeAsString(), &out);
  EXPECT_EQ(st, grpc::Status(grpc::Code::kUnknown, "convert to ipvs dest: real server should not be empty"));

  st = client->Call("/v1.IPVSService/GetServiceList", "", &out);
  ASSERT_TRUE(st.ok()) << st.message();
  v1::GetServiceListResponse list;
  ASSERT_TRUE(list.ParseFromString(out));
  ASSERT_EQ(list.sl().si_size(), 1);
  EXPECT_EQ(list.sl().si(0).vs().address(), "10.0.0.1");

  v1::SetMultiNICSupportRequest on;
  on.set_enable(true);
  st = client->Call("/v1.IPVSService/SetMultiNICSupport", on.SerializeAsString(), &out);
  ASSERT_TRUE(st.ok()) << st.message();
  v1::SetMultiNICSupportResponse resp;
  ASSERT_TRUE(resp.ParseFromString(out));
  EXPECT_TRUE(resp.result());

  client.reset();
  (void)serving.Stop();  // Serve ends with the close error of the listener
}

}  // namespace
}  // namespace service::testing
