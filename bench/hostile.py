#!/usr/bin/env python3
"""Attacks on a running proxy (loopback only), each reporting what a client and the process
saw. Usage: hostile.py PORT PID ATTACK [FAKE_PORT], ATTACK one of slowloris, body_hold,
h2_bodies, hpack, big_reply, header_lists, lockout, non_readers (which watches the proxy's
connections to the fake model server on FAKE_PORT)."""
import multiprocessing
import socket
import statistics
import struct
import sys
import threading
import time

PORT, PID, ATTACK = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
FAKE_PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 0


def rss_mb():
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return 0.0


def health_latencies(stop, out):
    """Sequential /health requests on fresh connections until `stop` is set; in a process of
    its own, so the attack's own work does not delay the measurement."""
    while not stop.is_set():
        t = time.perf_counter()
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            while s.recv(65536):
                pass
            s.close()
            out.put((time.perf_counter() - t) * 1000)
        except OSError:
            out.put(5000.0)
        time.sleep(0.01)


class HealthProbe:
    def __init__(self):
        self.stop, self.queue = multiprocessing.Event(), multiprocessing.Queue()
        self.proc = multiprocessing.Process(target=health_latencies, args=(self.stop, self.queue))
        self.proc.start()

    def finish(self):
        self.stop.set()
        lat = []
        while self.proc.is_alive() or not self.queue.empty():
            try:
                lat.append(self.queue.get(timeout=0.2))
            except Exception:
                pass
        self.proc.join()
        return lat


def report_health(lat):
    lat = sorted(lat)
    if not lat:
        return "no /health samples"
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    return f"/health n={len(lat)} median={statistics.median(lat):.2f} ms p99={p99:.2f} ms"


def peak_rss(seconds, baseline):
    peak = baseline
    end = time.time() + seconds
    while time.time() < end:
        peak = max(peak, rss_mb())
        time.sleep(0.05)
    return peak


def slowloris(n=2000, header_timeout=10):
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        conns.append(s)
    start = time.time()
    probe = HealthProbe()
    closed_at = {}
    while len(closed_at) < n and time.time() - start < header_timeout + 10:
        for i, s in enumerate(conns):
            if i in closed_at:
                continue
            try:
                s.send(b"X")  # one more byte of a header that never ends
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed_at[i] = time.time() - start
                except BlockingIOError:
                    pass
                s.setblocking(True)
            except OSError:
                closed_at[i] = time.time() - start
        time.sleep(0.2)
    lat = probe.finish()
    last = max(closed_at.values()) if closed_at else float("nan")
    print(f"slowloris: {len(closed_at)}/{n} closed, last after {last:.2f} s "
          f"(header time-out {header_timeout} s); {report_health(lat)}")


def body_hold(n=300, size=2 * 1024 * 1024):
    base = rss_mb()
    conns, refused = [], 0
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size)
        conns.append(s)
    chunk = b" " * 65536
    for s in conns:
        s.setblocking(False)
    for s in conns:
        sent = 0
        try:
            while sent < size - 1:
                sent += s.send(chunk[: min(len(chunk), size - 1 - sent)])
        except (BlockingIOError, OSError):
            pass
    peak = peak_rss(3, base)
    for s in conns:
        try:
            if s.recv(12).startswith(b"HTTP/1.1 503"):
                refused += 1
        except (BlockingIOError, OSError):
            pass
    print(f"body hold: {n} x {size >> 20} MiB bodies paused; {refused} refused with 503; "
          f"RSS {base:.0f} -> peak {peak:.0f} MB")
    for s in conns:
        s.close()


def frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_int(first, prefix, value):
    maxv = (1 << prefix) - 1
    if value < maxv:
        return bytes([first | value])
    out = bytearray([first | maxv])
    value -= maxv
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, indexing=False):
    head = b"\x40" if indexing else b"\x00"
    return head + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value


def request_block(path, extra=b""):
    return (literal(b":method", b"POST") + literal(b":scheme", b"http") +
            literal(b":path", path) + literal(b":authority", b"127.0.0.1") +
            literal(b"content-type", b"application/json") + extra)


