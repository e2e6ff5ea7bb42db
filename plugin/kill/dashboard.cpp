// The frps dashboard lookup: which client serves a proxy, and at which address.
// Two GET requests through libcurl with Basic authentication, replies read the
// way the dashboard's Go peers read JSON, and each failure told by its kind.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/base/dashboard.h"
#include "plugin/base/json.h"
#include "plugin/base/json_member.h"
#include "plugin/base/log.h"
#include "plugin/base/text.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"

namespace orvane {

using namespace kill_detail;

namespace {

using json::lastMember;

// The member's text when it is a JSON string; anything else counts as absent.
std::string stringMember(const json::Node& obj, std::string_view field) {
  const json::Node* n = lastMember(obj, field);
  if (n == nullptr || n->kind != json::Kind::String) return {};
  return n->text;
}

// Tells an absent or non-string member apart from one holding an empty string; stringMember
// returns empty text for both.
bool hasStringMember(const json::Node& obj, std::string_view field) {
  const json::Node* n = lastMember(obj, field);
  return n != nullptr && n->kind == json::Kind::String;
}

// The client list of a reply: the array itself, or the one a {"msg": "<JSON
// text>"} wrapper carries (`wrapped` holds it then). nullptr for anything else.
const json::Node* clientList(const json::Node& doc, json::Node& wrapped) {
  // The returned pointer aims into `doc` or into the caller's `wrapped`, so both nodes must
  // outlive its use.
  if (doc.kind == json::Kind::Array) return &doc;
  if (doc.kind != json::Kind::Object) return nullptr;
  const std::string msg = stringMember(doc, "msg");
  // One wrapper level is opened. A "msg" that is plain text, or JSON of another kind than an
  // array, ends as nullptr just as a missing one does.
  if (!msg.empty() && json::parseWhole(msg, wrapped) && wrapped.kind == json::Kind::Array) return &wrapped;
  return nullptr;
}

// The outcome of one GET, in the kill's own terms. `error` decides how it is read: while it is
// empty, `status` and `body` count; once it is set, replyFailure goes by `failure` instead.
struct HttpReply {
  long status = 0;
  std::string body;
  // No usable reply: why, and which kind of failure that is.
  std::string error;
  KillStatus failure = KillStatus::Ok;
};

// GET `url` as the kill asks it: ended early once an orderly stop has begun.
HttpReply dashboardGet(const std::string& url, const dashboard::Credentials& credentials) {
  dashboard::GetOptions options;
  options.maxBody = kMaxDashboardReply;
  options.abort = &kill_detail::stopping;
  dashboard::Reply r = dashboard::get(url, credentials, options);
  HttpReply reply;
  reply.status = r.status;
  reply.body = std::move(r.body);
  reply.error = std::move(r.error);
  // Translates the base layer's failure kinds to kill statuses. replyFailure copies this value
  // whenever the error text is non-empty, so a new kind added there needs its own case here, or it
  // would pass as Ok.
  switch (r.failure) {
    case dashboard::Failure::None: break;
    case dashboard::Failure::Unreachable: reply.failure = KillStatus::DashboardUnreachable; break;
    case dashboard::Failure::Timeout: reply.failure = KillStatus::DashboardTimeout; break;
    case dashboard::Failure::Reply: reply.failure = KillStatus::DashboardReply; break;
    case dashboard::Failure::Aborted: reply.failure = KillStatus::Stopping; break;
  }
  return reply;
}

// The failure a reply to `url` stands for, or nullopt when it is a 200 to read.
// A 404 means "not found" only for the proxy record; for the client list it
// is a status failure like any other.
std::optional<ClientIPResult> replyFailure(const HttpReply& reply, const std::string& url, bool proxyRecord) {
  ClientIPResult r;
  r.url = urlForLog(url);
  r.status = reply.status;
  // The error text is tested before the status, because a request that failed has no status worth
  // judging. The status branches below leave `why` empty; the status and URL stored above tell the
  // story.
  if (!reply.error.empty()) {
    r.result = reply.failure;
    r.why = reply.error;
  } else if (reply.status == 200) {
    return std::nullopt;
  } else if (reply.status == 401 || reply.status == 403) {
    r.result = KillStatus::DashboardAuth;
  } else if (reply.status == 404 && proxyRecord) {
    r.result = KillStatus::NotFound;
  } else {
    r.result = KillStatus::DashboardStatus;
  }
  return r;
}

}  // namespace

namespace kill_detail {

// Has three outcomes: `error` set when the body cannot be a record, `id` set when a client is
// named, and both empty when the record is readable but names none. fetchClientIPForProxy turns
// the last into NotFound and the first into DashboardReply.
ClientIDResult clientIDFromProxyReply(std::string_view body) {
  ClientIDResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.error = "proxy record is not JSON: " + err;
    return r;
  }
  // A body of `null` passes this check and is not reported as an error, unlike an array, a string
  // or a number.
  if (doc.kind != json::Kind::Object && doc.kind != json::Kind::Null) {
    r.error = "proxy record is not a JSON object";
    return r;
  }
  r.id = stringMember(doc, "clientID");
  // An ID directly in the record wins; the "msg" wrapper is tried only when that one is missing,
  // empty or not a string.
  if (!r.id.empty()) return r;
  const std::string msg = stringMember(doc, "msg");
  if (msg.empty()) return r;
  json::Node inner;
  // Failure to parse the inner text sets no error, so a "msg" with an ordinary sentence in it
  // simply counts as naming no client.
  if (json::parseWhole(msg, inner) && inner.kind == json::Kind::Object)
    r.id = stringMember(inner, "clientID");
  return r;
}

ClientIPResult clientIPFromClientsReply(std::string_view body, std::string_view clientID) {
  ClientIPResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.result = KillStatus::DashboardReply;
    r.why = "client list is not JSON: " + err;
    return r;
  }
  // Declared outside the loop's reach of `list` on purpose: `list` may point at this node until
  // the function returns.
  json::Node wrapped;
  const json::Node* list = clientList(doc, wrapped);
  // Set ahead of the search so that each exit without a match carries it; the successful exit
  // clears it again.
  r.why = "client " + quote(clientID) + " with an address is not in the client list";
  if (list == nullptr || clientID.empty()) return r;
  for (const json::Node& client : list->items) {
    if (client.kind != json::Kind::Object) continue;
    // An entry matches by either of two members: `clientID` equal to "abc" is found under
    // "clientID": "abc" as well as under "key": "abc".
    const bool byID = hasStringMember(client, "clientID") && stringMember(client, "clientID") == clientID;
    const bool byKey = hasStringMember(client, "key") && stringMember(client, "key") == clientID;
    if (!byID && !byKey) continue;
    std::string ip = stringMember(client, "clientIP");
    // A matching entry without an address does not end the search, since a later entry with the
    // same ID may still supply one.
    if (!ip.empty()) {
      r.ip = std::move(ip);
      r.result = KillStatus::Ok;
      r.why.clear();
      return r;
    }
  }
  return r;
}

