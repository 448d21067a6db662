#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_ipvs (fuzz/corpus/ipvs/kernel-*) from the
kernel's captured IPVS answers in pkg/ipvs/testdata/kernel_answers.hex,
framed as fuzz/ipvs/ipvs_fuzzer.cc reads them. The messages are the kernel's
bytes; DONE and the acks around them are built here with the kernel's layout.
Usage: fuzz/ipvs/make_seeds.py (from anywhere)."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HEX = os.path.join(ROOT, "pkg", "ipvs", "testdata", "kernel_answers.hex")
OUT = os.path.join(ROOT, "fuzz", "corpus", "ipvs")

NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_MULTI, NLM_F_DUMP_INTR, NLM_F_CAPPED = 0x2, 0x10, 0x100
DESTS, DUMP, ACK = 1, 2, 4


def load():
    msgs = {}
    with open(HEX) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, hexbytes = line.split()
            msgs[name] = bytes.fromhex(hexbytes)
    return msgs


def header(msg):
    return struct.unpack_from("<IHHII", msg)  # len, type, flags, seq, pid


def with_flags(msg, flags):
    ln, typ, _, seq, pid = header(msg)
    return struct.pack("<IHHII", ln, typ, flags, seq, pid) + msg[16:]


def with_pid(msg, pid):
    ln, typ, flags, seq, _ = header(msg)
    return struct.pack("<IHHII", ln, typ, flags, seq, pid) + msg[16:]


def done(seq, pid, code=0):
    return struct.pack("<IHHIIi", 20, NLMSG_DONE, NLM_F_MULTI, seq, pid, code)


def error(seq, pid, code, request_type=0x20):
    request = struct.pack("<IHHII", 60, request_type, 0x5, seq, 0)
    return struct.pack("<IHHIIi", 36, NLMSG_ERROR, NLM_F_CAPPED, seq, pid, code) + request


def seed(mode, seq, pid, datagrams):
    out = struct.pack("<BII", mode, seq, pid)
    for d in datagrams:
        out += struct.pack("<H", len(d)) + d
    return out


def main():
    m = load()
    _, _, _, seq, pid = header(m["services_1"])
    svcs = [m["services_1"], m["services_2"], m["services_3"]]
    seeds = {
        "kernel-services-dump": seed(DUMP | ACK, seq, pid, [b"".join(svcs), done(seq, pid)]),
        "kernel-services-split": seed(DUMP | ACK, seq, pid, svcs + [done(seq, pid)]),
        "kernel-services-intr": seed(DUMP | ACK, seq, pid,
                                     [svcs[0], with_flags(svcs[1], NLM_F_MULTI | NLM_F_DUMP_INTR), done(seq, pid)]),
        "kernel-service-get": seed(ACK, seq, pid, [with_flags(svcs[0], 0), error(seq, pid, 0)]),
        "kernel-service-exists": seed(ACK, seq, pid, [error(seq, pid, -17)]),
        "kernel-service-wrong-pid": seed(DUMP | ACK, seq, pid, [with_pid(svcs[0], pid ^ 1)]),
        "kernel-service-lone": seed(0, seq, pid, [with_flags(svcs[2], 0)]),
    }
    for name in ("dests_v4_1", "dests_v6_1"):
        _, _, _, dseq, dpid = header(m[name])
        seeds["kernel-" + name.replace("_", "-")] = seed(DESTS | DUMP | ACK, dseq, dpid, [m[name] + done(dseq, dpid)])
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(seeds), os.path.normpath(OUT)))


if __name__ == "__main__":
    main()
