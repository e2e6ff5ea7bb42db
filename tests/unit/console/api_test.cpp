// The management API handlers called directly, against a policy kept in a
// temporary working directory and plugin directory: replies byte for byte and
// the files the edits leave behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

// A change handler answering through a record of its own, nothing audited.
Handler plain(ChangeHandler h) { return unauditedForTests(h, "test"); }

// One request and the exact reply to it. Steps of one run share the policy, so their order
// matters: a later reply depends on the edits before it.
struct Step {
  Handler handler;
  std::string method;
  std::string body;
  std::string reply;  // without the final newline
};

const std::string kOK = R"j({"ok":true})j";
// Covers text that does not parse and also well-formed JSON of the wrong type, such as a number
// where a name belongs.
const std::string kInvalid = R"j({"error":"Invalid JSON","ok":false})j";
const std::string kNameRequired = R"j({"error":"Name is required","ok":false})j";

class APITest : public ConsoleTest {
 protected:
  // Calls each handler directly, so the path is a filler and no routing takes part. A refused edit
  // still has status 200; the outcome is told by "ok" in the body.
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      Response w;
      s.handler(makeRequest(s.method, "/api/x", s.body), w);
      SCOPED_TRACE(s.method + " " + s.body);
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.get("Content-Type"), "application/json");
      EXPECT_EQ(w.body, s.reply + "\n");
    }
  }
};

TEST_F(APITest, BlockListEdits) {
  // The \t stands in a raw string, so the handler gets the JSON escape and must decode it before
  // trimming. Adding a name twice succeeds, and keys match in any letter case. "null" and an empty
  // object both count as a missing name. "#comment" is a name as far as the request goes but is
  // refused when stored, hence the other message. The list handler ignores method and body.
  run({
      {handleAPIList, "GET", "", R"j({"names":[]})j"},
      {plain(handleAPIAdd), "POST", R"j({"name":"  web \t"})j", kOK},
      {plain(handleAPIAdd), "POST", R"j({"name":"web"})j", kOK},
      {plain(handleAPIAdd), "POST", R"j({"NAME":"a<&>b"})j", kOK},
      {plain(handleAPIAdd), "POST", R"j({"name":"   "})j", kNameRequired},
      // U+3000 IDEOGRAPHIC SPACE is trimmed like any other space.
      {plain(handleAPIAdd), "POST", "{\"name\":\" \xE3\x80\x80 \"}", kNameRequired},
      {plain(handleAPIAdd), "POST", R"j({})j", kNameRequired},
      {plain(handleAPIAdd), "POST", "null", kNameRequired},
      {plain(handleAPIAdd), "POST", R"j({"name":"#comment"})j", R"j({"error":"Failed to save","ok":false})j"},
      {plain(handleAPIAdd), "POST", R"j({"name":5})j", kInvalid},
      {plain(handleAPIAdd), "POST", "", kInvalid},
      {plain(handleAPIAdd), "POST", "name=web", kInvalid},
      {plain(handleAPIAdd), "POST", R"j(["web"])j", kInvalid},
      {handleAPIList, "DELETE", "ignored", R"j({"names":["a\u003c\u0026\u003eb","web"]})j"},
  });
  // The two adds of "web" left one entry, and none of the refused names reached the file. Names
  // are sorted, with <, & and > escaped as in the reply.
  EXPECT_EQ(readFile(dir_ / "blocked_proxies.json"),
            "{\n  \"names\": [\n    \"a\\u003c\\u0026\\u003eb\",\n    \"web\"\n  ]\n}\n");

  const std::string notFound =
      R"j({"error":"Not found, duplicate name, or failed to save","ok":false})j";
  // Only the first rename changes the list. After it "web" is gone, "a<&>b" is taken, "#x" is not
  // usable and a missing newName is refused, all with one message. Renaming a name to itself
  // succeeds even when it is not on the list.
  run({
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":" web ","newName":" api "})j", kOK},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"web","newName":"x"})j", notFound},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"api","newName":"a<&>b"})j", notFound},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"api","newName":"#x"})j", notFound},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"api"})j", notFound},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"nope","newName":"nope"})j", kOK},
      {plain(handleAPIRenameBlocked), "POST", R"j({"oldName":"api","newName":7})j", kInvalid},
      {handleAPIList, "POST", "", R"j({"names":["a\u003c\u0026\u003eb","api"]})j"},
  });

  // Removing is idempotent: a name not on the list, or no name at all, is answered with success. A
  // malformed request gets a bare "ok": false here, without the error text the other edits give.
  run({
      {plain(handleAPIRemove), "POST", "not json", R"j({"ok":false})j"},
      {plain(handleAPIRemove), "POST", R"j({"name":["api"]})j", R"j({"ok":false})j"},
      {plain(handleAPIRemove), "POST", R"j({"name":"nope"})j", kOK},
      {plain(handleAPIRemove), "POST", R"j({})j", kOK},
      {plain(handleAPIRemove), "POST", R"j({"name":" api "})j", kOK},
      {plain(handleAPIRemove), "POST", R"j({"name":"a<&>b"})j", kOK},
      {handleAPIList, "PUT", "", R"j({"names":[]})j"},
  });
  // Removing the last name keeps the file and writes an empty array on one line.
  EXPECT_EQ(readFile(dir_ / "blocked_proxies.json"), "{\n  \"names\": []\n}\n");
}

