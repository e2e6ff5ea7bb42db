// The users seen logging in over a window: only those whose last Login falls
// inside it, most recent first, with what that Login carried.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/activity/activity_testing.h"
#include "plugin/base/clock_testing.h"

namespace {

using orvane::clock::Wall;
using orvane::metrics::HookResult;
namespace activity = orvane::activity;

// The fake wall clock's time in milliseconds since its epoch; the test moves time by assigning it.
std::int64_t nowMs = 0;
Wall::time_point fakeWall() { return Wall::time_point(std::chrono::milliseconds(nowMs)); }

struct ClockGuard {
  ClockGuard() { orvane::clock::setForTests(fakeWall, nullptr); }
  // Runs even when an ASSERT returns early, so neither the fake clock nor the logins recorded
  // under it reach later tests.
  ~ClockGuard() {
    orvane::clock::setForTests(nullptr, nullptr);
    activity::resetForTests();
  }
};

TEST(RecentLogins, OnlyTheWindowMostRecentFirst) {
  ClockGuard guard;
  activity::resetForTests();
  constexpr std::int64_t kHour = 3600 * 1000;
  const std::int64_t start = 1'800'000'000'000;
  struct Login {
    std::int64_t at;
    std::string user;
    HookResult result;
  };
  const Login logins[] = {
      {start, "old", HookResult::Allowed},
      {start + kHour, "alice", HookResult::Allowed},
      {start + 2 * kHour, "bob", HookResult::Allowed},
      {start + 3 * kHour, "alice", HookResult::Allowed},  // alice again: one entry, its last Login
      {start + 3 * kHour, "carol", HookResult::NotAllowed},
  };
  for (const Login& l : logins) {
    // recordLogin takes no time argument, so the clock has to be set before each call.
    nowMs = l.at;
    activity::recordLogin(l.user, l.result, "203.0.113.7:51234", "0.61.0", "h-" + l.user);
  }
  // The 24-hour window now begins at start + 0.5 h: bob's login at +2 h is 22.5 h old and inside
  // it.
  nowMs = start + 24 * kHour + kHour / 2;  // "old" is 24.5 h ago
  std::int64_t readAt = 0;
  const auto seen = activity::recentLogins(24 * kHour, readAt);
  EXPECT_EQ(readAt, nowMs);
  std::vector<std::string> names;
  for (const auto& s : seen) names.push_back(s.user);
  // alice and carol share the same millisecond; alice is expected first although carol was
  // recorded after her.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "carol", "bob"}));
  // Stops here on a wrong size, since the lines below index up to seen[2].
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].login.lastMs, start + 3 * kHour);
  // A refused login is listed too, with its result.
  EXPECT_EQ(seen[1].login.result, HookResult::NotAllowed);
  EXPECT_EQ(seen[1].login.hostname, "h-carol");
  EXPECT_EQ(seen[2].login.clientAddress, "203.0.113.7:51234");
  // The newest login is 21.5 h old, so a one-hour window holds none.
  EXPECT_TRUE(activity::recentLogins(kHour, readAt).empty());
}

}  // namespace
