#!/usr/bin/env bash
# npm-install.sh SRC DEST: installs the pinned js-libp2p test peers into DEST
# (package-lock.json from SRC, `npm ci`), and copies the peer scripts there.
# Skips npm when DEST already holds exactly this lock file's packages.
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src"/*.mjs "$dest/"
stamp="$dest/node_modules/.velquin-lock-sha256"
want=$(sha256sum "$src/package-lock.json" | cut -d' ' -f1)
if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
  exit 0
fi
cd "$dest"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
