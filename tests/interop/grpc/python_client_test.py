"""Interop: python3-grpcio (C-core) clients and raw HTTP/2 bytes against the
real server (grpc_interop_server, see test_server.cc).

Usage: python_client_test.py SERVER_BIN PB2_DIR [unittest args]
"""
import concurrent.futures
import os
import socket
import struct
import sys
import unittest

SERVER_BIN = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
del sys.argv[1:3]

import grpc  # noqa: E402
import api_pb2 as pb  # noqa: E402  (protoc --python_out of pkg/api/v1/api.proto)
from harness import ServerProcess  # noqa: E402

SVC = "/v1.IPVSService/"
MAX = 4194304


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([0x80 | (n & 0x7f)])
        n >>= 7
    return out + bytes([n])


def ident(b):
    return b


class Stub:
    """Typed unary calls on one channel, like generated stubs."""

    def __init__(self, channel):
        self.ch = channel

    def call(self, method, req, resp_type=None, timeout=30):
        fn = self.ch.unary_unary(SVC + method, request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=(resp_type.FromString if resp_type else ident))
        return fn(req, timeout=timeout)

    def raw(self, path, data, timeout=30):
        return self.ch.unary_unary(path, request_serializer=ident, response_deserializer=ident)(data, timeout=timeout)


def channel(path, **opts):
    options = [("grpc.use_local_subchannel_pool", 1)]  # a connection of its own
    options += list(opts.items())
    return grpc.insecure_channel("unix:" + path, options=options)


class GrpcioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess(SERVER_BIN).__enter__()
        cls.ch = channel(cls.srv.path, **{"grpc.max_receive_message_length": -1})
        cls.stub = Stub(cls.ch)

    @classmethod
    def tearDownClass(cls):
        cls.ch.close()
        cls.srv.__exit__(None, None, None)

    def assertStatus(self, fn, code, details):
        with self.assertRaises(grpc.RpcError) as cm:
            fn()
        self.assertEqual(cm.exception.code(), code)
        if details is not None:
            self.assertEqual(cm.exception.details(), details)
        return cm.exception

    def test_typed_calls_succeed(self):
        s = self.stub
        s.call("Flush", pb.FlushRequest(), pb.CommonResponse)
        self.assertEqual(list(s.call("GetServices", pb.GetServicesRequest(), pb.GetServicesResponse).vss), [])
        vs = pb.VirtualServer(address="10.1.0.1", protocol="TCP", port=80, scheduler="rr", flags=1, timeout=300)
        self.assertEqual(s.call("NewService", pb.NewServiceRequest(vs=vs), pb.CommonResponse), pb.CommonResponse())
        got = s.call("GetService", pb.GetServiceRequest(vs=pb.VirtualServer(address="10.1.0.1")),
                     pb.GetServiceResponse)
        self.assertEqual(got.vs, vs)
        self.assertEqual(list(s.call("GetServices", pb.GetServicesRequest(), pb.GetServicesResponse).vss), [vs])
        self.assertTrue(s.call("SetMultiNICSupport", pb.SetMultiNICSupportRequest(enable=True),
                               pb.SetMultiNICSupportResponse).result)
        # All-default answers arrive as zero bytes.
        self.assertEqual(s.call("SetMultiNICSupport", pb.SetMultiNICSupportRequest(enable=False)), b"")
        s.call("Flush", pb.FlushRequest())
        self.assertEqual(s.call("GetServices", pb.GetServicesRequest()), b"")

    def test_failure_rows(self):
        s = self.stub
        C = grpc.StatusCode
        e = self.assertStatus(lambda: s.raw(SVC + "NewService", b"\x0a\x05\x0a"), C.INTERNAL, None)
        self.assertTrue(e.details().startswith("grpc: error unmarshalling request: "), e.details())
        # proto3 strings must be UTF-8: vs.address = b"\xff" does not decode.
        e = self.assertStatus(lambda: s.raw(SVC + "NewService", b"\x0a\x03\x0a\x01\xff"), C.INTERNAL, None)
        self.assertTrue(e.details().startswith("grpc: error unmarshalling request: "), e.details())
        self.assertStatus(lambda: s.raw("/foo", b""), C.RESOURCE_EXHAUSTED, 'malformed method name: "/foo"')
        self.assertStatus(lambda: s.raw("/other.Svc/NewService", b""), C.UNIMPLEMENTED, "unknown service other.Svc")
        self.assertStatus(lambda: s.raw(SVC + "Nope", b""), C.UNIMPLEMENTED,
                          "unknown method Nope for service v1.IPVSService")
        self.assertStatus(lambda: s.call("NewService", pb.NewServiceRequest()), C.UNKNOWN,
                          "convert to ipvs service: virtual server should not be empty")
        self.assertStatus(lambda: s.call("NewDestination", pb.NewDestinationRequest()), C.UNKNOWN,
                          "not implemented")
        # The whole error text survives percent-encoding: quotes, newline,
        # '%', non-ASCII.
        text = 'del dest: bad "x"\n100% caf\u00e9 \u2603'
        req = pb.DelDestinationRequest(rs=pb.RealServer(address=text, activeConn=5, inactiveConn=6))
        self.assertStatus(lambda: s.call("DelDestination", req), C.UNKNOWN, text)

    def test_message_size_limits(self):
        s = self.stub
        big = pb.NewServiceRequest(vs=pb.VirtualServer(address="x" * (MAX + 10)))
        n = big.ByteSize()
        self.assertStatus(lambda: s.call("NewService", big), grpc.StatusCode.RESOURCE_EXHAUSTED,
                          "grpc: received message larger than max (%d vs. %d)" % (n, MAX))
        # Exactly at the limit is accepted (an unknown field fills it up).
        filler = MAX - 5  # field 15, length-delimited: 1 tag byte, 4 length bytes
        at_limit = b"\x7a" + varint(filler) + b"\x01" * filler
        self.assertEqual(len(at_limit), MAX)
        self.assertEqual(s.raw(SVC + "SetMultiNICSupport", at_limit), b"")
        # Answers beyond 4 MiB are sent.
        resp = s.call("GetDestinations", pb.GetDestinationsRequest(vs=pb.VirtualServer(port=60000)),
                      pb.GetDestinationsResponse)
        self.assertEqual(len(resp.rss), 60000)
        self.assertGreater(resp.ByteSize(), MAX)

    def test_many_concurrent_calls_on_one_connection(self):
        fn = self.ch.unary_unary(SVC + "SetMultiNICSupport", request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=pb.SetMultiNICSupportResponse.FromString)
        futs = [fn.future(pb.SetMultiNICSupportRequest(enable=(i % 2 == 0)), timeout=60) for i in range(500)]
        for i, f in enumerate(futs):
            self.assertEqual(f.result().result, i % 2 == 0)

    def test_many_connections(self):
        chans = [channel(self.srv.path) for _ in range(30)]
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=30) as pool:
                def work(ch):
                    st = Stub(ch)
                    return [st.call("GetDestinations", pb.GetDestinationsRequest(vs=pb.VirtualServer(port=3)),
                                    pb.GetDestinationsResponse).rss[2].port for _ in range(10)]
                for got in pool.map(work, chans):
                    self.assertEqual(got, [2] * 10)
        finally:
            for ch in chans:
                ch.close()

    def test_client_cancelling_mid_call(self):
        req = pb.UpdateServiceRequest(vs=pb.VirtualServer(scheduler="block"))
        fn = self.ch.unary_unary(SVC + "UpdateService", request_serializer=lambda m: m.SerializeToString())
        fut = fn.future(req, timeout=60)
        self.assertTrue(self.srv.wait_line("blocking /v1.IPVSService/UpdateService"))
        fut.cancel()
        self.assertTrue(self.srv.wait_line("cancelled /v1.IPVSService/UpdateService"))
        # A client whose deadline passes cancels the call too.
        self.assertStatus(lambda: Stub(self.ch).call("UpdateService", req, timeout=0.3),
                          grpc.StatusCode.DEADLINE_EXCEEDED, None)
        self.assertTrue(self.srv.wait_line("blocking /v1.IPVSService/UpdateService"))
        self.assertTrue(self.srv.wait_line("cancelled /v1.IPVSService/UpdateService"))

    def test_client_disconnecting_mid_call(self):
        ch = channel(self.srv.path)
        fut = ch.unary_unary(SVC + "UpdateService", request_serializer=lambda m: m.SerializeToString()).future(
            pb.UpdateServiceRequest(vs=pb.VirtualServer(scheduler="block")), timeout=60)
        self.assertTrue(self.srv.wait_line("blocking /v1.IPVSService/UpdateService"))
        ch.close()  # the connection goes away with the call running
        self.assertTrue(self.srv.wait_line("cancelled /v1.IPVSService/UpdateService"))
        self.assertTrue(fut.done())
        self.assertEqual(self.stub.call("SetMultiNICSupport", pb.SetMultiNICSupportRequest(enable=True),
                                        pb.SetMultiNICSupportResponse).result, True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
