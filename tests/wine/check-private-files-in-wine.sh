#!/usr/bin/env bash
# The Windows private-file writer under Wine: files it writes into a folder
# that everyone may read get an access list that grants the user full
# control and nobody else anything, read back with the Windows API by
# wine_probe; a file made the ordinary way beside them is readable by
# everyone, which shows the check tells the two apart.
#
# Wine keeps no access list of its own: it turns the one a file is created
# with into the unix mode bits and makes the list it reports from them,
# always with an entry for SYSTEM and without the "protected" flag. So
# under Wine a list passes when every entry names the user or SYSTEM; on
# Windows the writer's list names the user alone.
#
#   check-private-files-in-wine.sh <private_file_test_host.exe> <wine_probe.exe> <prefix folder>
#
# Prints "FAIL <what>" per wrong answer and "PASS ..." at the end.
set -euo pipefail

if [ "$#" -ne 3 ]; then
  echo "usage: $0 private_file_test_host.exe wine_probe.exe prefix" >&2
  exit 2
fi
host=$1 probe=$2 prefix=$3

source "$(dirname "$0")/wine-prefix.sh"
unset DISPLAY WAYLAND_DISPLAY
use_wine_prefix "$prefix" win10
trap stop_wine EXIT

# A fresh shared folder on drive C: of the prefix.
name="shared-$$-$RANDOM"
unix_folder="$prefix/drive_c/$name"
folder="C:\\$name"
rm -rf "$unix_folder"
trap 'stop_wine; rm -rf "$unix_folder"' EXIT

failures=0
expect() { # message command...: a FAIL line when the command fails
  local message=$1
  shift
  if ! "$@"; then
    echo "FAIL $message"
    failures=$((failures + 1))
  fi
}
has_line() { grep -qxF -- "$1" <<<"$2"; }
contains() { [[ "$2" == *"$1"* ]]; }
probe() {
  "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'
}

out=$(probe share-folder "$folder") || { echo "FAIL wine_probe share-folder: $out"; exit 1; }
shared=$(probe file-security "$folder")
echo "shared folder: $shared"
case "$shared" in
  *";WD)"*) ;;
  *) echo "FAIL the shared folder does not give everyone read access: $shared"; exit 1 ;;
esac

out=$("$wine" "$host" "$folder" 2>/dev/null | tr -d '\r') || true
echo "$out"
[ "$out" = WROTE ] || { echo "FAIL the test host did not write its files"; exit 1; }

for file in written.txt replaced.txt appended.txt folder ordinary.txt; do
  facts=$(probe file-security "$folder\\$file")
  echo "$file: $facts"
  user=$(sed -n 's/^user=\([^ ]*\) .*/\1/p' <<<"$facts")
  owner=$(sed -n 's/.* owner=\([^ ]*\) .*/\1/p' <<<"$facts")
  dacl=$(sed -n 's/.* dacl=\(.*\)$/\1/p' <<<"$facts")
  expect "$file: the probe did not name the user ($facts)" [ -n "$user" ]
  entries=$(sed -e 's/^D:P\?//' -e 's/)(/)\n(/g' <<<"$dacl")
  case "$file" in
    ordinary.txt)
      expect "$file, made the ordinary way, is not readable by everyone: $dacl" contains ";WD)" "$dacl"
      continue
      ;;
    folder) inherit=OICI ;;
    *) inherit="" ;;
  esac
  expect "$file: the access list $dacl does not give the user $user full control" \
    has_line "(A;$inherit;FA;;;$user)" "$entries"
  others=$(grep -vE ";;;($user|SY)\)\$" <<<"$entries" || true)
  expect "$file: the access list $dacl grants others: $others" [ -z "$others" ]
  expect "$file: owned by $owner, not by the user $user" [ "$owner" = "$user" ]
done

expect "written.txt does not hold what was written" [ "$(cat "$unix_folder/written.txt")" = first ]
expect "replaced.txt does not hold the second write" [ "$(cat "$unix_folder/replaced.txt")" = second ]
expect "appended.txt does not hold both records" [ "$(cat "$unix_folder/appended.txt")" = "$(printf 'one\ntwo')" ]
expect "temporary files were left in the folder" \
  [ "$(find "$unix_folder" -maxdepth 1 -name '*.tmp' | wc -l)" = 0 ]

if [ "$failures" != 0 ]; then
  exit 1
fi
echo "PASS every file and folder the writer made is the user's alone"
