// The hook counts each decision once, under the operation its query names
// (decoded as every query parameter is) and the result it answered; each
// refusal also counts under its reason, a caller outside HOOK_ALLOW_FROM too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/hook/hook.h"
#include "plugin/http/http.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/policy_testing.h"
#include "tests/unit/hook/hook_call.h"

using namespace orvane;

namespace {

// The value of the sample line `series` on the metrics page, or 0.
double sample(const std::string& series) {
  // The page is rendered anew on each call, so two calls around a hook call show what that call
  // changed.
  const std::string page = metrics::render({});
  // The newline in front and the space behind make the match cover a whole series name at the
  // start of a line. A longer name that merely contains this one is not taken for it.
  std::size_t at = page.find("\n" + series + " ");
  // A series that is not on the page yet counts as 0, so its first count still shows as a step of
  // one.
  if (at == std::string::npos) return 0;
  // Skips the newline, the name and the space: a match at 100 for a name of 10 characters puts the
  // value at 112.
  at += series.size() + 2;
  return std::stod(page.substr(at, page.find('\n', at) - at));
}

// sample() looks for this text literally, so the order of the labels and the lack of blanks must
// be the same as on the page.
std::string decisionSeries(const char* op, const char* result) {
  return std::string("orvane_hook_decisions_total{op=\"") + op + "\",result=\"" + result + "\"}";
}

}  // namespace

// The query is decoded before the operation is read: New%50roxy is NewProxy, and %6Fp is op, which
// comes first and so wins over the later op=Login. Names are matched by exact case, so newproxy
// counts as other, as does a missing operation.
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
    // Nothing resets the counters here, so each row is measured against the values read just
    // before its call.
    const double before = sample(series);
    const double countBefore = sample("orvane_hook_decide_seconds_count");
    const Response w = orvane::testing::callHook(c.query, c.body);
    EXPECT_EQ(w.body, std::string(c.reply) + "\n") << c.query;
    EXPECT_EQ(sample(series), before + 1) << c.query;
    EXPECT_EQ(sample("orvane_hook_decide_seconds_count"), countBefore + 1) << c.query;
  }
}

TEST(HookMetrics, EachRefusalMovesItsReasonOnly) {
  resetPolicyForTests();
  // One name for each outcome: banned is blocked, lapsed has an expiry in the past and paid one
  // far ahead. With the allowlist on, stranger is refused because it has no expiry entry.
  applyBlockedChanges({{"banned", true}});
  applyExpiryChanges({{"lapsed", "01-01-2000"}, {"paid", "01-01-2999"}});
  setExpiryAllowlistOnly(true);
  std::string error;
  struct Case {
    const char* remote;
    const char* body;
    int status;
    const char* reply;
    const char* reason;  // "" for an admitted call: no reason moves
  } cases[] = {
      {"127.0.0.1", R"({"content":{"proxy_name":"banned"}})", 200,
       R"({"reject":true,"reject_reason":"Proxy Blocked"})", "blocked"},
      {"127.0.0.1", R"({"content":{"proxy_name":"lapsed"}})", 200,
       R"({"reject":true,"reject_reason":"Proxy Expired on 01-01-2000"})", "expired"},
      {"127.0.0.1", R"({"content":{"proxy_name":"stranger"}})", 200,
       R"({"reject":true,"reject_reason":"Proxy not allowed"})", "not_allowed"},
      {"127.0.0.1", "{\"content\":", 200, R"({"reject":true,"reject_reason":"Invalid JSON"})", "invalid_json"},
      {"127.0.0.9", R"({"content":{"proxy_name":"paid"}})", 403, R"({"error":"Caller not allowed","ok":false})",
       "caller_refused"},
      {"127.0.0.1", R"({"content":{"proxy_name":"paid"}})", 200, R"({"reject":false,"unchange":true})", ""},
  };
  const std::vector<std::string> reasons = {"blocked", "expired", "not_allowed", "invalid_json", "caller_refused"};
  // The list must follow the order of the HookRefusal values, since the index is cast to one. A
  // value added after the last of these would not be noticed by this loop.
  for (std::size_t r = 0; r < reasons.size(); ++r)
    EXPECT_EQ(metrics::hookRefusalLabel(static_cast<metrics::HookRefusal>(r)), reasons[r]);
  ASSERT_TRUE(configureHookAllowFrom("127.0.0.1", error)) << error;
  for (const auto& c : cases) {
    std::vector<double> before;
    // Every reason is read before the call, not just the expected one, so a count under a wrong
    // reason shows up as well.
    for (const auto& reason : reasons) before.push_back(sample("orvane_hook_refusals_total{reason=\"" + reason + "\"}"));
    // The request is built by hand because callHook sets no remote address, and the caller check
    // depends on it.
    Request req;
    req.method = "POST";
    req.path = "/handler";
    req.query = "op=NewProxy";
    req.body = c.body;
    req.remote = c.remote;
    Response w;
    handleHook(req, w);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, std::string(c.reply) + "\n") << c.body;
    for (std::size_t r = 0; r < reasons.size(); ++r) {
      // For the banned row only blocked should rise by one. The empty reason of the admitted call
      // equals none in the list, so all five must stay as they were.
      const double want = before[r] + (reasons[r] == c.reason ? 1 : 0);
      EXPECT_EQ(sample("orvane_hook_refusals_total{reason=\"" + reasons[r] + "\"}"), want)
          << c.body << " from " << c.remote << ": " << reasons[r];
    }
  }
  // The caller list outlives the test. If it stayed in force, later calls without a remote address
  // would get 403.
  ASSERT_TRUE(configureHookAllowFrom("", error));
  setExpiryAllowlistOnly(false);
  resetPolicyForTests();
}
