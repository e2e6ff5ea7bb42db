// The queries the admission hook asks: exact-byte name matching, the expiry
// entry and its date text, the allowlist-only flag, and loads replacing a
// collection whole while queries run.
#include "tests/unit/policy/policy_test_util.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

using namespace orvane;
using namespace policy_test;

class PolicyQueries : public PolicyDirs {};

TEST_F(PolicyQueries, BlockedNamesMatchExactBytes) {
  ASSERT_TRUE(addBlocked("web"));
  ASSERT_TRUE(addBlocked("caf\xC3\xA9"));
  EXPECT_TRUE(isBlocked("web"));
  EXPECT_TRUE(isBlocked(std::string_view("webserver", 3)));
  EXPECT_TRUE(isBlocked("caf\xC3\xA9"));
  for (const char* other : {"Web", "WEB", "web ", " web", "we", "", "cafe", "CAF\xC3\x89"}) {
    EXPECT_FALSE(isBlocked(other)) << '"' << other << '"';
  }
}

TEST_F(PolicyQueries, ExpiryEntryAndDateText) {
  ZoneGuard zone("Europe/Berlin");
  ASSERT_TRUE(addExpiry("web", "01-02-2000"));
  EXPECT_TRUE(hasExpiryEntry("web"));
  EXPECT_TRUE(isExpired("web"));
  EXPECT_EQ(getExpiryDateStr("web"), "01-02-2000");
  for (const char* other : {"Web", "web ", "none", ""}) {
    EXPECT_FALSE(hasExpiryEntry(other)) << other;
    EXPECT_FALSE(isExpired(other)) << other;
    EXPECT_EQ(getExpiryDateStr(other), "") << other;
  }
}

TEST_F(PolicyQueries, DateTextSurvivesAZoneChange) {
  {
    ZoneGuard zone("Pacific/Kiritimati");  // UTC+14
    ASSERT_TRUE(addExpiry("web", "15-08-2030"));
  }
  ZoneGuard zone("Pacific/Pago_Pago");  // UTC-11: the stored instant is on the 14th there
  EXPECT_EQ(getExpiryDateStr("web"), "15-08-2030");
  EXPECT_EQ(getExpiryList().at(0).expiry, "15-08-2030");
}

TEST_F(PolicyQueries, AllowlistFlag) {
  EXPECT_FALSE(getExpiryAllowlistOnly());
  setExpiryAllowlistOnly(true);
  EXPECT_TRUE(getExpiryAllowlistOnly());
  EXPECT_FALSE(exists(plugin + "/plugin_settings.json"));
  setExpiryAllowlistOnly(false);
  EXPECT_FALSE(getExpiryAllowlistOnly());
}

TEST_F(PolicyQueries, ResetEmptiesEverything) {
  ASSERT_TRUE(addBlocked("web"));
  ASSERT_TRUE(addExpiry("web", "01-01-2030"));
  setExpiryAllowlistOnly(true);
  loadBlockedAtStart();
  ASSERT_FALSE(blockedPath().empty());
  resetPolicyForTests();
  EXPECT_FALSE(isBlocked("web"));
  EXPECT_FALSE(hasExpiryEntry("web"));
  EXPECT_FALSE(getExpiryAllowlistOnly());
  EXPECT_EQ(blockedPath(), "");
}

TEST_F(PolicyQueries, LoadsReplaceTheCollectionWhole) {
  // Two block lists of the same size and no common name: a reader must always
  // see all of one of them.
  std::set<std::string> first, second;
  for (int i = 0; i < 200; ++i) {
    first.insert("first-" + std::to_string(i));
    second.insert("second-" + std::to_string(i));
  }
  const std::string file = work + "/blocked_proxies.json";
  writeFile(file, blockedFileBytes(first));
  loadBlockedAtStart();

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto list = getBlockedList();
        bool whole = list.size() == 200 &&
                     (std::equal(list.begin(), list.end(), first.begin()) ||
                      std::equal(list.begin(), list.end(), second.begin()));
        if (!whole) ++torn;
        ++reads;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    writeFile(file, blockedFileBytes(i % 2 ? first : second));
    loadBlockedAtStart();
  }
  while (reads.load() < 50) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(isBlocked("first-0"));  // the last load (i = 59) had the first list
  EXPECT_FALSE(isBlocked("second-0"));
}
