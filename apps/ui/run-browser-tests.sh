#!/usr/bin/env bash
# run-browser-tests.sh [FILES...]: the browser tests against the built
# interface, in Debian's Chromium (VELQUIN_CHROMIUM overrides the path).
# Without Chromium the run is skipped (exit 77), or fails under CI=true.
set -euo pipefail
cd "$(dirname "$0")"
chromium=${VELQUIN_CHROMIUM:-/usr/bin/chromium}
if [[ ! -x $chromium ]]; then
  text="Chromium not found at $chromium (Debian: apt-get install chromium, or make setup)"
  if [[ ${CI:-} == true ]]; then
    echo "missing prerequisite (required because CI=true): $text" >&2
    exit 1
  fi
  echo "skipped: $text" >&2
  exit 77
fi
exec npx vitest run --config vitest.browser.config.ts "$@"
