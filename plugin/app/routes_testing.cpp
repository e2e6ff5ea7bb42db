// Test hook of the route table (see routes_testing.h).
#include "plugin/app/routes_testing.h"

#include "plugin/app/detail.h"

namespace orvane {

std::vector<RouteEntry> routeTableForTesting() {
  std::vector<RouteEntry> out;
  for (auto& r : app_detail::routeList()) out.push_back(RouteEntry{std::move(r.path), std::move(r.methods), r.guarded});
  return out;
}

void addRouteForTesting(const std::string& path, std::string_view methods, Handler handler, Lane lane) {
  // The handler arrives by value and is moved on, so a caller passing an lvalue keeps its own;
  // kOpenRoute is what leaves the route unguarded.
  app_detail::addRoute(path, methods, std::move(handler), kOpenRoute, lane);
}

}  // namespace orvane
