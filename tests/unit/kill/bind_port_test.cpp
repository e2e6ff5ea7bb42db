// getFrpsBindPort: FRPS_BIND_PORT as a signed 64-bit decimal, else 7000.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "plugin/kill/kill.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

// Feeds getFrpsBindPort one environment value per table row and compares the number it returns. An
// empty optional stands for an unset variable, which is a different case from an empty string.
struct PortCase {
  std::optional<std::string> env;
  std::int64_t want;
};

TEST(BindPort, ParsesSignedDecimalElseDefault) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The limits are those of the 64-bit type, not of a port, so -1 and 99999 pass through. One step
  // past either limit gives 7000, not the nearest limit.
  const PortCase cases[] = {
      {std::nullopt, 7000},
      {"", 7000},
      {"7443", 7443},
      {"+7443", 7443},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"99999", 99999},
      {"abc", 7000},
      {" 7443", 7000},
      {"7443 ", 7000},
      {"7443\n", 7000},
      {"70a0", 7000},
      {"0x10", 7000},
      {"1_000", 7000},
      {"1e3", 7000},
      {"+", 7000},
      {"-", 7000},
      {"+-1", 7000},
      {"--1", 7000},
      {"++1", 7000},
      {"\xd9\xa3", 7000},  // ARABIC-INDIC DIGIT THREE
      {"9223372036854775807", max},
      {"9223372036854775808", 7000},
      {"-9223372036854775808", min},
      {"-9223372036854775809", 7000},
      {"+9223372036854775807", max},
      {"99999999999999999999999", 7000},
  };
  for (const auto& c : cases) {
    // Has to stay in scope until the call below has read the variable.
    killtest::ScopedEnv env("FRPS_BIND_PORT", c.env);
    EXPECT_EQ(orvane::getFrpsBindPort(), c.want) << "FRPS_BIND_PORT=" << c.env.value_or("<unset>");
  }
}

}  // namespace
