// The hook records each decision of a policed operation in the activity, under
// the name it decided on (proxy_name, else proxyName); other operations are
// not recorded unless refused as invalid JSON (as the metrics count them), and
// a call without a name counts in the series only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/activity/activity_testing.h"
#include "plugin/base/json.h"
#include "tests/unit/hook/hook_call.h"

using namespace orvane;

namespace {

struct Seen {
  std::vector<std::string> names;  // most recent first, with their last operation
  long seriesTotal = 0;
};

Seen readActivity() {
  json::Node doc;
  EXPECT_TRUE(json::parseWhole(activity::activityJSON("", 100), doc));
  Seen out;
  for (const auto& [key, node] : doc.members) {
    if (key == "names") {
      for (const auto& n : node.items) {
        std::string name, op, decision;
        for (const auto& [k, v] : n.members) {
          if (k == "name") name = v.text;
          if (k == "lastOp") op = v.text;
          if (k == "lastDecision") decision = v.text;
        }
        out.names.push_back(name + " " + op + " " + decision);
      }
    }
    if (key == "series")
      for (const auto& [label, values] : node.members)
        for (const auto& v : values.items) out.seriesTotal += std::stol(v.text);
  }
  return out;
}

}  // namespace

TEST(HookActivity, PolicedDecisionsAreRecordedUnderTheirName) {
  activity::resetForTests();
  struct Case {
    const char* query;
    const char* body;
    const char* recorded;  // "" when no name is recorded
    int series;            // added to the per-minute series
  } cases[] = {
      {"op=NewProxy", R"({"content":{"proxy_name":"alice.ssh"}})", "alice.ssh NewProxy allowed", 1},
      {"op=NewUserConn", R"({"content":{"proxy_name":"","proxyName":"web"}})", "web NewUserConn allowed", 1},
      {"op=NewUserConn", R"({"content":{}})", "", 1},
      {"op=NewProxy", "not json", "", 1},
      {"op=Ping", R"({"content":{"proxy_name":"ping-only"}})", "", 0},
      {"op=newproxy", R"({"content":{"proxy_name":"folded"}})", "", 0},
      {"op=Ping", "not json", "", 1},
      {"op=Login", "", "", 1},
      {"op=Other", R"({"content":[]})", "", 1},
  };
  long series = 0;
  std::vector<std::string> want;
  for (const auto& c : cases) {
    orvane::testing::callHook(c.query, c.body);
    series += c.series;
    if (*c.recorded) want.insert(want.begin(), c.recorded);
    const Seen got = readActivity();
    EXPECT_EQ(got.names, want) << c.query << " " << c.body;
    EXPECT_EQ(got.seriesTotal, series) << c.query << " " << c.body;
  }
  activity::resetForTests();
}
