// Reloading the policy files while serving: new contents swapped in whole, a
// file that cannot be read or decoded keeps its collection, the log says
// which, and edits racing a reload never leave memory and file disagreeing.
#include "tests/unit/policy/policy_test_util.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Puts policy files from the fixture's tree in force with the start-up loads, changes them on
// disk, calls reloadPolicy and compares what the getters return with what is expected. loadAll has
// to come before the change, since its result is the state a failed reload must fall back on. The
// lists are compared as sets and maps, so their order does not matter.
class Reload : public PolicyDirs {
 public:
  // These paths are public because the damage lambdas below run inside a class derived from Reload
  // and call them through a Reload&, which C++ forbids for protected members.
  std::string blockedFile() const { return work + "/blocked_proxies.json"; }
  std::string expiryFile() const { return plugin + "/expiry_proxies.json"; }
  std::string settingsFile() const { return plugin + "/plugin_settings.json"; }

 protected:

  void loadAll() {
    loadBlockedAtStart();
    loadExpiryAtStart();
    loadSettingsAtStart();
  }
  // Returns just what reloadPolicy logs. GoogleTest allows one stderr capture at a time, so do not
  // call this while another capture is open.
  std::string reload() {
    CaptureStderr();
    reloadPolicy();
    return GetCapturedStderr();
  }
  static std::set<std::string> blockedNow() {
    auto l = getBlockedList();
    return {l.begin(), l.end()};
  }
  static std::map<std::string, std::string> expiryNow() {
    std::map<std::string, std::string> m;
    for (const auto& e : getExpiryList()) m[e.name] = e.expiry;
    return m;
  }
};

TEST_F(Reload, NewContentsAreSwappedIn) {
  writeFile(blockedFile(), blockedFileBytes({"old"}));
  writeFile(expiryFile(), expiryFileBytes({{"old", "01-01-2030"}}));
  loadAll();
  // The hand-written form has one name per line; the # line is not a name, hence the count of 2 in
  // the log.
  writeFile(blockedFile(), "# by hand\nnew-a\nnew-b\n");
  writeFile(expiryFile(), expiryFileBytes({{"new", "02-02-2032"}}));
  writeFile(settingsFile(), "{\"expiryAllowlistOnly\": true}");
  std::string log = reload();
  EXPECT_EQ(blockedNow(), (std::set<std::string>{"new-a", "new-b"}));
  EXPECT_EQ(expiryNow(), (std::map<std::string, std::string>{{"new", "02-02-2032"}}));
  EXPECT_TRUE(getExpiryAllowlistOnly());
  EXPECT_NE(log.find(" reload: block list from " + blockedFile() + ": 2 names\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" reload: expiry list from " + expiryFile() + ": 1 entries\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" reload: plugin settings from " + settingsFile() + ": expiryAllowlistOnly true\n"),
            std::string::npos)
      << log;
  // Edits go on from the reloaded lists, to the same files.
  ASSERT_TRUE(addBlocked("after"));
  EXPECT_EQ(readFile(blockedFile()), blockedFileBytes({"after", "new-a", "new-b"}));
}

