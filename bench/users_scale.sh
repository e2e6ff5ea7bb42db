#!/usr/bin/env bash
# Users benchmark: writes a users file of COUNT users (u0 .. uCOUNT-1, users-only
# on, as bench/tools/users_file.py writes it), starts the plugin on it and
# prints the time until it answers (wall clock and the process's CPU time),
# resident memory once loaded and its peak during the load (VmHWM), and the
# plugin's CPU per Login call (CALLS calls on one keep-alive connection, the
# process's user+system time from /proc over the calls, HTTP included), each
# against the same plugin with no users. With wrk installed it also prints the
# CPU per Login call under load: WRK_CONNS (64) keep-alive connections for
# WRK_DURATION (10s), as frps's busy connection pool calls it, where the
# per-call wake-ups of the one-at-a-time figure are shared between calls.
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
WRK_CONNS="${WRK_CONNS:-64}"
WRK_DURATION="${WRK_DURATION:-10s}"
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

# Plugin CPU per Login call under wrk, in microseconds ("-" without wrk).
login_cpu_loaded() {
  command -v wrk >/dev/null || { echo -; return; }
  local t0 t1 out reqs
  t0=$(cpu_ticks)
  out=$(HOOK_USER=u42 HOOK_TOKEN=bench-token taskset -c "$LOAD_CPU" \
    wrk -t1 -c"$WRK_CONNS" -d"$WRK_DURATION" -s "$HERE/load/login.lua" "http://127.0.0.1:$PORT" 2>&1)
  t1=$(cpu_ticks)
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  # wrk stops a thread on the first reply that is not an allow: fewer than a
  # second's worth of calls means the run did not measure the Login path.
  if [ -z "$reqs" ] || [ "$reqs" -lt 1000 ]; then echo "wrk: $out" >&2; exit 1; fi
  awk -v a="$t0" -v b="$t1" -v n="$reqs" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz * 1e6 / n }'
}

# dir -> "ready_ms ready_cpu_ms rss_kib hwm_kib login_us login_loaded_us"
run() {
  local t0 ready cpu rss hwm login loaded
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
  loaded=$(login_cpu_loaded)
  stop
  echo "$ready $cpu $rss $hwm $login $loaded"
}

echo "binary: $BIN"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$WORK/none/plugin" "$WORK/users/plugin"
python3 "$HERE/tools/users_file.py" "$COUNT" bench-token >"$WORK/users/plugin/users.json" || exit 1
printf 'users file: %s users, %s MiB\n' "$COUNT" "$(mib $(( $(stat -c %s "$WORK/users/plugin/users.json") / 1024 )))"

F='%-10s %10s %12s %14s %14s %14s %16s\n'
printf "$F" users ready_ms ready_cpu_ms resident_MiB peak_MiB login_cpu_us login_loaded_us
read -r ms cpu rss hwm login loaded <<<"$(run "$WORK/none")"
printf "$F" 0 "$ms" "$cpu" "$(mib "$rss")" "$(mib "$hwm")" "$login" "$loaded"
read -r ms cpu rss hwm login loaded <<<"$(run "$WORK/users")"
printf "$F" "$COUNT" "$ms" "$cpu" "$(mib "$rss")" "$(mib "$hwm")" "$login" "$loaded"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
