// The service's one clock: the wall clock (dates, the activity's minutes) and
// the steady clock (sessions, the sign-in limiter), read through here so that
// tests can set either (base/clock_testing.h) in one place.
#pragma once

#include <chrono>
#include <ctime>

namespace orvane::clock {

using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

Wall::time_point wall();
Steady::time_point steady();
inline std::time_t wallSeconds() { return Wall::to_time_t(wall()); }

}  // namespace orvane::clock
