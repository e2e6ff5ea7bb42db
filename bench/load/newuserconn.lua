-- wrk script: a frps NewUserConn plugin call as frps sends it, over keep-alive
-- connections. PROXY_NAME overrides the proxy name (default web-42).
local name = os.getenv("PROXY_NAME") or "web-42"
wrk.method = "POST"
wrk.path   = "/handler?version=0.1.0&op=NewUserConn"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Frp-Reqid"]  = "5c8f2a91d04e7b36"
wrk.body = '{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"",' ..
           '"metas":null,"run_id":"7f3a9c2e1b4d5a6f"},"proxy_name":"' .. name ..
           '","proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}}'
