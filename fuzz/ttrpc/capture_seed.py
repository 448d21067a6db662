#!/usr/bin/python3
"""Records what a ttrpc client sends, as seeds for fuzz_ttrpc.

Usage: capture_seed.py OUT_DIR PREFIX CLIENT [ARGS...]
Listens on a Unix socket, runs CLIENT SOCKET ARGS..., and answers every
request frame with an empty success Response (the client's checks of the
answers may fail; only its bytes matter). Each connection's bytes from the
client are written to OUT_DIR/PREFIX-<n>.
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading


def serve(conn, path):
    sent = bytearray()
    try:
        buf = b""
        while True:
            data = conn.recv(65536)
            if not data:
                break
            sent += data
            buf += data
            while len(buf) >= 10:
                length, stream, typ, _flags = struct.unpack(">IIBB", buf[:10])
                if len(buf) < 10 + length:
                    break
                buf = buf[10 + length:]
                if typ == 1:
                    conn.sendall(struct.pack(">IIBB", 0, stream, 2, 0))
    except OSError:
        pass
    finally:
        conn.close()
        with open(path, "wb") as f:
            f.write(sent)


def main():
    out_dir, prefix, client = sys.argv[1:4]
    args = sys.argv[4:]
    tmp = tempfile.mkdtemp()
    sock_path = os.path.join(tmp, "s")
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(16)
    srv.settimeout(60)
    proc = subprocess.Popen([client, sock_path] + args)
    threads = []
    n = 0
    srv.settimeout(1)
    while proc.poll() is None:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        path = os.path.join(out_dir, "%s-%d" % (prefix, n))
        n += 1
        t = threading.Thread(target=serve, args=(conn, path))
        t.start()
        threads.append(t)
    for t in threads:
        t.join(30)
    print("client exit %d, %d connections" % (proc.returncode, n))


if __name__ == "__main__":
    main()
