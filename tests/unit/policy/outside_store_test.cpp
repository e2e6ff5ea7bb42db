// The policy as a shared store hands it over: whole images swapped in (names
// unsorted and repeated, unusable entries refused), changes put in force in
// memory (the last change of a name counts, an unreadable date leaves no
// entry), and the snapshot files written from memory.
#include "tests/unit/policy/policy_test_util.h"

using namespace orvane;
using namespace policy_test;

class OutsideStore : public PolicyDirs {};

TEST_F(OutsideStore, ImagesAreSwappedInWhole) {
  ASSERT_TRUE(addBlocked("gone"));
  PolicyImage img;
  for (const char* n : {"zeta", "alpha", "zeta", "mid"}) EXPECT_TRUE(img.addBlocked(n)) << n;
  for (const char* n : {"", "#x", " padded"}) EXPECT_FALSE(img.addBlocked(n)) << '"' << n << '"';
  EXPECT_TRUE(img.addExpiry("old", "01-01-2000"));
  EXPECT_FALSE(img.addExpiry("bad", "31-02-2030"));
  EXPECT_FALSE(img.addExpiry("bad", "2030-01-01"));
  img.allowlistOnly = true;
  replacePolicy(img);
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  EXPECT_FALSE(isBlocked("gone"));
  EXPECT_TRUE(isExpired("old"));
  EXPECT_FALSE(hasExpiryEntry("bad"));
  EXPECT_TRUE(getExpiryAllowlistOnly());
}

TEST_F(OutsideStore, ChangesApplyInOrderAndBadOnesCountAsAbsent) {
  using K = PolicyChange::Kind;
  ASSERT_TRUE(addExpiry("dated", "01-01-2030"));
  const std::vector<PolicyChange> changes = {
      {K::Blocked, "a", true, ""},     {K::Blocked, "b", true, ""}, {K::Blocked, "a", false, ""},
      {K::Expiry, "e", true, "02-03-2031"}, {K::Expiry, "dated", true, "not a date"},
      {K::AllowlistOnly, "", true, ""}, {K::Blocked, "#c", true, ""},
  };
  EXPECT_FALSE(applyPolicyChanges(changes));  // two were left out
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(getExpiryDateStr("e"), "02-03-2031");
  EXPECT_FALSE(hasExpiryEntry("dated"));
  EXPECT_TRUE(getExpiryAllowlistOnly());
  EXPECT_TRUE(applyPolicyChanges({{K::AllowlistOnly, "", false, ""}}));
  EXPECT_FALSE(getExpiryAllowlistOnly());
}

TEST_F(OutsideStore, SnapshotWritesTheFilesFromMemory) {
  PolicyImage img;
  ASSERT_TRUE(img.addBlocked("web"));
  ASSERT_TRUE(img.addExpiry("api", "05-06-2030"));
  img.allowlistOnly = true;
  replacePolicy(img);
  ASSERT_EQ(writePolicySnapshot(), "");
  EXPECT_EQ(parseBlockedData(readFile(work + "/blocked_proxies.json")),
            (std::set<std::string>{"web"}));
  EXPECT_EQ(parseExpiryData(readFile(expiryFilePath())), (std::map<std::string, std::string>{{"api", "05-06-2030"}}));
  EXPECT_EQ(parsePluginSettings(readFile(pluginSettingsPath()), nullptr), std::optional<bool>(true));
}