UserClientsResult userIPsFromClientsReply(std::string_view body, std::string_view user) {
  UserClientsResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.result = KillStatus::DashboardReply;
    r.why = "client list is not JSON: " + err;
    return r;
  }
  json::Node wrapped;
  const json::Node* list = clientList(doc, wrapped);
  r.why = "no online client of user " + quote(user) + " with an address in the client list";
  if (list == nullptr || user.empty()) return r;
  for (const json::Node& client : list->items) {
    if (client.kind != json::Kind::Object || stringMember(client, "user") != user) continue;
    const json::Node* online = lastMember(client, "online");
    // Only a JSON true counts as online; a missing member, the string "true" or the number 1 skips
    // the entry.
    if (online == nullptr || online->kind != json::Kind::Bool || !online->boolean) continue;
    std::string ip = stringMember(client, "clientIP");
    if (ip.empty() || std::find(r.ips.begin(), r.ips.end(), ip) != r.ips.end()) continue;
    r.ips.push_back(std::move(ip));
  }
  if (!r.ips.empty()) {
    r.result = KillStatus::Ok;
    r.why.clear();
  }
  return r;
}

bool dashboardAnswers(std::string& why) {
  const HttpReply reply = dashboardGet(getDashboardURL() + "/api/serverinfo", dashboard::credentials());
  // The status is not looked at: a 401 without error text still shows that the dashboard is up.
  if (reply.error.empty()) return true;
  why = reply.error;
  return false;
}

}  // namespace kill_detail

