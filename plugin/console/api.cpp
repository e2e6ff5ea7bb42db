// The management API under /api/: list and edit the block list, the expiry list
// and the allowlist-only flag, and cut a proxy client's connections. Every reply
// is a 200 JSON object telling success by `ok`; the route table answers a wrong
// method with 405 before a handler runs. A change answers through its Change,
// recording the fields its audit line shows (names trimmed, as the change used
// them) whether or not the body decoded.
#include <optional>
#include <string>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/base/metrics.h"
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

// The optional `version` of an edit: the version of the entry the edit was
// made on (the page sends it; see policy.h). A whole number from 0 to
// 4294967295; null or absent: none, and the edit holds whatever the entry
// is. False when it is anything else. A body that does not decode is left to
// the other fields' decoding.
bool decodeVersion(std::string_view body, EditVersion& out) {
  out.reset();
  json::Node doc;
  if (!json::parseFirst(body, doc) || doc.kind != json::Kind::Object) return true;
  for (const auto& [key, node] : doc.members) {
    if (!json::keyMatches(key, "version")) continue;
    if (node.kind == json::Kind::Null) {
      out.reset();
      continue;
    }
    if (node.kind != json::Kind::Number || node.text.empty() || node.text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char ch : node.text) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(v);
  }
  return true;
}

// An edit made on a version of the entry that is no longer the one in
// force: refused with what the entry is now. False for every other outcome.
bool refusedStale(const EditResult& done, std::string_view name, bool expiry, Change& c) {
  if (done.status != EditStatus::Stale) return false;
  std::string msg = std::string(name) + " was changed meanwhile; ";
  if (done.error == kChangedElsewhere) {
    msg += "another plugin of the fleet changed it first: reload to see it as it now is";
  } else if (expiry) {
    msg += done.previous.empty() ? "now it has no expiry date" : "now it expires on " + done.previous;
  } else {
    msg += done.previous.empty() ? "now it is not blocked" : "now it is blocked";
  }
  c.fail(msg);
  return true;
}

// A remove from either list: a body that does not decode is answered
// {"ok":false} without a message.
void removeNamed(const Request& r, Change& c, EditResult (*remove)(std::string_view, EditVersion), bool expiry) {
  std::string name;
  EditVersion version;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}}) && decodeVersion(r.body, version);
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.failQuietly();
  const EditResult done = remove(name, version);
  if (failedUnavailable(done, c) || savedNotInForce(done, c) || refusedStale(done, name, expiry, c)) return;
  if (!done) return c.fail("Failed to save");
  c.succeed();
}

}  // namespace

void handleAPIList(const Request&, Response& w) { sendEncoded(w, blockedListJSON()); }

void handleAPIAdd(const Request& r, Change& c) {
  std::string name;
  EditVersion version;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}}) && decodeVersion(r.body, version);
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  const EditResult done = addBlocked(name, version);
  if (failedUnavailable(done, c) || savedNotInForce(done, c) || refusedStale(done, name, false, c)) return;
  if (!done) return c.fail("Failed to save");
  c.succeed();
}

void handleAPIRemove(const Request& r, Change& c) { removeNamed(r, c, removeBlocked, false); }

void handleAPIRenameBlocked(const Request& r, Change& c) {
  std::string oldName, newName;
  EditVersion version;
  const bool decoded = json::decodeStringFields(r.body, {{"oldName", &oldName}, {"newName", &newName}}) &&
                       decodeVersion(r.body, version);
  c.field("old", trimSpace(oldName));
  c.field("new", trimSpace(newName));
  if (!decoded) return c.fail("Invalid JSON");
  const EditResult done = renameBlocked(oldName, newName, version);
  if (failedUnavailable(done, c) || savedNotInForce(done, c) || refusedStale(done, trimSpace(oldName), false, c))
    return;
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
  EditVersion version;
  const bool decoded =
      json::decodeStringFields(r.body, {{"name", &name}, {"expiry", &expiry}}) && decodeVersion(r.body, version);
  name = trimSpace(name);
  expiry = trimSpace(expiry);
  c.field("name", name);
  c.field("expiry", expiry);
  if (!decoded) return c.fail("Invalid JSON");
  if (name.empty()) return c.fail("Name is required");
  if (expiry.empty()) return c.fail("Expiry date is required (DD-MM-YYYY)");
  const EditResult done = addExpiry(name, expiry, version);
  if (failedUnavailable(done, c) || savedNotInForce(done, c) || refusedStale(done, name, true, c)) return;
  if (!done) return c.fail("Failed to save or invalid date (use DD-MM-YYYY)");
  if (!done.previous.empty()) c.field("was", done.previous);  // an add over an entry replaces it
  c.succeed();
}

