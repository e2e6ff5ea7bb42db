// Test hooks of the kill folder; only tests include this.
#pragma once

namespace orvane {

// After stopKills: waits for the lane's workers to end, then lets kills run
// again.
void resetKillsForTests();

// Time limit of one iptables run (default 10000 ms).
void setProgramTimeLimitForTests(long ms);

}  // namespace orvane
