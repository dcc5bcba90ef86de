#!/usr/bin/env bash
# Walks through the program as a user (tests/desktop/tst_walkthrough.py) on
# a private X display against devhost and saves its pictures into docs/:
# chat.png (chat mode with a typed reply), settings.png (the settings
# dialog), overlay.png (overlay mode with an answer, over another window,
# with a compositor), search.png (a search in the sidebar) and export.png
# (the save dialog of a Markdown export). A second walk runs in a dark
# desktop theme (Qt's GTK platform theme with GTK's dark Adwaita, as a
# user's dark desktop gives it) for chat-dark.png and settings-dark.png.
# Look at them before committing them.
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
mkdir -p "$shots/dark"
QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark VARNU_WALKTHROUGH_SCREENSHOTS="$shots/dark" \
  tests/desktop/run-in-desktop.sh /usr/bin/python3 tests/desktop/tst_walkthrough.py build
# Without the GTK platform theme the program would silently stay light.
mean=$(convert "$shots/dark/chat.png" -colorspace Gray -format '%[fx:mean]' info:)
if ! awk -v m="$mean" 'BEGIN { exit !(m < 0.4) }'; then
  echo "screenshots: the dark walk's chat picture is not dark (mean grey $mean)" >&2
  exit 1
fi
mkdir -p docs
for name in chat settings overlay search export; do
  cp "$shots/$name.png" "docs/$name.png"
  echo "docs/$name.png"
done
for name in chat settings; do
  cp "$shots/dark/$name.png" "docs/$name-dark.png"
  echo "docs/$name-dark.png"
done