// Works in two steps: the proxy record gives the client's ID, then the client list gives the
// address for that ID. The first step that fails decides the result.
ClientIPResult fetchClientIPForProxy(std::string_view proxyName, const std::function<bool()>& goOn) {
  const std::string base = getDashboardURL();
  // Taken once, so both requests are made with the same credentials.
  const dashboard::Credentials credentials = dashboard::credentials();

  const std::string proxyURL = base + "/api/proxies/" + proxyPathSegment(proxyName);
  HttpReply proxy = dashboardGet(proxyURL, credentials);
  if (auto failed = replyFailure(proxy, proxyURL, true)) return std::move(*failed);
  ClientIDResult id = clientIDFromProxyReply(proxy.body);
  if (!id.error.empty() || id.id.empty()) {
    ClientIPResult r;
    r.url = urlForLog(proxyURL);
    r.status = proxy.status;
    // Must stay ahead of the next assignment, which moves `id.error` away; tested afterwards, the
    // text could no longer choose the status.
    r.result = id.error.empty() ? KillStatus::NotFound : KillStatus::DashboardReply;
    r.why = id.error.empty() ? std::string("the proxy record names no client") : std::move(id.error);
    return r;
  }

  const std::string clientsURL = base + "/api/clients";
  // Asked again between the requests because the first may have taken a while. An empty `goOn`
  // means nobody can withdraw the lookup.
  if (goOn && !goOn()) {
    ClientIPResult r;
    r.result = KillStatus::Stopping;
    r.why = "withdrawn before the client list was asked for";
    return r;
  }
  HttpReply clients = dashboardGet(clientsURL, credentials);
  if (auto failed = replyFailure(clients, clientsURL, false)) return std::move(*failed);
  ClientIPResult r = clientIPFromClientsReply(clients.body, id.id);
  // The body reader does not know where the body came from, so the URL and status are added here,
  // and only for a failure.
  if (r.result != KillStatus::Ok) {
    r.url = urlForLog(clientsURL);
    r.status = clients.status;
  }
  return r;
}

// Needs one request only, as the client list itself carries the user names; `goOn` is therefore
// asked once, before it.
UserClientsResult fetchUserClientIPs(std::string_view user, const std::function<bool()>& goOn) {
  const std::string clientsURL = getDashboardURL() + "/api/clients";
  if (goOn && !goOn()) {
    UserClientsResult r;
    r.result = KillStatus::Stopping;
    r.why = "withdrawn before the client list was asked for";
    return r;
  }
  HttpReply clients = dashboardGet(clientsURL, dashboard::credentials());
  // replyFailure answers in the single-address result type, so its fields are carried over one by
  // one.
  if (auto failed = replyFailure(clients, clientsURL, false)) {
    UserClientsResult r;
    r.result = failed->result;
    r.url = std::move(failed->url);
    r.status = failed->status;
    r.why = std::move(failed->why);
    return r;
  }
  UserClientsResult r = userIPsFromClientsReply(clients.body, user);
  // Covers both a body that is not JSON and a list without a usable entry; on Ok the URL and
  // status stay unset.
  if (r.result != KillStatus::Ok) {
    r.url = urlForLog(clientsURL);
    r.status = clients.status;
  }
  return r;
}

}  // namespace orvane
