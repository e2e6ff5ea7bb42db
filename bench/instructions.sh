#!/usr/bin/env bash
# Instructions per hook call, counted by callgrind (user space, the whole
# process): the plugin built as scripts/run.sh builds it (Release), one I/O
# thread, one client connection. Counters are zeroed after a warm-up, so start-
# up and first-time allocations are left out. Four cases: keep-alive and a new
# connection per call, each for an allowed and a rejected proxy name. Prints
# instructions per call and the top functions of each case.
#
# USERS=N lists N frpc users (u0 .. uN-1) with users-only on, and each call
# names user u42 with its token, so the user checks run on every call.
# HOOK_OP=NewProxy|Login makes the calls that operation (NewUserConn unless
# set); HOOK_USER and HOOK_TOKEN set with USERS=0 send the same bodies.
#
# Usage: bench/instructions.sh          (env: CALLS=2000 WARMUP=300 TOP=15 USERS=0
#                                      HOOK_OP=NewUserConn PORT=18390
#                                      START_WAIT=300 tenths of a second for the start)
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
CALLS="${CALLS:-2000}"
WARMUP="${WARMUP:-300}"
TOP="${TOP:-15}"
PORT="${PORT:-18390}"
OUT="${OUT:-$HERE/results/instr-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"

command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 1; }
if [ -z "${PLUGIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  PLUGIN="$ROOT/build-bench/orvane-plugin"
fi

DATA="$OUT/data"; mkdir -p "$DATA/plugin"
echo '{"names":["blocked-0"]}' > "$DATA/blocked_proxies.json"
if [ "${USERS:-0}" -gt 0 ]; then
  python3 "$HERE/tools/users_file.py" "$USERS" bench-token > "$DATA/plugin/users.json" || exit 1
  export HOOK_USER=u42 HOOK_TOKEN=bench-token
fi

# Another plugin on the port would answer the calls and spoil the counts.
if (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null; then
  echo "port $PORT is in use: stop what listens there or set PORT" >&2
  exit 1
fi

# One CPU, so the plugin runs a single I/O thread.
(cd "$DATA" && PORT=$PORT PLUGIN_DIR="$DATA/plugin" exec taskset -c "${SERVER_CPU:-1}" \
  valgrind --tool=callgrind --callgrind-out-file="$OUT/callgrind.out.%p" "$PLUGIN") 2>"$OUT/plugin.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
for _ in $(seq "${START_WAIT:-300}"); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done
# valgrind runs the plugin as a child of the shell's exec: find its pid.
vpid=$(pgrep -f "callgrind-out-file=$OUT" | head -1)

# A callgrind_control request is seen only when the plugin runs code: poke it
# with a bare connection until the request is done.
control() {
  callgrind_control "$@" "$vpid" >/dev/null 2>&1 &
  local c=$!
  while kill -0 $c 2>/dev/null; do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null; sleep 0.3; done
}

printf "%-10s %-7s %12s\n" mode reply "instr/call" | tee "$OUT/summary.txt"
n=0
for mode in keepalive newconn; do
  for reply in allow reject; do
    name=web-42; [ "$reply" = reject ] && name=blocked-0
    python3 "$HERE/tools/hook_client.py" "$PORT" "$WARMUP" "$mode" "$name" || exit 1
    control -z
    python3 "$HERE/tools/hook_client.py" "$PORT" "$CALLS" "$mode" "$name" || exit 1
    control -d
    n=$((n + 1))
    f=$(ls -t "$OUT"/callgrind.out.* | head -1)
    mv "$f" "$OUT/$mode-$reply.callgrind"
    total=$(callgrind_annotate "$OUT/$mode-$reply.callgrind" 2>/dev/null | awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1; exit}')
    printf "%-10s %-7s %12d\n" "$mode" "$reply" $((total / CALLS)) | tee -a "$OUT/summary.txt"
    callgrind_annotate --threshold=100 "$OUT/$mode-$reply.callgrind" 2>/dev/null |
      awk -v top="$TOP" -v calls="$CALLS" '
        /PROGRAM TOTALS|\(100\.0%\)|below main/ {next}
        /^ *[0-9,]+ \( *[0-9.]+%\)  / && n < top {
          ir = $1; gsub(",", "", ir); sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "")
          sub(/\[[^]]*\]$/, ""); printf "    %7d  %s\n", ir / calls, substr($0, 1, 150); n++ }' > "$OUT/$mode-$reply.top"
  done
done
echo
for f in "$OUT"/*.top; do echo "== $(basename "$f" .top): top functions (own instructions per call)"; cat "$f"; done
echo "results in $OUT"
