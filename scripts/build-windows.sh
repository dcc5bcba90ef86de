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
# VARNU_WINDOWS_CACHE names the cache folder (default ~/.cache/varnu-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
source_root=$(pwd)

cache=${VARNU_WINDOWS_CACHE:-$HOME/.cache/varnu-windows}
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
             -o Debug::NoLocking=1)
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
fetch_source() { # package version folder -> unpacked source in folder
    local package=$1 version=$2 folder=$3
    local work="$cache/src/$package-$version"
    rm -rf "$work"
    mkdir -p "$work"
    (cd "$work" && apt-get "${apt_options[@]}" -qq --download-only source "$package=$version" >/dev/null \
        && dpkg-source --no-check -x ./*.dsc unpacked >/dev/null)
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
    cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
    nice -n 10 cmake --build "$build" --parallel "$jobs"
    cmake --install "$build"
}

qt_prefix="$cache/qtbase-$qtbase_version"
build_qtbase() { # work prefix
    # Core, Gui, Widgets and Network with the Schannel TLS backend, the
    # Windows platform plug-in and the bundled zlib, libpng, FreeType and
    # HarfBuzz; Debian's own moc, rcc and uic are the host tools. Tablet
    # events are off (Debian's source drops the header the Windows plug-in
    # needs for them); OpenGL stays on, since the Windows platform plug-in
    # of this version does not build without it.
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
    # The Windows backend is the Credential Manager (wincred).
    cross_cmake "$1/src" "$1/build" "$2" "${qt_cmake_arguments[@]}" -DBUILD_WITH_QT6=ON -DQTKEYCHAIN_STATIC=ON \
        -DBUILD_TRANSLATIONS=OFF -DBUILD_TEST_APPLICATION=OFF -DUSE_CREDENTIAL_STORE=ON
}

build_libdeflate() { # work prefix
    # The static library only, with the upstream makefile's Windows support.
    nice -n 10 make -C "$1/src" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
        TARGET_MACHINE=x86_64-w64-mingw32 libdeflate.a
    mkdir -p "$2/lib" "$2/include"
    cp "$1/src/libdeflate.a" "$2/lib/"
    cp "$1/src/libdeflate.h" "$2/include/"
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
echo "windows: dependencies ready in $(elapsed $((SECONDS - started))) (cache $cache)"

# The program, against the cached prefixes.
program_begun=$SECONDS
prefixes="$qt_prefix;$cache/qcoro-$qcoro_version;$cache/qtkeychain-$qtkeychain_version"
prefixes+=";$cache/libdeflate-$libdeflate_version;$json_prefix"
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build=build-windows
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="$host_cmake_dir" \
    -DCMAKE_FIND_ROOT_PATH="$prefixes" -DCMAKE_PREFIX_PATH="$prefixes" \
    -DVARNU_BUILD_TESTS=OFF -DVARNU_BUILD_BENCH=OFF "${launcher[@]}" >"$build.log" 2>&1 \
    || { tail -n 30 "$build.log" >&2; echo "windows: configuring the program FAILED" >&2; exit 1; }
if ! cmake --build "$build" --parallel "$jobs" --target varnu glassveil_plugin >>"$build.log" 2>&1; then
    grep -E "error|Error" "$build.log" | head -n 40 >&2
    echo "windows: building the program FAILED, see $build.log" >&2
    exit 1
fi
echo "windows: program built in $(elapsed $((SECONDS - program_begun)))"

# The package.
VARNU_QT_PREFIX="$qt_prefix" bash scripts/package-windows.sh "$build"
echo "windows: done in $(elapsed $((SECONDS - started)))"
