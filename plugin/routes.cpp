// The route table: exact paths, each with its handler, its guard and the lane
// it runs on. Every path that names no route goes to the guarded "/" entry.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <memory>
#include <unordered_map>

#include "plugin/console/console.h"
#include "plugin/hook/hook.h"
#include "plugin/kill/kill.h"
#include "plugin/metrics.h"
#include "plugin/server.h"

namespace orvane {

namespace {

struct Route {
  Handler handler;
  Lane lane;
  bool guarded = false;  // Kill lane: the guard also runs before the lane admits it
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
  add("/handler", metrics::countHookDecisions(handler), false, Lane::Inline);
  add("/login", handleLoginPage, false, Lane::Inline);
  add("/api/login", handleAPILogin, false, Lane::Inline);
  add("/api/logout", handleAPILogout, false, Lane::Inline);
  add("/", handleIndex, true, Lane::Inline);
  add("/api/list", handleAPIList, true, Lane::Work);
  add("/api/add", handleAPIAdd, true, Lane::Work);
  add("/api/remove", handleAPIRemove, true, Lane::Work);
  add("/api/rename", handleAPIRenameBlocked, true, Lane::Work);
  add("/api/kill", handleAPIKill, true, Lane::Kill);
  add("/api/expiry/list", handleAPIExpiryList, true, Lane::Work);
  add("/api/expiry/add", handleAPIExpiryAdd, true, Lane::Work);
  add("/api/expiry/update", handleAPIExpiryUpdate, true, Lane::Work);
  add("/api/expiry/remove", handleAPIExpiryRemove, true, Lane::Work);
  add("/api/settings", handleAPISettings, true, Lane::Work);
  add("/metrics", handleMetrics, false, Lane::Work);
  assets() = Route{handleAsset, Lane::Inline};
}

void handleRequest(Request&& req, std::function<void(Response&&)> done) {
  const Route* route = nullptr;
  auto it = routes().find(req.path);
  if (it != routes().end())
    route = &it->second;
  else if (req.path.starts_with("/assets/"))
    route = &assets();
  else
    route = &fallback();

  if (route->lane == Lane::Inline) {
    Response res;
    run(route->handler, req, res);
    metrics::countReply(res.status);
    done(std::move(res));
    return;
  }
  if (route->lane == Lane::Kill) {
    // The guard answers on this thread, so that only admitted requests take a
    // place on the lane; a kill beyond the lane's limits is answered at once.
    if (route->guarded) {
      Response res;
      if (!passSessionGuard(req, res)) {
        metrics::countReply(res.status);
        return done(std::move(res));
      }
    }
    auto gone = req.gone;
    submitKill(KillTask{[route, req = std::move(req), done]() {
                          Response res;
                          run(route->handler, req, res);
                          metrics::countReply(res.status);
                          done(std::move(res));
                        },
                        [gone] { return gone && gone->load(std::memory_order_relaxed); }, done});
    return;
  }
  boost::asio::post(workPool(), [route, req = std::move(req), done = std::move(done)]() mutable {
    Response res;
    run(route->handler, req, res);
    metrics::countReply(res.status);
    done(std::move(res));
  });
}

}  // namespace orvane
