// The per-minute series of decisions, read through the activity reply with the
// tests' clock: a minute without decisions reads zero, a bucket used again a day
// later starts from zero, and a clock stepped back forgets the minutes it will
// count again while keeping the ones before.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "plugin/base/clock_testing.h"
#include "plugin/activity/activity.h"
#include "plugin/activity/activity_testing.h"
#include "plugin/base/json.h"

using namespace orvane;
using namespace std::chrono_literals;
using activity::HookOp;
using activity::HookResult;

namespace {

activity::Clock::time_point fakeNow;
activity::Clock::time_point fakeClock() { return fakeNow; }

// 14 Dec 2026 10:00:30 UTC, half a minute into minute M.
const activity::Clock::time_point kStart = activity::Clock::time_point{} + 1'797'242'400s + 30s;

class MinuteSeries : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = kStart;
    clock::setForTests(fakeClock, nullptr);
    activity::resetForTests();
  }
  void TearDown() override {
    clock::setForTests(nullptr, nullptr);
    activity::resetForTests();
  }

  static void decide(HookResult r, int times, const std::string& name = "") {
    for (int i = 0; i < times; ++i) activity::record(HookOp::NewUserConn, r, name);
  }

  // The series as read now: result label -> counts, oldest minute first.
  static std::map<std::string, std::vector<long>> series(std::int64_t* startMs = nullptr) {
    json::Node doc;
    EXPECT_TRUE(json::parseWhole(activity::activityJSON("", 0), doc));
    std::map<std::string, std::vector<long>> out;
    for (const auto& [key, node] : doc.members) {
      if (key != "series") continue;
      for (const auto& [label, values] : node.members) {
        if (label == "start" && startMs) *startMs = std::stoll(values.text);
        if (values.kind != json::Kind::Array) continue;
        for (const auto& v : values.items) out[label].push_back(std::stol(v.text));
      }
    }
    return out;
  }
  // The last `n` minutes of one result, oldest first.
  static std::vector<long> last(const std::string& label, std::size_t n) {
    auto s = series()[label];
    EXPECT_EQ(s.size(), activity::kMinutes);
    return std::vector<long>(s.end() - static_cast<long>(n), s.end());
  }
};

}  // namespace

TEST_F(MinuteSeries, EachMinuteCountsItsOwnDecisions) {
  decide(HookResult::Allowed, 3, "web");
  decide(HookResult::InvalidJSON, 1);
  fakeNow += 2min;  // the minute between has no decision
  decide(HookResult::Blocked, 2, "db");
  decide(HookResult::Allowed, 1);
  EXPECT_EQ(last("allowed", 3), (std::vector<long>{3, 0, 1}));
  EXPECT_EQ(last("blocked", 3), (std::vector<long>{0, 0, 2}));
  EXPECT_EQ(last("invalid_json", 3), (std::vector<long>{1, 0, 0}));
  EXPECT_EQ(last("expired", 3), (std::vector<long>{0, 0, 0}));
  EXPECT_EQ(last("not_allowed", 3), (std::vector<long>{0, 0, 0}));

  // The series starts 1439 minutes before the current one, on a minute.
  std::int64_t start = 0;
  series(&start);
  const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(fakeNow.time_since_epoch()).count();
  EXPECT_EQ(start, (nowMs / 60000 - 1439) * 60000);

  // Minutes go on without decisions: the counts move back in the series.
  fakeNow += 5min;
  EXPECT_EQ(last("allowed", 8), (std::vector<long>{3, 0, 1, 0, 0, 0, 0, 0}));
}

TEST_F(MinuteSeries, ABucketUsedAgainADayLaterStartsAfresh) {
  decide(HookResult::Expired, 4, "old");
  fakeNow += 24h;  // the same bucket of the ring
  EXPECT_EQ(last("expired", 1), (std::vector<long>{0}));
  decide(HookResult::Expired, 1, "old");
  auto s = series()["expired"];
  long total = 0;
  for (long v : s) total += v;
  EXPECT_EQ(total, 1);
  EXPECT_EQ(s.back(), 1);
}

