#!/usr/bin/env bash
# Runs one command on a fresh X display (Xvfb, 1920x1080) inside its own
# session D-Bus with an unlocked gnome-keyring, so a test can drive real
# windows, global hotkeys and the real secret service. Any part that cannot
# start makes the test fail.
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

export VARNU_DESKTOP_SCREEN="${VARNU_DESKTOP_SCREEN:-1920x1080x24}"
unset QT_QPA_PLATFORM

# A private runtime folder: the keyring daemon keeps its control socket there.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"

exec xvfb-run -a -s "-screen 0 ${VARNU_DESKTOP_SCREEN} -nolisten tcp" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$@"
  ' desktop-session "$@"
