#!/usr/bin/env bash
# Builds the Debian package orvane-plugin_<version>_<arch>.deb with CPack's DEB
# generator, in its own Release build folder (build-package/), and prints its
# path. Usage: scripts/package.sh [output directory, default build-package/]
set -euo pipefail
cd "$(dirname "$0")/.."

out="${1:-build-package}"
scripts/install-deps.sh package

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" >/dev/null
ninja -C build-package orvane-plugin
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out"/orvane-plugin_*.deb
(cd build-package && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"

deb=("$out"/orvane-plugin_*.deb)
[ -f "${deb[0]}" ] || { echo "no package was written to $out" >&2; exit 1; }
echo "${deb[0]}"