TEST_F(MinuteSeries, ClockSteppedBackForgetsTheMinutesToComeAgain) {
  decide(HookResult::Allowed, 2, "a");  // minute M
  fakeNow += 1min;
  decide(HookResult::Allowed, 5, "a");  // M+1
  fakeNow += 1min;
  decide(HookResult::NotAllowed, 7, "b");  // M+2
  fakeNow -= 90s;                          // back into M+1 (as an NTP step would)
  decide(HookResult::Blocked, 1, "a");
  // Read at M+1: M and M+1 as counted; M+2 is in the future.
  EXPECT_EQ(last("allowed", 2), (std::vector<long>{2, 5}));
  EXPECT_EQ(last("blocked", 2), (std::vector<long>{0, 1}));
  fakeNow += 60s;  // M+2 again: its earlier 7 are gone
  decide(HookResult::NotAllowed, 1, "b");
  EXPECT_EQ(last("not_allowed", 3), (std::vector<long>{0, 0, 1}));
  EXPECT_EQ(last("allowed", 3), (std::vector<long>{2, 5, 0}));

  // A step forward by more than a day leaves nothing of before.
  fakeNow += 30h;
  decide(HookResult::Allowed, 1, "a");
  long total = 0;
  for (const auto& [label, values] : series())
    for (long v : values) total += v;
  EXPECT_EQ(total, 1);
}

TEST_F(MinuteSeries, NamesTooLongForTheListStillCount) {
  decide(HookResult::Allowed, 1, std::string(activity::kMaxRecordedName + 1, 'x'));
  decide(HookResult::Allowed, 1, std::string(activity::kMaxRecordedName, 'y'));
  EXPECT_EQ(last("allowed", 1), (std::vector<long>{2}));
  json::Node doc;
  ASSERT_TRUE(json::parseWhole(activity::activityJSON("", 10), doc));
  std::map<std::string, std::string> top;
  std::size_t listed = 0;
  for (const auto& [key, node] : doc.members) {
    top[key] = node.text;
    if (key == "names") listed = node.items.size();
  }
  EXPECT_EQ(top["unrecorded"], "1");
  EXPECT_EQ(top["seen"], "1");
  EXPECT_EQ(listed, 1u);
}

// Events of every name length pass through the thread's ring many times over
// (it wraps every megabyte): each decision lands on its own name, and when the
// ring is full a decision is counted as unrecorded, never lost or misread.
TEST_F(MinuteSeries, EveryDecisionReachesItsNameAcrossTheRingsWraps) {
  std::map<std::string, long> want;
  long total = 0;
  for (int round = 0; round < 30; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // 600 names of lengths 1 to 256.
      const int k = i % 600;
      std::string name = std::to_string(k);
      name.resize(1 + static_cast<std::size_t>(k * 37 % activity::kMaxRecordedName), static_cast<char>('a' + k % 26));
      activity::record(HookOp::NewProxy, HookResult::Blocked, name);
      ++want[name];
      ++total;
    }
    // Every other round read (and so drain) at once; otherwise leave it to the
    // drain thread, with the ring filling meanwhile.
    if (round % 2 == 0) activity::activityJSON("", 0);
  }
  json::Node doc;
  ASSERT_TRUE(json::parseWhole(activity::activityJSON("", activity::kMaxNames), doc));
  std::map<std::string, long> got;
  long unrecorded = -1;
  for (const auto& [key, node] : doc.members) {
    if (key == "unrecorded") unrecorded = std::stol(node.text);
    if (key != "names") continue;
    for (const auto& n : node.items) {
      std::string name;
      long blocked = 0;
      for (const auto& [k, v] : n.members) {
        if (k == "name") name = v.text;
        if (k == "counts")
          for (const auto& [r, c] : v.members)
            if (r == "blocked") blocked = std::stol(c.text);
      }
      got[name] = blocked;
    }
  }
  long counted = 0;
  for (const auto& [name, n] : got) {
    ASSERT_TRUE(want.count(name)) << "a name never recorded: " << name.substr(0, 40);
    EXPECT_LE(n, want[name]) << name.substr(0, 40);
    counted += n;
  }
  EXPECT_EQ(counted + unrecorded, total);
  EXPECT_GT(counted, total / 2);
}
