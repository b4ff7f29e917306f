#!/usr/bin/python3
"""The server over HTTP/2 with prior knowledge beside HTTP/1.1, as people's clients and attackers
reach it: curl and h2load for the first, frames written by hand (python3-h2's framing and HPACK)
for the second.

    h2_test.py PATH_TO_http_test_server

Every wait is for something the server must do (an answer, a frame, the connection's end),
bounded only by a generous socket timeout. What each attack cost the server (CPU time, resident
memory) is printed beside its outcome."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

SERVER = None
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x0, 0x1, 0x2, 0x7, 0x8, 0xB
WAIT = 30  # seconds a socket waits for the server before the test fails


class Server:
    """The test server as a child process, with short time limits."""

    def __init__(self, static_dir, *args):
        self.proc = subprocess.Popen([SERVER, "--static", static_dir, *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"listening on (\d+)", line)
        if not m:
            raise RuntimeError("server did not start: " + line)
        self.port = int(m.group(1))

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(WAIT)


class Cost:
    """CPU time and resident memory the server spent between start and end; printed."""

    def __init__(self, server, name):
        self.server, self.name = server, name

    def __enter__(self):
        self.cpu, self.rss = self.server.cpu_seconds(), self.server.rss_mib()
        return self

    def __exit__(self, *exc):
        cpu = self.server.cpu_seconds() - self.cpu
        rss = self.server.rss_mib()
        print(f"  cost of {self.name}: {cpu * 1000:.0f} ms CPU, RSS {self.rss:.1f} -> {rss:.1f} MiB"
              f"{'' if not hasattr(self, 'outcome') else ', ' + self.outcome}", flush=True)
        return False


class Raw:
    """An HTTP/2 client connection that writes whatever frames a test gives it."""

    def __init__(self, port, settings=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(WAIT)
        self.enc, self.dec = hpack.Encoder(), hpack.Decoder()
        self.buf = b""
        self.send(PREFACE + SettingsFrame(0, settings=settings or {}).serialize())

    def send(self, data):
        self.sock.sendall(data)

    def try_send(self, data):
        """False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:
            return False

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        """The next frame, or None at the end of the connection. SETTINGS and PING are acknowledged."""
        try:
            head = self._read(9)
            if head is None:
                return None
            frame, length = Frame.parse_frame_header(head)
            body = self._read(length)
            if body is None:
                return None
        except (ConnectionResetError, BrokenPipeError):
            return None
        frame.parse_body(memoryview(body))
        if isinstance(frame, HeadersFrame):  # decoded in order, whoever reads it, to keep HPACK in step
            frame.fields = self.dec.decode(frame.data)
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            self.try_send(SettingsFrame(0, flags=["ACK"]).serialize())
        return frame

    def headers(self, stream_id, method, path, extra=(), end_stream=True, authority="127.0.0.1"):
        fields = [(":method", method), (":scheme", "http"), (":path", path)]
        if authority:
            fields.insert(2, (":authority", authority))
        block = self.enc.encode(fields + list(extra))
        flags = ["END_HEADERS"] + (["END_STREAM"] if end_stream else [])
        return HeadersFrame(stream_id, block, flags=flags).serialize()

    def request(self, stream_id, method, path, extra=(), body=None):
        data = self.headers(stream_id, method, path, extra, end_stream=body is None)
        if body is not None:
            data += DataFrame(stream_id, body, flags=["END_STREAM"]).serialize()
        self.send(data)

    def until(self, done):
        """Reads frames until done(frame) is true; returns every frame read. None ends it too."""
        frames = []
        while True:
            f = self.frame()
            frames.append(f)
            if f is None or done(f):
                return frames

    def answers(self, stream_ids):
        """{stream: (status, fields, body) or ("reset", code)} once each stream has ended."""
        got, bodies, fields = {}, {}, {}
        pending = set(stream_ids)
        while pending:
            f = self.frame()
            if f is None:
                break
            sid = f.stream_id
            if isinstance(f, HeadersFrame):
                fields[sid] = f.fields
            elif isinstance(f, DataFrame):
                bodies[sid] = bodies.get(sid, b"") + f.data
                if f.flow_controlled_length:
                    self.try_send(WindowUpdateFrame(0, window_increment=f.flow_controlled_length).serialize() +
                              WindowUpdateFrame(sid, window_increment=f.flow_controlled_length).serialize())
            elif isinstance(f, RstStreamFrame):
                if sid in pending:
                    got[sid] = ("reset", f.error_code)
                pending.discard(sid)
                continue
            elif isinstance(f, GoAwayFrame):
                got[0] = ("goaway", f.error_code, f.last_stream_id)
            if sid in pending and "END_STREAM" in f.flags:
                status = dict(fields[sid])[":status"]
                got[sid] = (int(status), fields[sid], bodies.get(sid, b""))
                pending.discard(sid)
        return got

    def goaway(self):
        """The GOAWAY the server sends before it closes (None if it closed without one)."""
        for f in self.until(lambda f: isinstance(f, GoAwayFrame)):
            if isinstance(f, GoAwayFrame):
                return f
        return None

    def closed(self):
        """True once the server has closed its side."""
        return self.until(lambda f: False)[-1] is None

    def close(self):
        self.sock.close()


