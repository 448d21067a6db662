/*
 * Converts the service table to save rules and reads it back from either those rules or JSON.
 * ParseTableFile picks the reader by the first non-blank character; both readers turn their input
 * into service and server records and hand them to a Builder, which makes addresses canonical,
 * rejects duplicates and attaches servers to services. A service must reach the Builder before its
 * servers, in both forms. Reading stops at the first error, which carries its line number, and no
 * partial table is returned.
 */
#include "tools/balsactl/tablefile.h"

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include "tools/balsactl/commands.h"
#include "tools/balsactl/json.h"
#include "tools/balsactl/plan.h"
#include "tools/balsactl/table.h"
#include "tools/common/args.h"

namespace balsactl {
namespace {

constexpr uint32_t kPersistent = 0x1;  // IP_VS_SVC_F_PERSISTENT
constexpr uint32_t kOnePacket = 0x4;   // IP_VS_SVC_F_ONEPACKET
// Shifted left by 0, 1 or 2, the position of a name in SchedFlagNames, this gives 0x8, 0x10 and
// 0x20.
constexpr uint32_t kSched1 = 0x8;      // IP_VS_SVC_F_SCHED1..3
// Used by both readers when the input names no scheduler.
constexpr char kDefaultScheduler[] = "wlc";

base::Error AtLine(int line, const std::string& text) { return base::Error("line " + std::to_string(line) + ": " + text); }

// The scheduler flag names for scheduler sched, bit 0 first.
std::vector<std::string> SchedFlagNames(const std::string& sched) {
  // The third bit has no name of its own for these schedulers either, so it keeps the generic one.
  // FormatSave and ParseSaveLine share this list, and its order is the bit order: changing it
  // changes what saved files mean.
  if (sched == "sh" || sched == "mh") return {sched + "-fallback", sched + "-port", "flag-3"};
  return {"flag-1", "flag-2", "flag-3"};
}

std::string ProtoOption(const std::string& proto) {
  // Expects upper case, as both readers store it. Whatever is neither UDP nor SCTP is written as
  // -t.
  if (proto == "UDP") return "-u";
  if (proto == "SCTP") return "--sctp-service";
  return "-t";
}

// Collects services and servers, rejecting duplicates by line.
class Builder {
 public:
  base::Status AddService(int line, v1::VirtualServer vs) {
    // Done before the key is made, so that two spellings of one address, such as 2001:db8:0::1 and
    // 2001:db8::1, meet as duplicates.
    vs.set_address(CanonicalAddress(vs.address()));
    const auto key = Key(vs);
    if (auto it = services_.find(key); it != services_.end()) {
      return AtLine(line, "duplicate service " + Name(vs) + " (first on line " + std::to_string(it->second.line) + ")");
    }
    auto* si = list_.add_si();
    *si->mutable_vs() = vs;
    // Remembers the position in list_ for later servers and the line for a later duplicate
    // message. The index is that of the service just appended, hence the minus one.
    services_[key] = {line, list_.si_size() - 1, {}};
    return base::Ok();
  }
  base::Status AddServer(int line, const v1::VirtualServer& vs_in, v1::RealServer rs) {
    // Here the service only serves as a key: protocol, address and port are used for the lookup,
    // and its other fields are ignored.
    v1::VirtualServer vs = vs_in;
    vs.set_address(CanonicalAddress(vs.address()));
    rs.set_address(CanonicalAddress(rs.address()));
    // Looks among all services so far, not just the latest one, so the servers of several services
    // may be interleaved.
    auto it = services_.find(Key(vs));
    if (it == services_.end()) return AtLine(line, "real server for service " + Name(vs) + ", which is not given before it");
    // The weight is not part of a server's identity. The same address and port with another weight
    // is a duplicate, not a second server or an update.
    const auto skey = std::pair{rs.address(), rs.port()};
    if (auto s = it->second.servers.find(skey); s != it->second.servers.end()) {
      return AtLine(line, "duplicate real server " + HostPort(rs.address(), rs.port()) + " of " + Name(vs) +
                              " (first on line " + std::to_string(s->second) + ")");
    }
    it->second.servers[skey] = line;
    *list_.mutable_si(it->second.index)->add_rs() = rs;
    return base::Ok();
  }
  // Empties list_ while services_ still holds indices into it, so this is the last call on a
  // Builder.
  v1::ServiceList Take() { return std::move(list_); }

