#!/usr/bin/env bash
# Entry point of the batch benchmark: runs bench.mjs as root with the test-shell build it names.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"

if [[ "$(id -u)" != 0 ]]; then
  echo "batch benchmark: needs root (it makes network namespaces)" >&2
  exit 1
fi

export ZELK_TEST_SHELL="${ZELK_TEST_SHELL:-$repo/${BUILD_DIR:-build}/tests/zelk-test-shell}"

# The namespace helpers register test hooks; their report goes nowhere so that only the figures are printed.
exec node "$here/bench.mjs" "$@"
