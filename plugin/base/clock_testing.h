// Test hook of the service's clock; only tests include it.
#pragma once

#include "plugin/base/clock.h"

namespace orvane::clock {

// The clocks' readings from now on: each function given replaces that clock,
// nullptr puts the real one back.
void setForTests(Wall::time_point (*wall)(), Steady::time_point (*steady)());

}  // namespace orvane::clock
