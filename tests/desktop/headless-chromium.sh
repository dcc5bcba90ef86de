#!/usr/bin/env bash
# The system browser of the desktop tests: headless Chromium in a profile of
# its own, given to the program through BROWSER (xdg-open honours it). It
# accepts devhost's certificate, which only a test may do. It writes its
# process id to $VARNU_TEST_BROWSER_PIDS so the test can end it, and ends by
# itself after two minutes at the latest.
set -euo pipefail
profile=$(mktemp -d "${TMPDIR:-/tmp}/chromium-profile.XXXXXX")
if [ -n "${VARNU_TEST_BROWSER_PIDS:-}" ]; then
  echo "$$" >>"$VARNU_TEST_BROWSER_PIDS"
fi
exec timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$profile" --ignore-certificate-errors "$@"
