#!/usr/bin/env bash
# Hook benchmark: the plugin, the Go net/http reference (go-hook) and nginx
# answering the constant allow reply (nginx-static, "doing nothing"), each
# pinned to one core and driven by wrk pinned to the other, interleaved in
# every repetition, over keep-alive connections and with a new connection per
# request; and the plugin's own TLS against nginx's over keep-alive
# connections (mode tls: both with a P-256 certificate made here, TLS 1.3).
# For every run it prints requests per second, p50/p99 latency and the
# server's CPU time per request (user+system of its whole process tree over
# the measured run, divided by the requests wrk completed); at the end the
# medians over the repetitions and the ratios plugin/nginx and plugin/Go.
#
# Usage: bench/run.sh
#   env: CONNS="64 512" DURATION=10s REPS=3 MODES="keepalive newconn tls"
#        BLOCKED_COUNT=0 (names blocked-0 .. blocked-N-1 in the plugin and Go)
#        PROXY_NAME=web-42 (blocked-0 for the reject path) SERVERS="cpp go nginx"
#        SERVER_CPU=1 LOAD_CPU=0 WARMUP=2s
#        PLUGIN=<binary> (default: built here), PLUGIN_BEFORE=<an older binary>
#        (runs as server "before" beside the others, for before/after figures)
# Needs wrk, golang-go, nginx-light and openssl (scripts/install-deps.sh bench).
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
ANCHORS="${ANCHORS:-$ROOT/../shared/bench/anchors}"
[ -d "$ANCHORS" ] || ANCHORS=/work/shared/bench/anchors
CONNS="${CONNS:-64 512}"
DURATION="${DURATION:-10s}"
WARMUP="${WARMUP:-2s}"
REPS="${REPS:-3}"
MODES="${MODES:-keepalive newconn tls}"
SERVERS="${SERVERS:-cpp go nginx}"
SERVER_CPU="${SERVER_CPU:-1}"
LOAD_CPU="${LOAD_CPU:-0}"
BLOCKED_COUNT="${BLOCKED_COUNT:-0}"
export PROXY_NAME="${PROXY_NAME:-web-42}"
OUT="${OUT:-$HERE/results/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"

command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
if [ -z "${PLUGIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  PLUGIN="$ROOT/build-bench/orvane-plugin"
fi
active=()
[ -n "${PLUGIN_BEFORE:-}" ] && SERVERS="$SERVERS before"
for s in $SERVERS; do
  case $s in
    cpp|before) active+=("$s") ;;
    go)
      if command -v go >/dev/null && [ -f "$ANCHORS/go-hook/main.go" ]; then
        mkdir -p "$OUT/gobuild" && cp "$ANCHORS/go-hook/"* "$OUT/gobuild/" &&
          (cd "$OUT/gobuild" && GOCACHE="$OUT/gocache" GOFLAGS=-mod=mod go build -o "$OUT/go-hook" .) && active+=(go)
      else echo "skipping go: needs golang-go" >&2; fi ;;
    nginx)
      if command -v nginx >/dev/null; then active+=(nginx); else echo "skipping nginx: needs nginx-light" >&2; fi ;;
  esac
done

# The plugin's policy: a private data directory, with BLOCKED_COUNT names.
DATA="$OUT/data"; mkdir -p "$DATA/plugin"
python3 - "$DATA/blocked_proxies.json" "$BLOCKED_COUNT" <<'PY'
import json, sys
json.dump({"names": ["blocked-%d" % i for i in range(int(sys.argv[2]))]}, open(sys.argv[1], "w"))
PY

# The certificate of the plugin in mode tls (nginx makes its own the same way).
TLS_DIR="$OUT/tls"
if [[ " $MODES " == *" tls "* ]]; then
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj /CN=127.0.0.1 \
    -keyout "$TLS_DIR/key.pem" -out "$TLS_DIR/cert.pem" >/dev/null 2>&1 || { echo "needs openssl" >&2; exit 1; }
fi

start() { # name port mode -> pid of the server (nginx: its master)
  local name=$1 port=$2 tls=0
  [ "$3" = tls ] && tls=1
  case $name in
    cpp)
      if [ $tls = 1 ]; then
        (cd "$DATA" && PORT=$port PLUGIN_DIR="$DATA/plugin" TLS_CERT_FILE="$TLS_DIR/cert.pem" TLS_KEY_FILE="$TLS_DIR/key.pem" \
          exec taskset -c "$SERVER_CPU" "$PLUGIN") >/dev/null 2>"$OUT/$name.log" &
      else
        (cd "$DATA" && PORT=$port PLUGIN_DIR="$DATA/plugin" exec taskset -c "$SERVER_CPU" "$PLUGIN") >/dev/null 2>"$OUT/$name.log" &
      fi ;;
    before) (cd "$DATA" && PORT=$port PLUGIN_DIR="$DATA/plugin" exec taskset -c "$SERVER_CPU" "$PLUGIN_BEFORE") >/dev/null 2>"$OUT/$name.log" & ;;
    go) PORT=$port BLOCKED_COUNT=$BLOCKED_COUNT taskset -c "$SERVER_CPU" "$OUT/go-hook" >/dev/null 2>"$OUT/$name.log" & ;;
    nginx) TLS=$tls PORT=$port taskset -c "$SERVER_CPU" "$ANCHORS/nginx-static/run.sh" >/dev/null 2>"$OUT/$name.log" & ;;
  esac
  echo $!
}
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# CPU ticks (user+system) of a process and its children.
ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo $total
}
to_us() { awk -v v="$1" 'BEGIN{ if (v ~ /us$/) {sub(/us/,"",v); print v+0} else if (v ~ /ms$/) {sub(/ms/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s/,"",v); print v*1000000} else print v }'; }
HZ=$(getconf CLK_TCK)

