/*
 * Reads the wall and steady clocks through two atomic function pointers, loaded anew on each call;
 * a null pointer means the real system clock.
 */
#include "plugin/base/clock.h"

#include <atomic>

namespace orvane::clock {

// Set by the tests' hook (clock_testing.cpp) only.
std::atomic<Wall::time_point (*)()> gWallForTests{nullptr};
std::atomic<Steady::time_point (*)()> gSteadyForTests{nullptr};

Wall::time_point wall() {
  auto f = gWallForTests.load(std::memory_order_acquire);
  return f ? f() : Wall::now();
}

Steady::time_point steady() {
  auto f = gSteadyForTests.load(std::memory_order_acquire);
  return f ? f() : Steady::now();
}

}  // namespace orvane::clock
