// Attempt limits per client (the sign-in and the metrics token): after
// kMaxFailures failures within kFailureWindow a client is refused for
// kFirstLockout; each further failure after a lock-out doubles it, up to
// kMaxLockout. A client is an IPv4 address or an IPv6 /64 (one subscriber's
// network: its addresses are not each a new guesser). While more than
// kAttackFailures failures came from all clients together within
// kFailureWindow, a client's first failure already locks it. Refusals are
// answered at once (no thread waits). A client is forgotten once quiet for
// kForgetAfter after its last failure and lock-out. A table holds at most
// kMaxAddresses clients; room is made by dropping forgotten clients, then the
// unlocked ones whose last failure is oldest, then the locks that end
// soonest: a client that has not failed is never refused. Also decides when a
// failure may be logged (once a minute per client).
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/base/clock.h"
#include "plugin/notify/notify.h"
#include "plugin/base/addr_range.h"
#include "plugin/base/json.h"
#include "plugin/console/detail.h"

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

TimePoint now() { return clock::steady(); }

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

// Counts one failure at `t` into `a`, locking it when due (at once when
// `underAttack`).
void countFailure(Attempts& a, TimePoint t, bool underAttack) {
  if (stale(a, t)) a = Attempts{.logged = a.logged, .lastLogged = a.lastLogged};
  a.lastFailure = t;
  a.recent[a.next] = t;
  a.next = (a.next + 1) % kMaxFailures;
  a.count = std::min(a.count + 1, kMaxFailures);
  // The oldest of the last kMaxFailures failures, once there are that many.
  const bool burst = a.count == kMaxFailures && t - a.recent[a.next] < kFailureWindow;
  if (a.lockouts > 0 || burst || underAttack) {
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
    Attempts* a = find(limitGroup(addr));
    if (!a || !locked(*a, t)) return {};
    return {false, logDue(*a, t), secondsLeft(*a, t)};
  }

  // `lockedNow`: set when this failure began the address's lock-out.
  bool failure(const std::string& addr, bool& lockedNow) {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    const bool underAttack = noteGlobalFailure(t);
    std::string group = limitGroup(addr);
    Attempts* a = find(group);
    if (!a) {
      makeRoom(t);
      a = &table_.emplace(std::move(group), Attempts{}).first->second;
    }
    const int before = a->lockouts;
    countFailure(*a, t, underAttack);
    lockedNow = before == 0 && a->lockouts > 0;
    return logDue(*a, t);
  }

  void success(const std::string& addr) {
    std::lock_guard lock(mu_);
    table_.erase(limitGroup(addr));
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return table_.size();
  }

  void reset() {
    std::lock_guard lock(mu_);
    table_.clear();
    recent_ = {};
    next_ = 0;
    count_ = 0;
  }

 private:
  Attempts* find(const std::string& group) {
    auto it = table_.find(group);
    return it == table_.end() ? nullptr : &it->second;
  }

  // Counts a failure from anyone; true when, with it, more than
  // kAttackFailures came within kFailureWindow.
  bool noteGlobalFailure(TimePoint t) {
    const bool full = count_ == kAttackFailures;
    const TimePoint oldest = recent_[next_];  // when full, the kAttackFailures-th failure before this one
    recent_[next_] = t;
    next_ = (next_ + 1) % kAttackFailures;
    count_ = std::min(count_ + 1, kAttackFailures);
    return full && t - oldest < kFailureWindow;
  }

  // Makes a place for one more client: drops the forgotten ones; when that is
  // not enough, the eighth of the unlocked ones whose last failure is oldest;
  // when every one is locked, the eighth whose locks end soonest (so that a
  // flood of new clients frees the short locks, never the long ones).
  void makeRoom(TimePoint t) {
    if (table_.size() < kMaxAddresses) return;
    std::erase_if(table_, [t](const auto& kv) { return stale(kv.second, t); });
    if (table_.size() < kMaxAddresses) return;
    std::vector<std::pair<TimePoint, const std::string*>> byAge;
    for (const auto& [addr, a] : table_)
      if (!locked(a, t)) byAge.emplace_back(a.lastFailure, &addr);
    if (byAge.empty())
      for (const auto& [addr, a] : table_) byAge.emplace_back(a.lockedUntil, &addr);
    const std::size_t drop = std::max<std::size_t>(1, byAge.size() / 8);
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop - 1), byAge.end());
    std::vector<std::string> gone;
    gone.reserve(drop);
    for (std::size_t i = 0; i < drop; ++i) gone.push_back(*byAge[i].second);
    for (const auto& addr : gone) table_.erase(addr);
  }

  std::mutex mu_;
  std::unordered_map<std::string, Attempts> table_;
  // The times of the last kAttackFailures failures of every client, a ring.
  std::array<TimePoint, kAttackFailures> recent_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::string limitGroup(std::string_view addr) {
  IPAddress a;
  if (!parseIPAddress(addr, a)) return std::string(addr);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), a.bytes.begin())) return ipAddressText(a);
  std::fill(a.bytes.begin() + 8, a.bytes.end(), std::uint8_t{0});
  return ipAddressText(a) + "/64";
}

namespace {

AttemptTable& table(Limit which) {
  static AttemptTable signIn, metricsToken, apiToken;
  return which == Limit::SignIn ? signIn : which == Limit::MetricsToken ? metricsToken : apiToken;
}

}  // namespace

LimitCheck checkAttempt(Limit which, const std::string& addr) { return table(which).check(addr); }
bool noteFailure(Limit which, const std::string& addr) {
  bool lockedNow = false;
  const bool due = table(which).failure(addr, lockedNow);
  if (lockedNow && which == Limit::SignIn) {
    const std::string group = limitGroup(addr);
    notify::raise({notify::Event::SignInLocked, group, {}, -1, "Address " + group + " locked out of the console sign-in"});
  }
  return due;
}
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


void resetLimitsForTests() {
  console_detail::table(Limit::SignIn).reset();
  console_detail::table(Limit::MetricsToken).reset();
  console_detail::table(Limit::ApiToken).reset();
}

}  // namespace orvane
