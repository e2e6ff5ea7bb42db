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

// Reads HOOK_ALLOW_FROM (addresses and CIDR ranges allowed to call the hook;
// unset: anyone). False (with a message) when it is malformed.
bool initHookAllowFrom(std::string& error);
bool configureHookAllowFrom(std::string_view list, std::string& error);

// Route "/handler". A caller outside HOOK_ALLOW_FROM gets 403 with a JSON
// error, which frps takes as a failed call and so refuses the operation.
void handleHook(const Request& r, Response& w);
// That refusal alone, from the request's head: true (with the 403 in `w`)
// when HOOK_ALLOW_FROM leaves the caller out.
bool refuseHookCaller(const Request& r, Response& w);

}  // namespace orvane
