// The API tokens' routes: the listing (names, scopes, dates, never a token
// or its digest), the making of a token (answered this once) and its
// revocation. Both changes are audited as any console change is; the token
// itself never reaches the log.
#include <string>

#include "plugin/base/json.h"
#include "plugin/base/text.h"
#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/policy/policy.h"

namespace orvane {

void handleAPITokens(const Request& r, Change& c) {
  if (r.method == "GET") {  // the route table lets only GET and POST through
    json::Array items;
    for (const ApiTokenListing& t : listApiTokens()) {
      items.push_back(json::record({{"name", t.name},
                                    {"scope", rightName(t.scope)},
                                    {"expiry", t.expiry},
                                    {"created", t.created},
                                    {"lastUsed", t.lastUsed.empty() ? json::Value() : json::Value(t.lastUsed)}}));
    }
    return send(c.reply(), json::map({{"tokens", std::move(items)}}));
  }
  std::string name, scope, expiry;
  const bool decoded =
      json::decodeStringFields(r.body, {{"name", &name}, {"scope", &scope}, {"expiry", &expiry}});
  name = trimSpace(name);
  c.setAction("token-add");
  c.field("name", name);
  c.field("scope", scope);
  if (!expiry.empty()) c.field("expiry", expiry);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  if (scope.empty()) return c.fail("Scope is required (read, edit, kill or admin)");
  ApiTokenEdit e = createApiToken(name, scope, expiry);
  if (!e.ok) return c.fail(e.error);
  c.succeedWithToken(e.token);
}

void handleAPITokenRevoke(const Request& r, Change& c) {
  std::string name;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}});
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  ApiTokenEdit e = revokeApiToken(name);
  if (!e.ok) return c.fail(e.error);
  c.succeed();
}

}  // namespace orvane
