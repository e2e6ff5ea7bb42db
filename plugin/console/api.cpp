// The management API under /api/: list and edit the block list, the expiry list
// and the allowlist-only flag, and cut a proxy client's connections. Every reply
// is a 200 JSON object telling success by `ok`; the route table answers a wrong
// method with 405 before a handler runs.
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

void sendError(Response& w, std::string_view message) {
  send(w, json::map({{"error", message}, {"ok", false}}));
}

void sendOK(Response& w, bool ok) { send(w, json::map({{"ok", ok}})); }

// The shared store could not be reached and nothing changed: 503, so that a
// script can tell it from a refusal.
void sendUnavailable(Response& w) {
  sendError(w, kStoreUnavailable);
  w.status = 503;
}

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

}  // namespace

void handleAPIList(const Request&, Response& w) { sendEncoded(w, blockedListJSON()); }

void handleAPIAdd(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendError(w, "Invalid JSON");
  name = trimSpace(name);
  if (name.empty()) return sendError(w, "Name is required");
  const EditResult done = addBlocked(name);
  if (done.unavailable) return sendUnavailable(w);
  if (!done) return sendError(w, "Failed to save");
  sendOK(w, true);
}

void handleAPIRemove(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendOK(w, false);
  const EditResult done = removeBlocked(trimSpace(name));
  if (done.unavailable) return sendUnavailable(w);
  if (!done) return sendError(w, "Failed to save");
  sendOK(w, true);
}

void handleAPIRenameBlocked(const Request& r, Response& w) {
  std::string oldName, newName;
  if (!json::decodeStringFields(r.body, {{"oldName", &oldName}, {"newName", &newName}})) {
    return sendError(w, "Invalid JSON");
  }
  const EditResult done = renameBlocked(oldName, newName);
  if (done.unavailable) return sendUnavailable(w);
  if (!done) {
    return sendError(w, "Not found, duplicate name, or failed to save");
  }
  sendOK(w, true);
}

void handleAPIKill(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendError(w, "Invalid JSON");
  name = trimSpace(name);
  if (name.empty()) return sendError(w, "Name is required");
  const KillOutcome o = killProxy(name);
  if (!o.error.empty()) return sendError(w, o.error);
  if (!o.instance.empty()) {
    return send(w, json::map({{"clientIP", o.clientIP}, {"instance", o.instance}, {"ok", true}}));
  }
  send(w, json::map({{"clientIP", o.clientIP}, {"ok", true}}));
}

void handleAPIExpiryList(const Request&, Response& w) { sendEncoded(w, expiryListJSON()); }

void handleAPIExpiryAdd(const Request& r, Response& w) {
  std::string name, expiry;
  if (!json::decodeStringFields(r.body, {{"name", &name}, {"expiry", &expiry}})) {
    return sendError(w, "Invalid JSON");
  }
  name = trimSpace(name);
  expiry = trimSpace(expiry);
  if (name.empty()) return sendError(w, "Name is required");
  if (expiry.empty()) return sendError(w, "Expiry date is required (DD-MM-YYYY)");
  const EditResult done = addExpiry(name, expiry);
  if (done.unavailable) return sendUnavailable(w);
  if (!done) {
    return sendError(w, "Failed to save or invalid date (use DD-MM-YYYY)");
  }
  sendOK(w, true);
}

void handleAPIExpiryUpdate(const Request& r, Response& w) {
  std::string oldName, name, expiry;
  if (!json::decodeStringFields(r.body,
                                {{"oldName", &oldName}, {"name", &name}, {"expiry", &expiry}})) {
    return sendError(w, "Invalid JSON");
  }
  const EditResult done = updateExpiry(oldName, name, expiry);
  if (done.unavailable) return sendUnavailable(w);
  if (!done) {
    return sendError(w, "Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save");
  }
  sendOK(w, true);
}

void handleAPIExpiryRemove(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendOK(w, false);
  const EditResult done = removeExpiry(trimSpace(name));
  if (done.unavailable) return sendUnavailable(w);
  if (!done) return sendError(w, "Failed to save");
  sendOK(w, true);
}

void handleAPISettings(const Request& r, Response& w) {
  if (r.method == "GET") {  // the route table lets only GET and POST through
    return send(w, json::map({{"expiryAllowlistOnly", getExpiryAllowlistOnly()}}));
  }
  SettingsRequest req;
  if (!decodeSettingsBody(r.body, req)) return sendError(w, "Invalid JSON");
  if (!req.present) return sendError(w, "expiryAllowlistOnly is required");
  std::string err = saveExpiryAllowlistOnly(req.value);
  if (err == kStoreUnavailable) return sendUnavailable(w);
  if (!err.empty()) return sendError(w, err);
  sendOK(w, true);
}

}  // namespace orvane