def header_frames(stream, block, end_stream):
    frames, first = [], True
    while True:
        piece, block = block[:16384], block[16384:]
        last = not block
        if first:
            flags = (0x4 if last else 0) | (0x1 if end_stream else 0)
            frames.append(frame(0x1, flags, stream, piece))
        else:
            frames.append(frame(0x9, 0x4 if last else 0, stream, piece))
        first = False
        if last:
            return b"".join(frames)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, b"")


def h2_bodies(conns=2, streams=100, size=2 * 1024 * 1024):
    base = rss_mb()
    socks, total = [], 0
    for _ in range(conns):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(PREFACE)
        s.settimeout(2)
        socks.append(s)
    for s in socks:
        for i in range(streams):
            sid = 1 + 2 * i
            try:
                s.sendall(header_frames(sid, request_block(b"/v1/chat/completions"), False))
                sent = 0
                while sent < size - 16384:
                    s.sendall(frame(0x0, 0, sid, b" " * 16384))
                    sent += 16384
                    total += 16384
            except OSError:
                break
    peak = peak_rss(3, base)
    print(f"h2 bodies: {conns} connections x {streams} streams x {size >> 20} MiB paused "
          f"({total >> 20} MiB sent before flow control held them); "
          f"RSS {base:.0f} -> peak {peak:.0f} MB")
    for s in socks:
        s.close()


def hpack(streams=59, refs=16000, value=4000):
    base = rss_mb()
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(PREFACE)
    statuses = b""
    for i in range(streams):
        sid = 1 + 2 * i
        extra = (literal(b"x-big", b"b" * value, indexing=True) if i == 0 else b"") + \
            b"\xbe" * refs
        s.sendall(header_frames(sid, request_block(b"/health", extra), True))
    s.settimeout(2)
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            statuses += d
    except OSError:
        pass
    peak = peak_rss(1, base)
    print(f"hpack: {streams} streams x {refs} references to a {value}-byte header "
          f"({streams * refs * value >> 20} MB decoded); RSS {base:.0f} -> peak {peak:.0f} MB")
    s.close()


def big_reply(seconds=10):
    """Clients fetching a large non-streaming reply while /health is measured."""
    body = b'{"model":"gpt-x","messages":[{"role":"user","content":"hi"}]}'
    stop, sizes = threading.Event(), []

    def fetch():
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", PORT))
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nConnection: close\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body)
            n = 0
            while True:
                d = s.recv(1 << 20)
                if not d:
                    break
                n += len(d)
            sizes.append(n)
            s.close()

    base = rss_mb()
    fetchers = [threading.Thread(target=fetch) for _ in range(2)]
    for f in fetchers:
        f.start()
    probe = HealthProbe()
    peak = peak_rss(seconds, base)
    stop.set()
    lat = probe.finish()
    for f in fetchers:
        f.join()
    mb = statistics.mean(sizes) / 1e6 if sizes else 0
    print(f"big reply: {len(sizes)} replies of {mb:.1f} MB; {report_health(lat)}; "
          f"RSS {base:.0f} -> peak {peak:.0f} MB")


