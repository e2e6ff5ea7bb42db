// Group commit of a collection's edits: every edit waits in the queue, one
// thread at a time takes all waiting edits as a batch and saves them with one
// file write, and each edit returns once the save that carried it is done.
// Edits that arrive while a save runs share the next one. Loads and reloads
// take the queue for themselves, so no save runs beside them. A batch that
// throws, whatever it throws, answers its edits not yet answered as failed
// and lets go of the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "plugin/base/log.h"
#include "plugin/policy/store.h"

namespace orvane::policy_detail {

template <class Edit>
class EditQueue {
 public:
  using RunBatch = std::function<void(std::vector<Edit*>& batch)>;
  using Idle = std::function<void()>;
  // `idle`, when given, runs after a batch that no other edit waits behind
  // (to let go of what a burst of edits reuses).
  explicit EditQueue(RunBatch run, Idle idle = nullptr) : run_(std::move(run)), idle_(std::move(idle)) {}

  // Returns once `e` was part of a batch that `run` has finished; `run` sets
  // the edit's outcome. An edit has `done` and `failed(const char* why)`,
  // which answers it only when `run` has not.
  void submit(Edit& e) {
    std::unique_lock lock(mu_);
    e.done = false;
    pending_.push_back(&e);
    newest_ = std::chrono::steady_clock::now();
    while (!e.done) {
      if (busy_) {
        cv_.wait(lock);
        continue;
      }
      busy_ = true;
      std::vector<Edit*> batch;
      batch.swap(pending_);
      const auto queuedAt = newest_;
      lock.unlock();
      policy_detail::tBatchQueuedAt = queuedAt;
      runBatch(batch);
      policy_detail::tBatchQueuedAt = {};
      lock.lock();
      for (Edit* b : batch) b->done = true;
      if (idle_ && pending_.empty()) {
        lock.unlock();
        try {
          idle_();
        } catch (...) {
          // Only buffers are let go here; keeping them costs nothing else.
        }
        lock.lock();
      }
      busy_ = false;
      cv_.notify_all();
    }
  }

  // Edits waiting for a batch (not those of the batch that runs).
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

  // Sole use of the collection's writing side for a load or reload.
  void lockExclusive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    busy_ = true;
  }
  void unlockExclusive() {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }

 private:
  // Runs one batch. The edits `run` has not answered when it throws were
  // not committed (a batch answers its edits once their commit is done).
  void runBatch(std::vector<Edit*>& batch) noexcept {
    const char* why = "internal error";
    try {
      run_(batch);
      return;
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    } catch (const std::exception& e) {
      try {
        logError(std::string("edit batch failed: ") + e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        logError("edit batch failed: an exception of an unknown type");
      } catch (...) {
      }
    }
    for (Edit* b : batch) b->failed(why);
  }

  RunBatch run_;
  Idle idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::vector<Edit*> pending_;
  std::chrono::steady_clock::time_point newest_{};  // when the newest of pending_ came
};

template <class Queue>
class ExclusiveUse {
 public:
  explicit ExclusiveUse(Queue& q) : q_(q) { q_.lockExclusive(); }
  ~ExclusiveUse() { q_.unlockExclusive(); }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  Queue& q_;
};

}  // namespace orvane::policy_detail
