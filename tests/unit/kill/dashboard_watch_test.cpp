// The dashboard watch's rule, by a steady clock the test moves: news only
// after more than the time allowed without a reply, once, and one Back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "plugin/kill/kill_testing.h"

namespace orvane {
namespace {

using News = kill_detail::DashboardWatchState::News;
using namespace std::chrono_literals;

TEST(DashboardWatch, DownIsToldOnceAfterMoreThanTheTimeAllowedAndBackOnce) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Step {
    std::chrono::seconds at;
    bool answered;
    News want;
  } steps[] = {
      {0s, true, News::None},
      {15s, false, News::None},  // the first miss starts the minute
      {30s, false, News::None},
      {75s, false, News::None},  // exactly a minute: not more
      {76s, false, News::Down},
      {91s, false, News::None},  // told once
      {106s, true, News::Back},
      {121s, true, News::None},
      {136s, false, News::None},  // a new outage counts from its own first miss
      {180s, true, News::None},   // back before a minute: no news either way
      {195s, false, News::None},
      {260s, false, News::Down},
  };
  kill_detail::DashboardWatchState state;
  for (const Step& s : steps)
    EXPECT_EQ(state.step(s.answered, t0 + s.at, 60s), s.want) << "at " << s.at.count() << " s";
}

}  // namespace
}  // namespace orvane
