// Test hook of the route table (see routes_testing.h).
#include "plugin/app/routes_testing.h"

#include "plugin/app/detail.h"

namespace orvane {

void addRouteForTesting(const std::string& path, std::string_view methods, Handler handler, Lane lane) {
  app_detail::addRoute(path, methods, std::move(handler), kOpenRoute, lane);
}

}  // namespace orvane