printf "%-6s %-10s %5s %4s %9s %9s %9s %11s %s\n" server mode conns rep "req/s" p50_us p99_us cpu_us/req errors | tee "$OUT/runs.txt"
port=18490
for rep in $(seq "$REPS"); do
  for mode in $MODES; do
    lua="$HERE/load/newuserconn.lua"; [ "$mode" = newconn ] && lua="$HERE/load/newuserconn-close.lua"
    scheme=http; [ "$mode" = tls ] && scheme=https
    # Over TLS only the plugin and nginx (the others serve plain HTTP only).
    servers=()
    for s in "${active[@]}"; do [ "$mode" != tls ] || [ "$s" = cpp ] || [ "$s" = nginx ] && servers+=("$s"); done
    [ ${#servers[@]} -gt 0 ] || continue
    for c in $CONNS; do
      # Rotate the order in every repetition so no server always runs first.
      order=("${servers[@]:$(( (rep - 1) % ${#servers[@]} ))}" "${servers[@]:0:$(( (rep - 1) % ${#servers[@]} ))}")
      for name in "${order[@]}"; do
        port=$((port + 1))
        pid=$(start "$name" "$port" "$mode")
        wait_port "$port" || { echo "$name did not start" >&2; kill "$pid" 2>/dev/null; continue; }
        taskset -c "$LOAD_CPU" wrk -t1 -c"$c" -d"$WARMUP" -s "$lua" "$scheme://127.0.0.1:$port" >/dev/null 2>&1
        t0=$(ticks "$pid")
        out=$(taskset -c "$LOAD_CPU" wrk -t1 -c"$c" -d"$DURATION" --latency -s "$lua" "$scheme://127.0.0.1:$port" 2>&1)
        t1=$(ticks "$pid")
        kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
        echo "== $name $mode c=$c rep=$rep" >> "$OUT/wrk.log"; echo "$out" >> "$OUT/wrk.log"
        reqs=$(echo "$out" | awk '/requests in/{print $1}')
        rps=$(echo "$out" | awk '/Requests\/sec/{print int($2)}')
        p50=$(to_us "$(echo "$out" | awk '$1=="50%"{print $2}')")
        p99=$(to_us "$(echo "$out" | awk '$1=="99%"{print $2}')")
        cpu=$(awk -v t=$((t1 - t0)) -v hz="$HZ" -v n="${reqs:-0}" 'BEGIN{ if (n > 0) printf "%.2f", t / hz * 1e6 / n; else print "nan" }')
        errs=$(echo "$out" | awk '/Socket errors|Non-2xx/{s=s $0 ";"} END{print (s==""?"0":s)}' | tr -s ' ' | cut -c1-70)
        printf "%-6s %-10s %5s %4s %9s %9s %9s %11s %s\n" "$name" "$mode" "$c" "$rep" "$rps" "$p50" "$p99" "$cpu" "$errs" | tee -a "$OUT/runs.txt"
      done
    done
  done
done

echo
python3 - "$OUT/runs.txt" <<'PY' | tee "$OUT/summary.txt"
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]).read().splitlines()[1:] if l.strip()]
med = {}
for r in rows:
    key = (r[0], r[1], int(r[2]))
    med.setdefault(key, []).append((float(r[4]), float(r[5]), float(r[6]), float(r[7])))
print("medians over repetitions")
print("%-6s %-10s %5s %9s %9s %9s %11s" % ("server", "mode", "conns", "req/s", "p50_us", "p99_us", "cpu_us/req"))
m = {}
for key in sorted(med):
    cols = [statistics.median(x[i] for x in med[key]) for i in range(4)]
    m[key] = cols
    print("%-6s %-10s %5d %9.0f %9.0f %9.0f %11.2f" % (key + tuple(cols)))
print()
print("%-10s %5s %14s %14s %18s" % ("mode", "conns", "cpu cpp/nginx", "cpu cpp/go", "p99 cpp/nginx"))
for (s, mode, c) in sorted(m):
    if s != "cpp":
        continue
    n, g, p = m.get(("nginx", mode, c)), m.get(("go", mode, c)), m[(s, mode, c)]
    f = lambda a, b: "%.2f" % (a / b) if b else "-"
    print("%-10s %5d %14s %14s %18s" % (mode, c, f(p[3], n[3]) if n else "-", f(p[3], g[3]) if g else "-",
                                         f(p[2], n[2]) if n else "-"))
PY
echo "results in $OUT"
