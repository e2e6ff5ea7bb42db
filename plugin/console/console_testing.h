// Test hooks of the console that only tests include: a clock for the sign-in
// limit and a way to forget every address it holds.
#pragma once

#include <cstddef>

#include "plugin/console/console.h"

namespace orvane {

// Replaces the sign-in limit's clock (nullptr restores the real one).
void setSignInClockForTests(SignInClock::time_point (*now)());
// Forgets every address the sign-in limit holds.
void resetSignInLimitForTests();
// Addresses the sign-in limit holds now.
std::size_t signInAddressesForTests();

}  // namespace orvane
