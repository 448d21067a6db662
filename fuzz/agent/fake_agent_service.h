// An AgentService for the fuzz targets: it never touches files or runs
// commands. Each operation answers from its request alone, so every answer
// path (success payloads and failed calls with quoted error texts made of
// input bytes) is exercised:
//   - a request whose first text field is empty succeeds with an answer that
//     echoes the request's fields;
//   - otherwise the call fails with that text as its error; a text starting
//     with "big" fails as resource-exhausted.
// It is kept apart from the interop tests' scripted service
// (tests/interop/ttrpc/fake_service.h) on purpose: that one blocks on "wait"
// for up to a minute, answers 5 MB for "big" and keeps state between calls,
// which would stall the fuzzer and make runs depend on earlier inputs. Only
// the method signatures, which the interface dictates, are alike.
#pragma once

#include <optional>
#include <string>

#include "protocols/agent_ttrpc.h"

namespace fuzzing {

class FakeAgentService : public oam::AgentService {
 public:
  using Ctx = ttrpc::Context;

  ops::Result<oam::Empty> copy_file(const Ctx&, oam::CopyFileRequest req) const override {
    if (auto e = Failure(req.dir())) return *e;
    return oam::Empty();
  }
  ops::Result<oam::ReadFileByOffsetResponse> read_file_by_offset(const Ctx&,
                                                                     oam::ReadFileByOffsetRequest req) const override {
    if (auto e = Failure(req.path())) return *e;
    oam::ReadFileByOffsetResponse r;
    r.set_file_size(req.offset() + req.length());
    r.set_data(std::string(req.length() % 64, 'd'));
    return r;
  }
  ops::Result<oam::RunCommandResponse> run_command(const Ctx&, oam::RunCommandRequest req) const override {
    if (auto e = Failure(req.command())) return *e;
    oam::RunCommandResponse r;
    r.set_output("ran");
    return r;
  }
  ops::Result<oam::RunCommandExtResponse> run_command_ext(const Ctx&,
                                                              oam::RunCommandExtRequest req) const override {
    if (auto e = Failure(req.command())) return *e;
    oam::RunCommandExtResponse r;
    r.set_exit_code(req.args_size());
    for (const std::string& a : req.args()) r.mutable_stdout()->append(a);
    return r;
  }
  ops::Result<oam::ReadLastResponse> read_last(const Ctx&, oam::ReadLastRequest req) const override {
    if (auto e = Failure(req.path())) return *e;
    oam::ReadLastResponse r;
    r.set_data(std::string(req.length() % 64, 'l'));
    return r;
  }
  ops::Result<oam::GetVersionResponse> get_version(const Ctx&, oam::Empty) const override {
    oam::GetVersionResponse r;
    r.set_agent_version("fuzz");
    return r;
  }

 private:
  static std::optional<ops::AgentError> Failure(const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.rfind("big", 0) == 0) return ops::AgentError::ResourceExhausted(text);
    return ops::AgentError(text);
  }
};

}  // namespace fuzzing
