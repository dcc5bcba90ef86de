#!/usr/bin/env bash
# Runs Windows programs under Wine in the prefix of a Windows version.
#
#   run-in-wine.sh <prefix folder> <windows version> <display: 0|1> <program.exe> [args...] [:: <program.exe> [args...]]...
#
# The prefix is made once per Windows version (win10, win81, win8, win7,
# vista), set to report that version, and reused by later runs.
# Programs separated by "::" run one after the other in the same prefix; the
# first failure ends the run. With display 1 they run on an Xvfb display. Nothing here
# uses the network: the Mono and Gecko installers are switched off.
set -euo pipefail

if [ "$#" -lt 4 ]; then
  echo "usage: $0 prefix version display program [args...]" >&2
  exit 2
fi
prefix=$1 version=$2 display=$3
shift 3

source "$(dirname "$0")/wine-prefix.sh"
unset DISPLAY WAYLAND_DISPLAY
use_wine_prefix "$prefix" "$version"
trap stop_wine EXIT

run() {
  if [ "$display" = 1 ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$wine" "$@"
  else
    "$wine" "$@"
  fi
}

command=()
for arg in "$@" ::; do
  if [ "$arg" = "::" ]; then
    if [ "${#command[@]}" -gt 0 ]; then
      run "${command[@]}"
    fi
    command=()
  else
    command+=("$arg")
  fi
done
