#!/usr/bin/env python3
"""A LAN peer floods veskProxy with playlist requests that ask for the
first-segment preload, each naming a different slow segment, for 15 s.
Prints the service's threads, open files and resident memory each second,
with the time a local client waits for a cached file meanwhile.

Everything runs in a network namespace of its own (root is needed): the
service and the origin listen there, and the LAN peer is a second address
on the namespace's loopback device, so no packet leaves the machine.

    python3 bench/preload_flood.py BUILD_DIR [--seconds 15] [--playlists 400]
"""
import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ORIGIN = ROOT / "tests" / "support" / "origin.py"
SERVICE_ADDR = "10.213.0.1"
PEER_ADDR = "10.213.0.2"
PORT = 8876


def in_namespace(argv):
    """Runs this script again inside a new network namespace."""
    ns = f"veskflood{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", SERVICE_ADDR + "/32", "dev", "lo"],
                    ["ip", "addr", "add", PEER_ADDR + "/32", "dev", "lo"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)
        env = dict(os.environ, VESK_FLOOD_INSIDE="1")
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__] + argv, env=env).returncode
    finally:
        subprocess.run(["ip", "netns", "delete", ns])


def proc_figures(pid):
    status = pathlib.Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    threads = int(fields["Threads"].strip())
    rss_mb = int(fields["VmRSS"].split()[0]) / 1024
    files = len(os.listdir(f"/proc/{pid}/fd"))
    return threads, files, rss_mb


def get(addr, target, source=None, timeout=10):
    """One request on a new connection; (status, body length, seconds)."""
    start = time.monotonic()
    s = socket.create_connection((addr, PORT), timeout=timeout, source_address=(source, 0) if source else None)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: {addr}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, len(body), time.monotonic() - start


def flood(stop, playlists, counts):
    """Pipelines playlist requests from the LAN peer until `stop` is set."""
    i = 0
    while not stop.is_set():
        try:
            s = socket.create_connection((SERVICE_ADDR, PORT), timeout=10, source_address=(PEER_ADDR, 0))
            while not stop.is_set():
                batch = []
                for _ in range(32):
                    batch.append(f"GET /f/{i % playlists}/index.m3u8?preloadMode=auto HTTP/1.1\r\n"
                                 f"Host: {SERVICE_ADDR}\r\n\r\n")
                    i += 1
                s.sendall("".join(batch).encode())
                got = 0
                buf = b""
                while got < len(batch):
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionError("closed")
                    buf += chunk
                    got = buf.count(b"HTTP/1.1 ")
                counts[0] += got
            s.close()
        except OSError:
            counts[1] += 1


def inside(opts):
    work = pathlib.Path(tempfile.mkdtemp(prefix="veskflood"))
    files = work / "origin"
    for n in range(opts.playlists):
        d = files / "f" / str(n)
        d.mkdir(parents=True)
        # Each segment takes 40 s at the origin's pace: a pull holds on.
        (d / "index.m3u8").write_text(f"#EXTM3U\n#EXTINF:10.0,\n/__fault/slow/2000000/50000/f/{n}/seg.ts\n")
    (files / "local.mp4").write_bytes(os.urandom(64 * 1024))
    origin = subprocess.Popen([sys.executable, str(ORIGIN), "--dir", str(files)], stdout=subprocess.PIPE, text=True)
    origin_port = int(origin.stdout.readline())
    home = work / "home"
    home.mkdir()
    proxy = subprocess.Popen([str(pathlib.Path(opts.build) / "bin" / "veskProxy"), "-h",
                              f"http://127.0.0.1:{origin_port}", "-p", str(PORT), "-w", "0"],
                             env=dict(os.environ, HOME=str(home)), stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                get("127.0.0.1", "/local.mp4")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        # The playlists and the local file are hits from now on.
        for n in range(opts.playlists):
            get("127.0.0.1", f"/f/{n}/index.m3u8")
        time.sleep(1)
        print(f"{'s':>3} {'threads':>8} {'files':>6} {'RSS MB':>7} {'answers':>8} {'local hit ms':>13}")
        print(f"{0:>3} {'%8d %6d %7.1f' % proc_figures(proxy.pid)} {0:>8} {'':>13}")
        stop = threading.Event()
        counts = [0, 0]
        peers = [threading.Thread(target=flood, args=(stop, opts.playlists, counts)) for _ in range(4)]
        for t in peers:
            t.start()
        worst = 0.0
        for second in range(1, opts.seconds + 1):
            time.sleep(1)
            status, length, took = get("127.0.0.1", "/local.mp4")
            worst = max(worst, took)
            hit = f"{took * 1000:.1f}" if status == 200 and length == 64 * 1024 else f"FAILED {status}"
            print(f"{second:>3} {'%8d %6d %7.1f' % proc_figures(proxy.pid)} {counts[0]:>8} {hit:>13}", flush=True)
        stop.set()
        for t in peers:
            t.join()
        print(f"answers to the peer: {counts[0]}, broken connections: {counts[1]}, "
              f"slowest local hit: {worst * 1000:.1f} ms")
    finally:
        proxy.kill()
        origin.kill()
        subprocess.run(["rm", "-rf", str(work)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--playlists", type=int, default=400)
    opts = parser.parse_args()
    if os.environ.get("VESK_FLOOD_INSIDE") != "1":
        return in_namespace(sys.argv[1:])
    inside(opts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
