// The face a store other than the files builds on: the collections load from
// the installed store, every batch of edits reaches its commit as sorted
// single-entry changes plus the whole list after them, a refusal or an
// unreachable store leaves memory as it was, and changes from elsewhere are
// put in force in memory only. Also the hook's one-call verdict.
#include "tests/unit/policy/policy_test_util.h"

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <memory>

using namespace orvane;
using namespace policy_test;

namespace {

// A store held in maps; `down` makes every commit answer Unavailable.
struct MapStore : PolicyStore {
  std::map<std::string, bool> blocked;
  std::map<std::string, std::string> expiry;
  bool flag = false;
  bool down = false;
  std::vector<std::vector<BlockedChange>> blockedCommits;
  std::vector<std::string> lastAfter;

  std::string where(PolicyCollection) const override { return "map store"; }
  LoadResult loadBlocked(bool, BlockedEntries& out) override {
    for (auto& [n, on] : blocked)
      if (on) out.add("  " + n + " ");  // the owner trims
    out.add("#comment");
    return {false, "map", "", {"loaded from the map"}};
  }
  LoadResult loadExpiry(bool, ExpiryEntries& out) override {
    for (auto& [n, d] : expiry) out.add(n, expiryValueOf(d).value_or(ExpiryValue{}));
    return {false, "map", "", {}};
  }
  LoadResult loadSettings(bool, bool& on) override {
    on = flag;
    return {false, "map", "", {}};
  }
  EditResult commitBlocked(const std::vector<BlockedChange>& c, const BlockedView& after) override {
    if (down) return {EditStatus::Unavailable, "map store down"};
    blockedCommits.push_back(c);
    lastAfter.clear();
    after.forEach([&](std::string_view n) { lastAfter.emplace_back(n); });
    EXPECT_EQ(after.size(), lastAfter.size());
    for (const auto& ch : c) blocked[ch.name] = ch.listed;
    return {};
  }
  EditResult commitExpiry(const std::vector<ExpiryChange>& c, const ExpiryView&) override {
    if (down) return {EditStatus::Unavailable, "map store down"};
    for (const auto& ch : c) {
      if (ch.date.empty()) expiry.erase(ch.name);
      else expiry[ch.name] = ch.date;
    }
    return {};
  }
  EditResult commitAllowlistOnly(bool on) override {
    if (down) return {EditStatus::Unavailable, "map store down"};
    flag = on;
    return {};
  }
};

class PolicyStoreFace : public PolicyDirs {
 protected:
  MapStore* install() {
    auto s = std::make_unique<MapStore>();
    MapStore* raw = s.get();
    usePolicyStore(std::move(s));
    return raw;
  }
};

}  // namespace

TEST_F(PolicyStoreFace, LoadsCommitsAndChangesFromElsewhere) {
  MapStore* s = install();
  s->blocked = {{"b1", true}, {"b2", true}};
  s->expiry = {{"e1", "01-01-2000"}, {"bad", "31-02-2030"}};
  s->flag = true;
  loadPolicyAtStart();
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(getExpiryList().size(), 1u);  // the entry without a usable date is dropped
  EXPECT_TRUE(getExpiryAllowlistOnly());

  // Edits of one batch reach the store as sorted changes and the list after them.
  ASSERT_TRUE(renameBlocked("b1", "a0"));
  ASSERT_EQ(s->blockedCommits.size(), 1u);
  const auto& c = s->blockedCommits[0];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "a0");
  EXPECT_TRUE(c[0].listed);
  EXPECT_EQ(c[1].name, "b1");
  EXPECT_FALSE(c[1].listed);
  EXPECT_EQ(s->lastAfter, (std::vector<std::string>{"a0", "b2"}));
  EXPECT_EQ(renameBlocked("nope", "x").status, EditStatus::Refused);
  EXPECT_EQ(s->blockedCommits.size(), 1u);  // a refused edit commits nothing

  // An unreachable store: every kind of edit fails and memory stays.
  s->down = true;
  EditResult r = addBlocked("x");
  EXPECT_EQ(r.status, EditStatus::Unavailable);
  EXPECT_EQ(r.error, "map store down");
  EXPECT_FALSE(isBlocked("x"));
  EXPECT_EQ(addExpiry("x", "01-01-2030").status, EditStatus::Unavailable);
  EXPECT_FALSE(hasExpiryEntry("x"));
  EXPECT_EQ(saveExpiryAllowlistOnly(false), "map store down");
  EXPECT_TRUE(getExpiryAllowlistOnly());

  // Changes from elsewhere: in memory, nothing committed.
  applyBlockedChanges({{"w1", true}, {"b2", false}});
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"a0", "w1"}));
  applyExpiryChanges({{"w1", "05-05-2031"}, {"e1", ""}, {"w2", "not a date"}});
  EXPECT_EQ(getExpiryDateStr("w1"), "05-05-2031");
  EXPECT_FALSE(hasExpiryEntry("e1"));
  EXPECT_FALSE(hasExpiryEntry("w2"));
  applyAllowlistOnly(false);
  EXPECT_FALSE(getExpiryAllowlistOnly());
  EXPECT_EQ(s->blockedCommits.size(), 1u);

  // A reload asks the store again.
  s->down = false;
  s->blocked = {{"r1", true}};
  reloadPolicy();
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"r1"}));
}

