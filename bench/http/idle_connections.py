"""Opens N idle keep-alive connections to a server, then checks that a new request is
still answered while they are all held open. Prints the time that request took."""
import socket
import sys
import time

host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
held = []
for _ in range(count):
    s = socket.create_connection((host, port))
    held.append(s)
# Let the server accept them all.
time.sleep(1.0)
start = time.monotonic()
with socket.create_connection((host, port), timeout=10) as probe:
    probe.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    answer = b""
    while chunk := probe.recv(65536):
        answer += chunk
elapsed = time.monotonic() - start
status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
print(f"with {len(held)} idle connections open: {status!r} in {elapsed * 1000:.1f} ms")
for s in held:
    s.close()
sys.exit(0 if status.startswith("HTTP/1.1 200") else 1)
