// Fuzz target for the readers of the three policy files: any bytes must be
// read without a crash, and what is read must keep the stored invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin/frame.h"
#include "plugin/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& name : orvane::parseBlockedData(text)) {
    // Names are trimmed, not empty and never comments.
    if (name.empty() || name[0] == '#' || orvane::trimSpace(name) != name) std::abort();
  }

  for (const auto& [name, start] : orvane::parseExpiryData(text)) {
    if (name.empty() || orvane::trimSpace(name) != name) std::abort();
    // Every stored date is the start of a day that formats back and parses again.
    std::time_t again = 0;
    if (!orvane::parseDate(orvane::formatDate(start), again) || again != start) std::abort();
  }

  std::string err;
  std::optional<bool> flag = orvane::parsePluginSettings(text, &err);
  if (flag.has_value() == !err.empty()) std::abort();

  // The written forms must read back to the same collections.
  auto names = orvane::parseBlockedData(text);
  if (orvane::parseBlockedData(orvane::blockedFileBytes(names)) != names) {
    // Names holding invalid UTF-8 are written with U+FFFD; only valid text
    // must survive unchanged.
    bool valid = true;
    for (const auto& n : names) {
      std::string out;
      orvane::json::appendQuoted(out, n);
      if (out.find("\\ufffd") != std::string::npos) valid = false;
    }
    if (valid) std::abort();
  }
  return 0;
}
