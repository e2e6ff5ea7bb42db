// One hook call as frps makes it (POST /handler with a query and a body),
// straight to the handler, for the hook's unit tests.
#pragma once

#include <string>

#include "plugin/hook/hook.h"
#include "plugin/http/http.h"

namespace orvane::testing {

inline Response callHook(const std::string& query, const std::string& body) {
  Request r;
  r.method = "POST";
  r.path = "/handler";
  r.query = query;
  r.body = body;
  Response w;
  handleHook(r, w);
  return w;
}

}  // namespace orvane::testing
