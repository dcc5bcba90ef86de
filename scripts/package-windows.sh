#!/usr/bin/env bash
# Packs the Windows build of the program as dist/varnu-<version>-windows-x64.zip:
# varnu.exe, glassveil_plugin.dll, the Qt DLLs and plug-ins the program
# loads, the mingw-w64 runtime DLLs they need, assets/.env.release, the
# notices of every shipped component in licenses/ and a README.txt; and, from
# the same folder, the per-user installer dist/varnu-<version>-windows-x64-setup.exe
# (scripts/windows-installer.nsi, built with NSIS's makensis).
# Called by scripts/build-windows.sh after the build.
#
#   VARNU_QT_PREFIX=<cross Qt prefix> bash scripts/package-windows.sh <build folder>
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: package-windows.sh <build folder>}
qt_prefix=${VARNU_QT_PREFIX:?VARNU_QT_PREFIX names the Windows Qt prefix}
triplet=x86_64-w64-mingw32
runtime_dirs=("/usr/lib/gcc/$triplet/12-posix" "/usr/$triplet/lib")

version=$(sed -n 's/^VARNU_VERSION_TEXT:STRING=//p' "$build/CMakeCache.txt")
name="varnu-$version-windows-x64"
stage="$build/package/$name"
rm -rf "$stage"
mkdir -p "$stage/assets" dist

# Qt looks for its plug-ins in folders named after their kind beside the
# executable: the Windows platform, the native widget style, the Schannel
# TLS backend and the image formats beyond Qt's built-in ones (PNG, BMP,
# PPM, XBM, XPM) that the program reads: avatar pictures come as JPEG, GIF
# or ICO, as they do on Linux.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll
         imageformats/qjpeg.dll imageformats/qgif.dll imageformats/qico.dll)

cp "$build/varnu.exe" "$build/glassveil_plugin.dll" "$stage/"
"$triplet-strip" "$stage/varnu.exe"
for plugin in "${plugins[@]}"; do
    mkdir -p "$stage/$(dirname "$plugin")"
    cp "$qt_prefix/plugins/$plugin" "$stage/$plugin"
done
cp assets/.env assets/.env.release "$stage/assets/"

# The DLLs a file imports that we ship (Qt's and the mingw runtime's);
# Windows' own DLLs are left out.
find_dll() { # name -> path, or nothing
    local dir
    for dir in "$qt_prefix/bin" "${runtime_dirs[@]}"; do
        if [ -e "$dir/$1" ]; then
            echo "$dir/$1"
            return
        fi
    done
}
queue=("$stage/varnu.exe" "$stage/glassveil_plugin.dll")
for plugin in "${plugins[@]}"; do
    queue+=("$stage/$plugin")
done
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r dll; do
        [ -e "$stage/$dll" ] && continue
        found=$(find_dll "$dll")
        [ -n "$found" ] || continue
        cp "$found" "$stage/$dll"
        queue+=("$stage/$dll")
    done < <("$triplet-objdump" -p "$file" | sed -n 's/^\s*DLL Name: //p')
done
# Qt's DLLs come with their symbols; the package does not need them.
find "$stage" -name '*.dll' ! -name glassveil_plugin.dll -exec "$triplet-strip" --strip-unneeded {} +

# The notices: each shipped component's Debian copyright file (the Linux
# packages of the same sources, or the mingw-w64 packages whose DLLs are
# shipped), and the licence texts those files refer to, which on Debian live
# in /usr/share/common-licenses.
components=(
    "Qt|libqt6core6"
    "GCC-runtime|gcc-mingw-w64-x86-64-posix-runtime"
    "mingw-w64-winpthreads|mingw-w64-x86-64-dev"
    "zlib|libz-mingw-w64"
    "libdeflate|libdeflate0"
    "QCoro|libqcoro6core0"
    "qtkeychain|libqt6keychain1"
    "nlohmann-json|nlohmann-json3-dev"
)
mkdir -p "$stage/licenses"
for entry in "${components[@]}"; do
    copyright="/usr/share/doc/${entry#*|}/copyright"
    if [ ! -f "$copyright" ]; then
        echo "windows: $copyright is missing (scripts/install-deps.sh installs ${entry#*|})" >&2
        exit 1
    fi
    sed 's/$/\r/' "$copyright" >"$stage/licenses/${entry%%|*}.txt"
    for text in $(grep -o '/usr/share/common-licenses/[A-Za-z0-9.+-]*' "$copyright" | sed 's/\.$//' | sort -u); do
        [ -f "$stage/licenses/$(basename "$text").txt" ] || sed 's/$/\r/' "$text" >"$stage/licenses/$(basename "$text").txt"
    done
done
sed 's/$/\r/' scripts/windows-readme.txt >"$stage/README.txt"

zip="$PWD/dist/$name.zip"
rm -f "$zip"
(cd "$build/package" && cmake -E tar cf "$zip" --format=zip "$name")
size=$(stat -c %s "$zip")
echo "windows: package dist/$name.zip, $(( (size + 524288) / 1048576 )) MB ($size bytes), $(find "$stage" -type f | wc -l) files"

# The installer, from the same folder.
setup="$PWD/dist/$name-setup.exe"
bash scripts/make-windows-installer.sh "$stage" "$version" "$setup" "$build/package"
size=$(stat -c %s "$setup")
echo "windows: installer dist/$name-setup.exe, $(( (size + 524288) / 1048576 )) MB ($size bytes)"
