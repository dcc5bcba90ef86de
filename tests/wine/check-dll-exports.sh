#!/usr/bin/env bash
# Checks the Windows build of the plug-in: it exports exactly one function,
# GlassveilPluginCApiRegisterWithRegistrar, and imports only system DLLs of
# Windows (KERNEL32, USER32 and the C runtime msvcrt that mingw-w64 builds
# on; libstdc++ and libgcc are linked in statically).
set -euo pipefail
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}

dump=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^\s*\[ *[0-9]+\]' | awk '{print $NF}')
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print $3}' | sort -u)

echo "exports: $(echo $exports)"
echo "imports: $(echo $imports)"
status=0
if [ "$exports" != "GlassveilPluginCApiRegisterWithRegistrar" ]; then
  echo "FAIL the DLL must export exactly GlassveilPluginCApiRegisterWithRegistrar" >&2
  status=1
fi
for name in $imports; do
  case "${name,,}" in
    kernel32.dll|user32.dll|msvcrt.dll) ;;
    *) echo "FAIL unexpected import $name" >&2; status=1 ;;
  esac
done
if ! printf '%s\n' "$imports" | grep -qi '^user32.dll$'; then
  echo "FAIL USER32.dll (GetActiveWindow, SetWindowDisplayAffinity) is not imported" >&2
  status=1
fi
[ "$status" = 0 ] && echo "PASS exports and imports"
exit "$status"
