#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit
# tests (CTest), the Debian package (built here, checked by
# tests/blackbox/package.test.mjs), the black-box and browser tests (Node's test
# runner against the real executable) and a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
scripts/check-includes.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON >/dev/null
ninja -C build
(cd build && ctest --output-on-failure -j2)

# The Debian package, in build-package/; its checks run with the black-box tests.
scripts/package.sh

npm ci --no-audit --no-fund --loglevel=error
# --test-force-exit: a handle a failed test leaves open cannot keep its file
# running; --test-timeout: each file's wall-clock limit (tests/blackbox/lib.mjs
# names the tests still running at 300 s, this is the runner's own backstop).
node --test --test-concurrency=1 --test-force-exit --test-timeout=360000 tests/blackbox/ tests/browser/

# Fuzz targets: built with clang's libFuzzer, each run briefly.
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON >/dev/null
ninja -C build-fuzz
for target in build-fuzz/*_fuzz; do
  corpus="build-fuzz/corpus-$(basename "$target")"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$(basename "$target")"
  [ -d "$seeds" ] || seeds=""
  "$target" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 -print_final_stats=0 \
    "$corpus" $seeds 2>&1 | tail -n 3
done
echo "all tests passed"
