// The operator console back end: the sign-in switch and guard, the page
// routes, the management API under /api/ with the audit of its changes, and
// the metrics page. Internals shared by the console's files are in detail.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/rights.h"
#include "plugin/http/http.h"

namespace orvane {

// True when PLUGIN_USER and PLUGIN_PASSWORD are both set.
bool authRequired();

// What a console route asks of whoever calls it: nothing (open: the hook,
// the sign-in, the assets, /metrics with its own check), or a right, one
// for reads (GET and HEAD) and one for the other methods.
struct Access {
  bool guarded = false;
  Right reads = Right::Read;
  Right changes = Right::Read;
  Right needed(std::string_view method) const { return method == "GET" || method == "HEAD" ? reads : changes; }
};
inline constexpr Access kOpenRoute{};
constexpr Access needs(Right r) { return {true, r, r}; }
constexpr Access needs(Right reads, Right changes) { return {true, reads, changes}; }

// Who a request that passed the guard comes from: a session (the built-in
// admin; anyone with sign-in off), or a program with an API token.
struct Caller {
  std::string token;  // the API token's name; "" for a session
  std::string user;   // an operator account's name; "" for the built-in one
  Right right = Right::Admin;
};

// The guard: true when the request may go on, with its caller in `who`;
// otherwise `w` holds the refusal. A request with "Authorization: Bearer
// <token>" is judged by its token alone (no cookie, no cross-origin rule): 401
// {"error":"Invalid token","ok":false} for a token that is unknown, revoked
// or expired (held back and logged per address as a wrong password is), 403
// {"error":"Not allowed for this token","ok":false} for a scope below the
// route's right. Any other request needs a session when sign-in is on (403
// for another site, 401 for an API path, else a redirect to "/login").
bool passGuard(const Request& r, Response& w, const Access& need, Caller& who);
// The guard for a route that asks for `read`.
bool passSessionGuard(const Request& r, Response& w);
using CallerHandler = std::function<void(const Request&, Response&, const Caller&)>;
// `next` behind the guard.
Handler requireRight(Access need, CallerHandler next);
Handler requireSession(Handler next);

// The request's client address for logs and limits: the TCP peer, or behind
// trusted proxies the right-most X-Forwarded-For address that is not one of
// them; "-" when unknown.
std::string clientAddress(const Request& r);

// How the console is reached: PUBLIC_URL, ALLOWED_HOSTS and TRUSTED_PROXIES,
// read once at start; false (with a message) when one is malformed.
bool initConsoleExposure(std::string& error);
// The console's address from PUBLIC_URL ("https://ops.example.com/frp/"), or
// "" when PUBLIC_URL is not set.
std::string consolePublicURL();
// With sign-in off, answers 403 {"error":"Host not allowed","ok":false} and
// returns true when the Host, or the Origin of a state-changing request (a
// proxy in front may have rewritten the Host), is not an IP literal,
// localhost, PUBLIC_URL's host or one of ALLOWED_HOSTS (a page on a rebound
// DNS name reaching the console).
bool refuseForeignHost(const Request& r, Response& w);

void handleLoginPage(const Request& r, Response& w);
void handleIndex(const Request& r, Response& w);
void handleAPILogin(const Request& r, Response& w);
void handleAPILogout(const Request& r, Response& w);
void handleAPIList(const Request& r, Response& w);
void handleAPIExpiryList(const Request& r, Response& w);
// GET /api/activity: the hook's decisions per minute and the names seen.
void handleAPIActivity(const Request& r, Response& w);

// GET /api/openapi.json: the API's description (OpenAPI 3.1), compiled in.
void handleOpenAPI(const Request& r, Response& w);
// GET /api/events (behind the guard): a stream of server-sent events, `policy`
// ({"collection":…,"revision":…}) when a collection in force changed and
// `live` ({"version":…}) when new live data is in, with a heartbeat comment.
// Bounded per session (per address with sign-in off) and in all (429 / 503).
void handleAPIEvents(const Request& r, Response& w);
// From now on every change of the policy in force is pushed to the streams.
void startPolicyEvents();
// Pushes a `live` event (the poller's news, handed over by the composition).
void pushLiveEvent(std::uint64_t version);

// Static assets (fonts) served without a session.
void handleAsset(const Request& r, Response& w);

// GET /metrics: with METRICS_TOKEN set it needs "Authorization: Bearer <token>"
// (401 otherwise, 429 while the address is held back after failures); without
// it, the console's sign-in rule applies.
void handleMetrics(const Request& r, Response& w);

// ---------------------------------------------------------------------------
// Console changes. A change handler answers through its Change, which records
// what was asked (the action and its fields) and how it ended, as the reply
// says it. Once the handler returns, the audit line and the metric count are
// read from that record alone:
//
//   audit action=<action> <fields> user=<user> client=<address> result=ok|failed [error="..."] [clientIP="..."]

class Change {
 public:
  Change(Response& w, std::string_view action) : w_(w), action_(action) {}

  // The action when it is not the route's first one (an update that renames).
  void setAction(std::string_view action) { action_ = action; }
  // A field of the audit line, written name="value" (quoted) ...
  void field(std::string_view name, std::string_view value);
  // ... or name=value, for a fixed word.
  void wordField(std::string_view name, std::string_view word);

