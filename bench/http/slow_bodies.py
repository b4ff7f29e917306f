"""Bodies sent at a set rate to a server with the real time limits (30 s between two arrivals
of a body's bytes): rows that take longer in all than that are read and answered, and a body
that stops midway for longer than the limit is cut without an answer. All rows run at once;
the run takes about as long as the longest row. Prints one line per row; exits 1 if one fails.
    python3 bench/http/slow_bodies.py HOST PORT PATH
PATH answers a POST once it has read the body (the library's test server's "/count")."""
import socket
import sys
import threading
import time

host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

# name, body bytes, seconds to send them over, pause (at, seconds) or None, answered
ROWS = [
    ("42 KB over 35 s", 42_000, 35.0, None, True),
    ("400 KB over 100 s", 400_000, 100.0, None, True),
    ("42 KB stopping halfway for 40 s", 42_000, 20.0, (0.5, 40.0), False),
]
STEP = 0.25  # seconds between two writes


def row(name, size, seconds, pause, answered, results):
    head = f"POST {path} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {size}\r\n\r\n".encode()
    body = b"b" * size
    per_step = max(1, int(size * STEP / seconds))
    started = time.monotonic()
    with socket.create_connection((host, port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(head)
        sent = 0
        paused = pause is None
        try:
            while sent < size:
                if not paused and sent >= size * pause[0]:
                    time.sleep(pause[1])
                    paused = True
                s.sendall(body[sent:sent + per_step])
                sent += per_step
                time.sleep(STEP)
        except OSError:
            pass
        s.settimeout(60)
        answer = b""
        try:
            while chunk := s.recv(65536):
                answer += chunk
                if b"bytes" in answer:
                    break
        except OSError:
            pass
    status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    ok = status.startswith("HTTP/1.1 200") and f"{size} bytes".encode() in answer if answered else answer == b""
    took = time.monotonic() - started
    results.append(ok)
    print(f"{name}: {'answered ' + repr(status) if answer else 'cut without an answer'} after {took:.0f} s"
          f" ({'as expected' if ok else 'NOT as expected'})", flush=True)


results = []
threads = [threading.Thread(target=row, args=(*r, results)) for r in ROWS]
for t in threads:
    t.start()
for t in threads:
    t.join()
sys.exit(0 if all(results) and len(results) == len(ROWS) else 1)
