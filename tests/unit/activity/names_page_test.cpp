// Pages of the seen names read through the activity reply: following "next"
// lists every name exactly once, most recently seen first (names seen in the
// same millisecond in the order recorded, newest first), also while names are
// seen again between pages; a page never exceeds its maximum; and the name
// search agrees with a plain substring test on texts made to trip a naive or
// a wrong linear-time search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <set>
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

struct Page {
  std::vector<std::string> names;
  std::optional<std::string> next;
  long matched = -1;
};

Page read(std::string_view q, std::size_t limit, const std::optional<std::string>& after = std::nullopt) {
  activity::Cursor c;
  if (after) EXPECT_TRUE(activity::parseCursor(*after, c)) << *after;
  json::Node doc;
  Page p;
  EXPECT_TRUE(json::parseWhole(activity::activityJSON(q, limit, after ? &c : nullptr), doc));
  for (const auto& [key, node] : doc.members) {
    if (key == "matched") p.matched = std::stol(node.text);
    if (key == "next" && node.kind == json::Kind::String) p.next = node.text;
    if (key != "names") continue;
    for (const auto& n : node.items)
      for (const auto& [k, v] : n.members)
        if (k == "name") p.names.push_back(v.text);
  }
  return p;
}

// Every name of q's matches, page after page.
std::vector<std::string> readAll(std::string_view q, std::size_t limit, std::size_t* pages = nullptr) {
  std::vector<std::string> all;
  std::optional<std::string> after;
  std::size_t n = 0;
  for (;;) {
    Page p = read(q, limit, after);
    ++n;
    EXPECT_LE(p.names.size(), limit);
    all.insert(all.end(), p.names.begin(), p.names.end());
    if (!p.next) break;
    EXPECT_EQ(p.names.size(), limit) << "only a full page has a next one";
    after = p.next;
    if (n > 100000) break;
  }
  if (pages) *pages = n;
  return all;
}

class NamesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeNow = activity::Clock::time_point{} + 1'797'242'400s;
    clock::setForTests(fakeClock, nullptr);
    activity::resetForTests();
  }
  void TearDown() override {
    clock::setForTests(nullptr, nullptr);
    activity::resetForTests();
  }
  static void see(const std::string& name) { activity::record(HookOp::NewProxy, HookResult::Allowed, name); }
};

}  // namespace

TEST_F(NamesPage, FollowingNextListsEveryNameOnceNewestFirst) {
  // 2,500 names, three to a millisecond, so that ties are the common case.
  std::vector<std::string> recorded;
  for (int i = 0; i < 2500; ++i) {
    if (i % 3 == 0) fakeNow += 1ms;
    recorded.push_back("n" + std::to_string(i));
    see(recorded.back());
  }
  const std::vector<std::string> want(recorded.rbegin(), recorded.rend());
  // Page sizes that cut through ties (none a multiple of three); each page
  // walks the table, so very small pages would make this a long test under
  // the thread sanitizer.
  for (std::size_t limit : {1000u, 61u, 7u}) {
    std::size_t pages = 0;
    EXPECT_EQ(readAll("", limit, &pages), want) << "limit " << limit;
    EXPECT_EQ(pages, (2500 + limit - 1) / limit) << "limit " << limit;
  }
  // A search pages the same way over its matches only.
  std::vector<std::string> nines;
  for (const auto& n : want)
    if (n.find('9') != std::string::npos) nines.push_back(n);
  EXPECT_EQ(readAll("9", 50), nines);
}

TEST_F(NamesPage, NamesSeenAgainBetweenPagesAreNotListedTwiceNorSkipOthers) {
  for (int i = 0; i < 300; ++i) {
    fakeNow += 1ms;
    see("p" + std::to_string(i));
  }
  Page first = read("", 100);
  ASSERT_EQ(first.names.size(), 100u);
  ASSERT_TRUE(first.next);
  // Seen again: two of the first page, two of those still to come. They move
  // ahead of the cursor; the rest keeps its order.
  fakeNow += 1ms;
  for (const char* n : {"p299", "p250", "p100", "p5"}) see(n);
  std::vector<std::string> rest;
  std::optional<std::string> after = first.next;
  while (after) {
    Page p = read("", 100, after);
    rest.insert(rest.end(), p.names.begin(), p.names.end());
    after = p.next;
  }
  std::vector<std::string> want;
  for (int i = 199; i >= 0; --i)
    if (i != 100 && i != 5) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(rest, want);
  // Read again from the start, they come first, newest first.
  EXPECT_EQ(std::vector<std::string>(read("", 4).names), (std::vector<std::string>{"p5", "p100", "p250", "p299"}));
}

TEST_F(NamesPage, APageNeverExceedsItsMaximum) {
  for (int i = 0; i < 1500; ++i) see("m" + std::to_string(i));
  Page p = read("", std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(p.names.size(), activity::kMaxPageNames);
  EXPECT_EQ(p.matched, 1500);
  ASSERT_TRUE(p.next);
  EXPECT_EQ(read("", 0, p.next).names.size(), 0u);  // limit 0: the series alone
  EXPECT_EQ(read("", 1000, p.next).names.size(), 500u);
}

TEST_F(NamesPage, CursorsThatDoNotReadAreRefused) {
  activity::Cursor c;
  for (const char* bad : {"", ".", "1", "1.", ".1", "a.1", "1.b", "1.-2", "+1.2", "1.+2", "1.2.3", "1 .2",
                          "99999999999999999999.1", "1.99999999999999999999"})
    EXPECT_FALSE(activity::parseCursor(bad, c)) << bad;
  ASSERT_TRUE(activity::parseCursor("-1500.42", c));
  EXPECT_EQ(c.lastMs, -1500);
  EXPECT_EQ(c.seq, 42u);
}

TEST_F(NamesPage, SearchAgreesWithAPlainSubstringTest) {
  // Names and queries over a two-letter alphabet in both cases: many partial
  // matches, the texts on which a search that skips ahead wrongly misses.
  std::mt19937 rng(7);
  auto word = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "aAbB"[rng() % 4];
    return s;
  };
  std::set<std::string> names;
  while (names.size() < 400) names.insert(word(1 + rng() % 24));
  for (const auto& n : names) see(n);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> queries = {"aab", "abab", "aaaa", "abba", "bbab", "ABAab", "aabaab"};
  for (int i = 0; i < 200; ++i) queries.push_back(word(1 + rng() % 7));
  for (const auto& q : queries) {
    long want = 0;
    for (const auto& n : names)
      if (lower(n).find(lower(q)) != std::string::npos) ++want;
    EXPECT_EQ(read(q, 0).matched, want) << q;
  }
  // A query longer than any listed name can be matches nothing, and the
  // longest listed name is found by itself.
  const std::string longest(activity::kMaxRecordedName, 'z');
  see(longest);
  EXPECT_EQ(read(longest, 10).names, (std::vector<std::string>{longest}));
  EXPECT_EQ(read(longest + "z", 10).matched, 0);
}
