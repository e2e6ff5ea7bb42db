#!/usr/bin/env bash
# Installs what is missing, builds the plugin and starts it with its defaults
# (listening on 0.0.0.0:7200). Run as root from the repository. It shares the
# build/ folder and build type with scripts/test.sh, so running one after the
# other rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_TESTS=OFF >/dev/null
ninja -C build orvane-plugin

# The plugin never creates its data directory; an installer does.
if [ "$(id -u)" -eq 0 ] && [ -z "${PLUGIN_DIR:-}" ]; then
  mkdir -p /usr/local/frps/plugin
fi
exec build/orvane-plugin
