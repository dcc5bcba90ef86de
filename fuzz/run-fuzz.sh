#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time on a fresh copy of its seed
# corpus. Fails when the fuzzer finds a crash, a leak or undefined behaviour.
#   run-fuzz.sh <fuzzer> <seed folder> <work folder> <seconds>
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS=detect_leaks=1
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
