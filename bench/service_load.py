#!/usr/bin/env python3
"""Load on a running service, loopback only, bounded in time.

  bench/service_load.py [--port 8070] [--pid PID] [--seconds 60] [--clients 20] [--slow 50]
                        [--seed-dir DIR --seed-files 300]

--seed-dir writes that many small text files into a home directory first, so that the scanner
and the scheduler have work while the load runs. --clients threads search in a loop (text, image,
OCR, subtitle and video searches in turn) over keep-alive connections; --slow connections trickle a
request one byte every two seconds for the whole run. Reports the count of requests and failures,
p50/p95/max latency, the latency of plain GETs on fresh connections, and the resident memory of
--pid before and after. Exits 1 when any request failed.
"""
import argparse
import http.client
import os
import socket
import statistics
import sys
import threading
import time
import urllib.parse

QUERIES = [
    "q=solar+panels&rerank=false",
    "q=pancakes+batter",
    "type=image&q=fresh+bread",
    "type=ocr&q=BREAD",
    "type=subtitle&q=old+lighthouse",
    "type=video&video_search_style=caption&q=harbour",
    "type=video&q=harbour",
    "q=note+number+42&rerank=false",
]


def rss_kib(pid):
    if not pid:
        return None
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def searcher(port, uid, deadline, latencies, failures, lock, index):
    conn = None
    i = index
    while time.monotonic() < deadline:
        query = QUERIES[i % len(QUERIES)]
        i += 1
        start = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/embedding/search?" + query, headers={"X-Zq-User-Id": uid})
            res = conn.getresponse()
            body = res.read()
            ok = res.status == 200
            if res.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            ok, body = False, str(e).encode()
            if conn is not None:
                conn.close()
            conn = None
        elapsed = time.monotonic() - start
        with lock:
            latencies.append(elapsed)
            if not ok:
                failures.append((query, body[:200]))


def slow_client(port, deadline, stats, lock):
    request = b"GET /debug/log?level=none HTTP/1.1\r\nHost: x\r\nX-Padding: " + b"p" * 4000 + b"\r\n\r\n"
    sent = 0
    sock = None
    while time.monotonic() < deadline:
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                sent = 0
                with lock:
                    stats["slow_connects"] += 1
            sock.send(request[sent:sent + 1])
            sent += 1
            if sent == len(request):
                sock.close()
                sock = None
        except OSError:
            # The server closed a connection that made too little progress: open another one.
            with lock:
                stats["slow_closed"] += 1
            if sock is not None:
                sock.close()
            sock = None
        time.sleep(2)
    if sock is not None:
        sock.close()


def plain_get(port):
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", "/debug/log?level=none")
    ok = conn.getresponse().status == 200
    conn.close()
    return ok, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=int(os.environ.get("APP_PORT_KSTAPP", "8070")))
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--uid", default="alice")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--clients", type=int, default=20)
    parser.add_argument("--slow", type=int, default=50)
    parser.add_argument("--seed-dir", default="")
    parser.add_argument("--seed-files", type=int, default=300)
    args = parser.parse_args()

    if args.seed_dir:
        os.makedirs(args.seed_dir, exist_ok=True)
        for i in range(args.seed_files):
            with open(os.path.join(args.seed_dir, f"note-{i}.txt"), "w") as f:
                f.write(f"note number {i} about topic {(i * 7919) % 1000} and the garden shed\n")
        print(f"seeded {args.seed_files} files in {args.seed_dir}")

    rss_before = rss_kib(args.pid)
    baseline = [plain_get(args.port)[1] for _ in range(20)]
    deadline = time.monotonic() + args.seconds
    latencies, failures, lock = [], [], threading.Lock()
    stats = {"slow_connects": 0, "slow_closed": 0}
    threads = [threading.Thread(target=slow_client, args=(args.port, deadline, stats, lock), daemon=True)
               for _ in range(args.slow)]
    threads += [threading.Thread(target=searcher, args=(args.port, args.uid, deadline, latencies, failures, lock, i),
                                 daemon=True) for i in range(args.clients)]
    for t in threads:
        t.start()
    time.sleep(min(5, args.seconds / 4))
    under_load = []
    plain_failures = 0
    while time.monotonic() < deadline - 1:
        ok, elapsed = plain_get(args.port)
        under_load.append(elapsed)
        plain_failures += 0 if ok else 1
        time.sleep(1)
    for t in threads:
        t.join(timeout=args.seconds + 120)
    rss_after = rss_kib(args.pid)

    ms = lambda s: f"{s * 1000:.1f} ms"
    print(f"searches: {len(latencies)} in {args.seconds:.0f} s by {args.clients} clients, failed: {len(failures)}")
    print(f"search latency: p50 {ms(percentile(latencies, 50))}, p95 {ms(percentile(latencies, 95))}, "
          f"max {ms(max(latencies) if latencies else float('nan'))}")
    print(f"plain GET on a fresh connection: idle p50 {ms(percentile(baseline, 50))}; under load "
          f"p50 {ms(percentile(under_load, 50))}, max {ms(max(under_load) if under_load else float('nan'))}, "
          f"failed {plain_failures}")
    print(f"slow connections: {args.slow} (opened {stats['slow_connects']}, closed by the server {stats['slow_closed']})")
    if rss_before is not None:
        print(f"service resident memory: before {rss_before / 1024:.1f} MiB, after {rss_after / 1024:.1f} MiB")
    for query, body in failures[:5]:
        print(f"  failed: {query}: {body!r}")
    return 1 if failures or plain_failures else 0


if __name__ == "__main__":
    sys.exit(main())
