#!/usr/bin/env bash
# Entry point of the download benchmark (`make bench-download`): runs bench.mjs as root with the test-shell build it names.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [[ "$(id -u)" != 0 ]]; then
  echo "download benchmark: needs root (it makes network namespaces)" >&2
  exit 1
fi

export ZELK_TEST_SHELL="${ZELK_TEST_SHELL:-$repo/${BUILD_DIR:-build}/tests/zelk-test-shell}"

exec node "$here/bench.mjs" "$@"
