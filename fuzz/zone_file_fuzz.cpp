// Fuzz target for the reader of the system's zone files and of the rules in
// their footers: any bytes are read or refused without a crash, and the rules
// of a file that reads keep their invariants: offsets within a day, changes
// that move forward, and days that begin at or before every instant they hold
// and end after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "plugin/policy/policy_testing.h"

namespace pd = orvane::policy_detail;

namespace {

void checkRules(const pd::ZoneRules& z, const uint8_t* data, size_t size) {
  // Instants from the input's bytes, and a few fixed ones.
  std::int64_t instants[8] = {0, -2208988800, 2145916800, 4102444800, 1700000000, -1, 0, 0};
  if (size >= 8) std::memcpy(&instants[6], data + size - 8, 8);
  if (size >= 16) std::memcpy(&instants[7], data + size - 16, 8);
  for (std::int64_t t : instants) {
    t %= 400LL * 365 * 86400;  // within four centuries of 1970
    const std::int32_t off = z.offsetAt(t);
    if (off < -26 * 3600 || off > 26 * 3600) std::abort();
    if (auto next = z.nextChange(t); next && *next <= t) std::abort();
    const pd::ZoneDay day = pd::zoneDayAt(z, t);
    if (!(day.start <= t && t < day.end)) std::abort();
    if (day.end - day.start > 4 * 86400) std::abort();  // 24 hours and two offsets' worth
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (std::optional<pd::ZoneRules> z = pd::parseZoneFile(bytes, error)) {
    checkRules(*z, data, size);
  } else if (error.empty()) {
    std::abort();  // a refusal has its reason
  }
  pd::ZoneRules rule;
  if (pd::parsePosixRule(bytes, rule) && rule.hasRule) checkRules(rule, data, size);
  return 0;
}
