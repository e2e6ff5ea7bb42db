#!/usr/bin/env bash
# Runs lintian on the Debian package and fails on any error or warning.
# Tags the package overrides (packaging/lintian-overrides, shipped in the
# package with the reason for each) are not counted. Usage:
#   scripts/lintian.sh [the .deb, or the folder holding it; default build-package/]
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:-build-package}"
if [ -d "$target" ]; then
  debs=("$target"/orvane-plugin_*.deb)
  target="${debs[0]}"
fi
[ -f "$target" ] || { echo "no package at $target (run scripts/package.sh)" >&2; exit 1; }
command -v lintian >/dev/null 2>&1 || { echo "lintian is missing (scripts/install-deps.sh test installs it)" >&2; exit 1; }

# --fail-on error,warning: the exit status is non-zero when a tag of either
# kind is emitted; informational tags are printed but do not fail.
lintian --fail-on error,warning --info --display-info "$target"
