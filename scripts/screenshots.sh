#!/usr/bin/env bash
# Walks through the program as a user (tests/desktop/tst_walkthrough.py) on
# a private X display against devhost and saves its pictures into docs/:
# chat.png (chat mode with a typed reply), settings.png (the settings
# dialog) and overlay.png (overlay mode with an answer, over another
# window, with a compositor). Look at them before committing them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build --target varnu devhost

shots=$(mktemp -d)
trap 'rm -rf "$shots"' EXIT
VARNU_WALKTHROUGH_SCREENSHOTS="$shots" \
  tests/desktop/run-in-desktop.sh /usr/bin/python3 tests/desktop/tst_walkthrough.py build
mkdir -p docs
for name in chat settings overlay; do
  cp "$shots/$name.png" "docs/$name.png"
  echo "docs/$name.png"
done
