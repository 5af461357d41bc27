#!/usr/bin/env bash
# Installs the Debian packages named (as root), and with --npm the test suites' npm packages, each once.
#   install-deps.sh [--npm] PACKAGE...
set -euo pipefail
cd "$(dirname "$0")/.."
npm_too=false
if [ "${1:-}" = "--npm" ]; then
  npm_too=true
  shift
fi
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi
# node_modules is made anew whenever the lock file differs from the one it was made from.
lock=tests/e2e/package-lock.json
stamp=tests/e2e/node_modules/.package-lock.sha256
if $npm_too && [ -f "$lock" ]; then
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