TEST_F(APITest, EditsReportFailedWrites) {
  // A directory where the block list file should be and a plugin directory
  // below a regular file: every save fails, and nothing changes.
  std::filesystem::create_directory(dir_ / "blocked_proxies.json");
  // A path below a regular file cannot be created by any user, root included, which removing write
  // permission would not ensure.
  std::ofstream(dir_ / "not-a-dir") << "x";
  usePluginDir(dir_ / "not-a-dir" / "plugin");
  const std::string failed = R"j({"error":"Failed to save","ok":false})j";
  // The list read after the failed add is still empty, so a name that was not saved is not held in
  // memory either. Removing "web" fails although it is not on the list, where the same request
  // succeeds with a writable file: the reply depends on the save even when nothing is to be
  // removed.
  run({
      {plain(handleAPIAdd), "POST", R"j({"name":"web"})j", failed},
      {handleAPIList, "GET", "", R"j({"names":[]})j"},
      {plain(handleAPIRemove), "POST", R"j({"name":"web"})j", failed},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":"01-02-2030"})j",
       R"j({"error":"Failed to save or invalid date (use DD-MM-YYYY)","ok":false})j"},
      {handleAPIExpiryList, "GET", "", R"j({"items":[]})j"},
      {plain(handleAPIExpiryRemove), "POST", R"j({"name":"web"})j", failed},
  });
}

