#!/usr/bin/env bash
# Builds everything and runs every test tier: unit (offscreen), integration
# (against the local service host), desktop (Xvfb, session bus, keyring),
# the Windows plug-in and the Windows package of the program under Wine, and
# the bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
# The Windows package the Wine tier runs; its dependencies are built once
# and cached outside the clone.
bash scripts/build-windows.sh
# The long crash soak (label soak) is run by hand only.
ctest --test-dir build --output-on-failure --parallel 2 --label-exclude '^soak$' "$@"
