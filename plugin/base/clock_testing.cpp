// The test hook of the clock (clock_testing.h), built into tests only.
#include "plugin/base/clock_testing.h"

#include <atomic>

namespace orvane::clock {

extern std::atomic<Wall::time_point (*)()> gWallForTests;
extern std::atomic<Steady::time_point (*)()> gSteadyForTests;

void setForTests(Wall::time_point (*wall)(), Steady::time_point (*steady)()) {
  gWallForTests.store(wall, std::memory_order_release);
  gSteadyForTests.store(steady, std::memory_order_release);
}

}  // namespace orvane::clock