TEST_F(APITest, ExpiryEdits) {
  const std::string dateRequired =
      R"j({"error":"Expiry date is required (DD-MM-YYYY)","ok":false})j";
  // One text for a bad date, an unusable name and a failed write, so a client cannot tell them
  // apart by the reply.
  const std::string badDate =
      R"j({"error":"Failed to save or invalid date (use DD-MM-YYYY)","ok":false})j";
  const std::string updateFailed =
      R"j({"error":"Not found, duplicate name, invalid date (DD-MM-YYYY), or failed to save","ok":false})j";
  // The name is checked before the date, so a request lacking both is told about the name.
  // 31-02-2030 has the right form but is no calendar day, and 2030-02-01 has the parts in the
  // wrong order. Adding "web" again replaces its date: 01-02-2030 becomes 02-02-2030. The reply
  // spells its keys "Name" and "Expiry", while requests use lower case.
  run({
      {handleAPIExpiryList, "GET", "", R"j({"items":[]})j"},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"","expiry":""})j", kNameRequired},
      {plain(handleAPIExpiryAdd), "POST", R"j({"expiry":"01-02-2030"})j", kNameRequired},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web"})j", dateRequired},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":"  "})j", dateRequired},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":"31-02-2030"})j", badDate},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":"2030-02-01"})j", badDate},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"#web","expiry":"01-02-2030"})j", badDate},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":20300201})j", kInvalid},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":" web ","expiry":" 01-02-2030 "})j", kOK},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"b&","expiry":"05-06-2031"})j", kOK},
      {plain(handleAPIExpiryAdd), "POST", R"j({"name":"web","expiry":"02-02-2030"})j", kOK},
      {handleAPIExpiryList, "PUT", "",
       R"j({"items":[{"Name":"b\u0026","Expiry":"05-06-2031"},{"Name":"web","Expiry":"02-02-2030"}]})j"},
  });
  // The file maps each name to its date, unlike the item list of the reply, and lies in the plugin
  // directory rather than beside the block list.
  EXPECT_EQ(readFile(pluginDir_ / "expiry_proxies.json"),
            "{\n  \"expiry\": {\n    \"b\\u0026\": \"05-06-2031\",\n"
            "    \"web\": \"02-02-2030\"\n  }\n}\n");

  // The first step changes name and date together, so "web" is unknown afterwards. Moving "api" to
  // "b&" fails because that name has an entry, but keeping "api" and changing the date is not a
  // duplicate. A null expiry is treated like a missing one, while true is a wrong type and makes
  // the request invalid.
  run({
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":" web ","name":" api ","expiry":" 03-03-2030 "})j", kOK},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"web","name":"x","expiry":"03-03-2030"})j", updateFailed},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"b&","expiry":"03-03-2030"})j", updateFailed},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"api","expiry":"30-02-2030"})j", updateFailed},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"api"})j", updateFailed},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"api","expiry":null})j", updateFailed},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"api","expiry":true})j", kInvalid},
      {plain(handleAPIExpiryUpdate), "POST", R"j({"oldName":"api","name":"api","expiry":"04-04-2030"})j", kOK},
      {plain(handleAPIExpiryRemove), "POST", "{", R"j({"ok":false})j"},
      {plain(handleAPIExpiryRemove), "POST", R"j({"name":"nope"})j", kOK},
      {plain(handleAPIExpiryRemove), "POST", R"j({"name":" b& "})j", kOK},
      {handleAPIExpiryList, "POST", "", R"j({"items":[{"Name":"api","Expiry":"04-04-2030"}]})j"},
      {plain(handleAPIExpiryRemove), "POST", R"j({"name":"api"})j", kOK},
  });
  // With the last entry gone the file stays, holding an empty object.
  EXPECT_EQ(readFile(pluginDir_ / "expiry_proxies.json"), "{\n  \"expiry\": {}\n}\n");
}