void handleAPIExpiryUpdate(const Request& r, Change& c) {
  std::string oldName, name, expiry;
  EditVersion version;
  const bool decoded =
      json::decodeStringFields(r.body, {{"oldName", &oldName}, {"name", &name}, {"expiry", &expiry}}) &&
      decodeVersion(r.body, version);
  const std::string oldShown = trimSpace(oldName), nameShown = trimSpace(name);
  if (oldShown != nameShown) c.setAction("expiry-rename");
  c.field("old", oldShown);
  c.field("name", nameShown);
  c.field("expiry", trimSpace(expiry));
  if (!decoded) return c.fail("Invalid JSON");
  const EditResult done = updateExpiry(oldName, name, expiry, version);
  if (failedUnavailable(done, c) || savedNotInForce(done, c) || refusedStale(done, oldShown, true, c)) return;
  if (!done) {
    return c.fail("Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save");
  }
  if (!done.previous.empty()) c.field("was", done.previous);
  c.succeed();
}

void handleAPIExpiryRemove(const Request& r, Change& c) { removeNamed(r, c, removeExpiry, true); }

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

// ---- Users

namespace {

// A users request: the name and the fields given (null or absent: not
// given). False, with the reason, for a body that does not decode or a
// member of another type.
struct UserRequest {
  std::string name;
  UserFields fields;
  std::optional<bool> usersOnly;
};

bool readTextList(const json::Node& n, std::optional<std::vector<std::string>>& out) {
  if (n.kind != json::Kind::Array) return false;
  std::vector<std::string> items;
  for (const json::Node& item : n.items) {
    if (item.kind != json::Kind::String) return false;
    items.push_back(item.text);
  }
  out = std::move(items);
  return true;
}

std::string decodeUserRequest(std::string_view body, UserRequest& req) {
  json::Node doc;
  if (!json::parseFirst(body, doc)) return "Invalid JSON";
  if (doc.kind == json::Kind::Null) return "";
  if (doc.kind != json::Kind::Object) return "Invalid JSON";
  for (const auto& member : doc.members) {
    // Named apart: clang before 16 cannot capture a structured binding.
    const auto& key = member.first;
    const auto& node = member.second;
    if (node.kind == json::Kind::Null) continue;
    auto text = [&](std::optional<std::string>& out) {
      if (node.kind != json::Kind::String) return false;
      out = node.text;
      return true;
    };
    if (json::keyMatches(key, "name")) {
      if (node.kind != json::Kind::String) return "name must be a text";
      req.name = trimSpace(node.text);
    } else if (json::keyMatches(key, "disabled")) {
      if (node.kind != json::Kind::Bool) return "disabled must be true or false";
      req.fields.disabled = node.boolean;
    } else if (json::keyMatches(key, "expiry")) {
      if (!text(req.fields.expiry)) return "expiry must be a text (DD-MM-YYYY)";
    } else if (json::keyMatches(key, "ports")) {
      if (!text(req.fields.ports)) return "ports must be a text such as 6000-6010,7000";
    } else if (json::keyMatches(key, "domains")) {
      if (!readTextList(node, req.fields.domains)) return "domains must be a list of texts";
    } else if (json::keyMatches(key, "subdomains")) {
      if (!readTextList(node, req.fields.subdomains)) return "subdomains must be a list of texts";
    } else if (json::keyMatches(key, "note")) {
      if (!text(req.fields.note)) return "note must be a text";
    } else if (json::keyMatches(key, "usersOnly")) {
      if (node.kind != json::Kind::Bool) return "usersOnly must be true or false";
      req.usersOnly = node.boolean;
    }
  }
  return "";
}

// The audit fields of the user fields given (the note as its size only: it is
// the operator's free text).
void auditFields(Change& c, const UserFields& f) {
  if (f.disabled) c.wordField("disabled", *f.disabled ? "true" : "false");
  if (f.expiry) c.field("expiry", *f.expiry);
  if (f.ports) c.field("ports", *f.ports);
  auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  if (f.domains) c.field("domains", joined(*f.domains));
  if (f.subdomains) c.field("subdomains", joined(*f.subdomains));
  if (f.note) c.wordField("note", std::to_string(f.note->size()) + "B");
}

// The outcome of a user edit as the reply says it; `token` answers it.
void answerUserEdit(const UserEditResult& done, Change& c, bool withToken) {
  if (failedUnavailable(done.result, c) || savedNotInForce(done.result, c)) return;
  if (done.result.status == EditStatus::Refused) return c.fail(done.error.empty() ? "Refused" : done.error);
  if (!done.result) return c.fail("Failed to save");
  if (withToken) return c.succeedWithToken(done.token);
  c.succeed();
}

// The common start of a user change: the body decoded and the name given.
bool userRequest(const Request& r, Change& c, UserRequest& req, bool auditGiven) {
  const std::string err = decodeUserRequest(r.body, req);
  c.field("name", req.name);
  if (auditGiven && err.empty()) auditFields(c, req.fields);
  if (!err.empty()) {
    c.fail(err);
    return false;
  }
  if (req.name.empty()) {
    c.fail("Name is required");
    return false;
  }
  return true;
}

}  // namespace

