// Test hooks of the kill folder; only tests include this.
#pragma once

#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"

namespace orvane {

using namespace kill_detail;

// After stopKills: waits for the lane's workers to end, then lets kills run
// again.
void resetKillsForTests();

// Time limit of one iptables run (default 10000 ms).
void setProgramTimeLimitForTests(long ms);

}  // namespace orvane
