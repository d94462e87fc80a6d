#!/usr/bin/env bash
# npm-ci.sh: installs the interface's pinned packages (package-lock.json) into
# apps/ui/node_modules with `npm ci`, preferring npm's cache. Skips npm when
# node_modules already holds exactly this lock file's packages.
set -euo pipefail
cd "$(dirname "$0")"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
stamp=node_modules/.velquin-lock-sha256
exec 9>"${TMPDIR:-/tmp}/velquin-ui-npm-ci.lock"
flock 9
if [[ -f $stamp && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
