// The kill lane: how many kills run and wait, the immediate refusal beyond
// that, and waiting kills whose client has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/http/http.h"
#include "plugin/kill/kill.h"

namespace {

using namespace std::chrono_literals;

// Tasks that block until opened, counting how many run at once, and the
// answers given without running.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int maxRunning = 0;
  int ran = 0;
  std::vector<std::string> answers;

  orvane::KillTask task(std::function<bool()> gone = {}) {
    return orvane::KillTask{
        [this] {
          std::unique_lock lock(mu);
          maxRunning = std::max(maxRunning, ++running);
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          --running;
          ++ran;
          cv.notify_all();
        },
        std::move(gone),
        [this](orvane::Response&& res) {
          std::lock_guard lock(mu);
          answers.push_back(res.body);
          cv.notify_all();
        }};
  }
  // Waits until `pred` holds; false after five seconds.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, pred);
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(KillLane, RunsAtMostSixteenQueuesSixtyFourAndRefusesTheRestAtOnce) {
  Gate g;
  const int admitted = static_cast<int>(orvane::kKillsRunning + orvane::kKillsWaiting);
  for (int i = 0; i < admitted; ++i) orvane::submitKill(g.task());
  ASSERT_TRUE(g.waitFor([&] { return g.running == 16; })) << "running: " << g.running;

  const auto before = std::chrono::steady_clock::now();
  orvane::submitKill(g.task());
  orvane::submitKill(g.task());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms) << "a refusal must not wait";
  {
    std::lock_guard lock(g.mu);
    EXPECT_EQ(g.answers, std::vector<std::string>(2, "{\"error\":\"Too many kills in progress\",\"ok\":false}\n"));
  }

  g.release();
  ASSERT_TRUE(g.waitFor([&] { return g.ran == admitted; })) << "ran: " << g.ran;
  EXPECT_EQ(g.maxRunning, 16);

  // Room again once they are done.
  Gate next;
  next.release();
  orvane::submitKill(next.task());
  EXPECT_TRUE(next.waitFor([&] { return next.ran == 1; }));
}

TEST(KillLane, WaitingKillWhoseClientHasGoneIsDroppedAtTheFront) {
  Gate g;
  for (std::size_t i = 0; i < orvane::kKillsRunning; ++i) orvane::submitKill(g.task());
  ASSERT_TRUE(g.waitFor([&] { return g.running == 16; }));

  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> checks{0};
  orvane::submitKill(g.task([gone, &checks] {
    ++checks;
    return gone->load();
  }));
  orvane::submitKill(g.task());  // still wanted
  gone->store(true);             // the client of the first waiting kill leaves

  g.release();
  ASSERT_TRUE(g.waitFor([&] { return g.ran == 17 && g.answers.size() == 1; }))
      << "ran " << g.ran << ", answered " << g.answers.size();
  EXPECT_EQ(g.answers[0], "{\"error\":\"Client gone\",\"ok\":false}\n");
  EXPECT_GE(checks.load(), 1);
}

}  // namespace
