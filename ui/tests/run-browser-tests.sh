#!/bin/sh
# Runs the browser tests, inside a network namespace of their own (only loopback) where one can
# be made, so that nothing the browser does can leave the machine.
set -e
# Four test files at a time: each starts its own browser, and with one per core the page timers of the
# timing-sensitive views fall behind on a loaded machine.
cd "$(dirname "$0")/.."
if unshare --net true 2>/dev/null && command -v ip >/dev/null 2>&1; then
  exec unshare --net sh -c 'ip link set lo up && exec node --test --test-concurrency=4 --test-timeout=180000 tests/browser/'
fi
exec node --test --test-concurrency=4 --test-timeout=180000 tests/browser/
