// The last Login of each frpc user: a bounded table under one lock that the
// hook only ever tries (a Login that finds it in use is not recorded), with
// the texts kept in place so that a user seen again costs no allocation.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plugin/activity/activity.h"
#include "plugin/activity/detail.h"
#include "plugin/base/clock.h"

namespace orvane::activity {

namespace {

template <std::size_t N>
struct Text {
  char data[N];
  std::uint8_t size = 0;
  void set(std::string_view s) {
    size = static_cast<std::uint8_t>(std::min(s.size(), N));
    std::memcpy(data, s.data(), size);
  }
  std::string str() const { return std::string(data, size); }
};

struct Entry {
  std::int64_t ms = 0;
  HookResult result = HookResult::Allowed;
  Text<64> address;
  Text<32> version;
  Text<64> hostname;
};

// Looked up by string_view, so a user seen before costs no allocation.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Logins {
  std::mutex mu;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> byUser;
};

Logins& logins() {
  static Logins* l = new Logins;  // never destroyed: threads may record until exit
  return *l;
}

std::int64_t nowMs() {
  const Clock::time_point t = clock::wall();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void recordLogin(std::string_view user, HookResult result, std::string_view clientAddress, std::string_view version,
                 std::string_view hostname) {
  if (user.empty()) return;
  Logins& l = logins();
  std::unique_lock lock(l.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto it = l.byUser.find(user);
  if (it == l.byUser.end()) {
    if (l.byUser.size() >= kMaxLogins) return;
    try {
      it = l.byUser.emplace(std::string(user), Entry{}).first;
    } catch (...) {
      return;  // out of memory: this Login is not recorded
    }
  }
  Entry& e = it->second;
  e.ms = nowMs();
  e.result = result;
  e.address.set(clientAddress);
  e.version.set(version);
  e.hostname.set(hostname);
}

bool lastLogin(std::string_view user, UserLogin& out) {
  Logins& l = logins();
  std::lock_guard lock(l.mu);
  auto it = l.byUser.find(user);
  if (it == l.byUser.end()) return false;
  const Entry& e = it->second;
  out.lastMs = e.ms;
  out.result = e.result;
  out.clientAddress = e.address.str();
  out.version = e.version.str();
  out.hostname = e.hostname.str();
  return true;
}

std::vector<SeenLogin> recentLogins(std::int64_t withinMs, std::int64_t& now) {
  std::vector<SeenLogin> out;
  Logins& l = logins();
  now = nowMs();
  {
    std::lock_guard lock(l.mu);
    for (const auto& [user, e] : l.byUser) {
      if (now - e.ms > withinMs) continue;
      out.push_back({user, {e.ms, e.result, e.address.str(), e.version.str(), e.hostname.str()}});
    }
  }
  std::sort(out.begin(), out.end(), [](const SeenLogin& a, const SeenLogin& b) {
    return a.login.lastMs != b.login.lastMs ? a.login.lastMs > b.login.lastMs : a.user < b.user;
  });
  return out;
}

}  // namespace orvane::activity

void orvane::activity_detail::forgetLogins() {
  activity::Logins& l = activity::logins();
  std::lock_guard lock(l.mu);
  l.byUser.clear();
}
