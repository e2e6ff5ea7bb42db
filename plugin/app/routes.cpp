// The route table: exact paths, each with the methods it answers, its handler,
// its guard and the lane it runs on. Every path that names no route goes to the
// guarded "/" entry.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <unordered_map>

#include "plugin/console/console.h"
#include "plugin/hook/hook.h"
#include "plugin/http/http.h"
#include "plugin/http/http_conn.h"
#include "plugin/kill/kill.h"
#include "plugin/live/live.h"
#include "plugin/notify/notify.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/http/routes.h"
#include "plugin/app/detail.h"
#include "plugin/store/store.h"

namespace orvane {

namespace {

struct Route {
  Handler handler;
  Lane lane;
  Access access;         // the Kill lane checks the guard before admitting a kill
  std::string methods;   // checked before the handler; "" when the handler checks
  bool console = true;   // a console route: the Host check stands in front of it
  void (*observeWhole)(double seconds) = nullptr;  // takes the request's whole time
};

std::unordered_map<std::string, Route>& routes() {
  static std::unordered_map<std::string, Route> table;
  return table;
}
Route& fallback() {
  static Route r;
  return r;
}
Route& assets() {
  static Route r;
  return r;
}

boost::asio::thread_pool& workPool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}
// Edits wait for the save that holds them; edits that arrive while a save runs
// share the next one, so a burst needs as many threads as edits it should
// gather into one save.
boost::asio::thread_pool& editPool() {
  static boost::asio::thread_pool pool(32);
  return pool;
}

// True when `method` is one of the space-separated names in `allowed`.
bool methodAllowed(std::string_view allowed, std::string_view method) {
  while (!allowed.empty()) {
    std::size_t end = allowed.find(' ');
    if (allowed.substr(0, end) == method) return true;
    if (end == std::string_view::npos) break;
    allowed.remove_prefix(end + 1);
  }
  return false;
}

void put(const std::string& path, Route r) {
  r.console = path != "/handler";
  if (path == "/")
    fallback() = std::move(r);
  else
    routes()[path] = std::move(r);
}

// One guarded route: its path, the methods it answers (others get 405; ""
// lets the handler decide), the right it asks for, its handler (told who
// called) and its lane. The guard answers before the method check, so a
// request without a session learns nothing about the route.
// The methods of each guarded route, as given (its Route keeps them inside
// the guarded handler).
std::unordered_map<std::string, std::string>& guardedMethods() {
  static std::unordered_map<std::string, std::string> table;
  return table;
}

void addCalled(const std::string& path, std::string_view methods, Access access, CallerHandler h, Lane lane) {
  guardedMethods()[path] = std::string(methods);
  if (!methods.empty()) {
    h = [allowed = std::string(methods), next = std::move(h)](const Request& q, Response& w, const Caller& who) {
      if (!methodAllowed(allowed, q.method)) return methodNotAllowed(w);
      next(q, w, who);
    };
  }
  put(path, Route{requireRight(access, std::move(h)), lane, access, "", true, nullptr});
}

// One route of any kind, with a handler that does not ask who called it. An
// open route's handler runs as it is (the hook's path holds nothing more).
void add(const std::string& path, std::string_view methods, Access access, Handler h, Lane lane) {
  if (!access.guarded) return put(path, Route{std::move(h), lane, access, std::string(methods), true, nullptr});
  addCalled(path, methods, access,
            [next = std::move(h)](const Request& q, Response& w, const Caller&) { next(q, w); }, lane);
}

// A console change: a guarded route whose handler answers through a Change
// record, from which its audit line (naming the caller) and metric count are
// made. `count` names every action the handler may record and how the route
// is counted.
void change(const std::string& path, std::string_view methods, Access access, ChangeHandler h, Lane lane,
            ChangeCount count) {
  addCalled(path, methods, access, auditedChange(h, std::move(count)), lane);
}

void run(const Route& route, const Request& req, Response& res) {
  try {
    if (!route.methods.empty() && !methodAllowed(route.methods, req.method)) return methodNotAllowed(res);
    route.handler(req, res);
  } catch (const std::exception& e) {
    res = Response{};
    sendPlainError(res, 500, "internal error");
    logError("request " + quote(req.path) + " failed: " + e.what());
  } catch (...) {
    res = Response{};
    sendPlainError(res, 500, "internal error");
  }
}

}  // namespace

