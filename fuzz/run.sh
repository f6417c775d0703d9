#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, each on a working
# copy of its seeds (seeds/NAME/) under BUILD_DIR/fuzz/corpus/, so the
# repository is never written. Fails on the first crash, sanitizer report,
# broken invariant or input that runs over 10 s; the input is kept as
# BUILD_DIR/fuzz/crashes/NAME-*.
set -euo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-6}
seeds=$(cd "$(dirname "$0")" && pwd)/seeds

# Without llvm-symbolizer, stacks are symbolized with binutils' addr2line.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allow_addr2line=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:allow_addr2line=1}

# Scratch files of the targets stay in the build directory too.
export TMPDIR="$build/fuzz/tmp"
mkdir -p "$build/fuzz/crashes" "$TMPDIR"
targets=0
for bin in "$build"/fuzz/*_fuzz; do
  name=$(basename "$bin")
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  [ -d "$seeds/$name" ] && cp "$seeds/$name"/* "$corpus"/
  echo "== $name: ${seconds}s"
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_funcs=0 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$name-" "$corpus" 2>"$build/fuzz/$name.log" ||
    { tail -n 60 "$build/fuzz/$name.log"; echo "fuzz target $name failed (log: $build/fuzz/$name.log)"; exit 1; }
  grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/fuzz/$name.log" | tr '\n' ' '
  echo
  targets=$((targets + 1))
done
[ "$targets" -gt 0 ] || { echo "no fuzz targets in $build/fuzz"; exit 1; }
