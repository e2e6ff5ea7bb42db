// The face a store other than the files builds on: the collections load from
// the installed store, every batch of edits reaches its commit as sorted
// single-entry changes plus the whole list after them, a refusal or an
// unreachable store leaves memory as it was, and changes from elsewhere are
// put in force in memory only. Also the hook's one-call verdict.
#include "tests/unit/policy/policy_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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

namespace {

// Throws as memory running out would, after the commit of a batch holding
// `gThrowAfter` (any batch when empty), once.
std::string gThrowAfter;
std::atomic<MapStore*> gLastStore{nullptr};
std::atomic<bool> gThrown{false};
void throwAfterCommit() {
  if (gThrown.load()) return;
  if (!gThrowAfter.empty()) {
    MapStore* s = gLastStore.load();
    const auto& last = s->blockedCommits.back();
    if (std::none_of(last.begin(), last.end(), [](const BlockedChange& c) { return c.name == gThrowAfter; })) return;
  }
  gThrown = true;
  throw std::bad_alloc();
}

// A store whose first commit waits until `waitFor` edits queue behind it (so
// that they form one batch), taking one edit a commit; a commit of `poison`
// throws something that is not a std::exception.
struct PartsStore : MapStore {
  std::size_t waitFor = 0;
  std::string poison;
  std::atomic<bool> saving{false};
  std::size_t mostChangesAtOnce() const override { return 2; }
  EditResult commitBlocked(const std::vector<BlockedChange>& c, const BlockedView& after) override {
    if (!saving.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (blockedEditsWaitingForTests() < waitFor && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
    }
    for (const BlockedChange& ch : c)
      if (ch.name == poison) throw 42;
    return MapStore::commitBlocked(c, after);
  }
};

// Adds "first", then `names` while the first save runs, all in one batch of
// one-edit parts; the status each add was answered with.
std::map<std::string, EditStatus> addInParts(PartsStore* s, const std::vector<std::string>& names) {
  s->waitFor = names.size();
  std::map<std::string, EditStatus> got;
  std::mutex mu;
  auto add = [&](const std::string& n) {
    EditStatus st = addBlocked(n).status;
    std::lock_guard lock(mu);
    got[n] = st;
  };
  std::thread first(add, "first");
  while (!s->saving.load()) std::this_thread::yield();
  std::vector<std::thread> more;
  for (const std::string& n : names) more.emplace_back(add, n);
  first.join();
  for (auto& t : more) t.join();
  return got;
}

}  // namespace

TEST_F(PolicyStoreFace, EachEditOfABatchInPartsIsAnsweredWithWhatHappenedToIt) {
  struct Case {
    const char* what;
    std::string poison;      // its commit throws a non-standard exception
    std::string throwAfter;  // memory runs out after its commit
  };
  const Case cases[] = {
      {"a part that throws something odd", "p2", ""},
      {"a part saved but not put in force", "", "p2"},
  };
  for (const Case& c : cases) {
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    auto owned = std::make_unique<PartsStore>();
    PartsStore* s = owned.get();
    s->poison = c.poison;
    usePolicyStore(std::move(owned));
    gLastStore = s;
    gThrown = false;
    gThrowAfter = c.throwAfter;
    if (!c.throwAfter.empty()) afterEachCommitForTests(throwAfterCommit);

    const std::map<std::string, EditStatus> got = addInParts(s, {"p1", "p2", "p3", "p4"});
    ASSERT_EQ(got.size(), 5u) << c.what;
    for (const auto& [name, status] : got) {
      const bool stored = s->blocked.count(name) && s->blocked[name];
      const bool saved = name == c.throwAfter;
      if (saved) {
        EXPECT_EQ(status, EditStatus::Saved) << c.what << ' ' << name;
        EXPECT_TRUE(stored) << c.what << ' ' << name;  // in force once the next part or edit comes
      } else {
        // Answered done exactly when the store has it and it is in force.
        EXPECT_EQ(status == EditStatus::Done, stored) << c.what << ' ' << name;
        EXPECT_EQ(status == EditStatus::Done, isBlocked(name)) << c.what << ' ' << name;
        if (status != EditStatus::Done) EXPECT_EQ(status, EditStatus::Failed) << c.what << ' ' << name;
      }
    }
    if (!c.poison.empty()) EXPECT_EQ(got.at(c.poison), EditStatus::Failed) << c.what;

    // The list is not left busy, and the next save carries what the store
    // took but memory had not.
    afterEachCommitForTests(nullptr);
    ASSERT_TRUE(addBlocked("next")) << c.what;
    EXPECT_TRUE(isBlocked("next")) << c.what;
    if (!c.throwAfter.empty()) {
      EXPECT_TRUE(isBlocked(c.throwAfter)) << c.what;
      EXPECT_NE(std::find(s->lastAfter.begin(), s->lastAfter.end(), c.throwAfter), s->lastAfter.end()) << c.what;
    }
  }
}

TEST_F(PolicyStoreFace, AFileSaveNotPutInForceStaysOnDiskAndComesInForceAtTheNextSaveOrReload) {
  for (const bool byReload : {false, true}) {
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    std::filesystem::remove(pathOf(Which::Blocked));
    loadPolicyAtStart();
    gThrowAfter.clear();
    gThrown = false;
    afterEachCommitForTests(throwAfterCommit);
    EXPECT_EQ(addBlocked("saved").status, EditStatus::Saved) << byReload;
    EXPECT_FALSE(isBlocked("saved")) << byReload;
    EXPECT_NE(readFile(pathOf(Which::Blocked)).find("\"saved\""), std::string::npos) << byReload;
    afterEachCommitForTests(nullptr);
    if (byReload) {
      reloadPolicy();
    } else {
      ASSERT_TRUE(addBlocked("later"));
      EXPECT_NE(readFile(pathOf(Which::Blocked)).find("\"later\""), std::string::npos);
    }
    EXPECT_TRUE(isBlocked("saved")) << byReload;
    EXPECT_NE(readFile(pathOf(Which::Blocked)).find("\"saved\""), std::string::npos) << byReload;
  }
}

TEST_F(PolicyStoreFace, AnEditAtAVersionHoldsOnlyWhileTheEntryIsThatVersion) {
  // A store shared with another writer: a change it is asked to check holds
  // only while the store's entry is what this host has.
  struct CheckingStore : MapStore {
    std::vector<ExpiryChange> last;
    int commits = 0;
    EditResult commitExpiry(const std::vector<ExpiryChange>& c, const ExpiryView& after) override {
      ++commits;
      last = c;
      for (const ExpiryChange& ch : c) {
        if (!ch.checked) continue;
        EXPECT_TRUE(ch.guarded) << ch.name;
        const std::string shown = getExpiryDateStr(ch.name);
        const auto it = expiry.find(ch.name);
        if ((it == expiry.end() ? std::string() : it->second) != shown) {
          return {EditStatus::Refused, std::string(kChangedElsewhere)};
        }
      }
      return MapStore::commitExpiry(c, after);
    }
  };
  auto owned = std::make_unique<CheckingStore>();
  CheckingStore* s = owned.get();
  s->expiry = {{"web", "01-01-2030"}};
  usePolicyStore(std::move(owned));
  loadPolicyAtStart();

  struct Case {
    const char* what;
    std::function<EditResult()> edit;
    EditStatus status;
    std::string previous;   // the entry the edit found
    bool reachesStore;
    bool checked;           // asked of the store to check
    const char* dateAfter;  // web's date in memory afterwards ("" none)
  } cases[] = {
      {"at the version shown", [] { return addExpiry("web", "02-02-2030", 20300101); }, EditStatus::Done,
       "01-01-2030", true, true, "02-02-2030"},
      {"at a version gone", [] { return addExpiry("web", "03-03-2030", 20300101); }, EditStatus::Stale,
       "02-02-2030", false, false, "02-02-2030"},
      {"a remove at no entry", [] { return removeExpiry("web", 0); }, EditStatus::Stale, "02-02-2030", false, false,
       "02-02-2030"},
      {"an update at the version shown", [] { return updateExpiry("web", "web", "04-04-2030", 20300202); },
       EditStatus::Done, "02-02-2030", true, true, "04-04-2030"},
      {"without a version: replaces", [] { return addExpiry("web", "05-05-2030"); }, EditStatus::Done, "04-04-2030",
       true, false, "05-05-2030"},
      {"an add where none was", [] { return addExpiry("api", "06-06-2030", 0); }, EditStatus::Done, "", true, true,
       "05-05-2030"},
  };
  for (const auto& c : cases) {
    const int before = s->commits;
    s->last.clear();
    const EditResult r = c.edit();
    EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(c.status)) << c.what;
    EXPECT_EQ(r.previous, c.previous) << c.what;
    EXPECT_EQ(s->commits > before, c.reachesStore) << c.what;
    if (c.reachesStore) {
      ASSERT_EQ(s->last.size(), 1u) << c.what;
      EXPECT_EQ(s->last[0].checked, c.checked) << c.what;
    }
    EXPECT_EQ(getExpiryDateStr("web"), c.dateAfter) << c.what;
  }

