#!/usr/bin/env bash
# The Windows program's console lines reach the console it was started
# from: wine_probe starts varnu.exe as cmd.exe starts a GUI program (from a
# console, no standard handles given), without a service host so that the
# start fails at once, and reads back what the console shows: the log's
# path ("AppLogger: Writing to ...") and the exit code 1.
#
#   check-console-in-wine.sh <package zip> <wine_probe.exe> <prefix folder>
#
# Prints "FAIL <what>" and exits 1 when a line is missing; "PASS ..." else.
set -euo pipefail

if [ "$#" -ne 3 ] && [ "${1:-}" != "--in-display" ]; then
  echo "usage: $0 package.zip wine_probe.exe prefix" >&2
  exit 2
fi
if [ "$1" != "--in-display" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" --in-display "$@"
fi
shift
package=$1 probe=$2 prefix=$3

source "$(dirname "$0")/wine-prefix.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-console.XXXXXX")
trap 'stop_wine; rm -rf "$work"' EXIT
use_wine_prefix "$prefix" win10

python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$package" "$work"
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
printf '# no host\r\nVARNU_HOST=\r\n' >"$folder/assets/.env.release"
windows() { echo "Z:${1//\//\\}"; }

"$wine" "$probe" console-run "$(windows "$folder/varnu.exe")" "$(windows "$folder")" "$(windows "$work/console.txt")" \
  </dev/null >"$work/probe.txt" 2>/dev/null || { echo "FAIL wine_probe console-run: $(tr -d '\r' <"$work/probe.txt")"; exit 1; }
echo "--- the console:"
cat "$work/console.txt"
echo "---"
failures=0
if ! grep -qx 'exit=1' "$work/console.txt"; then
  echo "FAIL the program did not end with exit code 1 without a service host"
  failures=$((failures + 1))
fi
if ! grep -qE '^AppLogger: Writing to [A-Za-z]:\\.*\.log$' "$work/console.txt"; then
  echo "FAIL the console does not show \"AppLogger: Writing to <the log's path>\""
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] || exit 1
echo "PASS the console the program was started from shows where its log is"
