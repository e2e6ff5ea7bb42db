// Test hooks of the activity record, for tests only: a clock of the tests'
// own and a way to forget everything recorded.
#pragma once

#include "plugin/activity/activity.h"

namespace orvane::activity {

// Replaces the clock the activity reads (nullptr restores the wall clock).
void setClockForTests(Clock::time_point (*now)());
// Forgets every name, count and event waiting to be drained.
void resetForTests();

}  // namespace orvane::activity
