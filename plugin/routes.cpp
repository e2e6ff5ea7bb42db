// The route table: exact paths, each with its handler, its guard and the lane
// it runs on. Every path that names no route goes to the guarded "/" entry.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <unordered_map>

#include "plugin/console/console.h"
#include "plugin/hook/hook.h"
#include "plugin/http.h"
#include "plugin/http_conn.h"
#include "plugin/kill/kill.h"
#include "plugin/log.h"
#include "plugin/metrics.h"
#include "plugin/routes.h"

namespace orvane {

namespace {

struct Route {
  Handler handler;
  Lane lane;
  bool guarded = false;  // the Kill lane checks the guard before admitting a kill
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

void add(const std::string& path, Handler h, bool guarded, Lane lane) {
  Route r{guarded ? requireSession(std::move(h)) : std::move(h), lane, guarded};
  if (path == "/")
    fallback() = r;
  else
    routes()[path] = std::move(r);
}

void run(const Handler& h, const Request& req, Response& res) {
  try {
    h(req, res);
  } catch (const std::exception& e) {
    res = Response{};
    sendPlainError(res, 500, "internal error");
    logLine(std::string("request ") + req.path + " failed: " + e.what());
  } catch (...) {
    res = Response{};
    sendPlainError(res, 500, "internal error");
  }
}

}  // namespace

void registerRoutes() {
  add("/handler", metrics::countHookDecisions(handleHook), false, Lane::Inline);
  add("/login", handleLoginPage, false, Lane::Inline);
  // The sign-in decodes a body anyone may send: on the work lane, so that no
  // such decoding runs on an I/O thread.
  add("/api/login", handleAPILogin, false, Lane::Work);
  add("/api/logout", handleAPILogout, false, Lane::Inline);
  add("/", handleIndex, true, Lane::Inline);
  add("/api/list", handleAPIList, true, Lane::Work);
  add("/api/add", handleAPIAdd, true, Lane::Edit);
  add("/api/remove", handleAPIRemove, true, Lane::Edit);
  add("/api/rename", handleAPIRenameBlocked, true, Lane::Edit);
  add("/api/kill", handleAPIKill, true, Lane::Kill);
  add("/api/expiry/list", handleAPIExpiryList, true, Lane::Work);
  add("/api/expiry/add", handleAPIExpiryAdd, true, Lane::Edit);
  add("/api/expiry/update", handleAPIExpiryUpdate, true, Lane::Edit);
  add("/api/expiry/remove", handleAPIExpiryRemove, true, Lane::Edit);
  add("/api/settings", handleAPISettings, true, Lane::Edit);
  add("/metrics", handleMetrics, false, Lane::Work);
  assets() = Route{handleAsset, Lane::Inline};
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

  if (route->lane == Lane::Inline) {
    run(route->handler, x.req, x.res);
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
                          run(route->handler, x.req, x.res);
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
  auto& pool = route->lane == Lane::Edit ? editPool() : workPool();
  x.detach();
  boost::asio::post(pool, [route, &x] {
    run(route->handler, x.req, x.res);
    metrics::countReply(x.res.status);
    x.finish();
  });
}

std::size_t bodyLimit(std::string_view path) {
  return path == "/handler" ? http_limits::kHookBody : http_limits::kConsoleBody;
}

}  // namespace orvane
