-- wrk script for bench/soak.sh: the NewUserConn call of newuserconn.lua over
-- keep-alive connections, counting every reply that is not the exact allow reply.
local name = os.getenv("PROXY_NAME") or "web-42"
wrk.method = "POST"
wrk.path   = "/handler?version=0.1.0&op=NewUserConn"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Frp-Reqid"]  = "5c8f2a91d04e7b36"
wrk.body = '{"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"",' ..
           '"metas":null,"run_id":"7f3a9c2e1b4d5a6f"},"proxy_name":"' .. name ..
           '","proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}}'

local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= '{"reject":false,"unchange":true}\n' then bad = bad + 1 end
end
function done()
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write("bad replies: " .. total .. "\n")
end
