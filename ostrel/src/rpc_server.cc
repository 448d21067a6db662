/*
 * Connects the calls of oam.AgentService to the operations in ops and builds the server that
 * carries them. A handler unpacks its request, calls the matching operation, and either passes its
 * error on or puts the result into the response; the two file-reading handlers first reserve room
 * in the connection's answer budget. At start-up new_server goes through try_new_server, which
 * builds the method table, binds the address and registers the table, in that order.
 */
#include "ostrel/src/rpc_server.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ostrel/ops/command.h"
#include "ostrel/ops/file_ops.h"
#include "ostrel/ops/version.h"
#include "ostrel/src/fatal.h"

namespace ostrel {
namespace {

// Holds room in the connection's budget, before the operation allocates it,
// for an answer of up to length bytes of file data: the data and, while the
// answer is encoded, its encoding.
base::Status ReserveAnswer(const ttrpc::Context& ctx, uint64_t length) {
  // The clamp comes before the narrowing and the doubling, so an oversized length counts as
  // kMaxAnswerBytes. A length of 1000 reserves 2000 bytes.
  return ctx.answers->Reserve(2 * static_cast<size_t>(std::min<uint64_t>(length, ops::kMaxAnswerBytes)));
}

// The call cannot be answered any more (the connection is aborted); the
// error only ends it.
ops::AgentError ClosingError(const base::Error& error) { return ops::AgentError(error.Text()); }

}  // namespace

ops::Result<oam::Empty> AgentServer::copy_file(const ttrpc::Context&, oam::CopyFileRequest req) const {
  // Filled by position: the order here must follow the fields of CopyFileArgs.
  const ops::CopyFileArgs args{req.dir(), req.file_name(), req.file_size(), req.offset(), req.data()};
  auto result = ops::copy_file(args);
  if (!result.ok()) return std::move(result).error();
  return oam::Empty();
}

ops::Result<oam::ReadFileByOffsetResponse> AgentServer::read_file_by_offset(
    const ttrpc::Context& ctx, oam::ReadFileByOffsetRequest req) const {
  // The reservation goes by the requested length, since the size of the data is not known before
  // the read. If it fails, the file is not read at all.
  if (auto room = ReserveAnswer(ctx, req.length()); !room.ok()) return ClosingError(room.error());
  auto result = ops::read_file_by_offset(req.path(), req.length(), req.offset());
  if (!result.ok()) return std::move(result).error();
  oam::ReadFileByOffsetResponse answer;
  answer.set_file_size(result->file_size);
  answer.set_data(std::move(result->data));
  return answer;
}

ops::Result<oam::RunCommandResponse> AgentServer::run_command(const ttrpc::Context&,
                                                                 oam::RunCommandRequest req) const {
  auto result = ops::run_command(req.command());
  if (!result.ok()) return std::move(result).error();
  oam::RunCommandResponse answer;
  answer.set_output(std::move(*result));
  return answer;
}

ops::Result<oam::RunCommandExtResponse> AgentServer::run_command_ext(const ttrpc::Context&,
                                                                        oam::RunCommandExtRequest req) const {
  const std::vector<std::string> args(req.args().begin(), req.args().end());
  // A command's exit code is part of the answer, whatever its value; only a failed Result becomes
  // an error of the call.
  auto result = ops::run_command_ext(req.command(), args);
  if (!result.ok()) return std::move(result).error();
  oam::RunCommandExtResponse answer;
  answer.set_exit_code(result->exit_code);
  answer.set_stdout(std::move(result->stdout_text));
  answer.set_stderr(std::move(result->stderr_text));
  return answer;
}

ops::Result<oam::ReadLastResponse> AgentServer::read_last(const ttrpc::Context& ctx,
                                                              oam::ReadLastRequest req) const {
  if (auto room = ReserveAnswer(ctx, req.length()); !room.ok()) return ClosingError(room.error());
  auto result = ops::read_last(req.path(), req.length());
  if (!result.ok()) return std::move(result).error();
  oam::ReadLastResponse answer;
  answer.set_data(std::move(*result));
  return answer;
}

ops::Result<oam::GetVersionResponse> AgentServer::get_version(const ttrpc::Context&, oam::Empty) const {
  oam::GetVersionResponse answer;
  answer.set_agent_version(ops::get_version());
  return answer;
}

std::string ServerAddress(std::string_view host, uint16_t port) {
  std::string address(host);
  if (port != 0) address += ":" + std::to_string(port);
  return address;
}

base::Result<std::unique_ptr<ttrpc::Server>> try_new_server(std::string_view host, uint16_t port,
                                                             const ttrpc::Limits& limits) {
  std::shared_ptr<const oam::AgentService> service = std::make_shared<AgentServer>();
  ttrpc::MethodTable table = oam::create_agent_service(service);
  const std::string address = ServerAddress(host, port);
  // Printed and flushed before the bind, so a reader of standard output sees the address even when
  // binding fails.
  std::printf("start server %s\n", address.c_str());
  std::fflush(stdout);
  auto server = ttrpc::Server::Bind(address, limits);
  if (!server.ok()) return base::Error::Wrap("bind " + address, std::move(server).error());
  (*server)->Register(std::move(table));
  return server;
}

// Fatal does not return, so the dereference below is reached only with a bound server. On failure
// the process ends with kFailureExitStatus, and the diagnostic names this file because the
// location defaults to the caller's.
std::unique_ptr<ttrpc::Server> new_server(std::string_view host, uint16_t port, const ttrpc::Limits& limits) {
  auto server = try_new_server(host, port, limits);
  if (!server.ok()) Fatal(server.error().Text());
  return std::move(*server);
}

}  // namespace ostrel
