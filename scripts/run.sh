#!/usr/bin/env bash
# Builds the program and starts it against varnu-service, the service host,
# run locally: the service listens on a free loopback port with its state
# (accounts, its CA and server certificate) in build/service-state, kept
# between runs, and its log in build/service.log. The program runs from
# build/run with environment files naming that port, and trusts the
# service's CA through the explicit VARNU_EXTRA_CA_FILE opt-in.
#
# The model behind the service: VARNU_MODEL_URL (an OpenAI-compatible base
# URL such as http://127.0.0.1:11434/v1) and VARNU_MODEL when set (without
# VARNU_MODEL, the first model the server lists); otherwise an
# OpenAI-compatible server answering at 127.0.0.1:11434 (Ollama) or
# 127.0.0.1:8080 (llama.cpp's server) with its first listed model; otherwise
# none, and the service answers every AI call with a notice saying so. The
# model's key, if it needs one, comes from VARNU_MODEL_API_KEY.
# The service stops when the program exits.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh

state="build/service-state"
downloads="build/service-downloads"
run="build/run"
service_log="build/service.log"

# The first model an OpenAI-compatible server lists (GET <base>/models),
# or nothing when it does not answer within two seconds.
first_model() {
    python3 - "$1" <<'EOF' 2>/dev/null
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1].rstrip("/") + "/models", timeout=2) as answer:
    models = json.load(answer)["data"]
if models:
    print(models[0]["id"])
EOF
}

model_url="${VARNU_MODEL_URL:-}"
model="${VARNU_MODEL:-}"
if [ -z "$model_url" ]; then
    for base in http://127.0.0.1:11434/v1 http://127.0.0.1:8080/v1; do
        listed=$(first_model "$base" || true)
        if [ -n "$listed" ]; then
            model_url="$base"
            [ -n "$model" ] || model="$listed"
            break
        fi
    done
elif [ -z "$model" ]; then
    model=$(first_model "$model_url" || true)
fi
model_args=()
if [ -n "$model_url" ]; then
    model_args+=(--model-url "$model_url")
    [ -z "$model" ] || model_args+=(--model "$model")
    if [ -n "$model" ]; then
        echo "model: $model at $model_url"
    else
        echo "model: the first one $model_url lists"
    fi
else
    echo "model: none found (no VARNU_MODEL_URL, nothing at 127.0.0.1:11434 or :8080); the service will say so on every AI call"
fi

# The update catalog comes from the downloads folder; until installers are
# put there it lists none.
mkdir -p "$downloads"
[ -e "$downloads/_versions.json" ] || echo '[]' >"$downloads/_versions.json"

build/service/varnu-service serve --state "$state" --listen 127.0.0.1:0 --downloads "$downloads" "${model_args[@]}" \
    >"$service_log" 2>&1 &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 1 300); do
    port=$(sed -n 's|^varnu-service listening on https://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$service_log" | head -n 1)
    [ -n "$port" ] && break
    if ! kill -0 "$service_pid" 2>/dev/null; then
        echo "varnu-service did not start:" >&2
        cat "$service_log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "varnu-service did not report its port; see $service_log" >&2
    exit 1
fi
echo "varnu-service: https://127.0.0.1:$port (state $state, CA $state/ca.pem, log $service_log)"
echo "Sign in from the avatar: the first time, the page in your browser offers to create the first account."
echo "The browser warns about the service's own certificate until you import $state/ca.pem into it as an authority."

# A run folder of its own: the program reads its assets beside the executable
# and loads plug-ins from there.
rm -rf "$run"
mkdir -p "$run/assets"
cp build/varnu "$run/"
for library in build/*.so; do
    [ -e "$library" ] && cp "$library" "$run/"
done
printf 'VARNU_HOST=127.0.0.1:%s\n' "$port" >"$run/assets/.env"
printf '# The local varnu-service started by scripts/run.sh\nVARNU_HOST=127.0.0.1:%s\n' "$port" >"$run/assets/.env.release"

VARNU_EXTRA_CA_FILE="$PWD/$state/ca.pem" VARNU_CATALOG_URL="https://127.0.0.1:$port/downloads/_versions.json" \
    "$run/varnu" "$@"
