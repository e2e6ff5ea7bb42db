// Sign-in attempt limit per client address: after kSignInFailures failed
// sign-ins within kSignInWindow, the address is refused for kFirstLockout; each
// further failure after a lock-out doubles it, up to kMaxLockout. Refusals are
// answered at once (no thread waits). An address is forgotten once it has been
// quiet for kSignInForget after its last failure and lock-out; the table holds
// at most kMaxSignInAddresses.
// Also decides when a failed sign-in may be logged (once a minute per address).
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugin/console/console.h"

namespace orvane {

namespace {

using TimePoint = SignInClock::time_point;

struct Attempts {
  std::array<TimePoint, kSignInFailures> recent{};  // ring of the last failures
  std::size_t count = 0;                            // failures stored in the ring
  std::size_t next = 0;                             // ring position of the next one
  TimePoint lastFailure{};
  TimePoint lockedUntil{};  // the epoch when never locked
  int lockouts = 0;
  bool logged = false;
  TimePoint lastLogged{};
};

std::unordered_map<std::string, Attempts> attempts;
std::mutex attemptsMu;
std::atomic<TimePoint (*)()> clockOverride{nullptr};

TimePoint now() {
  auto f = clockOverride.load();
  return f ? f() : SignInClock::now();
}

bool locked(const Attempts& a, TimePoint t) { return a.lockouts > 0 && t < a.lockedUntil; }

// Quiet for kSignInForget since the last failure and since any lock-out ended.
bool stale(const Attempts& a, TimePoint t) {
  return !locked(a, t) && t - std::max(a.lastFailure, a.lockedUntil) >= kSignInForget;
}

// True (and the time noted) when this address may write its log line now.
bool logDue(Attempts& a, TimePoint t) {
  if (a.logged && t - a.lastLogged < kSignInLogEvery) return false;
  a.logged = true;
  a.lastLogged = t;
  return true;
}

// Makes room for one more address: drops the forgotten ones, and when that is
// not enough, the eighth of the table whose last failure is oldest.
void makeRoom(TimePoint t) {
  if (attempts.size() < kMaxSignInAddresses) return;
  std::erase_if(attempts, [t](const auto& kv) { return stale(kv.second, t); });
  if (attempts.size() < kMaxSignInAddresses) return;
  std::vector<std::pair<TimePoint, std::string>> byAge;
  byAge.reserve(attempts.size());
  for (const auto& [addr, a] : attempts) byAge.emplace_back(a.lastFailure, addr);
  std::size_t drop = std::max<std::size_t>(1, byAge.size() / 8);
  std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop - 1), byAge.end());
  for (std::size_t i = 0; i < drop; ++i) attempts.erase(byAge[i].second);
}

}  // namespace

SignInCheck checkSignInAllowed(const std::string& addr) {
  std::lock_guard lock(attemptsMu);
  auto it = attempts.find(addr);
  if (it == attempts.end()) return {true, false};
  const TimePoint t = now();
  if (!locked(it->second, t)) return {true, false};
  return {false, logDue(it->second, t)};
}

bool noteSignInFailure(const std::string& addr) {
  std::lock_guard lock(attemptsMu);
  const TimePoint t = now();
  auto it = attempts.find(addr);
  if (it != attempts.end() && stale(it->second, t)) {
    it->second = Attempts{.logged = it->second.logged, .lastLogged = it->second.lastLogged};
  }
  if (it == attempts.end()) {
    makeRoom(t);
    it = attempts.emplace(addr, Attempts{}).first;
  }
  Attempts& a = it->second;
  a.lastFailure = t;
  a.recent[a.next] = t;
  a.next = (a.next + 1) % kSignInFailures;
  a.count = std::min(a.count + 1, kSignInFailures);
  // The oldest of the last kSignInFailures failures, once there are that many.
  const bool burst = a.count == kSignInFailures && t - a.recent[a.next] < kSignInWindow;
  if (a.lockouts > 0 || burst) {
    auto delay = kFirstLockout;
    for (int i = 0; i < a.lockouts && delay < kMaxLockout; ++i) delay *= 2;
    a.lockedUntil = t + std::min<SignInClock::duration>(delay, kMaxLockout);
    ++a.lockouts;
  }
  return logDue(a, t);
}

void noteSignInSuccess(const std::string& addr) {
  std::lock_guard lock(attemptsMu);
  attempts.erase(addr);
}

std::size_t signInAddressesForTests() {
  std::lock_guard lock(attemptsMu);
  return attempts.size();
}

void setSignInClockForTests(SignInClock::time_point (*f)()) { clockOverride.store(f); }

void resetSignInLimitForTests() {
  std::lock_guard lock(attemptsMu);
  attempts.clear();
}

}  // namespace orvane
