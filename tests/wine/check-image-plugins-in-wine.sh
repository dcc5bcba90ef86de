#!/usr/bin/env bash
# The image formats of avatar pictures in the Windows package: each Qt
# image-format plug-in the program needs (JPEG, GIF, ICO; PNG is built into
# Qt) is in the package's imageformats folder, loads under Wine with the
# package's own Qt DLLs and names its format.
#
#   check-image-plugins-in-wine.sh <package zip> <wine_probe.exe> <prefix folder>
#
# Prints "FAIL <what>" per missing or broken plug-in and "PASS ..." at the end.
set -euo pipefail

if [ "$#" -ne 3 ]; then
  echo "usage: $0 package.zip wine_probe.exe prefix" >&2
  exit 2
fi
package=$1 probe=$2 prefix=$3

source "$(dirname "$0")/wine-prefix.sh"
unset DISPLAY WAYLAND_DISPLAY
work=$(mktemp -d "${TMPDIR:-/tmp}/varnu-image-plugins.XXXXXX")
trap 'stop_wine; rm -rf "$work"' EXIT
use_wine_prefix "$prefix" win10

python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$package" "$work"
folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
windows_folder="Z:${folder//\//\\}"

failures=0
for row in jpeg:qjpeg gif:qgif ico:qico; do
  format=${row%%:*} dll=${row#*:}
  if [ ! -f "$folder/imageformats/$dll.dll" ]; then
    echo "FAIL the package has no imageformats/$dll.dll: $format avatars do not show"
    failures=$((failures + 1))
    continue
  fi
  if out=$("$wine" "$probe" image-plugin "$windows_folder" "imageformats\\$dll.dll" "$format" 2>/dev/null); then
    echo "$out" | tr -d '\r'
  else
    echo "FAIL imageformats/$dll.dll: $(echo "$out" | tr -d '\r')"
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ] || exit 1
echo "PASS the package reads JPEG, GIF and ICO pictures"
