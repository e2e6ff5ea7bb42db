// The admission hook that frps calls at POST /handler.
#pragma once

#include <string>
#include <string_view>

#include "plugin/http/http.h"

namespace orvane {

// The proxy name carried by a hook body: content.proxy_name, else content.proxyName.
struct HookBody {
  std::string proxyName;
  std::string proxyNameAlt;
};
// Decoding rules of the hook body; false means "Invalid JSON".
bool decodeHookBody(std::string_view body, HookBody& out);

// Route "/handler".
void handleHook(const Request& r, Response& w);

}  // namespace orvane