def connect_from(address, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((address, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def drain_quietly(socks):
    for s in socks:
        try:
            while s.recv(1 << 16):
                pass
        except (BlockingIOError, OSError):
            pass


def header_lists(conns=150, streams=100, value=4000, refs=15, hold=10):
    """Streams whose header lists (about 60 KiB each, from one indexed 4000-byte entry) wait
    for bodies that never come, a PING every 2 s; each connection from its own address."""
    base = rss_mb()
    first = literal(b"x-big", b"b" * value, indexing=True) + b"\xbe" * (refs - 1)
    again = b"\xbe" * refs
    socks = []
    for c in range(conns):
        s = connect_from(f"127.0.{1 + c // 250}.{2 + c % 250}")
        frames = [PREFACE]
        for i in range(streams):
            frames.append(header_frames(1 + 2 * i, request_block(b"/v1/chat/completions",
                                                                 first if i == 0 else again), False))
        s.sendall(b"".join(frames))
        s.setblocking(False)
        socks.append(s)
    peak, end = base, time.time() + hold
    while time.time() < end:
        for s in socks:
            try:
                s.send(frame(0x6, 0, 0, b"p" * 8))
            except OSError:
                pass
        drain_quietly(socks)
        peak = max(peak, peak_rss(2, base))
    for s in socks:
        s.close()
    time.sleep(5)
    after = rss_mb()
    print(f"header lists: {conns} connections x {streams} streams x "
          f"{(refs * (value + 37) + 250) >> 10} KiB held {hold} s; RSS {base:.0f} -> peak "
          f"{peak:.0f} MB, {after:.0f} MB 5 s after the close")


def post_ok(size=65536):
    body = b'{"model":"gpt-x","messages":[{"role":"user","content":"hi"}]}' + b" " * size
    try:
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        head = s.recv(12)
        s.close()
        return head.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def lockout(attackers=8, others=130, announced=32 << 20):
    """Uploads from one address holding what they can while 130 others (another address)
    post 64 KiB bodies: first bodies that send a byte now and then (the least rate refuses
    them), then bodies that sent 4 MiB each (the address's whole share) and then trickle."""
    for sent in (1, 4 << 20):
        holders = []
        for _ in range(attackers):
            s = connect_from("127.0.0.2")
            s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                      % announced + b" " * sent)
            holders.append(s)
        time.sleep(1.5 if sent == 1 else 0.5)
        results = []
        threads = [threading.Thread(target=lambda: results.append(post_ok()))
                   for _ in range(others)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"lockout: {attackers} uploads of {announced >> 20} MiB that sent {sent} bytes; "
              f"{sum(results)}/{others} other POSTs succeeded")
        for s in holders:
            s.close()
        time.sleep(0.5)


def upstream_sockets():
    """The proxy's established connections to the fake model server: local port -> its send
    and receive queues (which stop changing once a transfer is held by back-pressure)."""
    out = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "01" and int(fields[2].split(":")[1], 16) == FAKE_PORT:
                        out[fields[1]] = fields[4]
        except OSError:
            pass
    return out


def non_readers(h1=50, h2_conns=5, h2_streams=10):
    """Clients that never read a 50 MB reply: HTTP/1.1 ones with a small receive buffer,
    HTTP/2 streams whose window is zero. How long the upstream transfers behind them last."""
    body = b'{"model":"gpt-x","messages":[{"role":"user","content":"hi"}]}'
    t0, socks = time.time(), []
    for _ in range(h1):
        s = connect_from("127.0.0.1", rcvbuf=4096)
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                  % len(body) + body)
        socks.append(s)
    zero_window = frame(0x4, 0, 0, struct.pack(">HI", 0x4, 0))
    for _ in range(h2_conns):
        s = connect_from("127.0.0.1")
        out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + zero_window]
        for i in range(h2_streams):
            out.append(header_frames(1 + 2 * i, request_block(b"/v1/chat/completions"), False))
            out.append(frame(0x0, 0x1, 1 + 2 * i, body))
        s.sendall(b"".join(out))
        socks.append(s)
    # Per upstream transfer: when its queues last moved, and when it ended.
    moved, ended, queues, most = {}, {}, {}, 0
    while time.time() - t0 < 120:
        now, seen = time.time(), upstream_sockets()
        most = max(most, len(seen))
        for key, q in seen.items():
            if queues.get(key) != q:
                queues[key], moved[key] = q, now
        for key in list(queues):
            if key not in seen and key not in ended:
                ended[key] = now
        if most > 0 and not seen:
            break
        time.sleep(0.05)
    stalled = [ended[k] - moved[k] for k in ended]
    last = max(ended.values()) - t0 if ended else float("nan")
    print(f"non-readers: {h1} HTTP/1.1 + {h2_conns * h2_streams} HTTP/2 streams; {most} upstream "
          f"transfers, each ended at most {max(stalled, default=float('nan')):.1f} s after it "
          f"stopped moving (median {statistics.median(stalled) if stalled else float('nan'):.1f} s); "
          f"the last {last:.1f} s after the requests")
    for s in socks:
        s.close()


if ATTACK == "health":
    probe = HealthProbe()
    time.sleep(5)
    lat = probe.finish()
    print(f"idle: {report_health(lat)}")
else:
    globals()[ATTACK]()
