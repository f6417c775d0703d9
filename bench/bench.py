#!/usr/bin/env python3
"""Load benchmark of veskProxy against nginx on loopback.

Three systems serve the same files from one origin (an nginx serving a
directory, with an access log so that every origin request is counted):

  vesk     veskProxy in front of the origin
  nginx    nginx proxy_cache (slice 1m, sendfile) in front of the origin
  ceiling  nginx serving the files directly

Every hit row is valid only when the origin saw no request during its timed
run (the peer served hits) and every answer had the expected status and body
length; sample bodies are compared byte for byte before each row. Rows print
the median answers per second, the ratio vesk/nginx, CPU seconds per GB
sent (of the system alone, and of the system and the load client together)
and the peak RSS of each system while the row ran.

On loopback the kernel's work of carrying a segment to the client's socket
is charged to whichever side makes the segment leave: the server when its
send finds the client's window open, the client when its read opens the
window for bytes the server queued earlier. A server that keeps up with its
client pays for more of that work than one that lets its queues fill, so
the CPU of server and client together is the fairer figure of the work an
answer costs the machine.

Answers per second are the bytes received divided by the length of one
answer (head and body), per second of the run. wrk counts only the answers
that ended before it stopped: with 16 MiB answers on 128 connections a 3 s
run ends about two answers per connection, so whatever every connection had
half received at the end would be lost, and a peer that shares its bandwidth
evenly between connections would lose the most.

Each system runs every hit row several times, the systems taking turns, and
the median counts: the machine's speed may drift during a row.

Usage: bench/bench.py BUILD_DIR [--quick] [--duration SECONDS] [--rounds N]
"""
import argparse
import concurrent.futures
import hashlib
import json
import math
import os
import random
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
KiB, MiB = 1024, 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def write_random(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MiB)
            f.write(rng.randbytes(n))
            left -= n


def memory_dir():
    """A directory in memory for downloaded bodies, where there is one."""
    return "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


class Processes:
    """Process trees of one system: CPU time and resident memory."""

    def __init__(self, pids):
        self.pids = pids

    def tree(self):
        out, todo = [], list(self.pids)
        while todo:
            pid = todo.pop()
            out.append(pid)
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo.extend(int(c) for c in f.read().split())
            except OSError:
                pass
        return out

    def cpu_seconds(self):
        total = 0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / CLK_TCK

    def rss_bytes(self):
        total = 0
        for pid in self.tree():
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1]) * 1024
            except OSError:
                pass
        return total


class PeakRss:
    """Samples a system's resident memory while a row runs."""

    def __init__(self, procs):
        self.procs, self.peak, self.stop = procs, 0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, self.procs.rss_bytes())
            self.stop.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


# The load script: one path per request in turn, or random closed ranges of
# one file. Answers are not looked at one by one (wrk would buffer every
# body in Lua, which costs more than the peers' work); instead a row counts
# as valid only when no answer failed and the bytes received add up to the
# expected body length of every request plus a head of bounded size.
# Sample bodies are compared byte for byte before every row.
WRK_SCRIPT = r"""
local paths = {%(paths)s}
local range_header = %(range)s
local size = %(size)d
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 31 + id)
end

function request()
  counter = counter + 1
  local headers = {}
  if range_header then
    local start = math.random(0, size - range_header - 1)
    headers["Range"] = "bytes=" .. start .. "-" .. (start + range_header - 1)
  end
  return wrk.format("GET", paths[(counter %% #paths) + 1], headers)
end

function done(summary, latency, requests)
  io.write(string.format(
    '{"requests":%%d,"bytes":%%d,"errors":%%d,"seconds":%%f,"p50":%%d,"p99":%%d}\n',
    summary.requests, summary.bytes,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status + summary.errors.timeout,
    summary.duration / 1e6, latency:percentile(50), latency:percentile(99)))
end
"""
MAX_HEAD_BYTES = 1024


# The paths of each round of the cold rows: every round asks for paths of its
# own, which every system misses.
def cold_large(r):
    return [f"/cold/one-{r}.bin"]


def cold_many(r):
    return [f"/cold/m{r}-{i:03d}.bin" for i in range(100)]


