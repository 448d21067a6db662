// The agent's server: AgentServer, the implementation of oam.AgentService on
// top of the operations in ostrel/ops, and new_server, which binds the ttrpc
// server and registers the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ostrel/ttrpc/server.h"
#include "protocols/agent_ttrpc.h"

namespace ostrel {

// Stateless; one instance serves every call on every thread.
class AgentServer final : public oam::AgentService {
 public:
  ops::Result<oam::Empty> copy_file(const ttrpc::Context& ctx, oam::CopyFileRequest req) const override;
  ops::Result<oam::ReadFileByOffsetResponse> read_file_by_offset(const ttrpc::Context& ctx,
                                                                     oam::ReadFileByOffsetRequest req) const override;
  ops::Result<oam::RunCommandResponse> run_command(const ttrpc::Context& ctx,
                                                       oam::RunCommandRequest req) const override;
  ops::Result<oam::RunCommandExtResponse> run_command_ext(const ttrpc::Context& ctx,
                                                              oam::RunCommandExtRequest req) const override;
  ops::Result<oam::ReadLastResponse> read_last(const ttrpc::Context& ctx, oam::ReadLastRequest req) const override;
  ops::Result<oam::GetVersionResponse> get_version(const ttrpc::Context& ctx, oam::Empty req) const override;
};

// host, then ":" and port unless port is 0: "vsock://-1:2048".
std::string ServerAddress(std::string_view host, uint16_t port);

// Binds a ttrpc server to ServerAddress(host, port) with the agent's table
// registered, not started. Prints "start server <address>" first.
base::Result<std::unique_ptr<ttrpc::Server>> try_new_server(std::string_view host, uint16_t port,
                                                             const ttrpc::Limits& limits = {});

// try_new_server, ending the program (status 101) when binding fails.
std::unique_ptr<ttrpc::Server> new_server(std::string_view host, uint16_t port, const ttrpc::Limits& limits = {});

}  // namespace ostrel
