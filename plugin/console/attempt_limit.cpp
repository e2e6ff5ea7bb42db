// Attempt limits per client address (the sign-in and the metrics token): after
// kMaxFailures failures within kFailureWindow an address is refused for
// kFirstLockout; each further failure after a lock-out doubles it, up to
// kMaxLockout. Refusals are answered at once (no thread waits). An address is
// forgotten once quiet for kForgetAfter after its last failure and lock-out.
// A table holds at most kMaxAddresses; a locked address keeps its place until
// its lock ends, and while every place holds a lock the addresses left out
// share one overflow record. Also decides when a failure may be logged (once a
// minute per address).
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/console/detail.h"
#include "plugin/console/detail.h"
#include "plugin/base/json.h"

namespace orvane {

namespace console_detail {

namespace {

using TimePoint = LimitClock::time_point;

struct Attempts {
  std::array<TimePoint, kMaxFailures> recent{};  // ring of the last failures
  std::size_t count = 0;                         // failures stored in the ring
  std::size_t next = 0;                          // ring position of the next one
  TimePoint lastFailure{};
  TimePoint lockedUntil{};  // the epoch when never locked
  int lockouts = 0;
  bool logged = false;
  TimePoint lastLogged{};
};

std::atomic<TimePoint (*)()> clockOverride{nullptr};

TimePoint now() {
  auto f = clockOverride.load();
  return f ? f() : LimitClock::now();
}

bool locked(const Attempts& a, TimePoint t) { return a.lockouts > 0 && t < a.lockedUntil; }

// Quiet for kForgetAfter since the last failure and since any lock-out ended.
bool stale(const Attempts& a, TimePoint t) {
  return !locked(a, t) && t - std::max(a.lastFailure, a.lockedUntil) >= kForgetAfter;
}

// True (and the time noted) when this address may write its log line now.
bool logDue(Attempts& a, TimePoint t) {
  if (a.logged && t - a.lastLogged < kFailureLogEvery) return false;
  a.logged = true;
  a.lastLogged = t;
  return true;
}

long long secondsLeft(const Attempts& a, TimePoint t) {
  const auto left = a.lockedUntil - t;
  const auto whole = std::chrono::ceil<std::chrono::seconds>(left).count();
  return std::max<long long>(1, whole);
}

// Counts one failure at `t` into `a`, locking it when due.
void countFailure(Attempts& a, TimePoint t) {
  if (stale(a, t)) a = Attempts{.logged = a.logged, .lastLogged = a.lastLogged};
  a.lastFailure = t;
  a.recent[a.next] = t;
  a.next = (a.next + 1) % kMaxFailures;
  a.count = std::min(a.count + 1, kMaxFailures);
  // The oldest of the last kMaxFailures failures, once there are that many.
  const bool burst = a.count == kMaxFailures && t - a.recent[a.next] < kFailureWindow;
  if (a.lockouts > 0 || burst) {
    auto delay = kFirstLockout;
    for (int i = 0; i < a.lockouts && delay < kMaxLockout; ++i) delay *= 2;
    a.lockedUntil = t + std::min<LimitClock::duration>(delay, kMaxLockout);
    ++a.lockouts;
  }
}

class AttemptTable {
 public:
  LimitCheck check(const std::string& addr) {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    Attempts* a = find(addr);
    if (!a && full(t)) a = &overflow_;  // left out of a table full of locks
    if (!a || !locked(*a, t)) return {};
    return {false, logDue(*a, t), secondsLeft(*a, t)};
  }

  bool failure(const std::string& addr) {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    Attempts* a = find(addr);
    if (!a && makeRoom(t)) a = &table_.emplace(addr, Attempts{}).first->second;
    if (!a) a = &overflow_;
    countFailure(*a, t);
    return logDue(*a, t);
  }

  void success(const std::string& addr) {
    std::lock_guard lock(mu_);
    table_.erase(addr);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return table_.size();
  }

  void reset() {
    std::lock_guard lock(mu_);
    table_.clear();
    overflow_ = Attempts{};
    fullUntil_ = {};
  }

 private:
  Attempts* find(const std::string& addr) {
    auto it = table_.find(addr);
    return it == table_.end() ? nullptr : &it->second;
  }

  // True when the table has no place and none can be made: every entry locked.
  bool full(TimePoint t) const { return table_.size() >= kMaxAddresses && t < fullUntil_; }

  // Makes a place for one more address: drops the forgotten ones, and when
  // that is not enough, the eighth of the unlocked ones whose last failure is
  // oldest. False when every entry is locked.
  bool makeRoom(TimePoint t) {
    if (table_.size() < kMaxAddresses) return true;
    if (t < fullUntil_) return false;
    std::erase_if(table_, [t](const auto& kv) { return stale(kv.second, t); });
    if (table_.size() < kMaxAddresses) return true;
    std::vector<std::pair<TimePoint, const std::string*>> byAge;
    for (const auto& [addr, a] : table_)
      if (!locked(a, t)) byAge.emplace_back(a.lastFailure, &addr);
    if (byAge.empty()) {
      // No place until the first lock ends; until then nothing is scanned again.
      fullUntil_ = std::min_element(table_.begin(), table_.end(), [](const auto& x, const auto& y) {
                     return x.second.lockedUntil < y.second.lockedUntil;
                   })->second.lockedUntil;
      return false;
    }
    const std::size_t drop = std::max<std::size_t>(1, byAge.size() / 8);
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop - 1), byAge.end());
    std::vector<std::string> gone;
    gone.reserve(drop);
    for (std::size_t i = 0; i < drop; ++i) gone.push_back(*byAge[i].second);
    for (const auto& addr : gone) table_.erase(addr);
    return true;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Attempts> table_;
  Attempts overflow_;
  TimePoint fullUntil_{};  // before this instant every entry of a full table is locked
};

AttemptTable& table(Limit which) {
  static AttemptTable signIn, metricsToken;
  return which == Limit::SignIn ? signIn : metricsToken;
}

}  // namespace

LimitCheck checkAttempt(Limit which, const std::string& addr) { return table(which).check(addr); }
bool noteFailure(Limit which, const std::string& addr) { return table(which).failure(addr); }
void noteSuccess(Limit which, const std::string& addr) { table(which).success(addr); }

void sendTooManyAttempts(Response& w, const LimitCheck& check, bool asJSON) {
  constexpr std::string_view message = "Too many attempts, try again later";
  if (asJSON)
    sendStatus(w, 429, json::map({{"error", message}, {"ok", false}}));
  else
    sendPlainError(w, 429, message);
  w.set("Retry-After", std::to_string(check.retryAfter));
}

}  // namespace console_detail

using namespace console_detail;  // the test hooks below name its types

std::size_t limitAddressesForTests(Limit which) { return console_detail::table(which).size(); }

void setLimitClockForTests(LimitClock::time_point (*f)()) { console_detail::clockOverride.store(f); }

void resetLimitsForTests() {
  console_detail::table(Limit::SignIn).reset();
  console_detail::table(Limit::MetricsToken).reset();
}

}  // namespace orvane
