#!/usr/bin/env bash
# Runs one command on a fresh X display (Xvfb, 1920x1080) inside its own
# session D-Bus with an unlocked gnome-keyring, so a test can drive real
# windows, global hotkeys and the real secret service. The display has a
# real window manager (openbox: frames, maximise, always-on-top, focus) and
# the session has the accessibility bus, with Qt's accessibility switched
# on, so a test can find controls through AT-SPI. Any part that cannot
# start makes the test fail. VARNU_DESKTOP_WM=none leaves the window
# manager out (for a test of where the program itself puts its window).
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
# The keyring's files too: a daemon reloads its keyring file when another
# session writes it, so sessions sharing ~/.local/share/keyrings would see
# each other's entries (one test's new conversation key replacing another's).
export VARNU_DESKTOP_KEYRINGS="$runtime/data"
mkdir -p "$VARNU_DESKTOP_KEYRINGS"

# -noreset: the X server must not reset when its last client leaves, or
# the window manager could connect during a reset and fail.
# Not exec'd: the folder above (keyring files included) is removed on exit.
session_status=0
xvfb-run -a -s "-screen 0 ${VARNU_DESKTOP_SCREEN} -nolisten tcp -noreset" \
  dbus-run-session -- bash -c '
    set -euo pipefail
    eval "$(printf pw | XDG_DATA_HOME="$VARNU_DESKTOP_KEYRINGS" gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL

    helpers=()
    stop_helpers() { for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done; }
    trap stop_helpers EXIT

    # Waits up to 30 seconds for a property of the root window that matches
    # the pattern (a helper announces itself that way once it runs).
    wait_for_root_property() {
      for _ in $(seq 300); do
        if xprop -root "$1" 2>/dev/null | grep -q "$2"; then return 0; fi
        sleep 0.1
      done
      return 1
    }

    if [ "${VARNU_DESKTOP_WM:-openbox}" = openbox ]; then
      openbox --sm-disable >"$XDG_RUNTIME_DIR/openbox.log" 2>&1 &
      helpers+=($!)
    fi
    /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
    helpers+=($!)
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

    # The window manager announces itself on the root window once it runs.
    if [ "${VARNU_DESKTOP_WM:-openbox}" = openbox ]; then
      if ! wait_for_root_property _NET_SUPPORTING_WM_CHECK "window id"; then
        echo "run-in-desktop: openbox did not start" >&2
        cat "$XDG_RUNTIME_DIR/openbox.log" >&2
        exit 1
      fi
    fi
    if ! wait_for_root_property AT_SPI_BUS "="; then
      echo "run-in-desktop: the accessibility bus did not start" >&2
      exit 1
    fi

    status=0
    "$@" || status=$?
    exit "$status"
  ' desktop-session "$@" || session_status=$?
exit "$session_status"
