#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, fastest
# checks first. Three builds, all through ccache when it is installed:
#   build/       RelWithDebInfo (g++): unit tests, the black-box and browser
#                suites, and the Debian package (checked by
#                tests/blackbox/package.test.mjs and lintian);
#   build-asan/  clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#                unit tests, the black-box suite and the libFuzzer targets;
#   build-tsan/  ThreadSanitizer (g++): unit tests and the black-box suites
#                that drive the server from many connections at once.
# Each stage prints its time; the list of all of them is printed at the end,
# also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# ccache's results are shared between clones in other folders: paths below
# the clone are hashed relative to it, and the build folder is left out of
# the hash (debug information may then name another clone's folder).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

timings=()
run_start=$SECONDS
print_timings() {
  local rc=$?
  echo "---- stage timings (s) ----" >&2
  for t in "${timings[@]}"; do echo "  $t" >&2; done
  echo "  total: $((SECONDS - run_start))" >&2
  return $rc
}
trap print_timings EXIT

# stage <name> <command...>: runs the command and records how long it took.
stage() {
  local name=$1 t0=$SECONDS
  shift
  echo "==== $name" >&2
  "$@"
  timings+=("$(printf '%-28s %5d' "$name" $((SECONDS - t0)))")
}

# build <dir> <extra cmake arguments...>: configures and builds one tree.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
  ninja -C "$dir"
}
# unit <dir>: the tree's unit tests.
unit() { (cd "$1" && ctest --output-on-failure -j2); }

stage "install" scripts/install-deps.sh test
stage "include rules" scripts/check-includes.sh

# The main build and its unit tests.
stage "build" build build
stage "unit" unit build

stage "npm" npm ci --no-audit --no-fund --loglevel=error

# The Debian package from the main build, for the package checks below.
stage "package" env PACKAGE_BUILD_DIR=build scripts/package.sh build-package
# lintian on that package: an error or a warning fails the run.
stage "lintian" scripts/lintian.sh build-package

# --test-force-exit: a handle a failed test leaves open cannot keep its file
# running; --test-timeout: each file's wall-clock limit (tests/blackbox/lib.mjs
# names the tests still running at 300 s, this is the runner's own backstop).
stage "black-box and browser" node --test --test-concurrency=1 --test-force-exit --test-timeout=360000 \
  tests/blackbox/ tests/browser/

# Sanitizer builds. Reports go to files under build-sanitizer-reports/; any
# report fails the run.
reports="$PWD/build-sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
sanitizer_reports() {
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    echo "sanitizer reports above" >&2
    return 1
  fi
}
blackbox_files=()
for f in tests/blackbox/*.test.mjs; do
  [ "$f" = tests/blackbox/package.test.mjs ] || blackbox_files+=("$f")
done

# AddressSanitizer with UndefinedBehaviorSanitizer, built with clang so that
# the same tree also holds the libFuzzer targets.
stage "build asan+fuzz" build build-asan -DCMAKE_CXX_COMPILER=clang++ -DORVANE_FUZZ=ON \
  -DORVANE_SANITIZE=address
asan_env=(ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1")
unit_asan() { (export "${asan_env[@]}"; unit build-asan); }
stage "unit asan" unit_asan
stage "black-box asan" env "${asan_env[@]}" ORVANE_BINARY="$PWD/build-asan/orvane-plugin" \
  node --test --test-concurrency=1 --test-force-exit --test-timeout=600000 "${blackbox_files[@]}"
stage "asan reports" sanitizer_reports

# Fuzz targets, each run briefly from its seeds.
fuzz_all() {
  local target corpus seeds
  for target in build-asan/*_fuzz; do
    [ -f "$target" ] && [ -x "$target" ] || continue
    corpus="build-asan/corpus-$(basename "$target")"
    mkdir -p "$corpus"
    seeds="fuzz/seeds/$(basename "$target")"
    [ -d "$seeds" ] || seeds=""
    "$target" -max_total_time="${FUZZ_SECONDS:-30}" -max_len=4096 -print_final_stats=0 \
      "$corpus" $seeds 2>&1 | tail -n 3
  done
}
stage "fuzz" fuzz_all

stage "build tsan" build build-tsan -DORVANE_SANITIZE=thread
tsan_env=(TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$PWD/tests/tsan.supp:second_deadlock_stack=1")
unit_tsan() { (export "${tsan_env[@]}"; unit build-tsan); }
stage "unit tsan" unit_tsan
stage "black-box tsan" env "${tsan_env[@]}" ORVANE_BINARY="$PWD/build-tsan/orvane-plugin" \
  node --test --test-concurrency=1 --test-force-exit --test-timeout=600000 \
  tests/blackbox/frame.test.mjs tests/blackbox/hook.test.mjs \
  tests/blackbox/console.test.mjs tests/blackbox/kill.test.mjs \
  tests/blackbox/etcd_store.test.mjs
stage "tsan reports" sanitizer_reports

echo "all tests passed"
