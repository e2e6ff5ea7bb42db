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
  bool guarded = false;  // the Kill lane checks the guard before admitting a kill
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

// One route: its path, the methods it answers (others get 405; "" lets the
// handler decide), its handler, whether the sign-in guard stands in front of
// it, and its lane. The guard answers before the method check, so a request
// without a session learns nothing about the route.
// The methods of each guarded route, as given (its Route keeps them inside
// the guarded handler).
std::unordered_map<std::string, std::string>& guardedMethods() {
  static std::unordered_map<std::string, std::string> table;
  return table;
}

void add(const std::string& path, std::string_view methods, Handler h, bool guarded, Lane lane) {
  Route r{std::move(h), lane, guarded, std::string(methods), true, nullptr};
  if (guarded) guardedMethods()[path] = std::string(methods);
  r.console = path != "/handler";
  if (guarded) {
    // Behind the guard, the method check goes inside it.
    if (!r.methods.empty()) {
      r.handler = [allowed = std::move(r.methods), next = std::move(r.handler)](const Request& q, Response& w) {
        if (!methodAllowed(allowed, q.method)) return methodNotAllowed(w);
        next(q, w);
      };
      r.methods.clear();
    }
    r.handler = requireSession(std::move(r.handler));
  }
  if (path == "/")
    fallback() = r;
  else
    routes()[path] = std::move(r);
}

// A console change: a guarded route whose handler answers through a Change
// record, from which its audit line and metric count are made. `count` names
// every action the handler may record and how the route is counted.
void change(const std::string& path, std::string_view methods, ChangeHandler h, Lane lane, ChangeCount count) {
  add(path, methods, auditedChange(h, std::move(count)), true, lane);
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

void registerRoutes() {
  constexpr bool open = false, guarded = true;
  add("/handler", "POST", handleHook, open, Lane::Inline);
  routes()["/handler"].observeWhole = metrics::observeHookRequest;
  add("/login", "GET", handleLoginPage, open, Lane::Inline);
  // The sign-in decodes a body anyone may send: on the work lane, so that no
  // such decoding runs on an I/O thread.
  add("/api/login", "POST", handleAPILogin, open, Lane::Work);
  add("/api/logout", "POST", handleAPILogout, open, Lane::Inline);
  add("/", "", handleIndex, guarded, Lane::Inline);  // every other path; 404 unless "/"
  add("/api/list", "", handleAPIList, guarded, Lane::Work);
  add("/api/expiry/list", "", handleAPIExpiryList, guarded, Lane::Work);
  add("/api/activity", "GET", handleAPIActivity, guarded, Lane::Work);
  change("/api/add", "POST", handleAPIAdd, Lane::Edit, {{"block-add"}});
  change("/api/remove", "POST", handleAPIRemove, Lane::Edit, {{"block-remove"}});
  change("/api/rename", "POST", handleAPIRenameBlocked, Lane::Edit, {{"block-rename"}});
  change("/api/expiry/add", "POST", handleAPIExpiryAdd, Lane::Edit, {{"expiry-add"}});
  change("/api/expiry/update", "POST", handleAPIExpiryUpdate, Lane::Edit, {{"expiry-update", "expiry-rename"}});
  change("/api/expiry/remove", "POST", handleAPIExpiryRemove, Lane::Edit, {{"expiry-remove"}});
  change("/api/settings", "GET POST", handleAPISettings, Lane::Edit, {{"allowlist-only"}});  // GET is no change
  add("/api/allowlist/preview", "GET", handleAPIAllowlistPreview, guarded, Lane::Work);
  add("/api/users", "GET", handleAPIUsers, guarded, Lane::Work);
  change("/api/users/add", "POST", handleAPIUserAdd, Lane::Edit, {{"user-add"}});
  change("/api/users/update", "POST", handleAPIUserUpdate, Lane::Edit, {{"user-update"}});
  change("/api/users/token", "POST", handleAPIUserToken, Lane::Edit, {{"user-token"}});
  change("/api/users/remove", "POST", handleAPIUserRemove, Lane::Edit, {{"user-remove"}});
  change("/api/users/settings", "POST", handleAPIUsersSettings, Lane::Edit, {{"users-only"}});
  add("/api/users/preview", "GET", handleAPIUsersPreview, guarded, Lane::Work);
  change("/api/users/kill", "POST", handleAPIUserKill, Lane::Kill, {{"user-kill"}, killOutcomeLabels()});
  change("/api/kill", "POST", handleAPIKill, Lane::Kill,
         {{"kill"}, killOutcomeLabels()});
  add("/api/store", "GET", handleAPIStore, guarded, Lane::Work);
  // Opens at once from memory and stays open; the transport holds it.
  add("/api/events", "GET", handleAPIEvents, guarded, Lane::Inline);
  add("/api/live", "GET", live::handleAPILive, guarded, Lane::Work);
  // Waits on the dashboard (seconds at most, a bounded number at once).
  add("/api/live/traffic", "GET", live::handleAPITraffic, guarded, Lane::Work);
  // Waits for every webhook's answer (seconds each at most): on the work lane.
  add("/api/notify/test", "POST", notify::handleTest, guarded, Lane::Work);
  add("/api/notify", "GET", notify::handleStatus, guarded, Lane::Work);
  change("/api/notify/webhooks/add", "POST", handleAPIWebhookAdd, Lane::Edit, {{"webhook-add"}});
  change("/api/notify/webhooks/remove", "POST", handleAPIWebhookRemove, Lane::Edit, {{"webhook-remove"}});
  add("/api/openapi.json", "GET", handleOpenAPI, guarded, Lane::Inline);
  add("/metrics", "GET HEAD", handleMetrics, open, Lane::Work);
  // Fonts under "/assets/": an unknown file is 404 whatever the method, so the
  // handler checks the method itself once it knows the file.
  assets() = Route{handleAsset, Lane::Inline, false, "", true, nullptr};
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
    return RouteInfo{path, r.methods.empty() ? guardedMethods()[path] : r.methods, r.guarded};
  };
  for (const auto& [path, r] : routes()) out.push_back(info(path, r));
  out.push_back(info("/", fallback()));
  out.push_back(RouteInfo{"/assets/", "GET HEAD", false});
  return out;
}

void app_detail::addRoute(const std::string& path, std::string_view methods, Handler h, bool guarded, Lane lane) {
  add(path, methods, std::move(h), guarded, lane);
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
    if (route->guarded && !passSessionGuard(x.req, x.res)) {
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