  // Another writer changed the entry first; this host has not heard of it:
  // the store refuses the check, and the edit is Stale, not Refused.
  s->expiry["web"] = "09-09-2030";
  const EditResult r = updateExpiry("web", "web", "07-07-2030", 20300505);
  EXPECT_EQ(static_cast<int>(r.status), static_cast<int>(EditStatus::Stale));
  EXPECT_EQ(r.error, kChangedElsewhere);
  EXPECT_EQ(getExpiryDateStr("web"), "05-05-2030");
  // The same edit without a version holds, as it did before versions.
  EXPECT_TRUE(updateExpiry("web", "web", "07-07-2030"));

  // Block list: a name's version is whether it is listed.
  EXPECT_EQ(static_cast<int>(addBlocked("b", 1).status), static_cast<int>(EditStatus::Stale));
  EXPECT_TRUE(addBlocked("b", 0));
  EXPECT_EQ(addBlocked("b", 1).previous, "blocked");
  EXPECT_EQ(static_cast<int>(renameBlocked("b", "c", 0).status), static_cast<int>(EditStatus::Stale));
  EXPECT_EQ(static_cast<int>(renameBlocked("b", "b", 0).status), static_cast<int>(EditStatus::Stale));
  EXPECT_TRUE(renameBlocked("b", "c", 1));
  EXPECT_EQ(static_cast<int>(removeBlocked("b", 1).status), static_cast<int>(EditStatus::Stale));
  EXPECT_TRUE(isBlocked("c"));
}

