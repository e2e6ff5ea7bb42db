// The metrics module: that per-thread counts add up across threads (also after
// a thread ends), and the page's text form.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugin/base/metrics.h"

namespace orvane::metrics {
namespace {

// The value of the sample line `series` (name with labels) on the page, or -1.
double sample(const std::string& page, const std::string& series) {
  // Where the next search starts. The series text can also occur inside other lines, so one find
  // is not enough.
  std::size_t at = 0;
  // The added space makes the name match to its end: orvane_expiry_entries must not stop at the
  // line of orvane_expiry_entries_expired.
  while ((at = page.find(series + " ", at)) != std::string::npos) {
    // A sample begins its line, so a hit inside a "# TYPE" line is passed over.
    if (at == 0 || page[at - 1] == '\n') {
      std::size_t end = page.find('\n', at);
      // For the page "a_b 7\n" and series "a_b", at is 0 and end is 5, so one character is taken
      // from index 4 and the result is 7.
      return std::stod(page.substr(at + series.size() + 1, end - at - series.size() - 1));
    }
    at += series.size();
  }
  return -1;
}

TEST(MetricsTest, CountsFromEveryThreadAddUp) {
  const std::string blocked = R"(orvane_hook_decisions_total{op="NewProxy",result="blocked"})";
  const std::string replies = R"(orvane_http_replies_total{class="4xx"})";
  declareConsoleEdit("block-add");  // the routes declare their labels at start
  // The counts belong to the whole process and may already be above zero, so the test compares
  // differences from this first page.
  const std::string page0 = render({});
  const double before = sample(page0, blocked);
  const double repliesBefore = sample(page0, replies);
  const double countBefore = sample(page0, "orvane_hook_decide_seconds_count");
  const double fastBefore = sample(page0, R"(orvane_hook_decide_seconds_bucket{le="1e-06"})");
  // Fails on -1, which means the series has to be on the page before this test counts anything.
  ASSERT_GE(before, 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        countHookDecision(HookOp::NewProxy, HookResult::Blocked, 500);
        countReply(404);
      }
    });
  }
  for (auto& t : threads) t.join();  // ended threads keep their counts
  // This long duration raises the total count but not the 1e-06 bucket, hence 4001 against 4000
  // below.
  countHookDecision(HookOp::NewProxy, HookResult::Blocked, 20'000'000);

  const std::string page = render({3, 2, 1});
  EXPECT_EQ(sample(page, blocked), before + 4001);
  EXPECT_EQ(sample(page, replies), repliesBefore + 4000);
  EXPECT_EQ(sample(page, "orvane_hook_decide_seconds_count"), countBefore + 4001);
  EXPECT_EQ(sample(page, R"(orvane_hook_decide_seconds_bucket{le="1e-06"})"), fastBefore + 4000);
  EXPECT_EQ(sample(page, "orvane_blocked_names"), 3);
  EXPECT_EQ(sample(page, "orvane_expiry_entries"), 2);
  EXPECT_EQ(sample(page, "orvane_expiry_entries_expired"), 1);
  EXPECT_GT(sample(page, "process_start_time_seconds"), 1.6e9);
  EXPECT_NE(page.find("# TYPE orvane_hook_decide_seconds histogram"), std::string::npos);
  EXPECT_NE(page.find("# TYPE orvane_console_edits_total counter"), std::string::npos);
}

std::size_t fakeConnections() { return 7; }

TEST(MetricsTest, OpenConnectionsOnlyOnceWired) {
  EXPECT_EQ(sample(render({}), "orvane_open_connections"), -1);
  setOpenConnectionsSource(fakeConnections);
  EXPECT_EQ(sample(render({}), "orvane_open_connections"), 7);
  // The source outlives the test, so it is taken out again for whatever renders next.
  setOpenConnectionsSource(nullptr);
}

}  // namespace
}  // namespace orvane::metrics
