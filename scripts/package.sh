#!/usr/bin/env bash
# Builds the Debian package orvane-plugin_<version>_<arch>.deb with CPack's DEB
# generator, in its own Release build folder (build-package/), and prints its
# path. Usage: scripts/package.sh [output directory, default build-package/]
# With PACKAGE_BUILD_DIR set, the package is made from that existing build
# folder instead (configured with CMAKE_INSTALL_PREFIX=/usr; the test command
# packages its own build this way rather than building a fourth time).
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build-package}"
scripts/install-deps.sh package

build="${PACKAGE_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build=build-package
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
fi
ninja -C "$build" orvane-plugin
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/orvane-plugin_*.deb
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"

deb=("$out"/orvane-plugin_*.deb)
[ -f "${deb[0]}" ] || { echo "no package was written to $out" >&2; exit 1; }
echo "${deb[0]}"
