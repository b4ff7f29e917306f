"""Trickled requests against one server, as one attacker on loopback would send them, while
another client asks for a page. Bounded: at most COUNT connections, each sends a header and a
first kilobyte of its body at once and then one byte every 2 s, for SECONDS in all.
    python3 bench/http/trickle.py HOST PORT PATH COUNT SECONDS FROM [--pid PID] [--probe PROBE_PATH]
FROM is the attacker's source: an address ("127.0.0.2"), or "spread:N" for N connections from
each of many loopback addresses (127.0.1.0 on). PATH gets a POST with a form body of 60,000
bytes (a small body that the handler reads); PROBE_PATH (default /health) is asked with a GET,
from 127.0.0.9, once a second while the connections are held. Prints one line of figures:
connections held (open, unanswered) at the end, how many of the other client's asks were
answered 200 and the slowest, and, with --pid, the server's resident memory before, at most
while held, and 5 s after the connections have gone."""
import argparse
import socket
import threading
import time

parser = argparse.ArgumentParser()
parser.add_argument("host")
parser.add_argument("port", type=int)
parser.add_argument("path")
parser.add_argument("count", type=int)
parser.add_argument("seconds", type=float)
parser.add_argument("source")
parser.add_argument("--pid", type=int)
parser.add_argument("--probe", default="/health")
args = parser.parse_args()

BODY = 60_000
HEAD = (f"POST {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
        f"Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-GB,en;q=0.9\r\n"
        f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {BODY}\r\n\r\n").encode()
FIRST = b"a=" + b"b" * 1022


def rss_mib(pid):
    if pid is None:
        return None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return None


def sources():
    if not args.source.startswith("spread:"):
        while True:
            yield args.source
    per = int(args.source.split(":")[1])
    n = 0
    while True:
        address = f"127.0.{1 + n // 250}.{n % 250 + 1}"
        for _ in range(per):
            yield address
        n += 1


def is_held(s):
    """Open and unanswered: the server has neither closed it nor written to it."""
    try:
        s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


probes = []
stop_probing = threading.Event()


def probe_once():
    started = time.monotonic()
    status = "no answer"
    try:
        with socket.socket() as p:
            p.bind(("127.0.0.9", 0))
            p.settimeout(15)
            p.connect((args.host, args.port))
            p.sendall(f"GET {args.probe} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\nUser-Agent: Mozilla/5.0\r\n"
                      f"Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en\r\nConnection: close\r\n\r\n".encode())
            answer = p.recv(4096)
            if answer:
                status = answer.split(b"\r\n", 1)[0].decode(errors="replace").split(" ", 1)[1]
            else:
                status = "closed unanswered"
    except OSError as e:
        status = type(e).__name__
    probes.append((time.monotonic() - started, status))


def probing():
    while not stop_probing.is_set():
        probe_once()
        stop_probing.wait(1.0)


before = rss_mib(args.pid)
held = []
source = sources()
for _ in range(args.count):
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        s.bind((next(source), 0))
        s.settimeout(2)
        s.connect((args.host, args.port))
        s.sendall(HEAD + FIRST)
        s.setblocking(False)
        held.append(s)
    except OSError:
        s.close()
opened = time.monotonic()
prober = threading.Thread(target=probing)
prober.start()
sent = len(FIRST)
held_at_probe = 0
peak = before
while time.monotonic() - opened < args.seconds:
    time.sleep(2.0)
    sent += 1
    for s in held:
        try:
            if sent < BODY:
                s.send(b"c")
        except OSError:
            pass
    held_at_probe = sum(1 for s in held if is_held(s))
    memory = rss_mib(args.pid)
    if memory is not None and (peak is None or memory > peak):
        peak = memory
stop_probing.set()
prober.join()
for s in held:
    s.close()
time.sleep(5.0)
after = rss_mib(args.pid)
answered = sum(1 for _, status in probes if status.startswith("200"))
slowest = max((took for took, _ in probes), default=0.0)
statuses = ", ".join(sorted({status for _, status in probes}))
line = (f"connections held {held_at_probe} of {args.count} tried; other client: {answered} of {len(probes)} asks "
        f"answered 200, slowest {slowest:.2f} s ({statuses})")
if before is not None:
    line += f"; server resident {before:.0f} MiB before, {peak:.0f} MiB at most while held, {after:.0f} MiB 5 s after"
print(line, flush=True)
