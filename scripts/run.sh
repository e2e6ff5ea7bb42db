#!/usr/bin/env bash
# Installs what is missing, builds the plugin and starts it with its defaults
# (listening on 0.0.0.0:7200). Run as root from the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
ninja -C build orvane-plugin

# The plugin never creates its data directory; an installer does.
if [ "$(id -u)" -eq 0 ] && [ -z "${PLUGIN_DIR:-}" ]; then
  mkdir -p /usr/local/frps/plugin
fi
exec build/orvane-plugin
