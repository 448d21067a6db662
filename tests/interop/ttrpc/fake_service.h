// A scripted AgentService for server-level interop tests:
//   - a request whose first text field starts with "fail:" fails with the rest
//     as its error text;
//   - RunCommand "wait" blocks until some call sent "release" (bounded);
//     "waiting?" answers "yes" while a "wait" is in progress;
//     "version-fails" makes GetVersion fail from then on;
//     any other command is answered as the output;
//   - ReadLast "big" answers 5,000,000 bytes (over the frame limit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "protocols/agent_ttrpc.h"

namespace interop {

class FakeService : public oam::AgentService {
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
    r.set_data(req.path());
    return r;
  }
  ops::Result<oam::RunCommandResponse> run_command(const Ctx&, oam::RunCommandRequest req) const override {
    if (auto e = Failure(req.command())) return *e;
    oam::RunCommandResponse r;
    const std::string& cmd = req.command();
    if (cmd == "wait") {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      const bool released = cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      --waiting_;
      if (!released) return ops::AgentError("never released");
      r.set_output("waited");
    } else if (cmd == "release") {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
      cv_.notify_all();
      r.set_output("released");
    } else if (cmd == "waiting?") {
      std::lock_guard<std::mutex> lock(mu_);
      r.set_output(waiting_ > 0 ? "yes" : "no");
    } else if (cmd == "version-fails") {
      version_fails_ = true;
    } else {
      r.set_output(cmd);
    }
    return r;
  }
  ops::Result<oam::RunCommandExtResponse> run_command_ext(const Ctx&, oam::RunCommandExtRequest req) const override {
    if (auto e = Failure(req.command())) return *e;
    oam::RunCommandExtResponse r;
    r.set_exit_code(req.args_size());
    r.set_stdout(req.command());
    std::string joined;
    for (const auto& a : req.args()) joined += (joined.empty() ? "" : "|") + a;
    r.set_stderr(joined);
    return r;
  }
  ops::Result<oam::ReadLastResponse> read_last(const Ctx&, oam::ReadLastRequest req) const override {
    if (auto e = Failure(req.path())) return *e;
    oam::ReadLastResponse r;
    r.set_data(req.path() == "big" ? std::string(5000000, 'b') : req.path());
    return r;
  }
  ops::Result<oam::GetVersionResponse> get_version(const Ctx&, oam::Empty) const override {
    if (version_fails_) return ops::AgentError("no version");
    oam::GetVersionResponse r;
    r.set_agent_version("fake-1.0");
    return r;
  }

 private:
  static std::optional<ops::AgentError> Failure(const std::string& field) {
    if (field.rfind("fail:", 0) != 0) return std::nullopt;
    return ops::AgentError(field.substr(5));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled on release
  mutable int waiting_ = 0;             // guarded by mu_
  mutable bool released_ = false;       // guarded by mu_
  mutable std::atomic<bool> version_fails_{false};
};

}  // namespace interop
