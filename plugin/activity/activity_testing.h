// Test hook of the activity record, for tests only: a way to forget
// everything recorded (the clock is base/clock_testing.h's).
#pragma once

#include "plugin/activity/activity.h"

namespace orvane::activity {

// Forgets every name, count and event waiting to be drained.
void resetForTests();

}  // namespace orvane::activity
