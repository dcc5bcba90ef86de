#!/usr/bin/env bash
# Builds the benchmarks if needed, runs every one (or those named) and prints
# one table of their figures: figure, value, target, met.
#
#     bash bench/figures.sh [bench_memory bench_startup ...]
#
# Build folder: build-bench unless BUILD_DIR names another one (e.g. build).
# It is configured optimised with the flags of scripts/build.sh, so ccache
# serves it the objects of the everyday build.
# Each benchmark runs on its own Xvfb display with a session bus and an
# unlocked keyring (tests/desktop/run-in-desktop.sh); its whole output is
# kept in <build folder>/figures/<benchmark>.log. A benchmark reports its
# figures as tab-separated lines "FIGURE name value unit target met" (see
# bench/bench_support.h); this script only collects them.
# Exit status: 1 when a benchmark failed to run, else 0 (missed targets
# show in the table).
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build-bench}"

benchmarks=("$@")
if [ "${#benchmarks[@]}" -eq 0 ]; then
  for source in bench/bench_*.cpp; do
    benchmarks+=("$(basename "$source" .cpp)")
  done
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "${launcher[@]}" >/dev/null
fi
# The program and devhost are measured or used by some of the benchmarks.
cmake --build "$build" --parallel "$(nproc)" --target varnu devhost "${benchmarks[@]}" >&2
# The Windows start-up benchmark runs the Windows package and floor, which
# the Windows tree builds (incrementally once its dependencies are cached).
for benchmark in "${benchmarks[@]}"; do
  if [ "$benchmark" = bench_startup_wine ]; then
    bash scripts/build-windows.sh >&2
  fi
done

logs="$build/figures"
mkdir -p "$logs"
rows="$logs/rows.tsv"
: >"$rows"
failed=0
for benchmark in "${benchmarks[@]}"; do
  log="$logs/$benchmark.log"
  echo "running $benchmark (output in $log)" >&2
  start=$SECONDS
  status=0
  tests/desktop/run-in-desktop.sh "$build/bench/$benchmark" >"$log" 2>&1 || status=$?
  echo "  $((SECONDS - start)) s, exit status $status" >&2
  # FIGURE, name, value, unit, target, met
  awk -F'\t' -v OFS='\t' '$1 == "FIGURE" && NF >= 6 { print $2, $3 " " $4, $5, $6 }' "$log" >>"$rows"
  if [ "$status" -ne 0 ]; then
    failed=1
    printf '%s\t%s\t%s\t%s\n' "$benchmark did not finish (exit status $status; see its log)" "-" "-" "no" >>"$rows"
  fi
done

awk -F'\t' '
  { name[NR] = $1; value[NR] = $2; target[NR] = $3; met[NR] = $4
    for (i = 1; i <= 4; ++i) if (length($i) > width[i]) width[i] = length($i) }
  END {
    split("figure value target met", head, " ")
    for (i = 1; i <= 4; ++i) if (length(head[i]) > width[i]) width[i] = length(head[i])
    format = "%-" width[1] "s | %" width[2] "s | %-" width[3] "s | %s\n"
    printf format, head[1], head[2], head[3], head[4]
    rule = ""
    for (i = 1; i <= width[1] + width[2] + width[3] + width[4] + 9; ++i) rule = rule "-"
    print rule
    for (r = 1; r <= NR; ++r) printf format, name[r], value[r], target[r], met[r]
  }' "$rows"
exit "$failed"
