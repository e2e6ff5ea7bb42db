#!/usr/bin/env bash
# Checks the include directions between the folders of plugin/: a folder uses
# another folder only through its face header (plugin/<folder>/<folder>.h),
# test hooks (*_testing.h) are included only by tests and fuzz targets, and
# these directions hold:
#   policy  nothing of HTTP (no http.h, server.h, routes.h, Beast or Asio) and
#           no other folder;
#   hook    no console, no kill;
#   kill    no policy, no console;
#   pages   nothing at all;
#   frame internals (server.h, routes.h, utf8.h) stay in the frame.
# A folder's own files may include its test hooks to define them.
# Prints each breach and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

fail=0
breach() { echo "include rule: $1: $2" >&2; fail=1; }

folder_of() {  # plugin/x/y.cpp -> x ; plugin/y.cpp -> frame
  local rest=${1#plugin/}
  case "$rest" in */*) echo "${rest%%/*}" ;; *) echo frame ;; esac
}

while IFS= read -r file; do
  from=$(folder_of "$file")
  while IFS= read -r inc; do
    case "$inc" in
      \<boost/beast*|\<boost/asio*)
        [ "$from" = policy ] && breach "$file" "policy includes $inc"
        [ "$from" = pages ] && breach "$file" "pages include $inc"
        continue ;;
      \<*) continue ;;
    esac
    inc=${inc//\"/}
    case "$inc" in plugin/*) ;; *) continue ;; esac
    to=$(folder_of "$inc")
    [ "$from" = pages ] && [ "$to" != pages ] && breach "$file" "pages include $inc"
    [ "$from" = "$to" ] && continue
    case "$inc" in *_testing.h) breach "$file" "$inc is for tests only"; continue ;; esac
    if [ "$to" = frame ]; then
      case "$inc" in
        plugin/server.h|plugin/routes.h|plugin/utf8.h) breach "$file" "$inc is internal to the frame" ;;
        plugin/http.h) [ "$from" = policy ] && breach "$file" "policy includes HTTP ($inc)" ;;
      esac
      continue
    fi
    [ "$inc" = "plugin/$to/$to.h" ] || breach "$file" "$inc is internal to plugin/$to (use plugin/$to/$to.h)"
    case "$from:$to" in
      policy:*|hook:console|hook:kill|kill:policy|kill:console) breach "$file" "$from must not depend on $to" ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
done < <(find plugin -name '*.h' -o -name '*.cpp' | sort)

exit $fail
