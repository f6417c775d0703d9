#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed at most once per run.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config python3 zip ccache
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libzip-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  strace e2fsprogs
)
if [ "${WITH_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(wrk nginx-light)
fi
# clang with its sanitizer and libFuzzer runtimes (libclang_rt.fuzzer), for `make fuzz`.
if [ "${WITH_FUZZ_TOOLS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
