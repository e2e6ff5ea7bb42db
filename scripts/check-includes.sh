#!/usr/bin/env bash
# Checks the include directions between the folders of plugin/: a folder uses
# another folder only through its face header (plugin/<folder>/<folder>.h),
# test hooks (*_testing.h) are included only by tests, fuzz targets and the
# *_testing.cpp files that define them (built into tests only), never by the
# service's own code, and these directions hold:
#   base    shared helpers (JSON, text, log, settings, metrics): any of its
#           headers may be used anywhere; it uses no other folder, no Beast,
#           no Asio;
#   http    the transport and the request model; uses only base; its face is
#           http.h, and only app reaches its internals (server.h, routes.h,
#           http_conn.h);
#   app     the composition (main, the route table); may use every face and
#           the transport's internals; nobody includes app;
#   policy  nothing of HTTP (no http/, Beast or Asio) and no other folder but
#           base;
#   hook    no console, no kill;
#   activity only base (the hook records into it, the console reads it);
#   kill    no policy, no console;
#   store   the shared policy store (etcd): may use policy, kill, http and
#           base; only app includes it;
#   pages   nothing at all.
# Prints each breach and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

fail=0
breach() { echo "include rule: $1: $2" >&2; fail=1; }

folder_of() {  # plugin/x/y.cpp -> x
  local rest=${1#plugin/}
  case "$rest" in */*) echo "${rest%%/*}" ;; *) echo root ;; esac
}

while IFS= read -r file; do
  from=$(folder_of "$file")
  while IFS= read -r inc; do
    case "$inc" in
      \<boost/beast*|\<boost/asio*)
        case "$from" in policy|pages|base) breach "$file" "$from includes $inc" ;; esac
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
      base) continue ;;
      app) breach "$file" "$inc: nothing includes the composition"; continue ;;
      http)
        [ "$from" = app ] && continue
        [ "$inc" = plugin/http/http.h ] || breach "$file" "$inc is internal to the transport (use plugin/http/http.h)" ;;
      *)
        [ "$inc" = "plugin/$to/$to.h" ] || breach "$file" "$inc is internal to plugin/$to (use plugin/$to/$to.h)" ;;
    esac
    case "$from:$to" in
      base:*|http:*|policy:*|activity:*|hook:console|hook:kill|kill:policy|kill:console) breach "$file" "$from must not depend on $to" ;;
      store:console|store:hook|store:pages) breach "$file" "$from must not depend on $to" ;;
      app:store) ;;
      *:store) breach "$file" "only app uses the store" ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$file")
done < <(find plugin -name '*.h' -o -name '*.cpp' | sort)

exit $fail