void handleAPIUsers(const Request&, Response& w) {
  std::string out = "{\"usersOnly\":";
  out += getUsersOnly() ? "true" : "false";
  out += ",\"users\":[";
  bool first = true;
  for (const UserListing& u : listUsers()) {
    if (!first) out += ',';
    first = false;
    json::Array domains, subdomains;
    for (const auto& d : u.domains) domains.emplace_back(d);
    for (const auto& d : u.subdomains) subdomains.emplace_back(d);
    // What the activity knows of the user's last Login (null: none since the start).
    activity::UserLogin login;
    const bool seen = activity::lastLogin(u.name, login);
    out += json::compact(json::record({{"name", u.name},
                                       {"disabled", u.disabled},
                                       {"expiry", u.expiry},
                                       {"ports", u.ports},
                                       {"domains", std::move(domains)},
                                       {"subdomains", std::move(subdomains)},
                                       {"note", u.note},
                                       {"lastLogin", seen ? json::Value(login.lastMs) : json::Value()},
                                       {"lastLoginResult", seen ? json::Value(metrics::hookResultLabel(login.result)) : json::Value()},
                                       {"clientAddress", seen ? json::Value(login.clientAddress) : json::Value()},
                                       {"version", seen ? json::Value(login.version) : json::Value()},
                                       {"hostname", seen ? json::Value(login.hostname) : json::Value()}}));
  }
  out += "]}\n";
  sendEncoded(w, std::move(out));
}

void handleAPIUserAdd(const Request& r, Change& c) {
  UserRequest req;
  if (!userRequest(r, c, req, true)) return;
  answerUserEdit(addUser(req.name, req.fields), c, true);
}

void handleAPIUserUpdate(const Request& r, Change& c) {
  UserRequest req;
  if (!userRequest(r, c, req, true)) return;
  answerUserEdit(updateUser(req.name, req.fields), c, false);
}

void handleAPIUserToken(const Request& r, Change& c) {
  UserRequest req;
  if (!userRequest(r, c, req, false)) return;
  answerUserEdit(rotateUserToken(req.name), c, true);
}

void handleAPIUserRemove(const Request& r, Change& c) {
  UserRequest req;
  if (!userRequest(r, c, req, false)) return;
  answerUserEdit(removeUser(req.name), c, false);
}

void handleAPIUsersSettings(const Request& r, Change& c) {
  UserRequest req;
  const std::string err = decodeUserRequest(r.body, req);
  c.wordField("value", !err.empty() || !req.usersOnly ? "-" : *req.usersOnly ? "true" : "false");
  if (!err.empty()) return c.fail(err);
  if (!req.usersOnly) return c.fail("usersOnly is required");
  const EditResult done = saveUsersOnly(*req.usersOnly);
  if (failedUnavailable(done, c) || savedNotInForce(done, c)) return;
  if (!done) return c.fail(done.error.empty() ? "Failed to save" : done.error);
  c.succeed();
}

void handleAPIUserKill(const Request& r, Change& c) {
  std::string name;
  const bool decoded = json::decodeStringFields(r.body, {{"name", &name}});
  name = trimSpace(name);
  c.field("name", name);
  if (!decoded) return c.fail("Invalid JSON", "refused");
  if (name.empty()) return c.fail("Name is required", "refused");
  if (!userListed(name)) return c.fail("Unknown user", "refused");
  const UserKillOutcome o = killUser(name);
  std::vector<Change::CutClient> cut;
  for (const UserKillCut& k : o.cut) cut.push_back({k.clientIP, k.instance});
  c.answerCut(cut, o.error, o.outcome);
}

void handleAPIUsersPreview(const Request&, Response& w) {
  constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
  constexpr std::size_t kMaxListed = 1000;  // the rest are counted
  std::int64_t now = 0;
  json::Array unlisted;
  std::int64_t count = 0;
  for (activity::SeenLogin& s : activity::recentLogins(kDayMs, now)) {
    if (userListed(s.user)) continue;
    if (static_cast<std::size_t>(++count) > kMaxListed) continue;
    unlisted.emplace_back(json::record({{"name", std::move(s.user)},
                                        {"lastLogin", s.login.lastMs},
                                        {"lastLoginResult", metrics::hookResultLabel(s.login.result)},
                                        {"clientAddress", std::move(s.login.clientAddress)}}));
  }
  send(w, json::record({{"count", count}, {"now", now}, {"unlisted", std::move(unlisted)}}));
}

void handleAPIAllowlistPreview(const Request&, Response& w) {
  constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
  constexpr std::size_t kMaxListed = 1000;  // the rest are counted
  std::int64_t now = 0;
  json::Array names;
  std::int64_t count = 0;
  for (activity::RecentName& n : activity::recentNames(kDayMs, now)) {
    if (hasExpiryEntry(n.name)) continue;
    if (static_cast<std::size_t>(++count) > kMaxListed) continue;
    names.emplace_back(json::record({{"name", std::move(n.name)}, {"lastSeen", n.lastMs}}));
  }
  send(w, json::record({{"count", count}, {"now", now}, {"names", std::move(names)}}));
}

}  // namespace orvane