namespace {

std::mutex heardMu;
std::vector<std::pair<PolicyCollection, std::uint64_t>> heard;
void hear(PolicyCollection c, std::uint64_t revision) {
  std::lock_guard lock(heardMu);
  heard.emplace_back(c, revision);
}
// The collections heard since the last call, in order, each checked to carry
// its collection's revision as it is now or was on the way there.
std::vector<PolicyCollection> heardSinceLast() {
  std::lock_guard lock(heardMu);
  std::vector<PolicyCollection> out;
  for (auto& [c, revision] : heard) {
    EXPECT_LE(revision, policyRevision(c));
    out.push_back(c);
  }
  heard.clear();
  return out;
}

}  // namespace

TEST_F(PolicyStoreFace, EveryChangeInForceIsHeardOnceWithItsCollectionAndNothingElseIs) {
  using C = PolicyCollection;
  MapStore* s = install();
  loadPolicyAtStart();
  onPolicyChange(hear);
  heardSinceLast();
  const std::uint64_t before = policyRevision(C::Blocked);
  struct Case {
    const char* what;
    std::function<void()> step;
    std::vector<C> want;
  } cases[] = {
      {"an edit", [] { ASSERT_TRUE(addBlocked("a")); }, {C::Blocked}},
      {"a refused edit", [] { EXPECT_EQ(renameBlocked("nope", "x").status, EditStatus::Refused); }, {}},
      {"a stale edit", [] { EXPECT_EQ(addBlocked("b", 1).status, EditStatus::Stale); }, {}},
      {"an expiry edit", [] { ASSERT_TRUE(addExpiry("e", "01-01-2030")); }, {C::Expiry}},
      {"the switch", [] { EXPECT_EQ(saveExpiryAllowlistOnly(true), ""); }, {C::Settings}},
      {"an unreachable store", [s] {
         s->down = true;
         EXPECT_EQ(addBlocked("c").status, EditStatus::Unavailable);
         EXPECT_EQ(addExpiry("c", "01-01-2030").status, EditStatus::Unavailable);
         EXPECT_NE(saveExpiryAllowlistOnly(false), "");
         s->down = false;
       }, {}},
      {"changes from elsewhere", [] {
         applyBlockedChanges({{"w", true}});
         applyExpiryChanges({{"w", "05-05-2031"}});
         applyAllowlistOnly(false);
       }, {C::Blocked, C::Expiry, C::Settings}},
      {"a reload", [] { reloadPolicy(); }, {C::Blocked, C::Expiry, C::Settings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.step();
    std::vector<C> got = heardSinceLast();
    std::erase(got, C::Users);  // the users follow the files here, whatever the store
    EXPECT_EQ(got, c.want);
  }
  EXPECT_GT(policyRevision(C::Blocked), before);
  onPolicyChange(nullptr);
}
