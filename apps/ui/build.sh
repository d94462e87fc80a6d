#!/usr/bin/env bash
# build.sh: type-checks the interface and builds it into apps/ui/dist (the
# page, one script, one stylesheet and the two logos), the files that the
# desktop program embeds.
set -euo pipefail
cd "$(dirname "$0")"
./npm-ci.sh
exec 9>"${TMPDIR:-/tmp}/velquin-ui-build.lock"
flock 9
npx tsc --noEmit
npx vite build --logLevel warn
