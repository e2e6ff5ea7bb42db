// The dashboard watch: a thread of its own asks the frps dashboard now and
// then whether it answers, so that an operator hears of a dashboard gone
// (every kill would fail) before the next kill does. Off the I/O threads and
// the hook; the time between probes and the time without a reply that is
// news go by the service's steady clock.
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "plugin/base/clock.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"
#include "plugin/notify/notify.h"

namespace orvane::kill_detail {

using std::chrono::milliseconds;

WatchTimes watchTimes() {
  WatchTimes t;
  const auto v = testNumbers("ORVANE_TEST_DASHBOARD_WATCH", 2);
  milliseconds* fields[] = {&t.every, &t.downFor};
  for (std::size_t i = 0; i < 2; ++i)
    if (v[i] > 0 && milliseconds(v[i]) < *fields[i]) *fields[i] = milliseconds(v[i]);
  return t;
}

DashboardWatchState::News DashboardWatchState::step(bool answered, std::chrono::steady_clock::time_point now,
                                                    milliseconds downFor) {
  if (answered) {
    const bool back = told_;
    failing_ = told_ = false;
    return back ? News::Back : News::None;
  }
  if (!failing_) {
    failing_ = true;
    since_ = now;
  }
  if (told_ || now - since_ <= downFor) return News::None;
  told_ = true;
  return News::Down;
}

namespace {

struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
};
Watch& watch() {
  static Watch* w = new Watch;  // never destroyed: stopped and joined at the stop
  return *w;
}

// The longest single wait: the injected clock is looked at again after it.
constexpr milliseconds kLongestWait{1000};

void watchLoop() {
  Watch& w = watch();
  const WatchTimes times = watchTimes();
  const std::string where = urlForLog(getDashboardURL());
  DashboardWatchState state;
  auto next = clock::steady();
  std::unique_lock lock(w.mu);
  while (!w.stopping) {
    const auto now = clock::steady();
    if (now < next) {
      w.cv.wait_for(lock, std::min<clock::Steady::duration>(next - now, kLongestWait));
      continue;
    }
    const bool wanted = notify::wants(notify::Event::DashboardDown) || notify::wants(notify::Event::DashboardBack);
    if (!wanted) {
      // No webhook takes the news (webhooks set on the page may come and
      // go): no probe, and an outage seen so far is forgotten.
      state = DashboardWatchState{};
      next = now + times.every;
      continue;
    }
    lock.unlock();
    try {
      std::string why;
      const bool answered = dashboardAnswers(why);
      const auto at = clock::steady();
      switch (state.step(answered, at, times.downFor)) {
        case DashboardWatchState::News::Down: {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at - state.since()).count();
          logWarning("frps dashboard " + where + " has not answered for " + std::to_string(secs) + " s (" + why + ")");
          notify::raise({notify::Event::DashboardDown, {}, {}, -1,
                         "frps dashboard " + where + " unreachable for " + std::to_string(secs) + " s (" + why +
                             "); kills fail until it is back"});
          break;
        }
        case DashboardWatchState::News::Back:
          logLine("frps dashboard " + where + " answers again");
          notify::raise({notify::Event::DashboardBack, {}, {}, -1, "frps dashboard " + where + " answers again"});
          break;
        case DashboardWatchState::News::None: break;
      }
    } catch (...) {
      // Out of memory: this probe is lost, the next one comes.
    }
    lock.lock();
    next = clock::steady() + times.every;
  }
}

}  // namespace

}  // namespace orvane::kill_detail

namespace orvane {

void startDashboardWatch() {
  using namespace kill_detail;
  if (getEnv("FRPS_DASHBOARD_URL").empty()) return;
  Watch& w = watch();
  std::lock_guard lock(w.mu);
  if (w.thread.joinable() || w.stopping) return;
  try {
    w.thread = std::thread(watchLoop);
  } catch (...) {
    logWarning("cannot start the dashboard watch; an unreachable dashboard is told only by a failed kill");
  }
}

void stopDashboardWatch() {
  using namespace kill_detail;
  Watch& w = watch();
  std::thread t;
  {
    std::lock_guard lock(w.mu);
    w.stopping = true;
    t = std::move(w.thread);
  }
  w.cv.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace orvane