 private:
  // Where a service was first given, its index in list_, and its servers by address and port.
  struct Entry {
    int line;
    int index;
    std::map<std::pair<std::string, uint32_t>, int> servers;  // -> line
  };
  // Compares the text as it stands, so callers must pass the protocol in one case; AddService and
  // AddServer have made the address canonical by then.
  static std::tuple<std::string, std::string, uint32_t> Key(const v1::VirtualServer& vs) {
    return {vs.protocol(), vs.address(), vs.port()};
  }
  static std::string Name(const v1::VirtualServer& vs) { return vs.protocol() + " " + HostPort(vs.address(), vs.port()); }

  v1::ServiceList list_;
  std::map<std::tuple<std::string, std::string, uint32_t>, Entry> services_;
};

base::Result<uint32_t> Number(const std::string& what, const std::string& text, uint64_t max) {
  // The limit is checked in 64 bits, before the cast. Callers pass a max of at most UINT32_MAX, so
  // the cast loses nothing.
  auto n = tools::ParseCount(text);
  if (!n.ok() || *n > max) return base::Error("bad " + what + " \"" + text + "\"");
  return static_cast<uint32_t>(*n);
}

// ---- the save form ----

base::Status ParseSaveLine(int line, const std::vector<std::string>& words, Builder* b) {
  // Needs at least one word; ParseSave skips blank lines before calling. The kind of rule also
  // decides which options are accepted below.
  const bool service = words[0] == "-A";
  if (!service && words[0] != "-a") return AtLine(line, "a rule starts with -A or -a, not \"" + words[0] + "\"");
  v1::VirtualServer vs;
  v1::RealServer rs;
  bool have_vs = false, have_rs = false;
  // Kept as text until the whole line is read, because the names depend on the scheduler and -b
  // may come before -s.
  std::string sched_flags;
  vs.set_scheduler(kDefaultScheduler);
  // Stands unless -w is given. Both records are filled in one loop, and on an -A line rs is simply
  // left unused.
  rs.set_weight(1);
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    // Moves i on to the value, so the loop does not take it for an option. Call it once per option
    // and only after has_value was true, or it reads past the last word.
    const auto value = [&]() -> const std::string& { return words[++i]; };
    if (w == "-t" || w == "--tcp-service" || w == "-u" || w == "--udp-service" || w == "--sctp-service") {
      if (!has_value) return AtLine(line, w + " needs ADDR:PORT");
      auto ep = ParseEndpoint(value());
      if (!ep.ok()) return AtLine(line, ep.error().Text());
      // The long and short names end up as the same protocol text, which is part of the service's
      // key. If a line names more than one service, the last one counts.
      vs.set_protocol(w == "-t" || w == "--tcp-service" ? "TCP" : w == "--sctp-service" ? "SCTP" : "UDP");
      vs.set_address(ep->address);
      vs.set_port(ep->port);
      have_vs = true;
    } else if (w == "-f" || w == "--fwmark-service") {
      return AtLine(line, "firewall-mark services are not carried by the control protocol");
    } else if (service && (w == "-s" || w == "--scheduler") && has_value) {
      vs.set_scheduler(value());
    } else if (service && (w == "-p" || w == "--persistent") && has_value) {
      auto t = Number("time-out", value(), UINT32_MAX);
      if (!t.ok()) return AtLine(line, t.error().Text());
      // The flag and the time-out are set together: FormatSave writes -p only when the flag is
      // there.
      vs.set_flags(vs.flags() | kPersistent);
      vs.set_timeout(*t);
    } else if (service && (w == "-o" || w == "--ops")) {
      vs.set_flags(vs.flags() | kOnePacket);
    } else if (service && (w == "-b" || w == "--sched-flags") && has_value) {
      sched_flags = value();
    } else if (!service && (w == "-r" || w == "--real-server") && has_value) {
      auto ep = ParseEndpoint(value());
      if (!ep.ok()) return AtLine(line, ep.error().Text());
      rs.set_address(ep->address);
      rs.set_port(ep->port);
      have_rs = true;
    } else if (!service && (w == "-m" || w == "--masquerading")) {
      // the only forwarding method the protocol leaves to balsard
    } else if (!service && (w == "-g" || w == "--gatewaying" || w == "-i" || w == "--ipip")) {
      return AtLine(line, "forwarding method " + w + " is not carried by the control protocol (only -m)");
    } else if (!service && (w == "-w" || w == "--weight") && has_value) {
      // Limited to INT32_MAX, unlike the time-out, which may use all 32 bits.
      auto wt = Number("weight", value(), INT32_MAX);
      if (!wt.ok()) return AtLine(line, wt.error().Text());
      rs.set_weight(*wt);
    } else {
      // Also reached by a known option at the end of the line without its value, and by one that
      // belongs to the other kind of rule, such as -r on an -A line.
      return AtLine(line, "unknown option or missing value: " + w);
    }
  }
  if (!have_vs) return AtLine(line, "no service (-t, -u or --sctp-service)");
  if (!sched_flags.empty()) {
    // By now the scheduler is final. With sh, "sh-fallback,sh-port" matches positions 0 and 1 and
    // sets 0x8 and 0x10; the same names under rr are errors.
    const auto names = SchedFlagNames(vs.scheduler());
    std::stringstream in(sched_flags);
    for (std::string f; std::getline(in, f, ',');) {
      size_t bit = 0;
      while (bit < names.size() && names[bit] != f) ++bit;
      if (bit == names.size()) return AtLine(line, "unknown scheduler flag \"" + f + "\"");
      vs.set_flags(vs.flags() | (kSched1 << bit));
    }
  }
  if (service) return b->AddService(line, vs);
  if (!have_rs) return AtLine(line, "no real server (-r)");
  return b->AddServer(line, vs, rs);
}

base::Result<v1::ServiceList> ParseSave(const std::string& text) {
  Builder b;
  std::stringstream in(text);
  int line = 0;
  for (std::string l; std::getline(in, l);) {
    // Counts blank and comment lines too, so that messages match the line numbers of an editor.
    ++line;
    std::stringstream ws(l);
    std::vector<std::string> words;
    // Splits on any white space, so indentation, tabs and a carriage return at the line's end do
    // not matter.
    for (std::string w; ws >> w;) words.push_back(w);
    // The test for no words comes first, as words[0] would not exist. A '#' later in a line does
    // not start a comment.
    if (words.empty() || words[0][0] == '#') continue;
    if (auto st = ParseSaveLine(line, words, &b); !st.ok()) return std::move(st).error();
  }
  return b.Take();
}

// ---- the JSON form ----

base::Result<std::string> JsonText(const Json& v, const std::string& name) {
  // Reports the line of the value itself, which may be further down than the start of its object.
  if (v.type != Json::Type::kString) return AtLine(v.line, "\"" + name + "\" must be a string");
  return v.text;
}

base::Result<uint32_t> JsonNumber(const Json& v, const std::string& name, uint64_t max) {
  if (v.type != Json::Type::kNumber) return AtLine(v.line, "\"" + name + "\" must be a number");
  // Goes through the same range check as the save form and adds the line, which Number does not
  // know.
  auto n = Number(name, v.text, max);
  if (!n.ok()) return AtLine(v.line, n.error().Text());
  return n;
}

base::Result<v1::RealServer> JsonServer(const Json& o) {
  if (o.type != Json::Type::kObject) return AtLine(o.line, "a server must be an object");
  v1::RealServer rs;
  rs.set_weight(1);
  // Tracks presence apart from the values, so that a port given as 0 is not mistaken for a missing
  // one.
  bool addr = false, port = false;
  for (const auto& [name, v] : o.members) {
    if (name == "address") {
      auto t = JsonText(v, name);
      if (!t.ok()) return std::move(t).error();
      rs.set_address(*t);
      addr = true;
    } else if (name == "port") {
      auto n = JsonNumber(v, name, 65535);
      if (!n.ok()) return std::move(n).error();
      rs.set_port(*n);
      port = true;
    } else if (name == "weight") {
      auto n = JsonNumber(v, name, INT32_MAX);
      if (!n.ok()) return std::move(n).error();
      rs.set_weight(*n);
    } else if (name != "activeConn" && name != "inactiveConn") {
      // The two connection counters are let through and dropped: FormatJson writes them, but they
      // are live figures and not settings. Other unknown names are errors, so a misspelt "weight"
      // does not quietly become 1.
      return AtLine(v.line, "unknown server member \"" + name + "\"");
    }
  }
  if (!addr || !port) return AtLine(o.line, "a server needs \"address\" and \"port\"");
  // Joined to ADDR:PORT only to have the address checked by the parser the save form uses; the
  // parsed result is not kept.
  if (!ParseEndpoint(HostPort(rs.address(), rs.port())).ok()) {
    return AtLine(o.line, "bad address \"" + rs.address() + "\"");
  }
  return rs;
}

base::Status JsonService(const Json& o, Builder* b) {
  if (o.type != Json::Type::kObject) return AtLine(o.line, "a service must be an object");
  v1::VirtualServer vs;
  vs.set_scheduler(kDefaultScheduler);
  // Points into o and is read after the loop, because "servers" may come before the members that
  // identify the service.
  const Json* servers = nullptr;
  bool addr = false, port = false, proto = false;
  for (const auto& [name, v] : o.members) {
    if (name == "address" || name == "protocol" || name == "scheduler") {
      auto t = JsonText(v, name);
      if (!t.ok()) return std::move(t).error();
      if (name == "address") {
        vs.set_address(*t);
        addr = true;
      } else if (name == "scheduler") {
        vs.set_scheduler(*t);
      } else {
        // Accepts "tcp" as well as "TCP" and stores the upper-case form, which the Builder's key
        // relies on.
        auto p = ParseProtocol(*t);
        if (!p.ok()) return AtLine(v.line, p.error().Text());
        vs.set_protocol(*p);
        proto = true;
      }
    } else if (name == "port" || name == "flags" || name == "timeout") {
      // Flags and time-out may use all 32 bits, a port 16.
      auto n = JsonNumber(v, name, name == "port" ? 65535 : UINT32_MAX);
      if (!n.ok()) return std::move(n).error();
      if (name == "port") {
        vs.set_port(*n);
        port = true;
      } else if (name == "flags") {
        // Taken as a whole number, so bits for which the save form has no option are kept here.
        vs.set_flags(*n);
      } else {
        vs.set_timeout(*n);
      }
    } else if (name == "servers") {
      if (v.type != Json::Type::kArray) return AtLine(v.line, "\"servers\" must be an array");
      servers = &v;
    } else {
      return AtLine(v.line, "unknown service member \"" + name + "\"");
    }
  }
  if (!addr || !port || !proto) return AtLine(o.line, "a service needs \"address\", \"protocol\" and \"port\"");
  if (!ParseEndpoint(HostPort(vs.address(), vs.port())).ok()) {
    return AtLine(o.line, "bad address \"" + vs.address() + "\"");
  }
  // Comes before the servers, since AddServer looks the service up and fails if it is not there.
  if (auto st = b->AddService(o.line, vs); !st.ok()) return st;
  if (!servers) return base::Ok();
  for (const auto& s : servers->items) {
    auto rs = JsonServer(s);
    if (!rs.ok()) return std::move(rs).error();
    // Passes the server's own line, so that a duplicate is reported where it stands and not at its
    // service.
    if (auto st = b->AddServer(s.line, vs, *rs); !st.ok()) return st;
  }
  return base::Ok();
}

base::Result<v1::ServiceList> ParseJson(const std::string& text) {
  auto doc = ParseJsonDocument(text);
  if (!doc.ok()) return std::move(doc).error();
  const Json* services = nullptr;
  for (const auto& [name, v] : doc->members) {
    // Other top-level members are ignored, unlike unknown members of a service or a server. A
    // "services" that is not an array counts as missing.
    if (name == "services" && v.type == Json::Type::kArray) services = &v;
  }
  if (doc->type != Json::Type::kObject || !services) {
    return AtLine(doc->line, "the JSON table is an object with a \"services\" array");
  }
  Builder b;
  for (const auto& s : services->items) {
    if (auto st = JsonService(s, &b); !st.ok()) return std::move(st).error();
  }
  return b.Take();
}

}  // namespace

