// Fuzz target: the decoders every request body passes through. The hook's
// streaming decoder is checked against a plain decoding of the general JSON
// tree; the console's string-field decoder must give text that the writer
// encodes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/hook/hook.h"
#include "plugin/base/json.h"

namespace {

using orvane::json::Kind;
using orvane::json::Node;

// The hook body's rules written out on the tree: "content" at the top, its two
// name members inside, the last match wins, null leaves a field alone.
bool referenceHookBody(std::string_view body, orvane::HookBody& out) {
  Node root;
  if (!orvane::json::parseFirst(body, root)) return false;
  if (root.kind == Kind::Null) return true;
  if (root.kind != Kind::Object) return false;
  bool ok = true;
  for (const auto& [key, content] : root.members) {
    if (!orvane::json::keyMatches(key, "content")) continue;
    if (content.kind == Kind::Null) continue;
    if (content.kind != Kind::Object) {
      ok = false;
      continue;
    }
    for (const auto& [k, v] : content.members) {
      std::string* field = nullptr;
      if (k == "proxy_name") field = &out.proxyName;
      else if (k == "proxyName") field = &out.proxyNameAlt;
      else if (orvane::json::keyMatches(k, "proxy_name")) field = &out.proxyName;
      else if (orvane::json::keyMatches(k, "proxyName")) field = &out.proxyNameAlt;
      if (field && !orvane::json::readString(v, *field)) ok = false;
    }
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  orvane::HookBody fast, slow;
  bool a = orvane::decodeHookBody(body, fast);
  bool b = referenceHookBody(body, slow);
  if (a != b) __builtin_trap();
  if (a && (fast.proxyName != slow.proxyName || fast.proxyNameAlt != slow.proxyNameAlt)) __builtin_trap();

  std::string x, name, y;
  if (orvane::json::decodeStringFields(body, {{"oldName", &x}, {"name", &name}, {"expiry", &y}})) {
    std::string enc;
    orvane::json::appendQuoted(enc, name);
    Node n;
    if (!orvane::json::parseWhole(enc, n) || n.kind != Kind::String || n.text != name) __builtin_trap();
  }
  return 0;
}