// The route table, with the right each route asks for (read < edit < kill <
// admin; a session of the built-in admin holds every right, and with sign-in
// off the console is open as before; an API token holds its scope): reads
// ask for read; changes of the policy and the users for edit; the kills for
// kill; what decides who reaches the console or where its news goes (the API
// tokens, the webhooks) for admin.
void registerRoutes() {
  constexpr Access open = kOpenRoute, read = needs(Right::Read), edit = needs(Right::Edit),
                   kill = needs(Right::Kill), admin = needs(Right::Admin);
  add("/handler", "POST", open, handleHook, Lane::Inline);
  routes()["/handler"].observeWhole = metrics::observeHookRequest;
  add("/login", "GET", open, handleLoginPage, Lane::Inline);
  // The sign-in decodes a body anyone may send: on the work lane, so that no
  // such decoding runs on an I/O thread.
  add("/api/login", "POST", open, handleAPILogin, Lane::Work);
  add("/api/logout", "POST", open, handleAPILogout, Lane::Inline);
  add("/", "", read, handleIndex, Lane::Inline);  // every other path; 404 unless "/"
  add("/api/list", "", read, handleAPIList, Lane::Work);
  add("/api/expiry/list", "", read, handleAPIExpiryList, Lane::Work);
  add("/api/activity", "GET", read, handleAPIActivity, Lane::Work);
  change("/api/add", "POST", edit, handleAPIAdd, Lane::Edit, {{"block-add"}});
  change("/api/remove", "POST", edit, handleAPIRemove, Lane::Edit, {{"block-remove"}});
  change("/api/rename", "POST", edit, handleAPIRenameBlocked, Lane::Edit, {{"block-rename"}});
  change("/api/expiry/add", "POST", edit, handleAPIExpiryAdd, Lane::Edit, {{"expiry-add"}});
  change("/api/expiry/update", "POST", edit, handleAPIExpiryUpdate, Lane::Edit, {{"expiry-update", "expiry-rename"}});
  change("/api/expiry/remove", "POST", edit, handleAPIExpiryRemove, Lane::Edit, {{"expiry-remove"}});
  // GET reads the switch (no change).
  change("/api/settings", "GET POST", needs(Right::Read, Right::Edit), handleAPISettings, Lane::Edit,
         {{"allowlist-only"}});
  add("/api/allowlist/preview", "GET", read, handleAPIAllowlistPreview, Lane::Work);
  add("/api/users", "GET", read, handleAPIUsers, Lane::Work);
  change("/api/users/add", "POST", edit, handleAPIUserAdd, Lane::Edit, {{"user-add"}});
  change("/api/users/update", "POST", edit, handleAPIUserUpdate, Lane::Edit, {{"user-update"}});
  change("/api/users/token", "POST", edit, handleAPIUserToken, Lane::Edit, {{"user-token"}});
  change("/api/users/remove", "POST", edit, handleAPIUserRemove, Lane::Edit, {{"user-remove"}});
  change("/api/users/settings", "POST", edit, handleAPIUsersSettings, Lane::Edit, {{"users-only"}});
  add("/api/users/preview", "GET", read, handleAPIUsersPreview, Lane::Work);
  change("/api/users/kill", "POST", kill, handleAPIUserKill, Lane::Kill, {{"user-kill"}, killOutcomeLabels()});
  change("/api/kill", "POST", kill, handleAPIKill, Lane::Kill, {{"kill"}, killOutcomeLabels()});
  add("/api/store", "GET", read, handleAPIStore, Lane::Work);
  // Opens at once from memory and stays open; the transport holds it.
  add("/api/events", "GET", read, handleAPIEvents, Lane::Inline);
  add("/api/live", "GET", read, live::handleAPILive, Lane::Work);
  // Waits on the dashboard (seconds at most, a bounded number at once).
  add("/api/live/traffic", "GET", read, live::handleAPITraffic, Lane::Work);
  // Sends a test message to every webhook, waiting for each answer (seconds
  // each at most): on the work lane.
  add("/api/notify/test", "POST", edit, notify::handleTest, Lane::Work);
  add("/api/notify", "GET", read, notify::handleStatus, Lane::Work);
  change("/api/notify/webhooks/add", "POST", admin, handleAPIWebhookAdd, Lane::Edit, {{"webhook-add"}});
  change("/api/notify/webhooks/remove", "POST", admin, handleAPIWebhookRemove, Lane::Edit, {{"webhook-remove"}});
  // GET lists the tokens, POST makes one: both admin.
  change("/api/tokens", "GET POST", admin, handleAPITokens, Lane::Edit, {{"token-add"}});
  change("/api/tokens/revoke", "POST", admin, handleAPITokenRevoke, Lane::Edit, {{"token-revoke"}});
  add("/api/operators", "GET", admin, handleAPIOperators, Lane::Work);
  // Each hashes a password with scrypt: on the edit lane.
  change("/api/operators/add", "POST", admin, handleAPIOperatorAdd, Lane::Edit, {{"operator-add"}});
  change("/api/operators/update", "POST", admin, handleAPIOperatorUpdate, Lane::Edit, {{"operator-update"}});
  change("/api/operators/remove", "POST", admin, handleAPIOperatorRemove, Lane::Edit, {{"operator-remove"}});
  add("/api/openapi.json", "GET", read, handleOpenAPI, Lane::Inline);
  // METRICS_TOKEN, or the sign-in rule, checked by the handler.
  add("/metrics", "GET HEAD", open, handleMetrics, Lane::Work);
  // Fonts under "/assets/": an unknown file is 404 whatever the method, so the
  // handler checks the method itself once it knows the file.
  assets() = Route{handleAsset, Lane::Inline, kOpenRoute, "", true, nullptr};
}

