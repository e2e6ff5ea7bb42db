#!/usr/bin/env bash
# Soak run (by hand, not in CI): for DURATION seconds, full-speed hook calls
# from many keep-alive connections while console edits, idle and slow hostile
# connections and oversized requests all run at once (bench/tools/hostile.py),
# and pipelining clients that do not take their replies: PIPE_STILL that never
# read and PIPE_DRIP that read 1 MiB every 10 s (bench/tools/pipeline_flood.py).
# Prints: failed or malformed hook replies (must be 0), the hook's p99 against
# an idle run of the same load (must stay within 2x), peak and final RSS (final
# within 20 % of the start after warm-up), and whether the files on disk hold
# what the API lists and what the edits left.
#
# Usage: bench/soak.sh     (env: DURATION=60 CONNS=64 NOFILE=1024 IDLE=<NOFILE+2000>
#                           PIPE_STILL=20 PIPE_DRIP=20 SERVER_CPU=1 LOAD_CPU=0)
# The attack at scale: PIPE_STILL=1000 NOFILE=4096 bench/soak.sh
# Then, unless ATTACKS=0, the memory attacks one by one on fresh plugins
# (bench/memory_attacks.mjs: field floods, large and refused bodies, TLS
# connections before their hello, idle keep-alive plain and TLS, a handshake
# flood), each at CONNS_ATTACK=1000 connections (16,000 silent TLS ones).
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
DURATION="${DURATION:-60}"
CONNS="${CONNS:-64}"
NOFILE="${NOFILE:-1024}"
IDLE="${IDLE:-$((NOFILE + 2000))}"
PIPE_STILL="${PIPE_STILL:-20}"
PIPE_DRIP="${PIPE_DRIP:-20}"
PORT="${PORT:-18590}"
OUT="${OUT:-$HERE/results/soak-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
if [ -z "${PLUGIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  PLUGIN="$ROOT/build-bench/orvane-plugin"
fi
# The client side holds IDLE connections plus the load: give it room.
ulimit -n $((IDLE + 4096)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"

DATA="$OUT/data"; mkdir -p "$DATA/plugin"
(cd "$DATA" && PORT=$PORT PLUGIN_DIR="$DATA/plugin" exec prlimit --nofile="$NOFILE:$NOFILE" \
  taskset -c "${SERVER_CPU:-1}" "$PLUGIN") >/dev/null 2>"$OUT/plugin.log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.05; done

wrk_run() { # seconds -> wrk output
  taskset -c "${LOAD_CPU:-0}" wrk -t1 -c"$CONNS" -d"$1s" --latency -s "$HERE/load/newuserconn-check.lua" \
    "http://127.0.0.1:$PORT" 2>&1
}
p99() { echo "$1" | awk '$1=="99%"{v=$2; if (v ~ /us$/) {sub(/us/,"",v); print v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v); print v+0} else {sub(/s/,"",v); print v*1000}}'; }
rss() { awk '/VmRSS/{print $2}' "/proc/$pid/status"; }

wrk_run 5 >/dev/null  # warm-up
idle_out=$(wrk_run 10); echo "$idle_out" > "$OUT/wrk-idle.txt"
# Warm-up of the whole mix, so that the start figure includes what every kind
# of work keeps once it has run (worker threads' heaps, recycled connections).
python3 "$HERE/tools/hostile.py" "$PORT" 10 "$IDLE" warm > /dev/null
wrk_run 5 >/dev/null
sleep 3
rss_start=$(rss)

python3 "$HERE/tools/hostile.py" "$PORT" "$DURATION" "$IDLE" > "$OUT/hostile.json" &
hpid=$!
python3 "$HERE/tools/pipeline_flood.py" "$PORT" "$DURATION" "$PIPE_STILL" "$PIPE_DRIP" > "$OUT/pipeline.json" &
ppid=$!
peak=$rss_start
( while kill -0 $hpid 2>/dev/null; do r=$(rss); [ -n "$r" ] && echo "$r"; sleep 1; done ) > "$OUT/rss.txt" &
sleep 2
load_out=$(wrk_run $((DURATION - 4))); echo "$load_out" > "$OUT/wrk-soak.txt"
wait $hpid
wait $ppid
sleep 3
rss_final=$(rss)
peak=$(sort -n "$OUT/rss.txt" | tail -1)

python3 - "$PORT" "$DATA" "$OUT/hostile.json" > "$OUT/files.txt" <<'PY'
import json, sys, urllib.request
port, data, hostile = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
get = lambda p: json.loads(urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, p), timeout=10).read())
api_blocked = sorted(get("/api/list")["names"])
api_expiry = {i["Name"]: i["Expiry"] for i in get("/api/expiry/list")["items"]}
file_blocked = sorted(json.load(open(data + "/blocked_proxies.json"))["names"])
file_expiry = json.load(open(data + "/plugin/expiry_proxies.json"))["expiry"]
# The warm-up's edits stay in the lists; the soak's own names must be exactly
# what its edits left.
mine_blocked = [n for n in file_blocked if n.startswith("soak-")]
mine_expiry = {k: v for k, v in file_expiry.items() if k.startswith("soak-")}
same = api_blocked == file_blocked and api_expiry == file_expiry
expected = mine_blocked == hostile["expected_blocked"] and mine_expiry == hostile["expected_expiry"]
print("files equal the API lists: %s; the soak's edits all there: %s (block list %d names, expiry list %d entries)" %
      ("yes" if same else "NO", "yes" if expected else "NO", len(file_blocked), len(file_expiry)))
PY

bad=$(echo "$load_out" | awk '/bad replies/{print $3}')
sockerr=$(echo "$load_out" | awk '/Socket errors/{print}')
idle_p99=$(p99 "$idle_out"); soak_p99=$(p99 "$load_out")
{
  echo "hook calls during the soak: $(echo "$load_out" | awk '/requests in/{print $1}')"
  echo "failed or malformed hook replies: ${bad:-?} ${sockerr:+($sockerr)}"
  echo "hook p99: idle run ${idle_p99} ms, during the soak ${soak_p99} ms ($(awk -v a="$soak_p99" -v b="$idle_p99" 'BEGIN{printf "%.2f", a/b}')x)"
  echo "RSS: start ${rss_start} KiB, peak ${peak} KiB ($(( (peak - rss_start) / 1024 )) MiB above the start), final ${rss_final} KiB ($(awk -v a="$rss_final" -v b="$rss_start" 'BEGIN{printf "%+.0f%%", (a-b)*100/b}'))"
  echo "pipelining clients not taking their replies: $(cat "$OUT/pipeline.json")"
  cat "$OUT/files.txt"
  echo "hostile clients: $(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(", ".join("%s=%s" % (k, v) for k, v in d.items() if not k.startswith("expected")))' "$OUT/hostile.json")"
  echo "plugin log: $(grep -c . "$OUT/plugin.log") lines; $(grep -v '^[A-Z]' "$OUT/plugin.log" | grep -c 'connection limit') about the connection limit"
} | tee "$OUT/summary.txt"

if [ "${ATTACKS:-1}" != 0 ]; then
  command -v node >/dev/null || { echo "memory attacks skipped: needs node" >&2; exit 0; }
  PLUGIN="$PLUGIN" CONNS="${CONNS_ATTACK:-1000}" node "$HERE/memory_attacks.mjs" | tee "$OUT/attacks.txt" | tee -a "$OUT/summary.txt"
fi