def curl(port, path, *args, http2):
    """Status, fields (names lowercased, HTTP/1.1's connection fields left out) and body."""
    out = subprocess.run(["curl", "-s", "-i", "--http2-prior-knowledge" if http2 else "--http1.1", *args,
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=WAIT).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while re.match(rb"HTTP/\S+ 1\d\d", head):  # "100 Continue" before the answer
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    fields = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.lower() not in ("connection", "keep-alive"):
            fields.append((name.lower(), value.strip()))
    return status, fields, body


class Http2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(cls.dir.name, "css"))
        with open(os.path.join(cls.dir.name, "css", "site.css"), "w") as f:
            f.write("body { color: #333; }\n" * 200)
        cls.upload = os.path.join(cls.dir.name, "upload.bin")
        with open(cls.upload, "wb") as f:
            f.write(os.urandom(10 * 1000 * 1000))
        cls.server = Server(cls.dir.name, "--idle-ms", "2000", "--header-ms", "1000", "--body-ms", "1000",
                            "--small-body-ms", "1500", "--write-ms", "1000")
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dir.cleanup()

    def assert_serves(self):
        c = Raw(self.port)
        c.request(1, "GET", "/hello")
        self.assertEqual(c.answers([1])[1][2], b"hello world")
        c.close()

    # People's clients.

    def test_curl_gets_the_same_answers_over_both(self):
        browser = ["-H", "Accept-Encoding: gzip, deflate, br", "-H", "Accept-Language: en-GB,en;q=0.9",
                   "-H", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0"]
        cases = [
            ("/hello", []),
            ("/hello", ["-I"]),
            ("/hello", ["-X", "POST", "-d", "abcde"]),  # 405 with Allow
            ("/nowhere", []),
            ("/en/index.html", []),
            ("/%E0%A4/index.html", []),  # 400 Invalid URL
            ("/cookies", ["-b", "a=1; b=2"]),  # two Set-Cookie fields
            ("/echo", ["-d", "abc"]),
            ("/echo", ["-d", "x" * 100]),  # 413 on the declared length
            ("/en/logged_in.html", ["-X", "PUT", "-d", "abcdefgh"]),
            ("/static/css/site.css", browser),  # compressed
            ("/static/css/site.css", []),
            ("/static/css/missing.css", browser),
            ("/client", []),
            ("/count", ["--data-binary", "@" + self.upload]),  # 10 MB upload
        ]
        for path, args in cases:
            with self.subTest(path=path, args=args):
                one = curl(self.port, path, *args, http2=False)
                two = curl(self.port, path, *args, http2=True)
                self.assertEqual(one, two)
        self.assertEqual(curl(self.port, "/count", "--data-binary", "@" + self.upload, http2=True)[2], b"10000000 bytes")
        status, fields, _ = curl(self.port, "/cookies", http2=True)
        self.assertEqual([v for n, v in fields if n == "set-cookie"], ["a=1; Path=/; HttpOnly", "b=2; Path=/; Max-Age=60"])

    def test_h2load_requests_all_succeed(self):
        for path in ["/hello", "/static/css/site.css"]:
            out = subprocess.run(["h2load", "-n", "4000", "-c", "8", "-m", "10", "-H", "Accept-Encoding: gzip, deflate, br",
                                  f"http://127.0.0.1:{self.port}{path}"], capture_output=True, text=True,
                                 timeout=120).stdout
            self.assertIn("4000 succeeded, 0 failed, 0 errored", out, out)

    # The request as the handlers see it.

    def test_a_conditional_get_answers_304_without_a_length(self):
        c = Raw(self.port)
        c.request(1, "GET", "/static/css/site.css")
        status, fields, _ = c.answers([1])[1]
        self.assertEqual(status, 200)
        tag = dict(fields)["etag"]
        c.request(3, "GET", "/static/css/site.css", [("if-none-match", tag)])
        status, fields, body = c.answers([3])[3]
        self.assertEqual((status, body), (304, b""))
        # A length would tell a cache that the representation it keeps is empty.
        self.assertNotIn("content-length", dict(fields))
        c.close()

    def test_cookie_fields_are_joined_and_the_host_is_the_authority(self):
        c = Raw(self.port)
        c.request(1, "GET", "/cookies", [("cookie", "a=1"), ("cookie", "b=2"), ("cookie", "c=3")])
        c.send(c.headers(3, "GET", "/hello", authority=None))  # no :authority and no host
        c.send(c.headers(5, "GET", "/hello", [("host", "127.0.0.1")], authority=None))
        got = c.answers([1, 3, 5])
        self.assertEqual(got[1][2], b"cookie: a=1; b=2; c=3")
        self.assertEqual(got[3], ("reset", PROTOCOL_ERROR))
        self.assertEqual(got[5][2], b"hello world")
        c.close()

    def test_a_header_list_over_the_limit_answers_431_and_the_connection_goes_on(self):
        c = Raw(self.port)
        # 20 KiB of fields: over the 16 KiB limit, across a HEADERS and a CONTINUATION frame.
        block = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/hello"),
                              ("x-big", "b" * 20000)], huffman=False)
        c.send(HeadersFrame(1, block[:16000], flags=["END_STREAM"]).serialize() +
               ContinuationFrame(1, block[16000:], flags=["END_HEADERS"]).serialize() +
               c.headers(3, "GET", "/hello"))
        got = c.answers([1, 3])
        self.assertEqual(got[1][0], 431)
        self.assertEqual(got[1][2], b"Request Header Fields Too Large")
        self.assertEqual(got[3][2], b"hello world")
        c.close()

    # Limits per stream.

    def test_a_body_is_cut_when_it_stops_not_when_it_is_slow(self):
        c = Raw(self.port)
        c.send(c.headers(1, "POST", "/count", [("content-length", "5000")], end_stream=False))
        for i in range(5):  # 5 x 400 ms: twice the stall limit in all, never one stall
            time.sleep(0.4)
            c.send(DataFrame(1, b"a" * 1000, flags=["END_STREAM"] if i == 4 else []).serialize())
        self.assertEqual(c.answers([1])[1][2], b"5000 bytes")
        c.send(c.headers(3, "POST", "/count", [("content-length", "5000")], end_stream=False) +
               DataFrame(3, b"a" * 1000).serialize())
        self.assertEqual(c.answers([3])[3], ("reset", CANCEL))
        # A small body (not an upload) must be whole within its limit in all, however it trickles:
        # past it the answer is 408 on that stream.
        c.send(c.headers(5, "POST", "/echo", [("content-length", "5")], end_stream=False))
        for i in range(5):  # 5 x 400 ms: past the 1.5 s whole-body limit, never one stall
            time.sleep(0.4)
            c.send(DataFrame(5, b"a", flags=["END_STREAM"] if i == 4 else []).serialize())
        self.assertEqual(c.answers([5])[5][0], 408)
        c.close()

    def test_streams_past_the_concurrency_limit_are_refused(self):
        c = Raw(self.port)
        ids = [1 + 2 * i for i in range(101)]
        c.send(b"".join(c.headers(i, "GET", "/hold") for i in ids))
        refused = c.answers([ids[-1]])
        self.assertIn(refused[ids[-1]], [("reset", REFUSED_STREAM), ("reset", PROTOCOL_ERROR)])
        other = Raw(self.port)
        other.request(1, "GET", "/release")
        self.assertEqual(other.answers([1])[1][0], 200)
        got = c.answers(ids[:-1])
        self.assertEqual({sid: a[2] for sid, a in got.items()}, {sid: b"released" for sid in ids[:-1]})
        c.close()
        other.close()

    def test_a_client_that_reads_nothing_holds_answers_for_a_while_only(self):
        with Cost(self.server, "a zero window") as cost:
            c = Raw(self.port, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 0})
            first = [1, 3, 5]
            c.send(b"".join(c.headers(i, "GET", "/large?mb=2") for i in first))
            # The answers' HEADERS are not flow-controlled: each one says its answer is held.
            seen = set()
            c.until(lambda f: isinstance(f, HeadersFrame) and (seen.add(f.stream_id) or seen >= set(first)))
            c.send(c.headers(7, "GET", "/large?mb=2"))
            got = c.answers(first + [7])
            cost.outcome = f"answers {got}"
            self.assertEqual(got[7], ("reset", REFUSED_STREAM))
            for sid in first:
                self.assertEqual(got[sid], ("reset", CANCEL))
            c.close()
        self.assert_serves()

    def test_an_idle_connection_and_a_stalled_header_block_end_with_goaway(self):
        idle = Raw(self.port)
        stalled = Raw(self.port)
        stalled.send(HeadersFrame(1, stalled.enc.encode([(":method", "GET"), (":scheme", "http")])).serialize())
        for c in (idle, stalled):
            g = c.goaway()
            self.assertIsNotNone(g)
            self.assertEqual(g.error_code, NO_ERROR)
            self.assertTrue(c.closed())
            c.close()

    # Attacks: each ends with GOAWAY, costs little and leaves the server serving.

    def attack(self, name, frames, expected=(ENHANCE_YOUR_CALM,), settings=None):
        with Cost(self.server, name) as cost:
            c = Raw(self.port, settings=settings)
            sent = 0
            for chunk in frames(c):
                if not c.try_send(chunk):
                    break
                sent += 1
            g = c.goaway()
            cost.outcome = f"{sent} writes, GOAWAY {None if g is None else hex(g.error_code)}"
            self.assertIsNotNone(g, name)
            self.assertIn(g.error_code, expected, name)
            self.assertTrue(c.closed(), name)
            c.close()
        self.assert_serves()

    def test_rapid_reset_ends_with_goaway_and_runs_few_handlers(self):
        before = int(curl(self.port, "/runs", http2=False)[2])

        def frames(c):
            for batch in range(50):
                yield b"".join(c.headers(sid, "GET", "/counted") + RstStreamFrame(sid, error_code=CANCEL).serialize()
                               for sid in range(1 + 200 * batch, 1 + 200 * (batch + 1), 2))

        # The library's own reset limit answers INTERNAL_ERROR; the server's, ENHANCE_YOUR_CALM.
        self.attack("rapid reset (5000 streams opened and reset)", frames, expected=(ENHANCE_YOUR_CALM, INTERNAL_ERROR))
        runs = int(curl(self.port, "/runs", http2=False)[2]) - before
        print(f"  handlers run for 5000 reset streams: {runs}")
        self.assertLess(runs, 500)

    def test_endless_continuation_ends_with_goaway(self):
        def frames(c):
            yield HeadersFrame(1, c.enc.encode([(":method", "GET"), (":scheme", "http"), (":path", "/")])).serialize()
            for i in range(10000):
                yield ContinuationFrame(1, c.enc.encode([(f"x-{i}", "v")])).serialize()

        # The library ends the header block after a few CONTINUATION frames.
        with Cost(self.server, "endless CONTINUATION") as cost:
            c = Raw(self.port)
            sent = sum(1 for chunk in frames(c) if c.try_send(chunk))
            g = c.goaway()
            cost.outcome = f"{sent} frames written, GOAWAY {None if g is None else hex(g.error_code)}"
            self.assertIsNotNone(g)
            self.assertIn(g.error_code, [ENHANCE_YOUR_CALM, PROTOCOL_ERROR])
            self.assertTrue(c.closed())
            c.close()
        self.assert_serves()

    def test_a_header_block_that_decodes_to_far_more_than_it_weighs_ends_with_goaway(self):
        def frames(c):
            # One 4000-byte field into the decoder's table, then 12,000 one-byte references to it:
            # 16 KB on the wire, 48 MB decoded.
            literal = b"\x40" + hpack.hpack.encode_integer(3, 7) + b"x-b" + hpack.hpack.encode_integer(4000, 7) + b"a" * 4000
            head = c.enc.encode([(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/hello")])
            yield HeadersFrame(1, head + literal + b"\xbe" * 12000, flags=["END_HEADERS", "END_STREAM"]).serialize()

        self.attack("HPACK bomb (16 KB decoding to 48 MB)", frames)

    def test_settings_and_ping_floods_end_with_goaway(self):
        self.attack("SETTINGS flood (20000 frames)",
                    lambda c: (SettingsFrame(0, settings={SettingsFrame.ENABLE_PUSH: 0}).serialize() * 1000
                               for _ in range(20)))
        self.attack("PING flood (20000 frames)",
                    lambda c: (PingFrame(0, opaque_data=b"12345678").serialize() * 1000 for _ in range(20)))


class Http2Stop(unittest.TestCase):
    """A server of its own: it is stopped, and it keeps a connection limit of two."""

    def test_shutdown_sends_goaway_and_lets_streams_in_flight_finish(self):
        with tempfile.TemporaryDirectory() as d:
            server = Server(d)
            c = Raw(server.port)
            c.send(c.headers(1, "GET", "/slow?ms=1500") + c.headers(3, "GET", "/slow?ms=1500"))
            # Frames are read in order: once the PING is answered, both streams are in the handler.
            c.send(PingFrame(0, opaque_data=b"inflight").serialize())
            c.until(lambda f: isinstance(f, PingFrame) and "ACK" in f.flags)
            server.proc.send_signal(signal.SIGTERM)
            got = c.answers([1, 3])
            self.assertEqual(got[0], ("goaway", NO_ERROR, 3))
            self.assertEqual(got[1][2], b"slow done")
            self.assertEqual(got[3][2], b"slow done")
            self.assertTrue(c.closed())
            self.assertEqual(server.proc.wait(WAIT), 0)
            self.assertEqual(server.proc.stdout.read().strip(), "stopped")

    def test_an_http2_connection_counts_once_against_the_connection_limit(self):
        with tempfile.TemporaryDirectory() as d:
            server = Server(d, "--max-connections", "2")
            try:
                a = Raw(server.port)
                ids = [1 + 2 * i for i in range(20)]
                a.send(b"".join(a.headers(i, "GET", "/hello") for i in ids))
                self.assertEqual(len(a.answers(ids)), 20)
                b = Raw(server.port)
                b.request(1, "GET", "/hello")
                self.assertEqual(b.answers([1])[1][2], b"hello world")
                past = Raw(server.port)
                self.assertTrue(past.closed())
                a.close()
                b.close()
            finally:
                server.stop()

    def test_past_its_age_a_connection_takes_no_new_stream_and_ends_after_the_one_in_flight(self):
        with tempfile.TemporaryDirectory() as d:
            server = Server(d, "--age-ms", "1000")
            try:
                c = Raw(server.port)
                c.send(c.headers(1, "GET", "/slow?ms=2000"))
                got = c.answers([1])
                self.assertEqual(got[0], ("goaway", NO_ERROR, 1))
                self.assertEqual(got[1][2], b"slow done")
                self.assertTrue(c.closed())
                c.close()
            finally:
                server.stop()

    def test_the_small_rest_of_a_body_after_its_answer_is_dropped_for_a_short_time_only(self):
        with tempfile.TemporaryDirectory() as d:
            server = Server(d, "--drain-ms", "500")
            try:
                c = Raw(server.port)
                # /hello reads no body: its answer goes out while 5 declared bytes are still to come.
                c.send(c.headers(1, "GET", "/hello", [("content-length", "5")], end_stream=False))
                self.assertEqual(c.answers([1])[1][2], b"hello world")
                self.assertEqual(c.answers([1]), {1: ("reset", NO_ERROR)})
                c.close()
            finally:
                server.stop()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
