// Reading one member of a JSON object as the dashboard's Go clients do.
#pragma once

#include <string_view>

#include "plugin/base/json.h"

namespace orvane::json {

// Last member of `obj` whose name matches `field` (keyMatches), or nullptr;
// nullptr too when `obj` is not an object. Later members override earlier
// ones, as when a Go decoder fills a struct field.
const Node* lastMember(const Node& obj, std::string_view field);

}  // namespace orvane::json
