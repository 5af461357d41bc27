#!/usr/bin/env bash
# Entry point of the window benchmark (`make bench-window`): first page paint and idle CPU of the program's
# window against a bare WebKitGTK window, under Xvfb inside a test host (root only).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [[ "$(id -u)" != 0 ]]; then
  echo "window benchmark: needs root (it makes a network namespace)" >&2
  exit 1
fi

export ZELK_BUILD_DIR="${ZELK_BUILD_DIR:-$repo/${BUILD_DIR:-build}}"
exec node "$here/bench.mjs" "$@"
