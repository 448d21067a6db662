"""Starts grpc_interop_server on a fresh Unix socket for an interop test.

As a library: `with ServerProcess(binary) as srv: ...` (srv.path, srv.lines).
As a program: harness.py SERVER_BIN -- CMD ARGS...: runs CMD with the socket
path appended, then stops the server; exits with CMD's status.
"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time


class ServerProcess:
    def __init__(self, binary, extra_args=()):
        self.binary = binary
        self.extra_args = list(extra_args)
        self.lines = queue.Queue()

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="grpc-interop-")
        self.path = os.path.join(self.dir, "sock")
        self.proc = subprocess.Popen([self.binary, self.path] + self.extra_args,
                                     stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._pump, daemon=True).start()
        first = self.lines.get(timeout=30)
        if first != "ready":
            raise RuntimeError("server did not start: %r" % first)
        return self

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_line(self, text, timeout=30):
        """Waits for a stdout line starting with text; False on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            try:
                if self.lines.get(timeout=left).startswith(text):
                    return True
            except queue.Empty:
                return False

    def alive(self):
        return self.proc.poll() is None

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        try:
            os.unlink(self.path)
        except OSError:
            pass
        os.rmdir(self.dir)
        return False


def main():
    sep = sys.argv.index("--")
    binary, cmd = sys.argv[1], sys.argv[sep + 1:]
    with ServerProcess(binary) as srv:
        try:
            rc = subprocess.run(cmd + [srv.path], timeout=240).returncode
        except subprocess.TimeoutExpired:
            print("client timed out", file=sys.stderr)
            rc = 1
        if rc == 0 and not srv.alive():
            print("server died", file=sys.stderr)
            rc = 1
    sys.exit(rc)


if __name__ == "__main__":
    main()
