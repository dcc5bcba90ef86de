#!/usr/bin/env bash
# Builds the program for Windows x86-64 on this Linux machine with
# mingw-w64 and packs it as dist/varnu-<version>-windows-x64.zip.
#
# First the dependencies, from Debian's own source packages (apt-get source
# through a private source list, so the machine's apt set-up is left alone):
# Qt's qtbase (only the modules and plug-ins the program uses), QCoro,
# qtkeychain and libdeflate, each cross-built once into a cache folder
# outside the clone, one folder per dependency and version; nlohmann-json,
# header-only, is copied there from the machine's Debian package. Later runs
# reuse them; an interrupted build goes on where it stopped. Then the
# program (in build-windows/), then the package.
#
#   bash scripts/build-windows.sh
#
# VARNU_WINDOWS_CACHE names the cache folder (default ~/.cache/varnu-windows,
# in the user's home folder as the account database names it).
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$(pwd)

# The cache sits in the user's home folder as the account database names it,
# so runs with another HOME (or none, as under some CI runners) find it too.
home=$(getent passwd "$(id -u)" | cut -d: -f6)
cache=${VARNU_WINDOWS_CACHE:-${home:-${HOME:?}}/.cache/varnu-windows}
jobs=$(nproc)
toolchain="$source_root/cmake/mingw-w64-x86_64.cmake"
host_cmake_dir=/usr/lib/x86_64-linux-gnu/cmake

# The exact source package versions; a new version is a new cache folder.
qtbase_version=6.4.2+dfsg-10
qcoro_version=0.12.0-1+deb13u1
qtkeychain_version=0.15.0-1
libdeflate_version=1.14-1

started=$SECONDS
bash scripts/install-deps.sh
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

elapsed() { printf '%dm%02ds' $(( ($1) / 60 )) $(( ($1) % 60 )); }

# Debian's source indexes in a private apt state: bookworm for Qt and
# libdeflate (the versions the Linux build uses), trixie for QCoro and
# qtkeychain (bookworm's tarballs of those are no longer served).
apt_dir="$cache/apt"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Get::List-Cleanup=0
             -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
apt_ready=0
prepare_apt() {
    if [ "$apt_ready" = 0 ]; then
        mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
        printf 'deb-src http://deb.debian.org/debian bookworm main\ndeb-src http://deb.debian.org/debian trixie main\n' \
            >"$apt_dir/sources.list"
        apt-get "${apt_options[@]}" -qq update
        apt_ready=1
    fi
}
# The files of a source package version as the signed Sources index lists
# them: "<sha256> <name>" lines, and the pool folder they are in.
source_files() { # package version
    apt-cache "${apt_options[@]}" showsrc "$1" | awk -v version="$2" '
        /^Version:/ { inside = ($2 == version) }
        inside && /^Directory:/ { print "dir", $2 }
        inside && /^Checksums-Sha256:/ { listing = 1; next }
        /^[A-Za-z-]+:/ { listing = 0 }
        inside && listing && NF == 3 { print $1, $3 }'
}

# apt-get source stops when one file of a package is not served (the
# mirror keeps some .dsc files of older updates out of its pool while their
# tarballs stay). Each file is then fetched from the pool by the path the
# signed index gives and checked against its SHA-256 there; the ones not
# served are left out.
fetch_from_pool() { # package version work-folder
    local directory="" hash name
    while read -r hash name; do
        if [ "$hash" = dir ]; then
            directory=$name
            continue
        fi
        if [ -e "$3/$name" ] && echo "$hash  $3/$name" | sha256sum --quiet -c - 2>/dev/null; then
            continue
        fi
        rm -f "$3/$name"
        if ! curl -fsS -o "$3/$name" "http://deb.debian.org/debian/$directory/$name"; then
            echo "not served: $directory/$name"
            rm -f "$3/$name"
            continue
        fi
        echo "$hash  $3/$name" | sha256sum --quiet -c - || { echo "SHA-256 mismatch: $name"; return 1; }
    done < <(source_files "$1" "$2" | sort -r)
}