void app_detail::joinPools() {
  // Edits first: a kill never waits on one, and both may still call into the
  // store, which stops after this.
  editPool().join();
  workPool().join();
  joinKills();
}

std::vector<app_detail::RouteInfo> app_detail::routeList() {
  std::vector<RouteInfo> out;
  auto info = [](const std::string& path, const Route& r) {
    // Behind the guard the method check moved into the handler: read the
    // methods back from the table of guarded routes.
    return RouteInfo{path, r.access.guarded ? guardedMethods()[path] : r.methods, r.access.guarded};
  };
  for (const auto& [path, r] : routes()) out.push_back(info(path, r));
  out.push_back(info("/", fallback()));
  out.push_back(RouteInfo{"/assets/", "GET HEAD", false});
  return out;
}

void app_detail::addRoute(const std::string& path, std::string_view methods, Handler h, Access access, Lane lane) {
  add(path, methods, access, std::move(h), lane);
}

void handleRequest(Exchange& x) {
  const Route* route = nullptr;
  auto it = routes().find(x.req.path);
  if (it != routes().end())
    route = &it->second;
  else if (x.req.path.starts_with("/assets/"))
    route = &assets();
  else
    route = &fallback();
  x.observeWhole = route->observeWhole;

  // Every console route (all but the hook) first checks the Host it was
  // sent to, when sign-in is off.
  if (route->console && refuseForeignHost(x.req, x.res)) {
    metrics::countReply(x.res.status);
    x.finish();
    return;
  }
  // A large body is decoded on a worker, never on an I/O thread.
  if (route->lane == Lane::Inline && x.req.body.size() <= http_limits::kOwnBody) {
    run(*route, x.req, x.res);
    metrics::countReply(x.res.status);
    x.finish();
    return;
  }
  if (route->lane == Lane::Kill) {
    // The guard answers on this thread, so that only admitted requests take a
    // place on the lane; a kill beyond the lane's limits is answered at once.
    if (Caller who; route->access.guarded && !passGuard(x.req, x.res, route->access, who)) {
      metrics::countReply(x.res.status);
      x.finish();
      return;
    }
    x.detach();
    submitKill(KillTask{[route, &x] {
                          run(*route, x.req, x.res);
                          metrics::countReply(x.res.status);
                          x.finish();
                        },
                        [&x] { return x.req.clientGone(); },
                        [&x](Response&& res) {
                          x.res = std::move(res);
                          metrics::countReply(x.res.status);
                          x.finish();
                        }});
    return;
  }
  auto& pool = route->lane == Lane::Edit ? editPool() : workPool();  // Work, or Inline with a large body
  x.detach();
  boost::asio::post(pool, [route, &x] {
    run(*route, x.req, x.res);
    metrics::countReply(x.res.status);
    x.finish();
  });
}

bool answerFromHead(Exchange& x) {
  // A hook caller HOOK_ALLOW_FROM refuses is answered before its body is kept.
  if (x.req.path != "/handler" || !refuseHookCaller(x.req, x.res)) return false;
  metrics::countReply(x.res.status);
  return true;
}

std::size_t bodyLimit(std::string_view path) {
  return path == "/handler" ? http_limits::kHookBody : http_limits::kConsoleBody;
}

}  // namespace orvane
