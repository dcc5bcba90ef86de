#!/usr/bin/env bash
# Builds the program and starts it against devhost, the local stand-in for
# the AI service: devhost runs on a free loopback port with its CA in
# build/devhost-state, the program runs from build/run with environment
# files naming that port, and trusts devhost's CA through the explicit
# VARNU_EXTRA_CA_FILE opt-in. devhost stops when the program exits; its
# request log is build/devhost.log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh

state="build/devhost-state"
run="build/run"
devhost_log="build/devhost.log"

build/tools/devhost/devhost --state "$state" --port 0 >"$devhost_log" 2>&1 &
devhost_pid=$!
trap 'kill "$devhost_pid" 2>/dev/null || true; wait "$devhost_pid" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 1 200); do
    port=$(sed -n 's|^devhost listening on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$devhost_log" | head -n 1)
    [ -n "$port" ] && break
    if ! kill -0 "$devhost_pid" 2>/dev/null; then
        echo "devhost did not start:" >&2
        cat "$devhost_log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "devhost did not report its port; see $devhost_log" >&2
    exit 1
fi
echo "devhost: https://127.0.0.1:$port (CA $state/ca.pem, log $devhost_log)"

# A run folder of its own: the program reads its assets beside the executable
# and loads plug-ins from there.
rm -rf "$run"
mkdir -p "$run/assets"
cp build/varnu "$run/"
for library in build/*.so; do
    [ -e "$library" ] && cp "$library" "$run/"
done
printf 'VARNU_HOST=127.0.0.1:%s\n' "$port" >"$run/assets/.env"
printf '# The local devhost started by scripts/run.sh\nVARNU_HOST=127.0.0.1:%s\n' "$port" >"$run/assets/.env.release"

# The update catalog is devhost's as well.
VARNU_EXTRA_CA_FILE="$PWD/$state/ca.pem" VARNU_CATALOG_URL="https://127.0.0.1:$port/downloads/_versions.json" \
    "$run/varnu" "$@"
