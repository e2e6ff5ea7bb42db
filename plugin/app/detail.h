// Internals of the composition shared by its own files: adding one route to
// the table (the route table and its test hook use it).
#pragma once

#include <string>
#include <string_view>

#include "plugin/http/http.h"
#include "plugin/http/routes.h"

namespace orvane::app_detail {

// One route: its path, the methods it answers (others get 405; "" lets the
// handler decide), its handler, whether the sign-in guard stands in front of
// it, and its lane.
void addRoute(const std::string& path, std::string_view methods, Handler h, bool guarded, Lane lane);

}  // namespace orvane::app_detail