TEST_F(APITest, SettingsTellAbsentFromFalse) {
  const std::string required = R"j({"error":"expiryAllowlistOnly is required","ok":false})j";
  // A missing key must not be read as false, or an empty request would switch the setting off.
  // Null counts as missing, and of two equal keys the later wins, so true followed by null is
  // refused as missing. The string "true" and the number 1 are not converted.
  run({
      {plain(handleAPISettings), "GET", "", R"j({"expiryAllowlistOnly":false})j"},
      {plain(handleAPISettings), "POST", "{}", required},
      {plain(handleAPISettings), "POST", "null", required},
      {plain(handleAPISettings), "POST", R"j({"expiryAllowlistOnly":null})j", required},
      {plain(handleAPISettings), "POST", R"j({"expiryAllowlistOnly":true,"expiryAllowlistOnly":null})j", required},
      {plain(handleAPISettings), "POST", R"j({"other":true})j", required},
      {plain(handleAPISettings), "POST", R"j({"expiryAllowlistOnly":"true"})j", kInvalid},
      {plain(handleAPISettings), "POST", R"j({"expiryAllowlistOnly":1})j", kInvalid},
      {plain(handleAPISettings), "POST", R"j([true])j", kInvalid},
      {plain(handleAPISettings), "POST", "", kInvalid},
      {plain(handleAPISettings), "POST", "{\"expiryAllowlistOnly\":", kInvalid},
  });
  EXPECT_FALSE(getExpiryAllowlistOnly());
  // The refused requests did not even create the file.
  EXPECT_FALSE(std::filesystem::exists(pluginDir_ / "plugin_settings.json"));

  // The key matches in any letter case, and text after the closing brace is ignored.
  run({
      {plain(handleAPISettings), "POST", R"j({"EXPIRYALLOWLISTONLY":true} ignored)j", kOK},
      {plain(handleAPISettings), "GET", "", R"j({"expiryAllowlistOnly":true})j"},
  });
  EXPECT_TRUE(getExpiryAllowlistOnly());
  EXPECT_EQ(readFile(pluginDir_ / "plugin_settings.json"), "{\n  \"expiryAllowlistOnly\": true\n}\n");

  // The other order of the doubled key: null followed by false is a given value, and it is saved.
  run({
      {plain(handleAPISettings), "POST", R"j({"expiryAllowlistOnly":null,"expiryAllowlistOnly":false})j", kOK},
      {plain(handleAPISettings), "GET", "", R"j({"expiryAllowlistOnly":false})j"},
  });
  EXPECT_EQ(readFile(pluginDir_ / "plugin_settings.json"), "{\n  \"expiryAllowlistOnly\": false\n}\n");
}

TEST_F(APITest, SettingsWriteFailureKeepsTheOldValue) {
  // The plugin directory lies below a regular file, so the write cannot succeed.
  std::ofstream(dir_ / "not-a-dir") << "x";
  // Must come before the request, since the handler writes below the directory set here.
  usePluginDir(dir_ / "not-a-dir" / "plugin");
  Response w;
  // Called without run(), because the error text names the file and is therefore searched rather
  // than compared byte for byte.
  plain(handleAPISettings)(makeRequest("POST", "/api/settings", R"j({"expiryAllowlistOnly":true})j"), w);
  json::Node reply;
  // An assertion that stops the test, like the two after it: the lines below index members 0 and
  // 1, which exist only if the reply is an object of two.
  ASSERT_TRUE(json::parseWhole(w.body, reply)) << w.body;
  ASSERT_EQ(reply.kind, json::Kind::Object);
  ASSERT_EQ(reply.members.size(), 2u) << w.body;
  EXPECT_EQ(reply.members[0].first, "error");
  EXPECT_EQ(reply.members[0].second.kind, json::Kind::String);
  EXPECT_NE(reply.members[0].second.text.find("plugin_settings.json"), std::string::npos) << w.body;
  EXPECT_EQ(reply.members[1].first, "ok");
  EXPECT_EQ(reply.members[1].second.kind, json::Kind::Bool);
  EXPECT_FALSE(reply.members[1].second.boolean);
  // The setting reads false after the failed write, so the value in memory does not run ahead of
  // the file.
  run({{plain(handleAPISettings), "GET", "", R"j({"expiryAllowlistOnly":false})j"}});
}

TEST_F(APITest, KillChecksItsRequest) {
  // Every step here is refused, so no kill is carried out. The type of the name is checked first,
  // then whether anything is left after trimming: false is invalid, while a blank and a tab count
  // as no name.
  run({
      {plain(handleAPIKill), "POST", "", kInvalid},
      {plain(handleAPIKill), "POST", R"j({"name":false})j", kInvalid},
      {plain(handleAPIKill), "POST", R"j({"name":" \t "})j", kNameRequired},
      {plain(handleAPIKill), "POST", "null", kNameRequired},
      {plain(handleAPIKill), "POST", "{}", kNameRequired},
  });
}

}  // namespace
}  // namespace orvane::testing