# Unpacks with dpkg-source when the .dsc was served; otherwise the upstream
# tarball, and Debian's tarball with its patches applied when that was.
unpack_source() { # work-folder target
    local work=$1 target=$2 dsc orig debian
    dsc=$(find "$work" -maxdepth 1 -name '*.dsc' | head -n 1)
    if [ -n "$dsc" ]; then
        (cd "$work" && dpkg-source --no-check -x "$(basename "$dsc")" "$target" >/dev/null)
        return
    fi
    orig=$(find "$work" -maxdepth 1 -name '*.orig.tar.*' | head -n 1)
    [ -n "$orig" ] || { echo "neither the .dsc nor the upstream tarball is served"; return 1; }
    mkdir -p "$target"
    tar -xf "$orig" -C "$target" --strip-components=1 || return 1
    debian=$(find "$work" -maxdepth 1 -name '*.debian.tar.*' | head -n 1)
    if [ -z "$debian" ]; then
        echo "Debian's tarball is not served: building the upstream source as Debian ships it, without its patches"
        return
    fi
    tar -xf "$debian" -C "$target" || return 1
    if [ -f "$target/debian/patches/series" ]; then
        local patch
        while read -r patch _; do
            case "$patch" in ''|'#'*) continue ;; esac
            patch -d "$target" -p1 --quiet <"$target/debian/patches/$patch" || return 1
        done <"$target/debian/patches/series"
    fi
}

fetch_source() { # package version folder -> unpacked source in folder
    local package=$1 version=$2 folder=$3
    local work="$cache/src/$package-$version"
    rm -rf "$work"
    mkdir -p "$work"
    if ! (cd "$work" && apt-get "${apt_options[@]}" -qq --download-only source "$package=$version"); then
        fetch_from_pool "$package" "$version" "$work" || return 1
    fi
    unpack_source "$work" "$work/unpacked" || return 1
    rm -rf "$folder"
    mv "$work/unpacked" "$folder"
    rm -rf "$work"
}

# One dependency: skipped when its folder is complete, else fetched, built
# and installed; one line of progress either way.
dependency() { # name version build-function source-package
    local name=$1 version=$2 build=$3 package=$4
    local prefix="$cache/$name-$version"
    if [ -e "$prefix/.complete" ]; then
        echo "windows: $name $version: cached"
        return
    fi
    local begun=$SECONDS
    local work="$cache/build/$name-$version"
    local log="$cache/$name-$version.log"
    rm -rf "$prefix"
    mkdir -p "$work"
    # An interrupted build goes on where it stopped: its source and build
    # folders stay until it completes.
    if [ -d "$work/src" ]; then
        echo "windows: $name $version: resuming (log $log)"
    else
        echo "windows: $name $version: building (log $log)"
        prepare_apt
        if ! fetch_source "$package" "$version" "$work/src" >"$log" 2>&1; then
            tail -n 30 "$log" >&2
            echo "windows: $name $version: could not fetch the source package $package $version" >&2
            exit 1
        fi
    fi
    if ! "$build" "$work" "$prefix" >>"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "windows: $name $version: FAILED after $(elapsed $((SECONDS - begun))), see $log" >&2
        exit 1
    fi
    touch "$prefix/.complete"
    rm -rf "$work"
    echo "windows: $name $version: built in $(elapsed $((SECONDS - begun)))"
}

cross_cmake() { # source build prefix extra-arguments...
    local source=$1 build=$2 prefix=$3
    shift 3
    # Each step stops the build when it fails (errexit does not hold inside
    # a function called as an if condition).
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@" || return 1
    nice -n 10 cmake --build "$build" --parallel "$jobs" || return 1
    cmake --install "$build" || return 1
}

qt_prefix="$cache/qtbase-$qtbase_version"
build_qtbase() { # work prefix
    # Core, Gui, Widgets and Network with the Schannel TLS backend, the
    # Windows platform plug-in and the bundled zlib, libpng, FreeType and
    # HarfBuzz; Debian's own moc, rcc and uic are the host tools. Tablet
    # events are off (Debian's source drops the header the Windows plug-in
    # needs for them); OpenGL stays on, since the Windows platform plug-in
    # of this version does not build without it.
    #
    # This version builds its DirectWrite font database into Gui only with
    # Direct2D on, which the program does not use, while the Windows platform
    # plug-in refers to it whenever DirectWrite 3 is available; the plug-in
    # is made to ask for both, as Gui does. Its one use is opt-in
    # (-platform windows:fontengine=directwrite); GDI fonts are the default.
    sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
        "$1/src/src/plugins/platforms/windows/qwindowsintegration.cpp" || return 1
    cross_cmake "$1/src" "$1/build" "$2" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF \
        -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_tabletevent=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF
}

