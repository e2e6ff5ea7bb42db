#!/usr/bin/env bash
# Hook benchmark: starts the plugin (and, when available, the Go net/http
# reference server) pinned to one core, drives each with wrk pinned to the
# other, over keep-alive connections and with a new connection per request, and
# prints requests per second, p50/p99 latency and peak RSS.
#
# Usage: bench/run.sh            (env: CONNS="4 64 512" DURATION=10s REPS=3
#                                 BLOCKED_COUNT=0 GO_HOOK=<dir of go-hook main.go>)
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
CONNS="${CONNS:-4 64 512}"
DURATION="${DURATION:-10s}"
REPS="${REPS:-3}"
SERVER_CPU="${SERVER_CPU:-1}"
LOAD_CPU="${LOAD_CPU:-0}"
BLOCKED_COUNT="${BLOCKED_COUNT:-0}"
GO_HOOK="${GO_HOOK:-$ROOT/../shared/bench/anchors/go-hook}"
OUT="${OUT:-$HERE/results/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"

command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1

declare -A CMD
CMD[cpp]="$ROOT/build-bench/orvane-plugin"
if [ -f "$GO_HOOK/main.go" ] && command -v go >/dev/null; then
  (cd "$GO_HOOK" && go build -o "$OUT/go-hook" . ) && CMD[go]="$OUT/go-hook"
fi

# The plugin gets a private data directory and, with BLOCKED_COUNT, a block list
# of blocked-0 .. blocked-N-1.
DATA="$OUT/data"; mkdir -p "$DATA/plugin"
python3 - "$DATA/blocked_proxies.json" "$BLOCKED_COUNT" <<'PY'
import json, sys
json.dump({"names": ["blocked-%d" % i for i in range(int(sys.argv[2]))]}, open(sys.argv[1], "w"))
PY

start() { # name port -> pid
  local name=$1 port=$2
  if [ "$name" = cpp ]; then
    (cd "$DATA" && PORT=$port PLUGIN_DIR="$DATA/plugin" exec taskset -c "$SERVER_CPU" "${CMD[cpp]}") >/dev/null 2>"$OUT/$name.log" &
  else
    PORT=$port BLOCKED_COUNT=$BLOCKED_COUNT taskset -c "$SERVER_CPU" "${CMD[$name]}" >/dev/null 2>"$OUT/$name.log" &
  fi
  echo $!
}
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
to_us() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us/,"",v); print v+0} else if (v ~ /ms$/) {sub(/ms/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000000} else print v }'; }

printf "%-5s %-10s %5s %4s %10s %9s %9s %11s %7s\n" server mode conns rep "req/s" p50_us p99_us peakRSS_KiB errors | tee "$OUT/summary.txt"
port=18290
for rep in $(seq "$REPS"); do
  for mode in keepalive newconn; do
    lua="$HERE/load/newuserconn.lua"; [ "$mode" = newconn ] && lua="$HERE/load/newuserconn-close.lua"
    for c in $CONNS; do
      for name in "${!CMD[@]}"; do
        port=$((port + 1))
        pid=$(start "$name" "$port")
        wait_port "$port" || { echo "$name did not start" >&2; kill "$pid"; continue; }
        taskset -c "$LOAD_CPU" wrk -t1 -c"$c" -d2s -s "$lua" "http://127.0.0.1:$port" >/dev/null 2>&1
        out=$(taskset -c "$LOAD_CPU" wrk -t1 -c"$c" -d"$DURATION" --latency -s "$lua" "http://127.0.0.1:$port" 2>&1)
        echo "== $name $mode c=$c rep=$rep" >> "$OUT/wrk.log"; echo "$out" >> "$OUT/wrk.log"
        rss=$(awk '/VmHWM/{print $2}' "/proc/$pid/status" 2>/dev/null)
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        rps=$(echo "$out" | awk '/Requests\/sec/{print int($2)}')
        p50=$(to_us "$(echo "$out" | awk '$1=="50%"{print $2}')")
        p99=$(to_us "$(echo "$out" | awk '$1=="99%"{print $2}')")
        errs=$(echo "$out" | awk '/Socket errors|Non-2xx/{s=s $0 ";"} END{print (s==""?"0":s)}' | tr -s ' ' | cut -c1-60)
        printf "%-5s %-10s %5s %4s %10s %9s %9s %11s %7s\n" "$name" "$mode" "$c" "$rep" "$rps" "$p50" "$p99" "$rss" "$errs" | tee -a "$OUT/summary.txt"
      done
    done
  done
done
echo "results in $OUT"
