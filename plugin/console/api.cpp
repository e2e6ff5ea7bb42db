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
  if (!addBlocked(name)) return sendError(w, "Failed to save");
  sendOK(w, true);
}

void handleAPIRemove(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendOK(w, false);
  if (!removeBlocked(trimSpace(name))) return sendError(w, "Failed to save");
  sendOK(w, true);
}

void handleAPIRenameBlocked(const Request& r, Response& w) {
  std::string oldName, newName;
  if (!json::decodeStringFields(r.body, {{"oldName", &oldName}, {"newName", &newName}})) {
    return sendError(w, "Invalid JSON");
  }
  if (!renameBlocked(oldName, newName)) {
    return sendError(w, "Not found, duplicate name, or failed to save");
  }
  sendOK(w, true);
}

void handleAPIKill(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendError(w, "Invalid JSON");
  name = trimSpace(name);
  if (name.empty()) return sendError(w, "Name is required");
  const KillOutcome kill = killProxy(name);
  if (kill.result != KillResult::Ok) return sendError(w, killReplyText(kill.result));
  send(w, json::map({{"clientIP", kill.clientIP}, {"ok", true}}));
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
  if (!addExpiry(name, expiry)) {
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
  if (!updateExpiry(oldName, name, expiry)) {
    return sendError(w, "Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save");
  }
  sendOK(w, true);
}

void handleAPIExpiryRemove(const Request& r, Response& w) {
  std::string name;
  if (!json::decodeStringFields(r.body, {{"name", &name}})) return sendOK(w, false);
  if (!removeExpiry(trimSpace(name))) return sendError(w, "Failed to save");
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
  if (!err.empty()) return sendError(w, err);
  sendOK(w, true);
}

}  // namespace orvane
