// The bounded table of seen names against a plain model (a map of names and a
// list in the order they were last seen): random decisions on more names than
// the table holds must leave the same names, in the same order, with the same
// fields and 24-hour counts; the least recently seen name is the one dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "plugin/activity/detail.h"

using namespace orvane::activity_detail;
using orvane::metrics::HookOp;
using orvane::metrics::HookResult;

namespace {

struct ModelEntry {
  std::int64_t first = 0, last = 0;
  HookOp op = HookOp::NewProxy;
  HookResult result = HookResult::Allowed;
  std::vector<std::pair<std::int64_t, HookResult>> decisions;  // since first seen
};

struct Model {
  std::size_t capacity;
  std::map<std::string, ModelEntry> names;
  std::list<std::string> recent;  // most recently seen first

  void record(const std::string& n, HookOp op, HookResult r, std::int64_t ms) {
    auto it = names.find(n);
    if (it != names.end()) {
      recent.remove(n);
    } else {
      if (names.size() == capacity) {
        names.erase(recent.back());
        recent.pop_back();
      }
      it = names.emplace(n, ModelEntry{ms, ms, op, r, {}}).first;
    }
    recent.push_front(n);
    // A record of another thread may arrive after a newer one: the newest
    // decision stays the last seen, the oldest the first.
    if (ms >= it->second.last) {
      it->second.last = ms;
      it->second.op = op;
      it->second.result = r;
    }
    it->second.first = std::min(it->second.first, ms);
    it->second.decisions.emplace_back(ms, r);
  }
  std::array<std::uint64_t, kNameResults> countsAt(const ModelEntry& e, std::int64_t nowStep) const {
    std::array<std::uint64_t, kNameResults> out{};
    for (auto [ms, r] : e.decisions) {
      const std::int64_t s = floorDiv(ms, kStepMs);
      if (s <= nowStep && s > nowStep - static_cast<std::int64_t>(kSteps)) ++out[static_cast<std::size_t>(r)];
    }
    return out;
  }
};

void expectSame(const SeenTable& t, const Model& m, std::int64_t nowStep, const std::string& what) {
  std::vector<std::string> order;
  t.forEachRecent([&](const Seen& e) {
    order.push_back(e.name);
    return true;
  });
  ASSERT_EQ(order, std::vector<std::string>(m.recent.begin(), m.recent.end())) << what;
  ASSERT_EQ(t.size(), m.names.size()) << what;
  for (const auto& [n, want] : m.names) {
    const Seen* got = t.find(n);
    ASSERT_NE(got, nullptr) << what << ": " << n;
    EXPECT_EQ(got->firstMs, want.first) << what << ": " << n;
    EXPECT_EQ(got->lastMs, want.last) << what << ": " << n;
    EXPECT_EQ(got->lastOp, want.op) << what << ": " << n;
    EXPECT_EQ(got->lastResult, want.result) << what << ": " << n;
    EXPECT_EQ(got->countsAt(nowStep), m.countsAt(want, nowStep)) << what << ": " << n;
  }
}

}  // namespace

TEST(SeenTable, RandomDecisionsMatchAModel) {
  std::mt19937 rng(2024);
  constexpr std::size_t kCapacity = 50;
  SeenTable t(kCapacity);
  Model m{kCapacity, {}, {}};
  std::int64_t ms = 1'780'000'000'000;
  const HookResult results[] = {HookResult::Allowed, HookResult::Blocked, HookResult::Expired,
                                HookResult::NotAllowed};
  for (int i = 0; i < 5000; ++i) {
    // Mostly a few seconds apart, now and then hours, so counts leave the window.
    ms += rng() % 100 == 0 ? static_cast<std::int64_t>(rng() % (10 * 3600)) * 1000 : rng() % 5000;
    // A skewed choice of names: some come back often, many rarely.
    const std::string name = "p" + std::to_string(rng() % 3 == 0 ? rng() % 20 : rng() % 200);
    const HookOp op = rng() % 2 ? HookOp::NewProxy : HookOp::NewUserConn;
    const HookResult r = results[rng() % 4];
    // Now and then a record of another thread that waited a little.
    const std::int64_t at = rng() % 4 == 0 ? ms - static_cast<std::int64_t>(rng() % 3000) : ms;
    t.record(name, op, r, at);
    m.record(name, op, r, at);
    if (i % 97 == 0 || i > 4990) expectSame(t, m, floorDiv(ms, kStepMs), "decision " + std::to_string(i));
  }
  // Read a day later: every count has left the window.
  expectSame(t, m, floorDiv(ms + 24 * 3600 * 1000, kStepMs), "a day later");
}

TEST(SeenTable, FullTableDropsTheLeastRecentlySeen) {
  SeenTable t(3);
  t.record("a", HookOp::NewProxy, HookResult::Allowed, 1000);
  t.record("b", HookOp::NewProxy, HookResult::Allowed, 2000);
  t.record("c", HookOp::NewProxy, HookResult::Allowed, 3000);
  t.record("a", HookOp::NewUserConn, HookResult::Blocked, 4000);  // a is now the most recent
  t.record("d", HookOp::NewProxy, HookResult::Allowed, 5000);     // b goes
  EXPECT_EQ(t.find("b"), nullptr);
  ASSERT_NE(t.find("a"), nullptr);
  EXPECT_EQ(t.find("a")->firstMs, 1000);
  t.record("b", HookOp::NewProxy, HookResult::Expired, 6000);  // back as new; c goes
  EXPECT_EQ(t.find("c"), nullptr);
  EXPECT_EQ(t.find("b")->firstMs, 6000);
  std::vector<std::string> order;
  t.forEachRecent([&](const Seen& e) {
    order.push_back(e.name);
    return true;
  });
  EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a"}));
}

TEST(SeenTable, ClockStepBackCountsInTheEarlierStep) {
  SeenTable t(4);
  const std::int64_t base = 400 * kStepMs;
  t.record("web", HookOp::NewProxy, HookResult::Allowed, base + 5 * kStepMs);
  t.record("web", HookOp::NewProxy, HookResult::Blocked, base + 2 * kStepMs);  // the clock went back
  t.record("web", HookOp::NewProxy, HookResult::Blocked, base - 10 * kStepMs);  // beyond the window
  const Seen* e = t.find("web");
  ASSERT_NE(e, nullptr);
  // The last seen stays the newest decision; the first seen is the oldest.
  EXPECT_EQ(e->lastMs, base + 5 * kStepMs);
  EXPECT_EQ(e->lastResult, HookResult::Allowed);
  EXPECT_EQ(e->firstMs, base - 10 * kStepMs);
  auto at = [&](std::int64_t step) { return e->countsAt(400 + step); };
  EXPECT_EQ(at(5), (std::array<std::uint64_t, kNameResults>{1, 1, 0, 0}));
  EXPECT_EQ(at(2), (std::array<std::uint64_t, kNameResults>{0, 1, 0, 0}));  // the later step is ahead of now
  EXPECT_EQ(at(12), (std::array<std::uint64_t, kNameResults>{1, 0, 0, 0}));  // step 402 is 10 behind, 405 is 7
  EXPECT_EQ(at(13), (std::array<std::uint64_t, kNameResults>{0, 0, 0, 0}));
}
