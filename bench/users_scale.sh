#!/usr/bin/env bash
# Users benchmark: writes a users file of COUNT users (u0 .. uCOUNT-1, users-only
# on, as bench/tools/users_file.py writes it), starts the plugin on it and
# prints the time until it answers (wall clock and the process's CPU time),
# resident memory once loaded and its peak during the load (VmHWM), and the
# plugin's CPU per Login call (CALLS calls on one keep-alive connection, the
# process's user+system time from /proc over the calls, HTTP included), each
# against the same plugin with no users.
#
# Wall-clock figures depend on what else the machine runs; the CPU and memory
# figures much less.
# Usage: bench/users_scale.sh   (env: COUNT=100000 CALLS=20000 BIN=<plugin>
#                                PORT=18391 SERVER_CPU=1 LOAD_CPU=0)
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
COUNT="${COUNT:-100000}"
CALLS="${CALLS:-20000}"
PORT="${PORT:-18391}"
SERVER_CPU="${SERVER_CPU:-1}"
LOAD_CPU="${LOAD_CPU:-0}"
BIN="${BIN:-}"
if [ -z "$BIN" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  BIN="$ROOT/build-bench/orvane-plugin"
fi
WORK="$(mktemp -d /tmp/orvane-users-scale-XXXXXX)"
PID=
trap 'kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; rm -rf "$WORK"' EXIT

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$PID/status"; }
mib() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1024 }'; }
now() { date +%s.%N; }
ms_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$PID/stat"; }
start() { # dir
  (cd "$1" && PORT=$PORT PLUGIN_DIR="$1/plugin" exec taskset -c "$SERVER_CPU" "$BIN") >/dev/null 2>"$1/log" &
  PID=$!
}
wait_ready() {
  until curl -s -o /dev/null "http://127.0.0.1:$PORT/api/settings"; do
    kill -0 "$PID" 2>/dev/null || { echo "the plugin ended: $(tail -3 "$1/log")" >&2; exit 1; }
    sleep 0.01
  done
}
stop() { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=; }

# Plugin CPU per Login call in microseconds.
login_cpu() {
  local t0 t1
  t0=$(cpu_ticks)
  HOOK_OP=Login HOOK_USER=u42 HOOK_TOKEN=bench-token taskset -c "$LOAD_CPU" \
    python3 "$HERE/tools/hook_client.py" "$PORT" "$CALLS" keepalive - || exit 1
  t1=$(cpu_ticks)
  awk -v a="$t0" -v b="$t1" -v n="$CALLS" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz * 1e6 / n }'
}

# dir -> "ready_ms ready_cpu_ms rss_kib hwm_kib login_us"
run() {
  local t0 ready cpu rss hwm login
  sync
  t0=$(now)
  start "$1"
  wait_ready "$1"
  ready=$(ms_since "$t0")
  cpu=$(( $(cpu_ticks) * 1000 / $(getconf CLK_TCK) ))
  sleep 0.5
  rss=$(kib VmRSS)
  hwm=$(kib VmHWM)
  login=$(login_cpu)
  stop
  echo "$ready $cpu $rss $hwm $login"
}

echo "binary: $BIN"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$WORK/none/plugin" "$WORK/users/plugin"
python3 "$HERE/tools/users_file.py" "$COUNT" bench-token >"$WORK/users/plugin/users.json" || exit 1
printf 'users file: %s users, %s MiB\n' "$COUNT" "$(mib $(( $(stat -c %s "$WORK/users/plugin/users.json") / 1024 )))"

printf '%-10s %10s %12s %14s %14s %14s\n' users ready_ms ready_cpu_ms resident_MiB peak_MiB login_cpu_us
read -r ms cpu rss hwm login <<<"$(run "$WORK/none")"
printf '%-10s %10s %12s %14s %14s %14s\n' 0 "$ms" "$cpu" "$(mib "$rss")" "$(mib "$hwm")" "$login"
read -r ms cpu rss hwm login <<<"$(run "$WORK/users")"
printf '%-10s %10s %12s %14s %14s %14s\n' "$COUNT" "$ms" "$cpu" "$(mib "$rss")" "$(mib "$hwm")" "$login"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
