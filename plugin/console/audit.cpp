// The audit log of console changes. After the guard has let a change through
// and its handler has answered, one line records what was asked (names and
// date quoted), who asked (the configured user, or "-" with sign-in off), from
// which address, and how it ended, taken from the reply itself:
//
//   audit action=block-add name="web" user="admin" client=192.0.2.7 result=ok
//   audit action=kill name="web" user=- client=192.0.2.7 result=ok clientIP="10.0.0.5"
//   audit action=expiry-add name="web" expiry="31-02-2026" user=- client=192.0.2.7 result=failed error="..."
//
// Passwords, cookies and session ids never appear. Each line is also counted
// in the console edit or kill metrics.
#include <string>
#include <string_view>

#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/kill/kill.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"

namespace orvane {

namespace {

struct Change {
  std::string_view path;
  std::string_view action;
};

constexpr Change kChanges[] = {
    {"/api/add", "block-add"},           {"/api/remove", "block-remove"},
    {"/api/rename", "block-rename"},     {"/api/expiry/add", "expiry-add"},
    {"/api/expiry/update", "expiry-update"}, {"/api/expiry/remove", "expiry-remove"},
    {"/api/settings", "allowlist-only"}, {"/api/kill", "kill"},
};

// The allowlist-only value a settings request asks for: "true", "false" or "-".
std::string settingsValue(std::string_view body) {
  json::Node doc;
  if (!json::parseFirst(body, doc) || doc.kind != json::Kind::Object) return "-";
  std::string value = "-";
  for (const auto& [key, node] : doc.members) {
    if (!json::keyMatches(key, "expiryAllowlistOnly")) continue;
    if (node.kind == json::Kind::Bool) value = node.boolean ? "true" : "false";
    else value = "-";
  }
  return value;
}

struct Outcome {
  bool ok = false;
  std::string error;
  std::string clientIP;
};

Outcome outcomeOf(const Response& w) {
  Outcome o;
  if (w.status != 200) {
    o.error = "status " + std::to_string(w.status);
    return o;
  }
  json::Node doc;
  if (!json::parseFirst(w.body, doc) || doc.kind != json::Kind::Object) return o;
  for (const auto& [key, node] : doc.members) {
    if (key == "ok" && node.kind == json::Kind::Bool) o.ok = node.boolean;
    if (key == "error" && node.kind == json::Kind::String) o.error = node.text;
    if (key == "clientIP" && node.kind == json::Kind::String) o.clientIP = node.text;
  }
  return o;
}

std::string_view killOutcome(const Outcome& o) { return killOutcomeLabelOfReply(o.ok, o.error); }

std::string field(std::string_view name, std::string_view value) {
  std::string s(" ");
  s += name;
  s += '=';
  s += quote(value);
  return s;
}

std::string who() { return authRequired() ? quote(getEnv("PLUGIN_USER")) : std::string("-"); }

}  // namespace

std::string clientAddress(const Request& r) {
  std::string_view a = r.remote;
  if (a.starts_with("::ffff:") && a.find('.') != std::string_view::npos) a.remove_prefix(7);
  return a.empty() ? std::string("-") : std::string(a);
}

std::string signInFailedLine(const Request& r) { return "audit action=sign-in-failed client=" + clientAddress(r); }

std::string auditLine(const Request& r, const Response& w) {
  if (r.method != "POST" || w.status == 405) return "";
  std::string_view action;
  for (const auto& c : kChanges)
    if (r.path == c.path) action = c.action;
  if (action.empty()) return "";

  std::string fields;
  if (action == "block-rename") {
    std::string oldName, newName;
    json::decodeStringFields(r.body, {{"oldName", &oldName}, {"newName", &newName}});
    fields = field("old", trimSpace(oldName)) + field("new", trimSpace(newName));
  } else if (action == "expiry-add") {
    std::string name, expiry;
    json::decodeStringFields(r.body, {{"name", &name}, {"expiry", &expiry}});
    fields = field("name", trimSpace(name)) + field("expiry", trimSpace(expiry));
  } else if (action == "expiry-update") {
    std::string oldName, name, expiry;
    json::decodeStringFields(r.body, {{"oldName", &oldName}, {"name", &name}, {"expiry", &expiry}});
    oldName = trimSpace(oldName);
    name = trimSpace(name);
    if (oldName != name) action = "expiry-rename";
    fields = field("old", oldName) + field("name", name) + field("expiry", trimSpace(expiry));
  } else if (action == "allowlist-only") {
    fields = " value=" + settingsValue(r.body);
  } else {
    std::string name;
    json::decodeStringFields(r.body, {{"name", &name}});
    fields = field("name", trimSpace(name));
  }

  const Outcome o = outcomeOf(w);
  std::string line = "audit action=";
  line += action;
  line += fields;
  line += " user=" + who();
  line += " client=" + clientAddress(r);
  line += o.ok ? " result=ok" : " result=failed";
  if (!o.ok && !o.error.empty()) line += field("error", o.error);
  if (o.ok && !o.clientIP.empty()) line += field("clientIP", o.clientIP);
  return line;
}

void auditConsoleChange(const Request& r, const Response& w) {
  std::string line = auditLine(r, w);
  if (line.empty()) return;
  logLine(line);
  const Outcome o = outcomeOf(w);
  if (r.path == "/api/kill") {
    metrics::countKill(killOutcome(o));
    return;
  }
  // The kind is the action word of the line: "audit action=<kind> ...".
  std::string_view kind = std::string_view(line).substr(13);
  kind = kind.substr(0, kind.find(' '));
  metrics::countConsoleEdit(kind, o.ok);
}

}  // namespace orvane