TEST_F(Reload, FileThatFailsKeepsItsCollection) {
  struct Case {
    const char* what;
    std::function<void(Reload&)> damage;
    std::string logged;  // part of the "kept" line
  } cases[] = {
      {"truncated JSON",
       [](Reload& t) {
         // The name x is complete before the cut, yet it must not reach the list: a partly decoded
         // file counts as failed.
         writeFile(t.blockedFile(), "{\n  \"names\": [\n    \"x\",\n");
         writeFile(t.expiryFile(), "{\n  \"expiry\": {\n    \"x\": \"01-01-2030\",\n");
         writeFile(t.settingsFile(), "{\"expiryAllowlistOnly\": tr");
       },
       " parse "},
      {"missing files",
       [](Reload& t) {
         fs::remove(t.blockedFile());
         fs::remove(t.expiryFile());
         fs::remove(t.settingsFile());
       },
       ": no such file or directory"},
      {"directories in their place",
       [](Reload& t) {
         for (const auto& f : {t.blockedFile(), t.expiryFile(), t.settingsFile()}) {
           fs::remove(f);
           fs::create_directory(f);
         }
       },
       ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : {blockedFile(), expiryFile(), settingsFile()}) fs::remove_all(f);
    writeFile(blockedFile(), blockedFileBytes({"a", "b"}));
    writeFile(expiryFile(), expiryFileBytes({{"e", "01-01-2031"}}));
    writeFile(settingsFile(), "{\"expiryAllowlistOnly\": true}");
    loadAll();
    c.damage(*this);
    std::string log = reload();
    EXPECT_EQ(blockedNow(), (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(expiryNow(), (std::map<std::string, std::string>{{"e", "01-01-2031"}}));
    EXPECT_TRUE(getExpiryAllowlistOnly());
    for (const std::string& kept : {std::string(" reload: kept the block list (2 names): "),
                                    std::string(" reload: kept the expiry list (1 entries): "),
                                    std::string(" reload: kept plugin settings (expiryAllowlistOnly true): ")}) {
      auto at = log.find(kept);
      ASSERT_NE(at, std::string::npos) << log;
      // The search is limited to the line that holds the kept text, so that a reason logged for
      // one file cannot pass for another's.
      EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(c.logged), std::string::npos) << log;
    }
  }
}

TEST_F(Reload, DamagedFileFoundAtReloadIsKeptBeforeTheNextSave) {
  writeFile(blockedFile(), blockedFileBytes({"a"}));
  loadAll();
  // The text breaks off after z. Memory keeps a and the save adds b, so the file becomes a and b,
  // while the .bak holds the damaged text byte for byte.
  const std::string damaged = "{\n  \"names\": [\n    \"a\",\n    \"z\"";
  writeFile(blockedFile(), damaged);
  reload();
  CaptureStderr();
  ASSERT_TRUE(addBlocked("b"));
  GetCapturedStderr();
  EXPECT_EQ(readFile(blockedFile() + ".bak"), damaged);
  EXPECT_EQ(readFile(blockedFile()), blockedFileBytes({"a", "b"}));
}

TEST_F(Reload, EditsRacingReloadsLeaveMemoryAndFileInAgreement) {
  writeFile(blockedFile(), blockedFileBytes({"base"}));
  writeFile(expiryFile(), expiryFileBytes({{"base", "01-01-2030"}}));
  loadAll();
  std::atomic<bool> stop{false};
  std::atomic<int> emptySeen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // Each thread edits its own seven names, so no thread undoes another's edit. Round 3
        // blocks t0-3 and removes its expiry; round 10 does the reverse. Round 0 removes a name
        // that was never added, which must also report success.
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i % 7);
        bool ok(i % 2 ? addBlocked(name) : removeBlocked(name));
        // The call stands before "&& ok" so that the expiry edit runs even when the block list
        // edit failed.
        ok = (i % 3 ? addExpiry(name, "02-02-2032") : removeExpiry(name)) && ok;
        EXPECT_TRUE(ok);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      // base is in both files from the start and no thread edits it, so a miss means that a reload
      // exposed an unfinished list.
      if (!isBlocked("base") || !hasExpiryEntry("base")) ++emptySeen;
    }
  });
  CaptureStderr();
  for (int i = 0; i < 40; ++i) reloadPolicy();
  stop = true;
  for (auto& th : threads) th.join();
  GetCapturedStderr();
  EXPECT_EQ(emptySeen.load(), 0) << "a reload never shows an empty or half list";
  // Which names survive depends on timing; what must hold is that the file has exactly the bytes
  // the list in memory produces.
  EXPECT_EQ(readFile(blockedFile()), blockedFileBytes(blockedNow()));
  EXPECT_EQ(readFile(expiryFile()), expiryFileBytes(expiryNow()));
  reloadPolicy();  // what is on disk is what was in memory
  EXPECT_EQ(readFile(blockedFile()), blockedFileBytes(blockedNow()));
}
