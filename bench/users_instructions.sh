#!/usr/bin/env bash
# What the user checks cost the hook, in callgrind instructions per call
# (bench/instructions.sh): NewUserConn and NewProxy calls naming user u42 with
# its token, against a plugin with no users and against one with USERS users
# listed and users-only on; with PLUGIN_BEFORE, also against that build with
# no users (a build from before the users, for the no-users figure). Every run
# sends the same bodies. Prints instructions per call for the four cases of
# each run and the differences.
#
# Usage: bench/users_instructions.sh   (env: USERS=100000 OPS="NewUserConn NewProxy"
#                                       PLUGIN=<plugin> PLUGIN_BEFORE=<plugin>
#                                       CALLS=2000 WARMUP=300)
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
USERS="${USERS:-100000}"
OPS="${OPS:-NewUserConn NewProxy}"
OUT="${OUT:-$HERE/results/users-instr-$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$OUT"
if [ -z "${PLUGIN:-}" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-bench" orvane-plugin >/dev/null || exit 1
  PLUGIN="$ROOT/build-bench/orvane-plugin"
fi
export HOOK_USER=u42 HOOK_TOKEN=bench-token
export START_WAIT="${START_WAIT:-1800}"  # loading many users under valgrind is slow

# op label plugin users
measure() {
  echo "== $1 $2 ($4 users): $3" >&2
  HOOK_OP="$1" PLUGIN="$3" USERS="$4" OUT="$OUT/$1-$2" "$HERE/instructions.sh" >"$OUT/$1-$2.log" 2>&1 ||
    { echo "instructions.sh failed, see $OUT/$1-$2.log" >&2; exit 1; }
}

for op in $OPS; do
  [ -n "${PLUGIN_BEFORE:-}" ] && measure "$op" before "$PLUGIN_BEFORE" 0
  measure "$op" none "$PLUGIN" 0
  measure "$op" users "$PLUGIN" "$USERS"
done

printf '%-12s %-10s %-7s %10s %10s %10s %12s %12s\n' op mode reply before none users "none-before" "users-none" | tee "$OUT/summary.txt"
for op in $OPS; do
  for mode in keepalive newconn; do
    for reply in allow reject; do
      get() { [ -f "$OUT/$op-$1/summary.txt" ] && awk -v m="$mode" -v r="$reply" '$1 == m && $2 == r { print $3 }' "$OUT/$op-$1/summary.txt"; }
      b=$(get before); n=$(get none); u=$(get users)
      d1=-; [ -n "$b" ] && d1=$(awk -v b="$b" -v n="$n" 'BEGIN { printf "%+.2f%%", (n - b) * 100 / b }')
      d2=$(awk -v n="$n" -v u="$u" 'BEGIN { printf "%+d", u - n }')
      printf '%-12s %-10s %-7s %10s %10s %10s %12s %12s\n' "$op" "$mode" "$reply" "${b:--}" "$n" "$u" "$d1" "$d2" | tee -a "$OUT/summary.txt"
    done
  done
done
echo "results in $OUT"
