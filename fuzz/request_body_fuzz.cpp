// Fuzz target: the decoders every request body passes through (the hook body,
// the console's string-field bodies and the JSON reader beneath them), plus a
// round trip of the writer on whatever text was decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/frame.h"
#include "plugin/hook/hook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  orvane::HookBody hb;
  orvane::decodeHookBody(body, hb);

  std::string a, b, c;
  if (orvane::json::decodeStringFields(body, {{"oldName", &a}, {"name", &b}, {"expiry", &c}})) {
    // Whatever text came out must encode to JSON that reads back the same.
    std::string enc;
    orvane::json::appendQuoted(enc, b);
    orvane::json::Node n;
    if (!orvane::json::parseWhole(enc, n) || n.kind != orvane::json::Kind::String) __builtin_trap();
    if (n.text != b) __builtin_trap();
  }
  orvane::json::Node n;
  orvane::json::parseWhole(body, n);
  return 0;
}
