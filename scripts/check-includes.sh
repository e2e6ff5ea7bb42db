#!/usr/bin/env bash
# Checks the include directions between the folders of plugin/: a folder uses
# another folder only through its face header (plugin/<folder>/<folder>.h),
# test hooks (*_testing.h) are included only by tests, fuzz targets and the
# *_testing.cpp files that define them (built into tests only), never by the
# service's own code. Which folder may use which is read from the README's
# Layout table (its "May use" column): a folder named there may be used, any
# other may not; "nothing" and "nothing else" allow none, "every face" allows
# all (with the transport's internals, for app alone). Besides:
#   base, policy, live and pages include no Beast and no Asio;
#   http's face is http.h; only app reaches its internals;
#   pages include nothing at all.
# Prints each breach and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

fail=0
breach() { echo "include rule: $1: $2" >&2; fail=1; }

# The Layout table: "<folder> <allowed folders...>" per row, or "<folder> *".
declare -A allowed=()
while read -r room uses; do
  allowed[$room]=$uses
done < <(awk '
  /^## / { inside = ($0 == "## Layout") ; next }
  inside && /^\| `plugin\/[a-z]+\/` \|/ {
    n = split($0, cell, "|")
    room = cell[2]; gsub(/[ `]|plugin\/|\//, "", room)
    use = cell[n - 1]
    if (use ~ /every face/) { print room, "*"; next }
    gsub(/nothing( else)?/, "", use); gsub(/,/, " ", use)
    print room, use
  }' README.md)
[ ${#allowed[@]} -gt 0 ] || { echo "include rule: README.md: no Layout table found" >&2; exit 1; }
may_use() {  # may_use FROM TO
  local uses=" ${allowed[$1]-} "
  [ "$uses" = " * " ] || [[ "$uses" == *" $2 "* ]]
}

folder_of() {  # plugin/x/y.cpp -> x
  local rest=${1#plugin/}
  case "$rest" in */*) echo "${rest%%/*}" ;; *) echo root ;; esac
}

while IFS= read -r file; do
  from=$(folder_of "$file")
  while IFS= read -r inc; do
    case "$inc" in
      \<boost/beast*|\<boost/asio*)
        case "$from" in policy|pages|base|live) breach "$file" "$from includes $inc" ;; esac
        continue ;;
      \<*) continue ;;
    esac
    inc=${inc//\"/}
    case "$inc" in
      *_testing.h)
        case "$file" in *_testing.cpp|*_testing.h) ;; *) breach "$file" "$inc is for tests only" ;; esac ;;
    esac
    case "$inc" in plugin/*) ;; *) continue ;; esac
    to=$(folder_of "$inc")
    [ "$from" = root ] && breach "$file" "plugin/ holds folders only"
    [ "$from" = pages ] && [ "$to" != pages ] && breach "$file" "pages include $inc"
    [ "$from" = "$to" ] && continue
    case "$inc" in *_testing.h) breach "$file" "$inc is for tests only"; continue ;; esac
    case "$to" in
      app) breach "$file" "$inc: nothing includes the composition"; continue ;;
      base) ;;
      http)
        [ "$from" = app ] && continue
        [ "$inc" = plugin/http/http.h ] || breach "$file" "$inc is internal to the transport (use plugin/http/http.h)" ;;
      *)
        [ "$inc" = "plugin/$to/$to.h" ] || breach "$file" "$inc is internal to plugin/$to (use plugin/$to/$to.h)" ;;
    esac
    if [ -z "${allowed[$from]+set}" ]; then
      breach "$file" "plugin/$from is not in the README's Layout table"
    elif ! may_use "$from" "$to"; then
      breach "$file" "$from may not use $to (README, Layout)"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
done < <(find plugin -name '*.h' -o -name '*.cpp' | sort)

exit $fail
