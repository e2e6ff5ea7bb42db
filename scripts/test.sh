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

# Sanitizer builds. AddressSanitizer with UndefinedBehaviorSanitizer runs the
# unit tests and the black-box suite; ThreadSanitizer runs the unit tests and
# the black-box suites that drive the server from many connections at once.
# Reports go to files under build-sanitizer-reports/; any report fails the run.
reports="$PWD/build-sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
sanitizer_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    echo "sanitizer reports above" >&2
    exit 1
  fi
}
blackbox_files=()
for f in tests/blackbox/*.test.mjs; do
  [ "$f" = tests/blackbox/package.test.mjs ] || blackbox_files+=("$f")
done

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON \
  -DORVANE_SANITIZE=address >/dev/null
ninja -C build-asan
(
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  (cd build-asan && ctest --output-on-failure -j2)
  ORVANE_BINARY="$PWD/build-asan/orvane-plugin" node --test --test-concurrency=1 --test-force-exit \
    --test-timeout=600000 "${blackbox_files[@]}"
)
sanitizer_reports

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON \
  -DORVANE_SANITIZE=thread >/dev/null
ninja -C build-tsan
(
  export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$PWD/tests/tsan.supp:second_deadlock_stack=1"
  (cd build-tsan && ctest --output-on-failure -j2)
  ORVANE_BINARY="$PWD/build-tsan/orvane-plugin" node --test --test-concurrency=1 --test-force-exit \
    --test-timeout=600000 tests/blackbox/frame.test.mjs tests/blackbox/hook.test.mjs \
    tests/blackbox/console.test.mjs tests/blackbox/kill.test.mjs
)
sanitizer_reports

# Fuzz targets: built with clang's libFuzzer, each run briefly.
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_TESTS=OFF -DORVANE_FUZZ=ON >/dev/null
ninja -C build-fuzz
for target in build-fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue  # the corpus folders match too
  corpus="build-fuzz/corpus-$(basename "$target")"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$(basename "$target")"
  [ -d "$seeds" ] || seeds=""
  "$target" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 -print_final_stats=0 \
    "$corpus" $seeds 2>&1 | tail -n 3
done
echo "all tests passed"
