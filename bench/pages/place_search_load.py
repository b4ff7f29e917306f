#!/usr/bin/env python3
"""Slow-geocoder load run of the place search fragment.

  place_search_load.py stub PORT            a geocoder stub that answers every request after 1 s
  place_search_load.py drive SERVER_PORT ADMIN_PASSWORD [COUNT]

`drive` measures the admin login and a static file on an idle server, then fires COUNT
concurrent place searches (default 200) and measures the same two while they are in flight.
"""
import http.client
import json
import socketserver
import statistics
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = json.dumps({
    "type": "FeatureCollection",
    "geocoding": {"version": "0.1.0", "attribution": "", "licence": "", "query": ""},
    "features": [{"type": "Feature",
                  "properties": {"geocoding": {"place_id": 1, "osm_type": "node", "osm_id": 1, "osm_key": "place",
                                               "osm_value": "city", "type": "city", "label": "Slowtown",
                                               "name": "Slowtown", "country": "Nowhere", "admin": {}}},
                  "geometry": {"type": "Point", "coordinates": [1.5, 2.5]}}],
}).encode()


class SlowGeocoder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        time.sleep(1.0)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def stub(port):
    ThreadingHTTPServer.request_queue_size = 1024
    ThreadingHTTPServer.daemon_threads = True
    server = ThreadingHTTPServer(("127.0.0.1", port), SlowGeocoder)
    server.serve_forever()


def request(port, method, path, body=None, headers=None):
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request(method, path, body=body, headers=headers or {})
    response = conn.getresponse()
    response.read()
    conn.close()
    return response.status, time.monotonic() - start


def login(port, password):
    return request(port, "POST", "/adm-auth.html", f"password={password}",
                   {"Content-Type": "application/x-www-form-urlencoded"})


def static(port):
    return request(port, "GET", "/static/style.css")


def summary(name, samples):
    ms = sorted(s * 1000 for s in samples)
    print(f"  {name:<28} n={len(ms):<4} median {statistics.median(ms):8.1f} ms   max {ms[-1]:8.1f} ms")


def drive(port, password, count):
    print("idle server:")
    summary("admin login", [login(port, password)[1] for _ in range(5)])
    summary("static file", [static(port)[1] for _ in range(20)])

    results = [None] * count
    start = time.monotonic()

    def search(i):
        status, _ = request(port, "POST", "/en/search-geo.html", "geosearch=slow",
                            {"Content-Type": "application/x-www-form-urlencoded"})
        results[i] = (status, time.monotonic() - start)

    threads = [threading.Thread(target=search, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    logins, statics = [], []
    while any(t.is_alive() for t in threads) and len(logins) < 5:
        logins.append(login(port, password)[1])
        statics.extend(static(port)[1] for _ in range(4))
    for t in threads:
        t.join()
    done = [r[1] for r in results]
    ok = sum(1 for r in results if r[0] == 200)
    print(f"{count} concurrent place searches against a 1 s geocoder: {ok} answered 200, "
          f"first after {min(done):.2f} s, last after {max(done):.2f} s, median {statistics.median(done):.2f} s")
    print("while they were in flight:")
    if logins:
        summary("admin login", logins)
        summary("static file", statics)
    else:
        print("  (the searches ended before the first login)")


if __name__ == "__main__":
    if sys.argv[1] == "stub":
        stub(int(sys.argv[2]))
    else:
        drive(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 200)
