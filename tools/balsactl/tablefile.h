// The table as a file: the text form `balsactl save` writes (the rule
// lines of `ipvsadm-save -n`) and the JSON form `balsactl --json list`
// prints, both read back by `balsactl apply`.
//
// Save form, one rule a line:
//   -A -t 10.0.0.1:80 -s rr [-p TIMEOUT] [-o] [-b FLAG,...]
//   -a -t 10.0.0.1:80 -r 192.168.0.2:8080 -m -w 1
// -t tcp, -u udp, --sctp-service sctp; IPv6 in brackets. -p: persistent
// with that time-out; -o: one-packet scheduling; -b: scheduler flags
// (sh-fallback/sh-port for sh, mh-fallback/mh-port for mh, else flag-1,
// flag-2, flag-3). Every real server is written -m: the control protocol
// does not carry a forwarding method, and -g / -i are refused on reading.
// Service flag bits other than these are not written. Blank lines and
// lines starting with '#' are skipped; -A without -s means wlc, -a without
// -w weight 1.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/api/v1/api.pb.h"

namespace balsactl {

// The table in the save form, services in the listed order, each followed
// by its real servers.
std::string FormatSave(const v1::ServiceList& list);

// Reads either form, told apart by the first non-blank character ('{' is
// JSON). Protocols come back upper case, addresses canonical. Errors name
// the line: "line 3: duplicate real server 192.168.0.2:8080 of TCP
// 10.0.0.1:80 (first on line 2)", "line 1: unknown option -x", ...
// A server line for a service not given before it is an error as well.
base::Result<v1::ServiceList> ParseTableFile(const std::string& text);

}  // namespace balsactl
