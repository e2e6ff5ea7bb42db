// Refusal of forged console requests, in the order browsers make reliable:
// a Sec-Fetch-Site header decides when present (same-origin or none pass,
// anything else is refused); without it, a request without Origin comes from
// no browser and passes; otherwise the Origin must be the console's public
// origin (PUBLIC_URL) or name the host the request was sent to. The fetch
// metadata needs no knowledge of proxies in front, so the rule holds behind
// any of them without configuration.
#include <string>
#include <string_view>

#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/log_limit.h"
#include "plugin/base/text.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"

namespace orvane::console_detail {

bool isStateChanging(const Request& r) { return r.method == "POST" && r.path.starts_with("/api/"); }

bool sameOriginRequest(const Request& r) {
  std::string_view site = trimBlanks(r.header("Sec-Fetch-Site"));
  if (!site.empty()) return site == "same-origin" || site == "none";
  std::string_view origin = trimBlanks(r.header("Origin"));
  if (origin.empty()) return true;
  return trustedOrigin(r, origin);
}

bool refuseCrossOrigin(const Request& r, Response& w) {
  if (!isStateChanging(r) || sameOriginRequest(r)) return false;
  const std::string client = clientAddress(r);
  logOncePerMinute("cross-origin", client,
                   "refused cross-origin request: " + r.method + " " + r.path + " client=" + client +
                       " origin=" + quote(r.header("Origin")) + " sec-fetch-site=" +
                       quote(r.header("Sec-Fetch-Site")));
  sendStatus(w, 403, json::map({{"error", "Cross-origin request refused"}, {"ok", false}}));
  return true;
}

}  // namespace orvane::console_detail
