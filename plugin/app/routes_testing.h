// Test hook of the route table: a route of the test's own, on a chosen lane,
// for what the real handlers cannot be made to do (such as throw).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/http/http.h"
#include "plugin/http/routes.h"

namespace orvane {

// Adds (or replaces) an unguarded route; call after registerRoutes().
void addRouteForTesting(const std::string& path, std::string_view methods, Handler handler, Lane lane);

// Every route registered: path, methods as given ("" when the handler takes
// any) and whether it is guarded.
struct RouteEntry {
  std::string path;
  std::string methods;
  bool guarded = false;
};
std::vector<RouteEntry> routeTableForTesting();

}  // namespace orvane
