// The plugin settings file: decoding, the start-up load with its log lines,
// and the written bytes of a save.
#include "plugin/base/settings.h"
#include "tests/unit/policy/policy_test_util.h"

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Follows the allowlist-only flag from raw text to the file and back. The first test hands strings
// to parsePluginSettings without a file; the others use the fixture's plugin directory, where they
// load with loadSettingsAtStart or reloadPolicy, or write with saveExpiryAllowlistOnly, and read
// the result through getExpiryAllowlistOnly. The flag is shared by the whole process, so a test
// sets it to the opposite of what it expects where a stale value could hide a failure. A change of
// PLUGIN_DIR is followed by initSettings.
TEST(PluginSettingsData, Decoding) {
  struct Case {
    std::string data;
    // A missing key and a lone null both give false, not nullopt. Keys match in any letter case
    // and a later one wins, so true followed by false under another spelling gives false; a later
    // null changes nothing, so true followed by null stays true.
    std::optional<bool> want;  // nullopt: does not decode
  } cases[] = {
      {R"({"expiryAllowlistOnly": true})", true},
      {R"({"expiryAllowlistOnly": false})", false},
      {R"({"ExpiryAllowlistOnly": true})", true},
      {R"({"EXPIRYALLOWLISTONLY": true})", true},
      {" \n\t{\"expiryAllowlistOnly\": true}\r\n ", true},
      {R"({"expiryAllowlistOnly": null})", false},
      {R"({"expiryAllowlistOnly": true, "expiryAllowlistOnly": null})", true},
      {R"({"expiryAllowlistOnly": true, "ExpiryAllowlistOnly": false})", false},
      {R"({"other": [1, {"x": "y"}], "expiryAllowlistOnly": true})", true},
      {R"({})", false},
      {"null", false},
      {R"({"expiryAllowlistOnly": "true"})", std::nullopt},
      {R"({"expiryAllowlistOnly": 1})", std::nullopt},
      {R"({"expiryAllowlistOnly": true} x)", std::nullopt},
      {R"({"expiryAllowlistOnly": true}{})", std::nullopt},
      {R"({"expiryAllowlistOnly": })", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"[]", std::nullopt},
      {"true", std::nullopt},
      {R"("text")", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string err;
    std::optional<bool> got = parsePluginSettings(c.data, &err);
    EXPECT_EQ(got, c.want) << c.data;
    // Checks both directions: a text that decodes leaves err empty, and one that does not must
    // give a reason.
    EXPECT_EQ(err.empty(), c.want.has_value()) << c.data << " -> " << err;
  }
}

class PluginSettingsFile : public PolicyDirs {
 protected:
  // Built from the fixture's directory, not from pluginSettingsPath, so the expected place does
  // not depend on the code under test.
  std::string path() const { return plugin + "/plugin_settings.json"; }
  // Loads with the flag on beforehand, so that a load that leaves it off is seen.
  std::string load() {
    setExpiryAllowlistOnly(true);
    CaptureStderr();
    loadSettingsAtStart();
    return GetCapturedStderr();
  }
};

TEST_F(PluginSettingsFile, Path) {
  EXPECT_EQ(pluginSettingsPath(), plugin + "/plugin_settings.json");
  ::setenv("PLUGIN_DIR", (plugin + "//").c_str(), 1);
  // The two trailing slashes in PLUGIN_DIR must not show up in the path.
  initSettings();
  EXPECT_EQ(pluginSettingsPath(), plugin + "/plugin_settings.json");
}

TEST_F(PluginSettingsFile, LoadOutcomes) {
  // A missing file is a normal start: nothing is logged, and the flag that load() turned on goes
  // off.
  EXPECT_EQ(load(), "");  // no file
  EXPECT_FALSE(getExpiryAllowlistOnly());

  struct Case {
    std::string data;
    bool flag;
    // Separate from the flag, because a damaged file can still turn it on: with "true} trailing"
    // the start-up load logs a parse error and keeps true, although parsePluginSettings rejects
    // such a text as a whole.
    bool parseLog;
  } cases[] = {
      {"{\n  \"expiryAllowlistOnly\": true\n}\n", true, false},
      {R"({"ExpiryAllowlistOnly": true})", true, false},
      {"{}", false, false},
      {"null", false, false},
      {R"({"expiryAllowlistOnly": "true"})", false, true},
      {"", false, true},
      // Damaged: the last value read whole before the damage stays
      {R"({"expiryAllowlistOnly": true} trailing)", true, true},
      {R"({"expiryAllowlistOnly": true, "x)", true, true},
      {R"({"expiryAllowlistOnly": tr)", false, true},
  };
  for (const auto& c : cases) {
    writeFile(path(), c.data);
    std::string log = load();
    EXPECT_EQ(getExpiryAllowlistOnly(), c.flag) << c.data;
    if (c.parseLog) {
      const std::string prefix = " plugin settings parse " + path() + ": ";
      EXPECT_NE(log.find(prefix), std::string::npos) << c.data << " -> " << log;
      // The 1 stands for the closing newline. A log that ended in the prefix and a newline would
      // have exactly this size, so being greater requires at least one character of reason.
      EXPECT_GT(log.size(), log.find(prefix) + prefix.size() + 1) << "the reason is missing: " << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(log, "") << c.data;
    }
  }

  fs::remove(path());
  // With a directory in its place the file fails at reading, not at parsing. No value was read
  // before the failure, so the flag ends up off.
  fs::create_directory(path());
  std::string log = load();
  EXPECT_NE(log.find(" plugin settings read " + path() + ": read " + path() +
                     ": is a directory; allowlist-only is off because the file is damaged\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(getExpiryAllowlistOnly());
}

// A value other than true or false is named in a warning. At start nothing
// else is in force, so the flag is off (or what a whole value before the
// damage said); at a reload the value in force stays.
TEST_F(PluginSettingsFile, AValueNeitherTrueNorFalseIsNamedAndKeepsTheFlag) {
  struct Case {
    std::string data;
    // The value as typed in the file, with its quotes and escapes. A long one is cut to 40
    // characters plus "...": the unclosed string of 50 letters shows its opening quote and 39
    // letters.
    std::string named;  // "" when the warning names no value
    bool atStart;       // the flag after the start-up load
  } cases[] = {
      {R"({"expiryAllowlistOnly": "yes"})", R"("yes")", false},
      {R"({"expiryAllowlistOnly": TRUE})", "TRUE", false},
      {R"({"expiryallowlistonly": True, "x": 1})", "True", false},
      {R"({"expiryAllowlistOnly": "true"})", R"("true")", false},
      {R"({"expiryAllowlistOnly": 1})", "1", false},
      {R"({"expiryAllowlistOnly": on})", "on", false},
      {R"({"expiryAllowlistOnly": true, "expiryAllowlistOnly": "on"})", R"("on")", true},
      {R"({"expiryAllowlistOnly": ")" + std::string(50, 'a'), "\"" + std::string(39, 'a') + "...", false},
      {R"({"expiryAllowlistOnly": "a\u0001b"})", R"("a\u0001b")", false},
      {R"({"expiryAllowlistOnly": true} trailing)", "", true},
  };
  for (const auto& c : cases) {
    writeFile(path(), c.data);
    const std::string log = load();
    EXPECT_EQ(getExpiryAllowlistOnly(), c.atStart) << c.data;
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << c.data << " -> " << log;
    const std::string note = "expiryAllowlistOnly is " + c.named + ", not true or false";
    if (c.named.empty())
      EXPECT_EQ(log.find("not true or false"), std::string::npos) << c.data << " -> " << log;
    else
      EXPECT_NE(log.find(note), std::string::npos) << c.data << " -> " << log;

    // At a reload, the flag in force is kept, whichever it is.
    for (bool held : {true, false}) {
      // Trying both values shows that the file has no say here. For true followed by "on", the
      // start-up load gives true, but a reload with the flag off must leave it off.
      setExpiryAllowlistOnly(held);
      CaptureStderr();
      reloadPolicy();
      const std::string again = GetCapturedStderr();
      EXPECT_EQ(getExpiryAllowlistOnly(), held) << c.data;
      // The log is searched, not compared whole, because reloadPolicy handles the two lists as
      // well.
      EXPECT_NE(again.find("reload: kept plugin settings (expiryAllowlistOnly " + std::string(held ? "true" : "false")),
                std::string::npos)
          << c.data << " -> " << again;
      if (!c.named.empty()) EXPECT_NE(again.find(note), std::string::npos) << c.data << " -> " << again;
    }
  }
}

TEST_F(PluginSettingsFile, SaveWritesTheFlagThenPutsItInForce) {
  ASSERT_EQ(saveExpiryAllowlistOnly(true), "");
  EXPECT_TRUE(getExpiryAllowlistOnly());
  std::string on = readFile(path());
  EXPECT_EQ(on, "{\n  \"expiryAllowlistOnly\": true\n}\n");
  EXPECT_EQ(on.size(), 34u);
  // The fixture sets the umask to 022, so this mode does not depend on the shell that runs the
  // tests.
  EXPECT_EQ(modeOf(path()), 0644u);

  ASSERT_EQ(saveExpiryAllowlistOnly(false), "");
  EXPECT_FALSE(getExpiryAllowlistOnly());
  std::string off = readFile(path());
  EXPECT_EQ(off, "{\n  \"expiryAllowlistOnly\": false\n}\n");
  EXPECT_EQ(off.size(), 35u);

  ASSERT_EQ(saveExpiryAllowlistOnly(true), "");
  // Changes memory and not the file, so the true seen after the load must come from disk.
  setExpiryAllowlistOnly(false);
  loadSettingsAtStart();
  EXPECT_TRUE(getExpiryAllowlistOnly()) << "what was saved loads back";
}

TEST_F(PluginSettingsFile, FailedSaveNamesOperationPathAndReasonAndChangesNothing) {
  ::setenv("PLUGIN_DIR", (root + "/missing").c_str(), 1);
  initSettings();
  const std::string missing = root + "/missing/plugin_settings.json";
  CaptureStderr();
  EXPECT_EQ(saveExpiryAllowlistOnly(true), "open " + missing + ": no such file or directory");
  std::string log = GetCapturedStderr();
  EXPECT_FALSE(getExpiryAllowlistOnly()) << "a value that is not on disk is not in force";
  // The save does not create a missing plugin directory.
  EXPECT_FALSE(exists(root + "/missing"));
  EXPECT_NE(log.find(" save " + missing + " failed (set expiryAllowlistOnly true): open " + missing +
                     ": no such file or directory; the change is not in force\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  ::setenv("PLUGIN_DIR", plugin.c_str(), 1);
  // path() always names the fixture's plugin directory, so PLUGIN_DIR has to point there again
  // before the second failure, a directory where the file should be.
  initSettings();
  fs::create_directory(path());
  CaptureStderr();
  EXPECT_EQ(saveExpiryAllowlistOnly(true), "open " + path() + ": is a directory");
  GetCapturedStderr();
  EXPECT_FALSE(getExpiryAllowlistOnly());
}
