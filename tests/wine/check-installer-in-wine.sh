#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix: a silent install
# with /HOST=, the installed files (every file of the zip built from the same
# staging folder), the host in assets\.env.release, the uninstall entry and
# the Start-menu shortcut; upgrades over it with and without /HOST= and with
# a host it must refuse; then the silent uninstaller removes the program, the
# entry and the shortcut and leaves the user's conversations.
#
#   check-installer-in-wine.sh <prefix folder> <setup.exe> <package.zip> <version>
set -euo pipefail

prefix=$1 setup=$2 zip=$3 version=$4
source "$(dirname "$0")/wine-prefix.sh"
unset DISPLAY WAYLAND_DISPLAY

fail() {
  echo "FAIL $*"
  exit 1
}

rm -rf "$prefix"
use_wine_prefix "$prefix" win10
trap stop_wine EXIT

users=()
for folder in "$prefix"/drive_c/users/*; do
  [ "$(basename "$folder")" = Public ] || users+=("$folder")
done
[ "${#users[@]}" = 1 ] || fail "expected one user folder in the prefix, found ${users[*]}"
user=${users[0]}
installed="$user/AppData/Local/Programs/Varnu"
shortcut="$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vārnu.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnu'
env_release="$installed/assets/.env.release"

installed_host() {
  sed -n 's/^VARNU_HOST=//p' "$env_release" | tr -d '\r'
}

# Each row: what the run is, the installer's arguments, the exit code it
# must give and the host the installed .env.release must name afterwards.
cases=(
  "fresh install with /HOST=|/S /HOST=127.0.0.1:18443|0|127.0.0.1:18443"
  "upgrade without /HOST= keeps the host chosen before|/S|0|127.0.0.1:18443"
  "upgrade with a host that is a path is refused|/S /HOST=evil.example/path|2|127.0.0.1:18443"
  "upgrade with a user name in the host is refused|/S /HOST=me@evil.example|2|127.0.0.1:18443"
  "upgrade with an empty /HOST= is refused|/S /HOST=|2|127.0.0.1:18443"
  "upgrade with /HOST= names the new host|/S /HOST=api.example.test:8443|0|api.example.test:8443"
)
for row in "${cases[@]}"; do
  IFS='|' read -r what arguments code host <<<"$row"
  read -ra argv <<<"$arguments"
  status=0
  "$wine" "$setup" "${argv[@]}" >/dev/null 2>&1 || status=$?
  "$wineserver" -w
  [ "$status" = "$code" ] || fail "$what: the installer exited with $status, not $code"
  [ -f "$env_release" ] || fail "$what: no $env_release"
  [ "$(installed_host)" = "$host" ] || fail "$what: the installed .env.release names '$(installed_host)', not '$host'"
  echo "PASS $what"
done

# Every file of the portable package is installed, byte for byte.
missing=$(python3 - "$zip" "$installed" <<'PYTHON'
import os, sys, zipfile
package, folder = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(package) as archive:
    for name in archive.namelist():
        if name.endswith("/"):
            continue
        relative = name.split("/", 1)[1]
        if relative == "assets/.env.release":
            continue
        path = os.path.join(folder, relative)
        if not os.path.isfile(path) or open(path, "rb").read() != archive.read(name):
            print(relative)
PYTHON
)
[ -z "$missing" ] || fail "installed files missing or different from the zip: $missing"
for file in varnu.exe uninstall.exe README.txt licenses/Qt.txt licenses/LGPL-3.txt licenses/GCC-runtime.txt; do
  [ -f "$installed/$file" ] || fail "no $file in the installation folder"
done
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$installed/licenses/GCC-runtime.txt" \
  || fail "the GCC runtime's notice lacks its runtime library exception"
echo "PASS the installed files match the package and hold the licences"

entry=$("$wine" reg query "$key" 2>/dev/null | tr -d '\r') || fail "no uninstall entry $key"
value() { # name -> the entry's value
  awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }' <<<"$entry"
}
installed_windows='C:\users\'"$(basename "$user")"'\AppData\Local\Programs\Varnu'
expect() { # name value
  [ "$(value "$1")" = "$2" ] || fail "the uninstall entry's $1 is '$(value "$1")', not '$2'"
}
expect DisplayVersion "$version"
expect Publisher Varnu
expect UninstallString "\"$installed_windows\\uninstall.exe\""
expect DisplayIcon "$installed_windows\\varnu.exe,0"
# The console's code page turns "Vārnu" into "Varnu" in reg's output; the
# prefix's registry file keeps it exactly ("\x101" is U+0101, ā).
display_name=$(awk '/^\[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\Varnu\]/ { inside = 1; next }
                    /^\[/ { inside = 0 }
                    inside && /^"DisplayName"=/ { sub(/^"DisplayName"=/, ""); print }' "$prefix/user.reg")
[ "$display_name" = '"V\x101rnu"' ] || fail "the uninstall entry's DisplayName is $display_name in user.reg, not \"Vārnu\""
size=$(value EstimatedSize)
[ $(( size )) -gt 1000 ] || fail "the uninstall entry's EstimatedSize is '$size'"
echo "PASS the uninstall entry"

[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"
grep -qa 'varnu.exe' "$shortcut" || fail "the shortcut does not name varnu.exe"
echo "PASS the Start-menu shortcut"

# The user's conversations outlive the program.
mkdir -p "$user/Documents/chats"
echo planted >"$user/Documents/chats/planted.chat"
status=0
"$wine" "$installed/uninstall.exe" /S >/dev/null 2>&1 || status=$?
"$wineserver" -w
[ "$status" = 0 ] || fail "the uninstaller exited with $status"
[ ! -e "$installed" ] || fail "the uninstaller left $(find "$installed" | head -5)"
[ ! -e "$shortcut" ] || fail "the uninstaller left the shortcut"
if "$wine" reg query "$key" >/dev/null 2>&1; then
  fail "the uninstaller left the entry $key"
fi
[ "$(cat "$user/Documents/chats/planted.chat" 2>/dev/null)" = planted ] \
  || fail "the uninstaller removed the user's conversations"
echo "PASS the uninstaller removes the program, its entry and shortcut and keeps the conversations"