  // Answers {"ok":true}; `clientIP`, when given, is both a member of the reply
  // and the last field of the audit line; `instance`, when given, a member of
  // the reply (the fleet instance that carried out a kill).
  void succeed(std::string_view clientIP = {}, std::string_view instance = {});
  // Answers {"ok":true,"token":token}: a new token, shown this once. The
  // audit line never carries it.
  void succeedWithToken(std::string_view token);
  // Answers a user kill: {"clients":[{"clientIP":…,"instance":…}],"ok":true}
  // (instance only in a fleet), or with `error` {"error":…,"ok":false} and the
  // clients cut before the failure, when any. The audit line's clientIP lists
  // the addresses cut.
  struct CutClient {
    std::string clientIP;
    std::string instance;
  };
  void answerCut(const std::vector<CutClient>& cut, std::string_view error, std::string_view outcome);
  // Answers {"error":message,"ok":false}; `outcome` is its metric label.
  void fail(std::string_view message, std::string_view outcome = "failed");
  // Answers {"ok":false} without a message.
  void failQuietly(std::string_view outcome = "failed");
  // The reply, for an answer that changes nothing (a read): not audited.
  Response& reply() { return w_; }

  bool answered() const { return answered_; }
  bool ok() const { return ok_; }
  std::string_view action() const { return action_; }
  std::string_view outcome() const { return outcome_; }
  // The audit line for this change by `user` (already quoted, or "-") from
  // `client`; without the log's date prefix.
  std::string auditLine(std::string_view user, std::string_view client) const;

 private:
  void finish(bool ok, std::string_view outcome, std::string error, std::string clientIP);

  Response& w_;
  std::string_view action_;
  std::string fields_;
  bool answered_ = false;
  bool ok_ = false;
  std::string outcome_;  // owned: a handler may pass a label it built
  std::string error_;
  std::string clientIP_;
};

using ChangeHandler = void (*)(const Request&, Change&);

// How a change route is counted. Each action it may record (the first is the
// one its handler starts from) is counted in orvane_console_edits_total by
// outcome "ok" or "failed"; a route given `killOutcomes` is counted in
// orvane_kills_total under the outcome its handler records instead.
struct ChangeCount {
  std::vector<std::string_view> actions;
  std::vector<std::string_view> killOutcomes;
};

// The handler of a change route (to be put behind the guard): runs `h` with a
// fresh record, then writes the audit line (naming the caller) and counts the
// change when the handler answered through the record. Declares the route's
// metric labels.
CallerHandler auditedChange(ChangeHandler h, ChangeCount count);

void handleAPIAdd(const Request& r, Change& c);
void handleAPIRemove(const Request& r, Change& c);
void handleAPIRenameBlocked(const Request& r, Change& c);
void handleAPIKill(const Request& r, Change& c);
void handleAPIExpiryAdd(const Request& r, Change& c);
void handleAPIExpiryUpdate(const Request& r, Change& c);
void handleAPIExpiryRemove(const Request& r, Change& c);
// GET reads the flag (no change); POST sets it.
void handleAPISettings(const Request& r, Change& c);

// The users: GET /api/users lists them (never a token) with the users-only
// switch; the changes add a user (answering its token once), update its
// fields, give it a new token, remove it, and set the switch.
void handleAPIUsers(const Request& r, Response& w);
void handleAPIUserAdd(const Request& r, Change& c);
void handleAPIUserUpdate(const Request& r, Change& c);
void handleAPIUserToken(const Request& r, Change& c);
void handleAPIUserRemove(const Request& r, Change& c);
void handleAPIUsersSettings(const Request& r, Change& c);
// POST /api/users/kill: cuts off every online frpc of a listed user.
void handleAPIUserKill(const Request& r, Change& c);
// GET /api/users/preview: the users seen in Login in the last 24 hours that
// are not listed (those the users-only switch would refuse).
void handleAPIUsersPreview(const Request& r, Response& w);
// GET /api/allowlist/preview: the names seen in the last 24 hours (by this
// plugin, kept across restarts) that have no expiry entry: those the
// allowlist-only switch would refuse.
void handleAPIAllowlistPreview(const Request& r, Response& w);
// POST /api/notify/webhooks/add {"format","url","events"} and
// /api/notify/webhooks/remove {"id"}: the webhooks set on the page.
void handleAPIWebhookAdd(const Request& r, Change& c);
void handleAPIWebhookRemove(const Request& r, Change& c);
// GET /api/tokens lists the API tokens (never a token or its digest); POST
// {"name","scope","expiry"} makes one and answers it this once.
// POST /api/tokens/revoke {"name"} ends one.
void handleAPITokens(const Request& r, Change& c);
void handleAPITokenRevoke(const Request& r, Change& c);

// Operator accounts beside the built-in one, each with a role (viewer, editor
// or admin), kept in operators.json in PLUGIN_DIR: read at start; GET
// /api/operators lists them (never a password), POST /api/operators/add
// {"name","password","role"}, /update {"name", "password" and/or "role"},
// /remove {"name"}.
void loadOperators();
void handleAPIOperators(const Request& r, Response& w);
void handleAPIOperatorAdd(const Request& r, Change& c);
void handleAPIOperatorUpdate(const Request& r, Change& c);
void handleAPIOperatorRemove(const Request& r, Change& c);

}  // namespace orvane