TEST_F(PolicyStoreFace, VerdictTakesTheFirstRefusal) {
  ZoneGuard zone("UTC");
  ASSERT_TRUE(addBlocked("both"));
  ASSERT_TRUE(addExpiry("both", "01-01-2000"));
  ASSERT_TRUE(addExpiry("old", "01-01-2000"));
  ASSERT_TRUE(addExpiry("new", "01-01-2099"));
  struct Case {
    const char* name;
    bool allowlistOnly;
    AdmitDecision want;
    std::string_view reason;
  };
  const Case cases[] = {
      {"both", false, AdmitDecision::Blocked, "Proxy Blocked"},
      {"old", false, AdmitDecision::Expired, "Proxy Expired on 01-01-2000"},
      {"old", true, AdmitDecision::Expired, "Proxy Expired on 01-01-2000"},
      {"new", true, AdmitDecision::Allow, ""},
      {"other", false, AdmitDecision::Allow, ""},
      {"other", true, AdmitDecision::NotAllowed, "Proxy not allowed"},
  };
  for (const Case& c : cases) {
    setExpiryAllowlistOnly(c.allowlistOnly);
    AdmitVerdict v = admit(c.name);
    EXPECT_EQ(v.decision, c.want) << c.name << ' ' << c.allowlistOnly;
    EXPECT_EQ(v.reason().view(), c.reason) << c.name << ' ' << c.allowlistOnly;
  }
}

TEST_F(PolicyStoreFace, EditsArrivingDuringASaveShareTheNextSave) {
  // The first save is held until every other edit waits behind it; those
  // then go out together in one save.
  struct SlowStore : MapStore {
    int waitFor = 0;
    std::atomic<bool> saving{false};
    EditResult commitBlocked(const std::vector<BlockedChange>& c, const BlockedView& after) override {
      if (!saving.exchange(true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (blockedEditsWaitingForTests() < static_cast<std::size_t>(waitFor) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      }
      return MapStore::commitBlocked(c, after);
    }
  };
  auto owned = std::make_unique<SlowStore>();
  SlowStore* s = owned.get();
  s->waitFor = 6;
  usePolicyStore(std::move(owned));
  std::thread first([] { EXPECT_TRUE(addBlocked("first")); });
  while (!s->saving.load()) std::this_thread::yield();  // the first save runs
  std::vector<std::thread> more;
  for (int i = 0; i < 6; ++i) more.emplace_back([i] { EXPECT_TRUE(addBlocked("n" + std::to_string(i))); });
  first.join();
  for (auto& t : more) t.join();
  ASSERT_EQ(s->blockedCommits.size(), 2u);
  EXPECT_EQ(s->blockedCommits[0].size(), 1u);
  EXPECT_EQ(s->blockedCommits[1].size(), 6u);
  EXPECT_EQ(getBlockedList().size(), 7u);
}

TEST_F(PolicyStoreFace, ALosingRenameRefusesOnlyItselfAndLargeBatchesGoInParts) {
  // A store shared with another writer, which has removed "x" already (this
  // host has not heard of it yet), taking at most 8 changes a commit. The
  // first save is held until the other edits wait behind it as one batch.
  struct SharedStore : MapStore {
    std::size_t waitFor = 0;
    std::atomic<bool> saving{false};
    std::size_t mostChangesAtOnce() const override { return 8; }
    EditResult commitBlocked(const std::vector<BlockedChange>& c, const BlockedView& after) override {
      if (!saving.exchange(true)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (blockedEditsWaitingForTests() < waitFor && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      }
      EXPECT_LE(c.size(), 8u);
      for (const BlockedChange& ch : c) {
        // A rename holds while its old name is there and its new one is not.
        const bool there = blocked.count(ch.name) && blocked[ch.name];
        if (ch.guarded && there == ch.listed) return {EditStatus::Refused, "changed elsewhere"};
      }
      return MapStore::commitBlocked(c, after);
    }
  };
  auto owned = std::make_unique<SharedStore>();
  SharedStore* s = owned.get();
  s->blocked = {{"x", true}};
  usePolicyStore(std::move(owned));
  loadPolicyAtStart();
  s->blocked["x"] = false;
  s->waitFor = 12;

  std::thread first([] { EXPECT_TRUE(addBlocked("first")); });
  while (!s->saving.load()) std::this_thread::yield();
  std::vector<std::thread> more;
  std::atomic<int> renameStatus{-1};
  more.emplace_back([&] { renameStatus = static_cast<int>(renameBlocked("x", "y").status); });
  for (int i = 0; i < 11; ++i) more.emplace_back([i] { EXPECT_TRUE(addBlocked("n" + std::to_string(i))); });
  first.join();
  for (auto& t : more) t.join();

  EXPECT_EQ(renameStatus.load(), static_cast<int>(EditStatus::Refused));
  EXPECT_FALSE(s->blocked.count("y"));
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(isBlocked("n" + std::to_string(i))) << i;
  EXPECT_GE(s->blockedCommits.size(), 3u);  // "first", then the batch of 12 edits in parts
  for (const auto& commit : s->blockedCommits) {
    for (const BlockedChange& ch : commit) EXPECT_FALSE(ch.guarded) << ch.name;  // adds hold whatever was there
  }
}
