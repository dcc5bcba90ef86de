#!/usr/bin/env bash
# Runs one Windows program under Wine in a throw-away prefix.
#
#   run-in-wine.sh <prefix folder> <windows version> <display: 0|1> <program.exe> [args...] [:: <program.exe> [args...]]...
#
# The prefix is created afresh (about 10 s), set to report the given
# Windows version (win10, win81, win8, win7, vista), and removed again.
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

wine_dir=/usr/lib/wine
if [ ! -x "$wine_dir/wine64" ]; then
  echo "wine64 not found in $wine_dir (install the wine64 package)" >&2
  exit 1
fi
wine="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$prefix"
mkdir -p "$prefix"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

"$wine" wineboot -i >/dev/null 2>&1
"$wine" reg add 'HKCU\Software\Wine' /v Version /d "$version" /f >/dev/null 2>&1
"$wineserver" -w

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
