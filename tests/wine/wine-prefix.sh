# Sourced by the Wine runners: Wine's programs, and one prefix per Windows
# version that is made once (about 10 s) and reused by every later run.
#
#   use_wine_prefix <prefix folder> <windows version: win10, win81, win8, win7, vista>
#
# Sets WINEPREFIX and the variables wine and wineserver; nothing here uses the
# network (the Mono and Gecko installers are switched off).

wine_dir=/usr/lib/wine
if [ ! -x "$wine_dir/wine64" ]; then
  echo "FAIL wine64 not found in $wine_dir (install the wine64 package)" >&2
  exit 1
fi
wine="$wine_dir/wine64"
wineserver="$wine_dir/wineserver"

use_wine_prefix() {
  local prefix=$1 version=$2
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -e "$prefix/.varnu-$version" ]; then
    return
  fi
  rm -rf "$prefix"
  mkdir -p "$prefix"
  "$wine" wineboot -i >/dev/null 2>&1
  "$wine" reg add 'HKCU\Software\Wine' /v Version /d "$version" /f >/dev/null 2>&1
  "$wineserver" -w
  touch "$prefix/.varnu-$version"
}

# Ends every Wine process of the prefix; the prefix itself stays.
stop_wine() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
}
