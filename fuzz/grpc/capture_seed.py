"""Captures seed inputs for fuzz_grpc: runs real clients (python3-grpcio and,
when given, the grpc-go interop client) through a recording proxy in front
of grpc_interop_server, and writes each connection's client-to-server bytes
as one corpus file (prefixed with the read-size byte: 0xff, 256-byte reads).

Usage: capture_seed.py SERVER_BIN PB2_DIR OUT_DIR [GO_CLIENT]
"""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/interop/grpc"))
import grpc  # noqa: E402
import api_pb2 as pb  # noqa: E402
from harness import ServerProcess  # noqa: E402

server_bin, out_dir = sys.argv[1], sys.argv[3]
go_client = sys.argv[4] if len(sys.argv) > 4 else None
captured = []


def pipe(src, dst, record):
    while True:
        try:
            b = src.recv(65536)
        except OSError:
            b = b""
        if not b:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            return
        if record is not None:
            record.append(b)
        try:
            dst.sendall(b)
        except OSError:
            return


def proxy(lis, target):
    while True:
        c, _ = lis.accept()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(target)
        rec = []
        captured.append(rec)
        threading.Thread(target=pipe, args=(c, s, rec), daemon=True).start()
        threading.Thread(target=pipe, args=(s, c, None), daemon=True).start()


with ServerProcess(server_bin) as srv:
    front = srv.path + ".proxy"
    lis = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lis.bind(front)
    lis.listen(64)
    threading.Thread(target=proxy, args=(lis, srv.path), daemon=True).start()
    ch = grpc.insecure_channel("unix:" + front)
    call = lambda m, req: ch.unary_unary("/v1.IPVSService/" + m)(req.SerializeToString(), timeout=10)
    vs = pb.VirtualServer(address="10.0.0.1", protocol="tcp", port=80, scheduler="rr")
    call("NewService", pb.NewServiceRequest(vs=vs))
    call("GetServices", pb.GetServicesRequest())
    call("SetMultiNICSupport", pb.SetMultiNICSupportRequest(enable=True))
    try:
        call("NewDestination", pb.NewDestinationRequest(vs=vs, rs=pb.RealServer(address="10.0.0.2", port=8080,
                                                                                 weight=1)))
    except grpc.RpcError:
        pass
    ch.close()
    if go_client:
        subprocess.run([go_client, front], timeout=120, stdout=subprocess.DEVNULL)
    os.unlink(front)

# The grpcio connection, then grpc-go's main connection and one of its
# short ones; the other short ones are alike. The grpcio connection is also
# kept with 1-byte reads.
os.makedirs(out_dir, exist_ok=True)
names = ["grpcio-calls", "grpc-go-calls", "grpc-go-conn"]
for name, rec in zip(names, captured):
    data = b"".join(rec)[:200000]
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(b"\xff" + data)
    if name == "grpcio-calls":
        with open(os.path.join(out_dir, name + "-bytewise"), "wb") as f:
            f.write(b"\x00" + data)
print("wrote seeds for %d connections" % min(len(names), len(captured)))
