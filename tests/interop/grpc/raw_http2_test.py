"""Interop: bad input on raw sockets. Each case must end (or refuse) only the
connection concerned, while a python3-grpcio client keeps being served.

Usage: raw_http2_test.py SERVER_BIN PB2_DIR [unittest args]
"""
import os
import select
import socket
import struct
import sys
import time
import unittest

SERVER_BIN = sys.argv[1]
sys.path.insert(0, sys.argv[2])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
del sys.argv[1:3]

import grpc  # noqa: E402
from harness import ServerProcess  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_int(n, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if n < limit:
        return bytes([first | n])
    out = bytes([first | limit])
    n -= limit
    while n >= 0x80:
        out += bytes([0x80 | (n & 0x7f)])
        n >>= 7
    return out + bytes([n])


def literal(name, value):
    """A header field as 'literal without indexing, new name' (no Huffman)."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path, extra=()):
    fields = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path), (b":authority", b"x"),
              (b"content-type", b"application/grpc"), (b"te", b"trailers")] + list(extra)
    return b"".join(literal(n, v) for n, v in fields)


def grpc_message(body):
    return b"\x00" + struct.pack(">I", len(body)) + body


class RawConn:
    def __init__(self, path, settings=b""):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buf = b""
        self.closed = False
        self.send_failed = False
        if settings is not None:
            self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0, settings))

    def send(self, data, read_meanwhile=True):
        """Sends data, reading what the server sends meanwhile (so neither
        side blocks on a full socket) unless read_meanwhile is false. A
        refused send leaves the server's last frames readable."""
        view = memoryview(data)
        try:
            while view and not self.closed:
                rs, ws, _ = select.select([self.sock] if read_meanwhile else [], [self.sock], [], 30)
                if not rs and not ws:
                    raise AssertionError("send stalled")
                if rs:
                    chunk = self.sock.recv(1 << 20)
                    if not chunk:
                        self.closed = True
                    self.buf += chunk
                if ws:
                    view = view[self.sock.send(view[:65536]):]
        except (BrokenPipeError, ConnectionResetError):
            self.send_failed = True

    def read_frames(self, until, timeout=30):
        """Reads frames until until(frames) is true or the peer closes.
        Returns (frames, closed)."""
        frames = []
        deadline = time.monotonic() + timeout
        while True:
            self._parse(frames)
            if self.closed or until(frames):
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out; frames so far: %r" % [(f[0], f[1], f[2]) for f in frames])
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            try:
                chunk = self.sock.recv(1 << 20)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.closed = True
                break
            self.buf += chunk
        self._parse(frames)
        return frames, self.closed

    def _parse(self, frames):
        while len(self.buf) >= 9:
            n = struct.unpack(">I", b"\x00" + self.buf[:3])[0]
            if len(self.buf) < 9 + n:
                break
            ftype, flags = self.buf[3], self.buf[4]
            stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7fffffff
            frames.append((ftype, flags, stream, self.buf[9:9 + n]))
            self.buf = self.buf[9 + n:]

    def close(self):
        self.sock.close()


def until_closed(frames):
    return False


def ends_stream(sid):
    return lambda frames: any(f[2] == sid and f[0] == HEADERS and f[1] & END_STREAM for f in frames)


def goaway_code(frames):
    for f in frames:
        if f[0] == GOAWAY:
            return struct.unpack(">I", f[3][4:8])[0]
    return None


class RawHttp2Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = ServerProcess(SERVER_BIN, ["1000"]).__enter__()  # 1 s write-stall limit
        cls.ch = grpc.insecure_channel("unix:" + cls.srv.path)
        cls.ok_call = cls.ch.unary_unary("/v1.IPVSService/SetMultiNICSupport")

    @classmethod
    def tearDownClass(cls):
        cls.ch.close()
        cls.srv.__exit__(None, None, None)

    def tearDown(self):
        # Others are still served after every case.
        self.assertEqual(self.ok_call(b"\x08\x01", timeout=30), b"\x08\x01")
        self.assertTrue(self.srv.alive())

    def test_garbage_preface_closes_without_answer(self):
        c = RawConn(self.srv.path, settings=None)
        c.send(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" + b"\x00" * 64)
        frames, closed = c.read_frames(until_closed)
        self.assertTrue(closed)
        self.assertNotIn(GOAWAY, [f[0] for f in frames])
        self.assertTrue(self.srv.wait_line("grpc connection ended: http2: Received bad client magic byte string"))
        c.close()

    def test_truncated_frame_then_hang_up(self):
        c = RawConn(self.srv.path)
        c.send(frame(HEADERS, END_HEADERS, 1, request_block(b"/v1.IPVSService/Flush"))[:20])
        c.sock.shutdown(socket.SHUT_WR)
        _, closed = c.read_frames(until_closed)
        self.assertTrue(closed)
        c.close()

    def test_oversized_frame_is_a_connection_error(self):
        c = RawConn(self.srv.path)
        c.send(frame(HEADERS, END_HEADERS, 1, request_block(b"/v1.IPVSService/Flush")))
        c.send(struct.pack(">I", 1000000)[1:] + bytes([DATA, 0]) + struct.pack(">I", 1) + b"\x00" * 70000)
        frames, closed = c.read_frames(until_closed)
        self.assertTrue(closed)
        self.assertEqual(goaway_code(frames), 6)  # FRAME_SIZE_ERROR
        self.assertTrue(self.srv.wait_line("grpc connection ended: http2: connection refused with FRAME_SIZE_ERROR"))
        c.close()

    def test_header_list_over_limit_resets_only_the_stream(self):
        c = RawConn(self.srv.path)
        block = request_block(b"/v1.IPVSService/SetMultiNICSupport", [(b"x-big-%d" % i, b"v" * 7000) for i in range(10)])
        parts = [block[i:i + 16384] for i in range(0, len(block), 16384)]
        c.send(frame(HEADERS, 0, 1, parts[0]))
        for i, p in enumerate(parts[1:]):
            c.send(frame(CONTINUATION, END_HEADERS if i == len(parts) - 2 else 0, 1, p))
        c.send(frame(DATA, END_STREAM, 1, grpc_message(b"")))
        frames, closed = c.read_frames(lambda fs: any(f[0] == RST_STREAM and f[2] == 1 for f in fs))
        self.assertFalse(closed)
        rst = [f for f in frames if f[0] == RST_STREAM and f[2] == 1][0]
        self.assertEqual(struct.unpack(">I", rst[3])[0], 6)  # FRAME_SIZE_ERROR
        # The connection still serves a normal call.
        c.send(frame(HEADERS, END_HEADERS, 3, request_block(b"/v1.IPVSService/SetMultiNICSupport")))
        c.send(frame(DATA, END_STREAM, 3, grpc_message(b"\x08\x01")))
        frames, closed = c.read_frames(ends_stream(3))
        self.assertIn(grpc_message(b"\x08\x01"), [f[3] for f in frames if f[0] == DATA and f[2] == 3])
        c.close()

    def test_endless_continuation_frames_end_the_connection(self):
        c = RawConn(self.srv.path)
        c.send(frame(HEADERS, 0, 1, request_block(b"/v1.IPVSService/Flush")))
        for _ in range(100):
            c.send(frame(CONTINUATION, 0, 1, literal(b"x-a", b"b" * 100)))
            if c.closed:
                break
        frames, closed = c.read_frames(until_closed)
        self.assertTrue(closed)
        c.close()

    def test_unknown_frame_types_are_ignored(self):
        c = RawConn(self.srv.path)
        for t in range(0x0a, 0x30):
            c.send(frame(t, 0xff, t % 5, os.urandom(t * 7)))
        c.send(frame(HEADERS, END_HEADERS, 1, request_block(b"/v1.IPVSService/Flush")))
        c.send(frame(DATA, END_STREAM, 1, grpc_message(b"")))
        frames, closed = c.read_frames(ends_stream(1))
        self.assertFalse(closed)
        # A zero-length request decodes as empty; the empty answer follows.
        self.assertIn(grpc_message(b""), [f[3] for f in frames if f[0] == DATA and f[2] == 1])
        # END_STREAM on the request HEADERS (no message at all) is answered
        # at once with a Trailers-Only error, not left hanging.
        c.send(frame(HEADERS, END_HEADERS | END_STREAM, 3, request_block(b"/v1.IPVSService/Flush")))
        frames, closed = c.read_frames(ends_stream(3))
        self.assertEqual([(f[0], f[1]) for f in frames if f[2] == 3], [(HEADERS, END_HEADERS | END_STREAM)])
        c.close()

    def test_rst_stream_storm(self):
        c = RawConn(self.srv.path)
        payload = b""
        for i in range(3000):
            sid = 2 * i + 1
            payload += frame(HEADERS, END_HEADERS, sid, request_block(b"/v1.IPVSService/Flush"))
            payload += frame(DATA, 0, sid, grpc_message(b""))
            payload += frame(RST_STREAM, 0, sid, struct.pack(">I", 8))
        c.send(payload)
        frames, closed = c.read_frames(until_closed, timeout=60)
        self.assertTrue(closed)
        # nghttp2 refuses a reset flood with GOAWAY (INTERNAL_ERROR in 1.52).
        self.assertIsNotNone(goaway_code(frames))
        c.close()

    def test_client_that_never_reads_is_dropped(self):
        # Huge windows so the server may send far more than the socket holds.
        c = RawConn(self.srv.path, settings=struct.pack(">HI", 4, 0x7fffffff))
        c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7fff0000)))
        for i in range(10):
            sid = 2 * i + 1
            c.send(frame(HEADERS, END_HEADERS, sid, request_block(b"/v1.IPVSService/GetDestinations")),
                   read_meanwhile=False)
            # GetDestinationsRequest{vs{port: 40000}}: about 4.4 MB of answer.
            c.send(frame(DATA, END_STREAM, sid, grpc_message(b"\x0a\x04\x18\xc0\xb8\x02")),
                   read_meanwhile=False)
        # Others are served while the server is stuck writing to this one.
        for _ in range(5):
            self.assertEqual(self.ok_call(b"\x08\x01", timeout=30), b"\x08\x01")
        self.assertTrue(self.srv.wait_line("grpc connection ended: peer stopped reading", timeout=60))
        _, closed = c.read_frames(until_closed, timeout=60)
        self.assertTrue(closed)
        c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
