#!/usr/bin/env bash
# Installs what the project needs, then configures and builds it in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Paths under the clone count as relative for the compiler cache, so every
# clone of the project shares it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
# Optimised as released, with line tables only (-g1): debuggers and
# backtraces still name the file and line, and the compiler takes about a
# quarter less time than with full debug information (-g).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    "${launcher[@]}" >/dev/null
cmake --build build --parallel "$(nproc)"
