// The hook counts each decision once, under the operation its query names
// (decoded as every query parameter is) and the result it answered.
#include <gtest/gtest.h>

#include <string>

#include "plugin/hook/hook.h"
#include "plugin/http/http.h"
#include "plugin/base/metrics.h"
#include "tests/unit/hook/hook_call.h"

using namespace orvane;

namespace {

// The value of the sample line `series` on the metrics page, or 0.
double sample(const std::string& series) {
  const std::string page = metrics::render({});
  std::size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  at += series.size() + 2;
  return std::stod(page.substr(at, page.find('\n', at) - at));
}

std::string decisionSeries(const char* op, const char* result) {
  return std::string("orvane_hook_decisions_total{op=\"") + op + "\",result=\"" + result + "\"}";
}

}  // namespace

TEST(HookMetrics, EachDecisionCountedUnderItsOperation) {
  struct Case {
    const char* query;
    const char* body;
    const char* reply;
    const char* op;
    const char* result;
  } cases[] = {
      {"op=NewUserConn", R"({"content":{"proxy_name":"web"}})", R"({"reject":false,"unchange":true})",
       "NewUserConn", "allowed"},
      {"op=New%50roxy", "not json", R"({"reject":true,"reject_reason":"Invalid JSON"})", "NewProxy",
       "invalid_json"},
      {"%6Fp=Ping&op=Login", "{}", R"({"reject":false,"unchange":true})", "Ping", "allowed"},
      {"op=newproxy", "{}", R"({"reject":false,"unchange":true})", "other", "allowed"},
      {"", "[1", R"({"reject":true,"reject_reason":"Invalid JSON"})", "other", "invalid_json"},
  };
  for (const auto& c : cases) {
    const std::string series = decisionSeries(c.op, c.result);
    const double before = sample(series);
    const double countBefore = sample("orvane_hook_decide_seconds_count");
    const Response w = orvane::testing::callHook(c.query, c.body);
    EXPECT_EQ(w.body, std::string(c.reply) + "\n") << c.query;
    EXPECT_EQ(sample(series), before + 1) << c.query;
    EXPECT_EQ(sample("orvane_hook_decide_seconds_count"), countBefore + 1) << c.query;
  }
}
