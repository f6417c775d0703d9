#!/usr/bin/env python3
"""Runs veskProxy on port 8876 in front of a demo origin until Ctrl-C.

The demo origin is the project's scripted origin server serving generated
sample files: an HLS playlist with a few segments, a video file of some MiB
and a paged document (info.json with its pages).
"""
import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ORIGIN = ROOT / "tests" / "support" / "origin.py"
PROXY_PORT = 8876
ORIGIN_PORT = 8877


def make_samples(root):
    """Writes the sample files once; returns the directory."""
    rng = 0x9E3779B9

    def noise(size):
        nonlocal rng
        out = bytearray(size)
        for i in range(0, size, 4):
            rng = (rng * 1664525 + 1013904223) & 0xFFFFFFFF
            out[i:i + 4] = rng.to_bytes(4, "little")[: size - i]
        return bytes(out)

    hls = root / "v" / "demo"
    hls.mkdir(parents=True, exist_ok=True)
    lines = ["#EXTM3U", "#EXT-X-VERSION:3", "#EXT-X-TARGETDURATION:4", "#EXT-X-MEDIA-SEQUENCE:0"]
    for i in range(4):
        (hls / f"seg-{i}.ts").write_bytes(noise(256 * 1024))
        lines += ["#EXTINF:4.0,", f"seg-{i}.ts"]
    lines.append("#EXT-X-ENDLIST")
    (hls / "index.m3u8").write_text("\n".join(lines) + "\n")

    (root / "v" / "movie.mp4").write_bytes(noise(8 * 1024 * 1024))

    doc = root / "doc" / "guide"
    doc.mkdir(parents=True, exist_ok=True)
    pages = []
    for i in range(1, 4):
        (doc / f"page-{i}.png").write_bytes(b"\x89PNG\r\n\x1a\n" + noise(64 * 1024))
        pages.append({"name": f"page-{i}.png", "index": i})
    info = {"type": "doc", "title": "Demo guide", "author": "demo", "desc": "", "revision": "1",
            "creationDate": "2026-01-01", "modificationDate": "2026-01-01", "pages": pages}
    (doc / "info.json").write_text(json.dumps(info))
    return root


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True, help="path of veskProxy")
    parser.add_argument("--samples", default=str(ROOT / "build" / "demo-origin"))
    args = parser.parse_args()

    samples = make_samples(pathlib.Path(args.samples))
    origin = subprocess.Popen([sys.executable, str(ORIGIN), "--dir", str(samples), "--port", str(ORIGIN_PORT)],
                              stdout=subprocess.PIPE, text=True)
    origin.stdout.readline()  # the origin prints its port once it accepts connections
    proxy = subprocess.Popen([args.bin, "-h", f"http://127.0.0.1:{ORIGIN_PORT}", "-p", str(PROXY_PORT), "-w", "0"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    base = f"http://127.0.0.1:{PROXY_PORT}"
    home = os.path.expanduser("~")
    print(f"""
veskProxy listens on {base} in front of the demo origin on port {ORIGIN_PORT}.
Log: {home}/.vesk/logs/veskproxy.txt   Cache: {home}/.vesk/cache/

Try:
  curl -s -D - -o /dev/null {base}/v/movie.mp4    # first time: Vesk-Proxy: caching
  curl -s -D - -o /dev/null {base}/v/movie.mp4    # then: Vesk-Proxy: hit
  curl -s -r 1000-1999 {base}/v/movie.mp4 | wc -c  # a byte range
  curl -s '{base}/v/demo/index.m3u8?preloadMode=auto'   # pulls seg-0.ts into the cache
  curl -s '{base}/veskapi/querycache?file=v/demo/seg-0.ts'
  curl -s {base}/veskapi/status
  curl -s -X POST -d '["{base}/doc/guide/info.json"]' {base}/veskapi/preload

Ctrl-C stops both.
""", flush=True)

    # Ctrl-C (KeyboardInterrupt) or SIGTERM (SystemExit) ends the wait; both
    # programs are stopped here rather than in a signal handler, which may
    # have interrupted a poll that holds the process's lock.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        while proxy.poll() is None and origin.poll() is None:
            time.sleep(1)
    except (KeyboardInterrupt, SystemExit):
        pass
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C while stopping
    try:
        proxy.stdin.write(b"exit\n")
        proxy.stdin.flush()
        proxy.wait(timeout=10)
    except Exception:
        proxy.kill()
    origin.terminate()
    origin.wait()


if __name__ == "__main__":
    main()
