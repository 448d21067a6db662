#!/usr/bin/python3
"""Makes fuzz_agent seeds from recorded ttrpc client connections.

Usage: seeds_from_frames.py OUT_DIR CONNECTION_FILE...
Each request frame's Request envelope is decoded; its payload, behind one
byte naming the method (the order of kMethods in agent_fuzz.cc), is one seed.
"""
import os
import struct
import sys

METHODS = ["CopyFile", "ReadFileByOffset", "RunCommand", "RunCommandExt", "ReadLast", "GetVersion"]


def varint(b, i):
    v, shift = 0, 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i


def fields(b):
    i, out = 0, {}
    while i < len(b):
        key, i = varint(b, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = varint(b, i)
        elif wt == 2:
            n, i = varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            return out
        out.setdefault(num, v)
    return out


def main():
    out_dir = sys.argv[1]
    n = 0
    for path in sys.argv[2:]:
        data = open(path, "rb").read()
        while len(data) >= 10:
            length, _stream, typ, _ = struct.unpack(">IIBB", data[:10])
            body, data = data[10:10 + length], data[10 + length:]
            if typ != 1:
                continue
            f = fields(body)
            method = f.get(2, b"").decode("utf-8", "replace")
            if method not in METHODS:
                continue
            seed = bytes([METHODS.index(method)]) + f.get(3, b"")
            with open(os.path.join(out_dir, "go-%s-%d" % (method, n)), "wb") as out:
                out.write(seed)
            n += 1
    print("%d seeds" % n)


if __name__ == "__main__":
    main()
