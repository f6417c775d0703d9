#!/usr/bin/env python3
"""Runs veskProxy with the home-based defaults until Ctrl-C."""
import argparse
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    args = parser.parse_args()
    proxy = subprocess.Popen([args.bin], stdin=subprocess.PIPE)
    try:
        proxy.wait()
    except KeyboardInterrupt:
        proxy.stdin.write(b"exit\n")
        proxy.stdin.flush()
        proxy.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
