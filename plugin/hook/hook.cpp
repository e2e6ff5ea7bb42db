// The admission hook: frps asks at every new proxy and every new user
// connection whether to admit it; the answer comes from the policy in memory.
#include "plugin/hook/hook.h"

#include "plugin/policy/policy.h"

namespace orvane {

namespace {

// Reads the "content" member's two name fields; null leaves them empty.
bool readContent(const json::Node& n, HookBody& out) {
  if (n.kind == json::Kind::Null) return true;
  if (n.kind != json::Kind::Object) return false;
  for (const auto& [key, value] : n.members) {
    std::string* field = nullptr;
    if (key == "proxy_name")
      field = &out.ProxyName;
    else if (key == "proxyName")
      field = &out.ProxyNameAlt;
    else if (json::keyMatches(key, "proxy_name"))
      field = &out.ProxyName;
    else if (json::keyMatches(key, "proxyName"))
      field = &out.ProxyNameAlt;
    if (field && !json::readString(value, *field)) return false;
  }
  return true;
}

bool policed(std::string_view op) { return op == "NewProxy" || op == "NewUserConn"; }

const char* flag(bool b) { return b ? "true" : "false"; }

void reject(Response& w, std::string reason) {
  send(w, json::map({{"reject", true}, {"reject_reason", std::move(reason)}}));
}

}  // namespace

bool decodeHookBody(std::string_view body, HookBody& out) {
  json::Node root;
  if (!json::parseFirst(body, root)) return false;
  if (root.kind == json::Kind::Null) return true;
  if (root.kind != json::Kind::Object) return false;
  // Go-style decoding: every matching member is decoded in turn, so a later
  // "content" overrides the fields an earlier one set, and a type error in any
  // of them fails the whole body.
  bool ok = true;
  for (const auto& [key, value] : root.members) {
    if (json::keyMatches(key, "content") && !readContent(value, out)) ok = false;
  }
  return ok;
}

void handler(const Request& r, Response& w) {
  if (r.path != "/handler") return notFound(w);
  if (r.method != "POST") return methodNotAllowed(w);
  std::string op = r.queryParam("op");
  if (debugLog) debugLine("/handler request: op=" + op + " method=" + r.method);

  HookBody body;
  if (!decodeHookBody(r.body, body)) return reject(w, "Invalid JSON");
  const std::string& name = body.ProxyName.empty() ? body.ProxyNameAlt : body.ProxyName;
  bool isPoliced = policed(op);

  if (debugLog && isPoliced) {
    bool blocked = false, inExpiry = false, expired = false;
    bool allowlist = getExpiryAllowlistOnly();
    if (!name.empty()) {
      blocked = isBlocked(name);
      inExpiry = hasExpiryEntry(name);
      expired = isExpired(name);
    }
    debugLine("op=" + op + " proxy_name=" + quote(name) + " blocked=" + flag(blocked) +
              " allowlist=" + flag(allowlist) + " inExpiry=" + flag(inExpiry) + " expired=" + flag(expired));
  }

  if (isPoliced && !name.empty()) {
    if (isBlocked(name)) return reject(w, "Proxy Blocked");
    if (getExpiryAllowlistOnly() && !hasExpiryEntry(name)) return reject(w, "Proxy not allowed");
    if (isExpired(name)) {
      std::string date = getExpiryDateStr(name);
      return reject(w, date.empty() ? std::string("Proxy Expired") : "Proxy Expired on " + date);
    }
  }
  send(w, json::map({{"reject", false}, {"unchange", true}}));
}

}  // namespace orvane
