#!/usr/bin/env bash
# Presses system-wide hotkeys at the Windows hotkey test host under Wine.
#
#   run-hotkeys-in-wine.sh <prefix folder> <hotkey_test_host.exe> [layout <key> <key>]
#
# Starts the host in the Windows 10 Wine prefix on an Xvfb display with a
# window manager, waits for its "READY", gives its window the focus (Wine
# sees keys only while one of its windows has it), presses Ctrl+Space and
# Ctrl+Escape with xdotool and passes on the host's result. With "layout",
# the host registers Ctrl+[ and Ctrl+] as the program maps them, through
# the keyboard layout, and the two xdotool keys given are pressed instead.
set -euo pipefail

if [ "$#" -ne 2 ] && [ "$#" -ne 5 ] && [ "${1:-}" != "--in-display" ]; then
  echo "usage: $0 prefix program.exe [layout key key]" >&2
  exit 2
fi

if [ "$1" != "--in-display" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --in-display "$@"
fi
shift
prefix=$1 program=$2
keys=(ctrl+space ctrl+Escape) mode=()
if [ "${3:-}" = layout ]; then
  keys=("$4" "$5") mode=(layout)
fi

source "$(dirname "$0")/wine-prefix.sh"
use_wine_prefix "$prefix" win10
output=$(mktemp)
openbox_pid=""
cleanup() {
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  stop_wine
  rm -f "$output"
}
trap cleanup EXIT

openbox --sm-disable >/dev/null 2>&1 &
openbox_pid=$!
"$wine" "$program" "${mode[@]}" >"$output" 2>/dev/null &
host=$!
for _ in $(seq 300); do
  grep -q '^READY' "$output" && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^READY' "$output"; then
  cat "$output"
  echo "FAIL the hotkey host did not start"
  exit 1
fi

window=$(xdotool search --sync --onlyvisible --name 'Varnu hotkey host' | head -n 1)
xdotool windowactivate --sync "$window" || xdotool windowfocus --sync "$window"
sleep 0.5
xdotool key "${keys[0]}"
sleep 0.3
xdotool key "${keys[1]}"

status=0
wait "$host" || status=$?
cat "$output"
exit "$status"
