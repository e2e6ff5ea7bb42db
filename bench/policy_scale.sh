#!/usr/bin/env bash
# Policy size benchmark: generates a block list and an expiry list of COUNT
# names each (the files as the plugin writes them), starts the plugin on them
# and prints: time until it answers, resident memory once loaded, time and
# peak memory of the two list replies, hook CPU per request against an empty
# policy (wrk, server pinned to one core), and the time for EDITS concurrent
# block-list edits.
#
# Needs wrk, curl and node.
# Usage: bench/policy_scale.sh   (env: COUNT=1000000 EDITS=100 BIN=<plugin>
#                                 HOOK_SECONDS=5 PORT=18390)
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
COUNT="${COUNT:-1000000}"
EDITS="${EDITS:-100}"
HOOK_SECONDS="${HOOK_SECONDS:-5}"
PORT="${PORT:-18390}"
SERVER_CPU="${SERVER_CPU:-1}"
LOAD_CPU="${LOAD_CPU:-0}"
BIN="${BIN:-}"
if [ -z "$BIN" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  BIN="$ROOT/build-bench/orvane-plugin"
fi
WORK="$(mktemp -d /tmp/orvane-policy-scale-XXXXXX)"
trap 'kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT
PID=

# The files in the written form: names proxy-<n>-<hex>, sorted, dates spread.
gen() { # dir count
  mkdir -p "$1/plugin"
  awk -v n="$2" 'BEGIN {
    printf "{\n  \"names\": [\n"
    for (i = 0; i < n; i++) printf "    \"proxy-%07d-%08x\"%s\n", i, (i * 2654435761) % 4294967296, (i + 1 < n ? "," : "")
    printf "  ]\n}\n" }' >"$1/blocked_proxies.json"
  awk -v n="$2" 'BEGIN {
    printf "{\n  \"expiry\": {\n"
    for (i = 0; i < n; i++) printf "    \"proxy-%07d-%08x\": \"%02d-%02d-20%02d\"%s\n", i, (i * 40503) % 4294967296, i % 28 + 1, i % 12 + 1, 30 + i % 60, (i + 1 < n ? "," : "")
    printf "  }\n}\n" }' >"$1/plugin/expiry_proxies.json"
}

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$PID/status"; }
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
now() { date +%s.%N; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }

start() { # dir
  (cd "$1" && PORT=$PORT PLUGIN_DIR="$1/plugin" exec taskset -c "$SERVER_CPU" "$BIN") >/dev/null 2>"$1/log" &
  PID=$!
}
wait_ready() { until curl -s -o /dev/null "http://127.0.0.1:$PORT/api/settings"; do sleep 0.01; done; }
stop() { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=; }

# Server CPU per hook request in microseconds, over HOOK_SECONDS of wrk at 64
# keep-alive connections.
hook_cpu() { # proxy name
  local t0 t1 out reqs
  t0=$(cpu_ticks)
  out=$(PROXY_NAME="$1" taskset -c "$LOAD_CPU" wrk -t1 -c64 -d"${HOOK_SECONDS}s" -s "$HERE/load/newuserconn.lua" \
    "http://127.0.0.1:$PORT" 2>&1)
  t1=$(cpu_ticks)
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -v a="$t0" -v b="$t1" -v r="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz * 1e6 / r }'
}

list_figures() { # route -> "ms peakMiB replyMiB afterMiB"
  local t0 ms bytes peak after
  echo 5 >"/proc/$PID/clear_refs"  # restart the peak (VmHWM) from the current RSS
  t0=$(now)
  bytes=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$PORT$1")
  ms=$(ms_since "$t0")
  peak=$(kib VmHWM)
  sleep 0.5
  after=$(kib VmRSS)
  echo "$ms $(mib "$peak") $(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') $(mib "$after")"
}

echo "binary: $BIN"
echo "policy: $COUNT blocked names, $COUNT expiry entries"

mkdir -p "$WORK/empty/plugin"
start "$WORK/empty"; wait_ready
empty_rss=$(kib VmRSS)
empty_hook=$(hook_cpu web-42)
stop

gen "$WORK/big" "$COUNT"
printf 'files: block list %s MiB, expiry %s MiB\n' \
  "$(mib $(( $(stat -c %s "$WORK/big/blocked_proxies.json") / 1024 )))" \
  "$(mib $(( $(stat -c %s "$WORK/big/plugin/expiry_proxies.json") / 1024 )))"
sync
t0=$(now)
start "$WORK/big"; wait_ready
ready=$(ms_since "$t0")
ready_cpu=$(( $(cpu_ticks) * 1000 / $(getconf CLK_TCK) ))
sleep 0.5
loaded=$(kib VmRSS)
printf 'ready after %s ms (%s ms of CPU); resident %s MiB once loaded (empty policy: %s MiB)\n' \
  "$ready" "$ready_cpu" "$(mib "$loaded")" "$(mib "$empty_rss")"

for route in /api/list /api/expiry/list; do
  read -r ms peak reply after <<<"$(list_figures $route)"
  printf '%-17s %6s ms; peak RSS %s MiB for a %s MiB reply (limit resident + 3x reply: %s MiB); %s MiB after\n' \
    "$route" "$ms" "$peak" "$reply" "$(awk -v r="$(mib "$loaded")" -v s="$reply" 'BEGIN { printf "%.1f", r + 3 * s }')" "$after"
done

big_hook=$(hook_cpu web-42)
printf 'hook CPU per request: %s us with this policy, %s us with an empty one\n' "$big_hook" "$empty_hook"

# EDITS requests sent at once from one client (node's fetch, one connection
# each), timed from the first send to the last answer.
read -r burst ok < <(node -e '
  const [port, n] = process.argv.slice(1).map(Number);
  const t0 = performance.now();
  Promise.all(Array.from({ length: n }, (_, i) => fetch(`http://127.0.0.1:${port}/api/add`, {
    method: "POST", body: JSON.stringify({ name: `burst-${i}` }),
    headers: { "Content-Type": "application/json", Connection: "close" },
  }).then((r) => r.json()))).then((replies) => {
    console.log(Math.round(performance.now() - t0), replies.filter((j) => j.ok === true).length);
  });' "$PORT" "$EDITS")
listed=$(curl -s "http://127.0.0.1:$PORT/api/list" | grep -o '"burst-[0-9]*"' | wc -l)
onDisk=$(grep -c '"burst-' "$WORK/big/blocked_proxies.json")
printf '%s concurrent block-list edits answered in %s ms (%s answered ok, %s listed, %s on disk)\n' \
  "$EDITS" "$burst" "$ok" "$listed" "$onDisk"
final=$(kib VmRSS)
printf 'resident after the edits: %s MiB\n' "$(mib "$final")"
stop
