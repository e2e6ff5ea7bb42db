// The management API under /api/: list and edit the block list, the expiry list
// and the allowlist-only flag, and cut a proxy client's connections. Every reply
// is a 200 JSON object telling success by `ok`; the route table answers a wrong
// method with 405 before a handler runs. A change answers through its Change,
// recording the fields its audit line shows (names trimmed, as the change used
// them) whether or not the body decoded.
#include <string>
#include <vector>

#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/kill/kill.h"
#include "plugin/policy/policy.h"
#include "plugin/base/text.h"

namespace orvane {

namespace {

// A reply whose JSON text (with its newline) is already written, as `send`
// would write it: the list replies are built straight from the collections.
void sendEncoded(Response& w, std::string body) {
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body = std::move(body);
}

// The settings request: `expiryAllowlistOnly` as a flag that tells an absent or
// null member apart from false. False when the body does not decode.
struct SettingsRequest {
  bool present = false;
  bool value = false;
};

bool decodeSettingsBody(std::string_view body, SettingsRequest& req) {
  json::Node doc;
  if (!json::parseFirst(body, doc)) return false;
  if (doc.kind == json::Kind::Null) return true;
  if (doc.kind != json::Kind::Object) return false;
  for (const auto& [key, node] : doc.members) {
    if (!json::keyMatches(key, "expiryAllowlistOnly")) continue;
    if (node.kind == json::Kind::Null) {
      req.present = false;
    } else if (node.kind == json::Kind::Bool) {
      req.present = true;
      req.value = node.boolean;
    } else {
      return false;
    }
  }
  return true;
}

// An edit the shared policy store could not take because it cannot be
// reached (nothing changed): 503, so that a script can tell it from a refusal.
// False for every other outcome.
bool failedUnavailable(const EditResult& done, Change& c) {
  if (done.status != EditStatus::Unavailable) return false;
  c.fail(kStoreUnavailable);
  c.reply().status = 503;
  return true;
}

// An edit the store took but memory could not yet put in force (it is, at
// the next edit of its list or the next reload). False for every other
// outcome.
bool savedNotInForce(const EditResult& done, Change& c) {
  if (done.status != EditStatus::Saved) return false;
  c.fail("Saved, but not in force yet (out of memory): it takes effect at the next change or reload");
  return true;
}

// A remove from either list: a body that does not decode is answered
// {"ok":false} without a message.
void removeNamed(const Request& r, Change& c, EditResult (*remove)(std::string_view)) {
  std::string name;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}});
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.failQuietly();
  const EditResult done = remove(name);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) return c.fail("Failed to save");
  c.succeed();
}

}  // namespace

void handleAPIList(const Request&, Response& w) { sendEncoded(w, blockedListJSON()); }

void handleAPIAdd(const Request& r, Change& c) {
  std::string name;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}});
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  const EditResult done = addBlocked(name);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) return c.fail("Failed to save");
  c.succeed();
}

void handleAPIRemove(const Request& r, Change& c) { removeNamed(r, c, removeBlocked); }

void handleAPIRenameBlocked(const Request& r, Change& c) {
  std::string oldName, newName;
  const bool decoded = json::decodeStringFields(r.body, {{"oldName", &oldName}, {"newName", &newName}});
  c.field("old", trimSpace(oldName));
  c.field("new", trimSpace(newName));
  if (!decoded) return c.fail("Invalid JSON");
  const EditResult done = renameBlocked(oldName, newName);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) return c.fail("Not found, duplicate name, or failed to save");
  c.succeed();
}

void handleAPIKill(const Request& r, Change& c) {
  std::string name;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}});
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.fail("Invalid JSON", "refused");
  if (name.empty()) return c.fail("Name is required", "refused");
  const KillOutcome o = killProxy(name);
  if (!o.error.empty()) return c.fail(o.error, o.outcome);
  c.succeed(o.clientIP, o.instance);
}

// `?versions=1` (the page): each entry's version, today's date and the zone.
void handleAPIExpiryList(const Request& r, Response& w) {
  sendEncoded(w, expiryListJSON(r.queryParam("versions") == "1"));
}

void handleAPIExpiryAdd(const Request& r, Change& c) {
  std::string name, expiry;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}, {"expiry", &expiry}});
  name = trimSpace(name);
  expiry = trimSpace(expiry);
  c.field("name", name);
  c.field("expiry", expiry);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  if (expiry.empty()) return c.fail("Expiry date is required (DD-MM-YYYY)");
  const EditResult done = addExpiry(name, expiry);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) return c.fail("Failed to save or invalid date (use DD-MM-YYYY)");
  c.succeed();
}

void handleAPIExpiryUpdate(const Request& r, Change& c) {
  std::string oldName, name, expiry;
  const bool decoded =
      json::decodeStringFields(r.body, {{"oldName", &oldName}, {"name", &name}, {"expiry", &expiry}});
  const std::string oldShown = trimSpace(oldName), nameShown = trimSpace(name);
  if (oldShown != nameShown) c.setAction("expiry-rename");
  c.field("old", oldShown);
  c.field("name", nameShown);
  c.field("expiry", trimSpace(expiry));
  if (!decoded) return c.fail("Invalid JSON");
  const EditResult done = updateExpiry(oldName, name, expiry);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) {
    return c.fail("Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save");
  }
  c.succeed();
}

void handleAPIExpiryRemove(const Request& r, Change& c) { removeNamed(r, c, removeExpiry); }

void handleAPISettings(const Request& r, Change& c) {
  if (r.method == "GET") {  // the route table lets only GET and POST through
    return send(c.reply(), json::map({{"expiryAllowlistOnly", getExpiryAllowlistOnly()}}));
  }
  SettingsRequest req;
  const bool decoded = decodeSettingsBody(r.body, req);
  c.wordField("value", !decoded || !req.present ? "-" : req.value ? "true" : "false");
  if (!decoded) return c.fail("Invalid JSON");
  if (!req.present) return c.fail("expiryAllowlistOnly is required");
  std::string err = saveExpiryAllowlistOnly(req.value);
  if (err == kStoreUnavailable && failedUnavailable({EditStatus::Unavailable, err}, c)) return;
  if (!err.empty()) return c.fail(err);
  c.succeed();
}

}  // namespace orvane