# Packages built against the cross Qt find it through the root path.
qt_cmake_arguments=(-DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir"
                    -DCMAKE_FIND_ROOT_PATH="$qt_prefix" -DCMAKE_PREFIX_PATH="$qt_prefix")

build_qcoro() { # work prefix
    cross_cmake "$1/src" "$1/build" "$2" "${qt_cmake_arguments[@]}" -DUSE_QT_VERSION=6 -DBUILD_SHARED_LIBS=OFF \
        -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF \
        -DQCORO_WITH_QUICK=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTTEST=OFF
}

build_qtkeychain() { # work prefix
    # The Windows backend is the Credential Manager (wincred). This version
    # passes MSVC's /utf-8 to every Windows compiler; GCC reads UTF-8
    # sources by default and takes the flag for a file name.
    sed -i 's|^    add_definitions( /utf-8 -DUNICODE )$|    add_definitions( -DUNICODE )|' \
        "$1/src/qtkeychain/CMakeLists.txt" || return 1
    cross_cmake "$1/src" "$1/build" "$2" "${qt_cmake_arguments[@]}" -DBUILD_WITH_QT6=ON -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
        -DBUILD_TRANSLATIONS=OFF -DBUILD_TEST_APPLICATION=OFF -DUSE_CREDENTIAL_STORE=ON
}

build_libdeflate() { # work prefix
    # The static library only, with the upstream makefile's Windows support
    # (which names it libdeflatestatic.lib there).
    nice -n 10 make -C "$1/src" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
        libdeflatestatic.lib || return 1
    mkdir -p "$2/lib" "$2/include" || return 1
    cp "$1/src/libdeflatestatic.lib" "$2/lib/libdeflate.a" || return 1
    cp "$1/src/libdeflate.h" "$2/include/" || return 1
}

dependency qtbase "$qtbase_version" build_qtbase qt6-base
dependency qcoro "$qcoro_version" build_qcoro qcoro
dependency qtkeychain "$qtkeychain_version" build_qtkeychain qtkeychain
dependency libdeflate "$libdeflate_version" build_libdeflate libdeflate

# nlohmann-json is headers and a CMake package; the copy in the cache keeps
# the machine's /usr/include out of the Windows build.
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
json_prefix="$cache/nlohmann-json-$json_version"
if [ ! -e "$json_prefix/.complete" ]; then
    rm -rf "$json_prefix"
    mkdir -p "$json_prefix/include" "$json_prefix/share/cmake"
    cp -r /usr/include/nlohmann "$json_prefix/include/"
    cp -r /usr/share/cmake/nlohmann_json "$json_prefix/share/cmake/"
    touch "$json_prefix/.complete"
fi
echo "windows: dependencies ready (cache $cache)"
echo "stage windows-dependencies: $(elapsed $((SECONDS - started)))"

# The program, against the cached prefixes.
program_begun=$SECONDS
prefixes="$qt_prefix;$cache/qcoro-$qcoro_version;$cache/qtkeychain-$qtkeychain_version"
prefixes+=";$cache/libdeflate-$libdeflate_version;$json_prefix"
launcher=()
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$source_root}"
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build=build-windows
mkdir -p "$build"
log="$build/build.log"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
    -DCMAKE_FIND_ROOT_PATH="$prefixes" -DCMAKE_PREFIX_PATH="$prefixes" \
    -DVARNU_BUILD_TESTS=OFF -DVARNU_BUILD_BENCH=OFF "${launcher[@]}" >"$log" 2>&1 \
    || { tail -n 30 "$log" >&2; echo "windows: configuring the program FAILED" >&2; exit 1; }
if ! cmake --build "$build" --parallel "$jobs" --target varnu glassveil_plugin startup_floor wine_test_programs >>"$log" 2>&1; then
    grep -E "error|Error" "$log" | head -n 40 >&2
    echo "windows: building the program FAILED, see $log" >&2
    exit 1
fi
echo "stage windows-program: $(elapsed $((SECONDS - program_begun)))"

# The package.
package_begun=$SECONDS
VARNU_QT_PREFIX="$qt_prefix" bash scripts/package-windows.sh "$build"
echo "stage windows-package: $(elapsed $((SECONDS - package_begun)))"
echo "windows: done in $(elapsed $((SECONDS - started)))"
