// The kill lane: kills run on a fixed number of threads of their own, a bounded
// number wait for a turn, and the rest are answered at once, so that a flood of
// kill requests against a slow dashboard holds bounded memory and threads.
// Also the orderly stop of the kills.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"
#include "plugin/base/log.h"

namespace orvane {

namespace {

std::atomic<bool> stopFlag{false};

struct KillLane {
  std::mutex mu;
  std::condition_variable work;  // a task was queued, or the lane stops
  std::condition_variable idle;  // a running task finished
  std::deque<KillTask> waiting;
  std::size_t threads = 0;  // workers started and not ended
  std::size_t busy = 0;     // workers running a task
  // Every worker started, joined by joinKills (workers end only at the stop,
  // so there are never more than kKillsRunning between two joins).
  std::vector<std::thread> started;
};

// Never destroyed: the process ends with the lane joined, never with it torn
// down by static destruction.
KillLane& killLane() {
  static auto* lane = new KillLane;
  return *lane;
}

void answerError(const std::function<void(Response&&)>& answer, std::string_view error) {
  Response res;
  send(res, json::map({{"error", error}, {"ok", false}}));
  answer(std::move(res));
}

void runGuarded(const KillTask& task) {
  try {
    task.run();
  } catch (const std::exception& e) {
    logError(std::string("kill task failed: ") + e.what());
  } catch (...) {
    logError("kill task failed");
  }
}

void worker() {
  KillLane& lane = killLane();
  std::unique_lock lock(lane.mu);
  for (;;) {
    lane.work.wait(lock, [&] { return !lane.waiting.empty() || stopFlag.load(); });
    if (lane.waiting.empty()) break;  // stopping, nothing left
    KillTask task = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    ++lane.busy;
    lock.unlock();
    if (task.gone && task.gone()) {
      // Nobody waits for this kill any more: skip it. The answer only
      // completes the request's bookkeeping.
      answerError(task.answer, "Client gone");
    } else {
      runGuarded(task);
    }
    lock.lock();
    --lane.busy;
    lane.idle.notify_all();
  }
  --lane.threads;
  lane.idle.notify_all();
}

}  // namespace

namespace kill_detail {
bool stopping() { return stopFlag.load(); }
}  // namespace kill_detail

void submitKill(KillTask task) {
  KillLane& lane = killLane();
  std::unique_lock lock(lane.mu);
  if (stopFlag.load()) {
    lock.unlock();
    return answerError(task.answer, "Plugin is stopping");
  }
  if (lane.busy + lane.waiting.size() >= kKillsRunning + kKillsWaiting) {
    lock.unlock();
    return answerError(task.answer, "Too many kills in progress");
  }
  // A worker for every queued task, up to kKillsRunning. The thread comes
  // first: a task is queued only once something will run it, and a failure to
  // start one leaves nothing behind that holds the task.
  if (lane.threads - lane.busy < lane.waiting.size() + 1 && lane.threads < kKillsRunning) {
    try {
      lane.started.reserve(lane.started.size() + 1);
      lane.started.emplace_back(worker);
      ++lane.threads;
    } catch (const std::exception& e) {  // no thread, or no room to keep it
      if (lane.threads == 0) {
        lock.unlock();
        logLine(std::string("kill lane: cannot start a thread: ") + e.what());
        return answerError(task.answer, "Cannot start the kill");
      }
      // The workers there are take it in turn.
    }
  }
  lane.waiting.push_back(std::move(task));
  lane.work.notify_one();
}

void stopKills() {
  KillLane& lane = killLane();
  std::deque<KillTask> dropped;
  {
    std::lock_guard lock(lane.mu);
    stopFlag.store(true);
    dropped.swap(lane.waiting);
    lane.work.notify_all();
  }
  kill_detail::endPauses();
  for (const KillTask& t : dropped) answerError(t.answer, "Plugin is stopping");

  std::unique_lock lock(lane.mu);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopKillsWaitMs);
  if (!lane.idle.wait_until(lock, deadline, [&] { return lane.busy == 0; }))
    logWarning("stop: " + std::to_string(lane.busy) + " kills still running after " +
            std::to_string(kStopKillsWaitMs) + " ms");
}

void joinKills() {
  KillLane& lane = killLane();
  std::vector<std::thread> started;
  {
    std::lock_guard lock(lane.mu);
    if (!stopFlag.load()) return;  // workers end only once the stop began
    started.swap(lane.started);
  }
  for (std::thread& t : started) t.join();
}

void resetKillsForTests() {
  KillLane& lane = killLane();
  if (!stopFlag.load()) return;
  joinKills();
  std::unique_lock lock(lane.mu);
  lane.idle.wait(lock, [&] { return lane.busy == 0 && lane.threads == 0; });
  stopFlag.store(false);
}

}  // namespace orvane
