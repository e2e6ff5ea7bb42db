-- wrk script: a frps Login plugin call as frps sends it, over keep-alive
-- connections. HOOK_USER and HOOK_TOKEN name the frpc user and its token
-- (default u42 / bench-token, as bench/tools/users_file.py writes them).
local user = os.getenv("HOOK_USER") or "u42"
local token = os.getenv("HOOK_TOKEN") or "bench-token"
wrk.method = "POST"
wrk.path   = "/handler?version=0.1.0&op=Login"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Frp-Reqid"]  = "5c8f2a91d04e7b36"
wrk.body = '{"version":"0.1.0","op":"Login","content":{"version":"0.61.0","hostname":"bench-host",' ..
           '"os":"linux","arch":"amd64","user":"' .. user .. '","timestamp":1766000000,' ..
           '"privilege_key":"0123456789abcdef0123456789abcdef","run_id":"","pool_count":1,' ..
           '"metas":{"token":"' .. token .. '"},"client_address":"203.0.113.7:51234"}}'

-- Any reply that is not an allow counts as an error in wrk's summary.
response = function(status, headers, body)
  if status ~= 200 or not body:find('"reject":false', 1, true) then
    wrk.thread:stop()
  end
end