def cold_burst(r):
    return [f"/burst/b64m-{r}.bin"]


def in_turn(systems, round_index):
    """The systems in the order of one round: each round starts with the next one."""
    k = round_index % len(systems)
    return systems[k:] + systems[:k]


def summarize(runs):
    """One system's rounds of a row: the median rate and p99, CPU seconds per
    GB over all rounds, the highest RSS; valid only when every round was."""
    sent = sum(r["bytes"] for r in runs)
    return {
        "rate": statistics.median([r["answers"] / r["seconds"] for r in runs]),
        "p99": statistics.median([r["p99"] for r in runs]),
        "cpu_per_gb": sum(r["cpu"] for r in runs) / (sent / 1e9) if sent else float("nan"),
        "machine_cpu_per_gb": sum(r["cpu"] + r["client_cpu"] for r in runs) / (sent / 1e9) if sent else float("nan"),
        "rss": max(r["rss"] for r in runs),
        "origin_hits": sum(r["origin_hits"] for r in runs),
        "wrong": sum(r["wrong"] for r in runs),
        "valid": all(r["origin_hits"] == 0 and r["wrong"] == 0 and r["requests"] > 0 for r in runs),
    }


class Bench:
    def __init__(self, build, args):
        self.build, self.args = build, args
        self.work = tempfile.mkdtemp(prefix="vesk-bench-")
        self.procs = []
        self.files = {}  # url path -> local file

    # --- set-up ---------------------------------------------------------
    def make_files(self):
        origin = os.path.join(self.work, "origin")
        self.origin_dir = origin
        big = 64 * MiB if self.args.quick else 256 * MiB
        sizes_by_path = [("/v/s4k.bin", 4 * KiB), ("/v/s64k.bin", 64 * KiB), ("/v/s1m.bin", MiB),
                 ("/v/s16m.bin", 16 * MiB), ("/big/b.bin", big)]
        sizes_by_path += [(f"/hls/seg-{i}.ts", 500 * KiB) for i in range(16)]
        for r in range(self.args.rounds):
            sizes_by_path += [(p, big) for p in cold_large(r)] + [(p, 64 * MiB) for p in cold_burst(r)]
            sizes_by_path += [(p, MiB) for p in cold_many(r)]
        for n, (path, size) in enumerate(sizes_by_path):
            local = os.path.join(origin, path.lstrip("/"))
            write_random(local, size, n)
            self.files[path] = local

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def nginx(self, name, servers, workers):
        d = os.path.join(self.work, name)
        os.makedirs(os.path.join(d, "logs"), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            # tcp_nopush stays at nginx's default (off): with it, cached answers of
            # about 64 KiB stall some 40 ms each on the delayed ACK, which is not
            # the speed nginx shows with its defaults.
            # Workers of a root master would run as an account that cannot read the work folder.
            user = "user root;\n" if os.geteuid() == 0 else ""
            f.write(f"""{user}worker_processes {workers};
daemon off;
worker_rlimit_nofile 30000;
error_log {d}/logs/error.log;
pid {d}/nginx.pid;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy; fastcgi_temp_path {d}/f;
  uwsgi_temp_path {d}/u; scgi_temp_path {d}/s;
  {servers}
}}
""")
        return Processes([self.start(["nginx", "-p", d, "-c", conf]).pid])

    def start_all(self):
        self.origin_port, self.vesk_port = free_port(), free_port()
        self.nginx_port, self.ceiling_port = free_port(), free_port()
        self.origin_log = os.path.join(self.work, "origin", "access.log")
        self.nginx("origin-nginx", f"""
  log_format bytes '$request_uri $body_bytes_sent';
  server {{ listen 127.0.0.1:{self.origin_port}; root {self.origin_dir};
           access_log {self.origin_log} bytes; }}""", 1)
        cache = os.path.join(self.work, "nginx-cache")
        self.nginx_procs = self.nginx("peer-nginx", f"""
  proxy_cache_path {cache} levels=1:2 keys_zone=c:50m max_size=4g inactive=1h use_temp_path=off;
  server {{
    listen 127.0.0.1:{self.nginx_port} backlog=16384;
    location / {{
      slice 1m;
      proxy_cache c;
      proxy_cache_key $uri$slice_range;
      proxy_set_header Range $slice_range;
      proxy_cache_valid 200 206 1h;
      proxy_cache_lock on;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://127.0.0.1:{self.origin_port};
      add_header X-Cache-Status $upstream_cache_status;
    }}
  }}
  server {{ listen 127.0.0.1:{self.ceiling_port} backlog=16384; root {self.origin_dir}; }}""", 2)
        self.ceiling_procs = self.nginx_procs  # same processes, another port
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        vesk = subprocess.Popen(
            [os.path.join(self.build, "bin", "veskProxy"), "-h", f"http://127.0.0.1:{self.origin_port}",
             "-p", str(self.vesk_port), "-w", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, HOME=home))
        self.procs.append(vesk)
        self.vesk_procs = Processes([vesk.pid])
        for port in (self.origin_port, self.vesk_port, self.nginx_port, self.ceiling_port):
            wait_port(port)

    def stop_all(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    # --- checks ---------------------------------------------------------
    def origin_stats(self):
        """Requests and body bytes the origin has served so far."""
        requests = sent = 0
        try:
            with open(self.origin_log) as f:
                for line in f:
                    requests += 1
                    sent += int(line.split()[-1])
        except FileNotFoundError:
            pass
        return requests, sent

    def fetch(self, port, path, headers=None):
        req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, dict(r.headers), r.read()

    def head_length(self, port, path, range_len):
        """Bytes in the head of one answer to the request the load script sends."""
        request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        if range_len:
            # A range in the middle of the file, so that its bounds are as long as most.
            start = os.path.getsize(self.files[path]) // 2
            request += f"Range: bytes={start}-{start + range_len - 1}\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall((request + "\r\n").encode())
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    raise RuntimeError(f"{port}: no head for {path}")
                got += chunk
        return got.index(b"\r\n\r\n") + 4

    def warm(self, peer, port, paths):
        """Fetches each path until it is served from the peer's cache, checking every byte."""
        for path in paths:
            with open(self.files[path], "rb") as f:
                want = f.read()
            # A copy is published once it is on the disk, which may come a
            # little after the first answer has ended.
            deadline = time.monotonic() + 10
            while True:
                status, headers, body = self.fetch(port, path)
                if body != want:
                    raise RuntimeError(f"{peer}: wrong bytes for {path}")
                cached = {"vesk": headers.get("Vesk-Proxy") == "hit",
                          "nginx": headers.get("X-Cache-Status") == "HIT",
                          "ceiling": True}[peer]
                if cached:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{peer}: {path} is not served from its cache")
                time.sleep(0.05)

    # --- load -------------------------------------------------------------
    def wrk(self, port, paths, conns, seconds, head, range_len=None, size=0):
        script = os.path.join(self.work, "load.lua")
        lengths = {range_len or os.path.getsize(self.files[p]) for p in paths}
        if len(lengths) != 1:
            raise RuntimeError("one row's answers must all have one length")
        with open(script, "w") as f:
            f.write(WRK_SCRIPT % {"paths": ",".join(f'"{p}"' for p in paths),

                                  "range": str(range_len) if range_len else "nil", "size": size})
        threads = 2
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run(["wrk", f"-t{threads}", f"-c{max(conns, threads)}", f"-d{seconds}s", "--timeout", "10s",
                              "-s", script, f"http://127.0.0.1:{port}"],
                             capture_output=True, text=True, check=True).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        r = json.loads(out.strip().splitlines()[-1])
        r["client_cpu"] = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        want = lengths.pop()
        r["wrong"] = r["errors"]
        r["answers"] = r["bytes"] / (want + head)
        # Answers still in flight when the run ends are counted in bytes, not in requests.
        if not r["requests"] * want <= r["bytes"] <= (r["requests"] + conns) * (want + MAX_HEAD_BYTES):
            r["wrong"] += 1
        return r

    def run_seconds(self, paths, conns, head, range_len, size):
        """The length of the row's timed runs: the usual one, or eight rounds
        of answers (every connection asking once) at the ceiling's rate when
        that is longer. In a shorter run the edges weigh too much: all
        connections start at once, and wrk stops a thread only after reading
        every socket it has found ready, which takes longer the faster a
        peer refills them."""
        answer = (range_len or size) + head
        r = self.wrk(self.ceiling_port, paths, conns, 1, head, range_len, size)
        round_seconds = conns * answer / (r["bytes"] / r["seconds"])
        return max(self.args.duration, math.ceil(8 * round_seconds))

    def hit_row(self, name, paths, conns, range_len=None):
        """Runs the row's rounds, the systems taking turns, so that a machine
        whose speed drifts favours none; returns the length of its runs."""
        size = os.path.getsize(self.files[paths[0]])
        systems = [("vesk", self.vesk_port, self.vesk_procs),
                   ("nginx", self.nginx_port, self.nginx_procs),
                   ("ceiling", self.ceiling_port, self.ceiling_procs)]
        for peer, port, _ in systems:
            self.warm(peer, port, paths)
        heads = {peer: self.head_length(port, paths[0], range_len) for peer, port, _ in systems}
        seconds = self.run_seconds(paths, conns, heads["ceiling"], range_len, size)
        runs = {peer: [] for peer, _, _ in systems}
        for i in range(self.args.rounds):
            for peer, port, procs in in_turn(systems, i):
                before_origin = self.origin_stats()[0]
                cpu0 = procs.cpu_seconds()
                with PeakRss(procs) as rss:
                    r = self.wrk(port, paths, conns, seconds, heads[peer], range_len, size)
                r["cpu"] = procs.cpu_seconds() - cpu0
                r["rss"] = rss.peak
                r["origin_hits"] = self.origin_stats()[0] - before_origin
                runs[peer].append(r)
        self.print_hit_row(name, conns, {peer: summarize(rs) for peer, rs in runs.items()})
        return seconds

    # --- cold misses --------------------------------------------------------
    def cold(self, name, paths_of_round, parallel, clients_per_path=1):
        """Times each system's misses of fresh paths in every round, the
        systems taking turns as in the hit rows; the median time counts.
        `parallel` clients share the answers and each keeps its connection,
        as a player does. Bodies land in memory and are hashed after the
        clock stops: a client hashing as it reads would be slower than the
        systems it measures. The disk is synced before each run, so that no
        system pays for writing back what the one before it cached."""
        systems = [("origin", self.origin_port), ("vesk", self.vesk_port), ("nginx", self.nginx_port)]
        runs = {peer: [] for peer, _ in systems}
        for r in range(self.args.rounds):
            paths = [path for path in paths_of_round(r) for _ in range(clients_per_path)]
            for peer, port in in_turn(systems, r):
                with tempfile.TemporaryDirectory(dir=memory_dir()) as into:
                    bodies = [os.path.join(into, str(i)) for i in range(len(paths))]
                    jobs = list(zip(paths, bodies))
                    clients = [["curl", "-s"] + [arg for path, body in jobs[c::parallel]
                                                 for arg in ("-o", body, f"http://127.0.0.1:{port}{path}")]
                               for c in range(parallel)]
                    os.sync()
                    before = self.origin_stats()[1]
                    t0 = time.monotonic()
                    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                        list(pool.map(subprocess.run, clients))
                    elapsed = time.monotonic() - t0
                    upstream = self.origin_stats()[1] - before
                    wrong = sum(1 for path, body in jobs
                                if not os.path.exists(body) or sha(body) != self.digests[path])
                runs[peer].append((elapsed, wrong, upstream))
        line = {peer: (statistics.median(e for e, _, _ in rs), sum(w for _, w, _ in rs), max(u for _, _, u in rs))
                for peer, rs in runs.items()}
        self.print_cold_row(name, line)

    # --- output -------------------------------------------------------------
    def print_hit_row(self, name, conns, r):
        def cell(peer):
            x = r[peer]
            if not x["valid"]:
                return f"INVALID(origin {x['origin_hits']}, wrong {x['wrong']})"
            return f"{x['rate']:>9.0f}"

        v, n = r["vesk"], r["nginx"]
        ratio = v["rate"] / n["rate"] if n["rate"] and v["valid"] and n["valid"] else float("nan")
        print(f"| {name:<18} | {conns:>5} | {cell('vesk')} | {cell('nginx')} | {cell('ceiling')} | {ratio:5.2f} "
              f"| {v['cpu_per_gb']:6.2f} / {n['cpu_per_gb']:6.2f} "
              f"| {v['machine_cpu_per_gb']:6.2f} / {n['machine_cpu_per_gb']:6.2f} "
              f"| {v['rss'] / MiB:5.0f} / {n['rss'] / MiB:5.0f} "
              f"| {v['p99'] / 1000:7.1f} / {n['p99'] / 1000:7.1f} |", flush=True)

    def print_cold_row(self, name, line):
        cells = []
        for peer in ("origin", "vesk", "nginx"):
            elapsed, wrong, upstream = line[peer]
            mark = "" if wrong == 0 else f" WRONG {wrong}"
            cells.append(f"{elapsed:6.2f} s, {upstream / MiB:7.1f} MiB up{mark}")
        print(f"| {name:<28} | " + " | ".join(cells) + " |", flush=True)

    def run(self):
        self.make_files()
        self.digests = {p: sha(f) for p, f in self.files.items()}
        self.start_all()
        quick = self.args.quick
        if self.args.only != "cold":
            self.hit_rows(quick)
        if self.args.only != "hit":
            self.cold_rows()

    def hit_rows(self, quick):
        print(f"# hit rows: median answers/s per system over {self.args.rounds} interleaved runs of {self.args.duration} s "
              "(or of eight rounds of answers where they take longer); "
              "ratio = vesk / nginx; "
              "CPU s per GB (of the system; of the system and wrk), peak RSS MiB and p99 ms: vesk / nginx")
        print("| workload           | conns |      vesk |     nginx |   ceiling | ratio | CPU s/GB        "
              "| +client s/GB    | RSS MiB       | p99 ms            |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        hls = [p for p in self.files if p.startswith("/hls/")]
        workloads = [("4 KiB", ["/v/s4k.bin"], None), ("64 KiB", ["/v/s64k.bin"], None),
                     ("1 MiB", ["/v/s1m.bin"], None), ("16 MiB", ["/v/s16m.bin"], None),
                     ("HLS segments", hls, None), ("256 KiB ranges", ["/big/b.bin"], 256 * KiB)]
        rows = [(name, paths, conns, range_len) for name, paths, range_len in workloads for conns in (16, 128)]
        rows += [("4 KiB, many conns", ["/v/s4k.bin"], conns, None) for conns in ((1000,) if quick else (1000, 10000))]
        lengthened = []
        for name, paths, conns, range_len in rows:
            seconds = self.hit_row(name, paths, conns, range_len)
            if seconds != self.args.duration:
                lengthened.append(f"# {name} at {conns} connections: runs of {seconds} s")
        print("\n".join(lengthened + [""]))

    def cold_rows(self):
        print(f"# cold rows: median time to last byte of all answers over {self.args.rounds} interleaved runs, "
              "each on paths no system has seen; upstream bytes fetched in the largest run")
        print("| cold workload                | origin alone | vesk | nginx |")
        print("|---|---|---|---|")
        self.cold("one large file", cold_large, 1)
        self.cold("100 x 1 MiB, 8 parallel", cold_many, 8)
        self.cold("16 clients, one cold 64 MiB", cold_burst, 16, clients_per_path=16)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true", help="short rows, smaller files, no 10000-connection row")
    ap.add_argument("--duration", type=int, default=None, help="seconds per timed run")
    ap.add_argument("--rounds", type=int, default=None, help="timed runs per system and hit row (the median counts)")
    ap.add_argument("--only", choices=("hit", "cold"), help="only the hit rows or only the cold rows")
    args = ap.parse_args()
    if args.duration is None:
        args.duration = 2 if args.quick else 3
    if args.rounds is None:
        args.rounds = 1 if args.quick else 3
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    bench = Bench(os.path.abspath(args.build), args)
    try:
        bench.run()
    finally:
        bench.stop_all()


if __name__ == "__main__":
    sys.exit(main())
