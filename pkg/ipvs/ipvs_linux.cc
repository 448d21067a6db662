// The generic-netlink implementation of Interface.
#include <errno.h>
#include <linux/genetlink.h>
#include <linux/ip_vs.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "pkg/ipvs/codec.h"
#include "pkg/ipvs/ipvs.h"
#include "pkg/ipvs/prepare.h"
#include "pkg/netlink/genl.h"
#include "pkg/netlink/socket.h"

namespace ipvs {

namespace {

constexpr auto kSendTimeout = std::chrono::seconds(30);
constexpr auto kReceiveTimeout = std::chrono::seconds(3);

// Turns each operation into one Exchange on the socket it owns. Changes pass no answer handler and
// report the status alone; reads collect decoded records through a callback.
class LinuxIPVS : public Interface {
 public:
  explicit LinuxIPVS(netlink::Socket sock) : sock_(std::move(sock)) {}

  base::Status NewService(const KernelService& s) override { return ServiceCommand(IPVS_CMD_NEW_SERVICE, s); }
  base::Status UpdateService(const KernelService& s) override { return ServiceCommand(IPVS_CMD_SET_SERVICE, s); }
  base::Status DelService(const KernelService& s) override { return ServiceCommand(IPVS_CMD_DEL_SERVICE, s); }

  // Sent without the dump flag. Answers are gathered in a vector rather than a single slot so that
  // none, or more than one, is noticed and the count can go into the error text.
  base::Result<KernelService> GetService(const KernelService& s) override {
    std::vector<KernelService> got;
    auto st = Exchange(IPVS_CMD_GET_SERVICE, 0, &s, nullptr, [&](const nlmsghdr* m) -> base::Status {
      auto svc = DecodeService(m);
      if (!svc.ok()) return std::move(svc).error();
      got.push_back(std::move(*svc));
      return base::Ok();
    });
    if (!st.ok()) return std::move(st).error();
    if (got.size() != 1) {
      return base::Error("Expected only one service obtained=" + std::to_string(got.size()));
    }
    return std::move(got[0]);
  }

  // The last callback empties the list, so a dump that is started over does not append to records
  // kept from the earlier attempt.
  base::Result<std::vector<KernelService>> GetServices() override {
    std::vector<KernelService> got;
    auto st = Exchange(
        IPVS_CMD_GET_SERVICE, NLM_F_DUMP, nullptr, nullptr,
        [&](const nlmsghdr* m) -> base::Status {
          auto svc = DecodeService(m);
          if (!svc.ok()) return std::move(svc).error();
          got.push_back(std::move(*svc));
          return base::Ok();
        },
        [&] { got.clear(); });
    if (!st.ok()) return std::move(st).error();
    return got;
  }

  base::Status NewDestination(const KernelService& s, const KernelDestination& d) override {
    return Exchange(IPVS_CMD_NEW_DEST, 0, &s, &d, nullptr);
  }
  base::Status UpdateDestination(const KernelService& s, const KernelDestination& d) override {
    return Exchange(IPVS_CMD_SET_DEST, 0, &s, &d, nullptr);
  }
  base::Status DelDestination(const KernelService& s, const KernelDestination& d) override {
    return Exchange(IPVS_CMD_DEL_DEST, 0, &s, &d, nullptr);
  }

  // Here the request names the service whose servers are listed; restarting works as in
  // GetServices.
  base::Result<std::vector<KernelDestination>> GetDestinations(const KernelService& s) override {
    std::vector<KernelDestination> got;
    auto st = Exchange(
        IPVS_CMD_GET_DEST, NLM_F_DUMP, &s, nullptr,
        [&](const nlmsghdr* m) -> base::Status {
          auto d = DecodeDestination(m);
          if (!d.ok()) return std::move(d).error();
          got.push_back(std::move(*d));
          return base::Ok();
        },
        [&] { got.clear(); });
    if (!st.ok()) return std::move(st).error();
    return got;
  }

  base::Status Flush() override { return Exchange(IPVS_CMD_FLUSH, 0, nullptr, nullptr, nullptr); }

 private:
  base::Status ServiceCommand(uint8_t cmd, const KernelService& s) {
    return Exchange(cmd, 0, &s, nullptr, nullptr);
  }

  // One request/answer exchange. A dump without a service still carries an
  // empty SERVICE nest. Answers of the family's type go to on_answer.
  base::Status Exchange(uint8_t cmd, uint16_t flags, const KernelService* s, const KernelDestination* d,
                        const std::function<base::Status(const nlmsghdr*)>& on_answer,
                        const std::function<void()>& restart = nullptr) {
    // The kernel assigns the family's number at run time, so it cannot be a constant. An unknown
    // family fails the operation here, before anything is sent, although opening the handle merely
    // logged it.
    auto family = FamilyId(sock_);
    if (!family.ok()) return std::move(family).error();
    // Commands that change the table bring back no data, so the requested acknowledgement is what
    // tells success from silence.
    netlink::Request req(*family, static_cast<uint16_t>(NLM_F_ACK | flags));
    // The generic-netlink header must precede the attributes, as the kernel parses them from right
    // behind it.
    PutGenlHeader(req, cmd);
    if (s != nullptr) {
      PutService(req, *s);
    } else if (flags & NLM_F_DUMP) {
      req.EndNest(req.BeginNest(IPVS_CMD_ATTR_SERVICE));
    }
    if (d != nullptr) PutDestination(req, *d);
    const uint16_t type = *family;
    return sock_.Execute(
        req,
        [&](const nlmsghdr* m) -> base::Status {
          // Messages of another type are passed over without an error, and so are all messages
          // when the caller gave no handler.
          if (m->nlmsg_type != type || !on_answer) return base::Ok();
          return on_answer(m);
        },
        restart);
  }

  netlink::Socket sock_;
};

}  // namespace

base::Result<std::unique_ptr<Interface>> NewLinuxIPVS(const LinuxOptions& options) {
  // Comes before the socket is opened and returns nothing to check: a failed preparation does not
  // stop the opening.
  PrepareKernelOnce(options.log);
  auto sock = netlink::Socket::Open(NETLINK_GENERIC);
  if (!sock.ok()) return base::Error("new ipvs handle");
  // Both time-outs must be in place before a handle is given out; a failure of either gives the
  // same error as a socket that cannot be opened.
  if (!sock->SetSendTimeout(kSendTimeout).ok() || !sock->SetReceiveTimeout(kReceiveTimeout).ok()) {
    return base::Error("new ipvs handle");  // the socket closes with sock
  }
  // The socket moves into the handle and lives as long as it. Deleting through Interface is sound
  // because its destructor is virtual.
  return std::unique_ptr<Interface>(new LinuxIPVS(std::move(*sock)));
}

}  // namespace ipvs