std::string FormatSave(const v1::ServiceList& list) {
  std::string out;
  for (const auto& si : list.si()) {
    const auto& vs = si.vs();
    // Repeated in the -A line and in each -a line, as this text is how the reader finds a server's
    // service again.
    const std::string svc = ProtoOption(vs.protocol()) + " " + HostPort(vs.address(), vs.port());
    out += "-A " + svc + " -s " + vs.scheduler();
    // A time-out without the persistent flag is not written.
    if (vs.flags() & kPersistent) out += " -p " + std::to_string(vs.timeout());
    if (vs.flags() & kOnePacket) out += " -o";
    std::string sched;
    const auto names = SchedFlagNames(vs.scheduler());
    for (size_t bit = 0; bit < names.size(); ++bit) {
      // Flags 0x18 under sh set positions 0 and 1 and give "sh-fallback,sh-port"; under rr they
      // give "flag-1,flag-2".
      if (vs.flags() & (kSched1 << bit)) sched += (sched.empty() ? "" : ",") + names[bit];
    }
    if (!sched.empty()) out += " -b " + sched;
    out += "\n";
    for (const auto& rs : si.rs()) {
      // The connection counters have no place in a rule and are left out.
      out += "-a " + svc + " -r " + HostPort(rs.address(), rs.port()) + " -m -w " + std::to_string(rs.weight()) + "\n";
    }
  }
  return out;
}

base::Result<v1::ServiceList> ParseTableFile(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Text with nothing but blanks has no first character and goes to ParseSave, which returns an
  // empty table and no error.
  if (first != std::string::npos && text[first] == '{') return ParseJson(text);
  return ParseSave(text);
}

}  // namespace balsactl
