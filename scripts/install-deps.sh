#!/usr/bin/env bash
# Installs the Debian 12 packages the plugin needs. Usage:
#   scripts/install-deps.sh run    # what building and running needs
#   scripts/install-deps.sh package  # that, plus what building the .deb needs
#   scripts/install-deps.sh test   # all of that, plus what the tests and fuzzing need
#   scripts/install-deps.sh bench  # what building and the bench/ scripts need
# Only packages that are missing are installed; needs root for that.
set -euo pipefail

RUN_PKGS=(g++ cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libcurl4-openssl-dev libssl-dev prometheus-cpp-dev iptables)
# fonts-wqy-zenhei lets the browser tests draw the Chinese pages (screenshots).
# systemd (for systemd-analyze), file and python3-seccomp (the unit's system-call
# filter recreated), lintian and man-db check the package; prometheus brings
# promtool, which checks the metrics page. nginx-light, caddy and openssl (a
# throw-away certificate) put the console behind real https reverse proxies;
# openssl also makes the native TLS tests' certificates; etcd-server and
# etcd-client run the shared-store tests' cluster (openssl also makes their TLS
# certificates). ccache keeps rebuilds of the three test builds cheap.
TEST_PKGS=(libgtest-dev googletest clang libclang-rt-14-dev chromium fonts-wqy-zenhei iptables iproute2 util-linux
  systemd file python3-seccomp lintian man-db prometheus
  nginx-light caddy openssl etcd-server etcd-client ccache)
BENCH_PKGS=(wrk valgrind linux-perf nginx-light golang-go python3 util-linux openssl etcd-server etcd-client)

want=("${RUN_PKGS[@]}")
PACKAGE_PKGS=(dpkg-dev)
if [ "${1:-run}" = "package" ]; then want+=("${PACKAGE_PKGS[@]}"); fi
if [ "${1:-run}" = "test" ]; then want+=("${PACKAGE_PKGS[@]}" "${TEST_PKGS[@]}"); fi
if [ "${1:-run}" = "bench" ]; then want+=("${BENCH_PKGS[@]}"); fi
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
