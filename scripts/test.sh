#!/usr/bin/env bash
# Builds everything and runs every test tier: unit (offscreen), integration
# (against the local service host), desktop (Xvfb, session bus, keyring),
# the Windows plug-in and the Windows package of the program under Wine, and
# the bounded fuzz run. Arguments go to ctest (for example -L unit).
#
# The Windows build (scripts/build-windows.sh: on a first run Qt for Windows
# and the other dependencies, cached outside the clone, then the program and
# its package) runs in the background at idle priority from the start: the
# Linux build and its tests leave cores idle (configuring, linking, tests
# waiting on servers and windows) and the Windows build takes them. The
# tests that run the package (label windows-package) come last. Each
# stage's time is printed as "stage <name>: <m>m<s>s".
set -euo pipefail
cd "$(dirname "$0")/.."

begun=$SECONDS
stage() { # name start-time
    local took=$((SECONDS - $2))
    printf 'stage %s: %dm%02ds\n' "$1" $((took / 60)) $((took % 60))
}

bash scripts/install-deps.sh

# The background build runs in the idle scheduling class: it gets a core
# only when the foreground leaves one free. It stays in this session (a new
# session is a new scheduling group with a fair share of its own, whatever
# its priority) but has a process group of its own, so that stopping this
# script stops its compilers too (an interrupted dependency build goes on
# where it stopped the next time). Its output goes to a log, printed when
# it is done.
mkdir -p build-windows
windows_log=build-windows/test-run.log
set -m
chrt --idle 0 bash scripts/build-windows.sh >"$windows_log" 2>&1 &
windows=$!
set +m
trap 'kill -- -"$windows" 2>/dev/null || true' EXIT
echo "windows: building in the background (log $windows_log)"

started=$SECONDS
bash scripts/build.sh
stage linux-build "$started"

# The long crash soak (label soak) is run by hand only.
failed=0
started=$SECONDS
ctest --test-dir build --output-on-failure --parallel 2 --label-exclude '^(soak|windows-package)$' "$@" || failed=1
stage tests "$started"

started=$SECONDS
windows_status=0
wait "$windows" || windows_status=$?
trap - EXIT
cat "$windows_log"
if [ "$windows_status" != 0 ]; then
    echo "the Windows build FAILED" >&2
    exit 1
fi
stage waiting-for-windows "$started"

started=$SECONDS
ctest --test-dir build --output-on-failure --parallel 2 --label-regex '^windows-package$' --label-exclude '^soak$' "$@" \
    || failed=1
stage windows-package-tests "$started"
stage total "$begun"
exit "$failed"
