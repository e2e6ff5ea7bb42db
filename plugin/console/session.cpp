// Operator sign-in: the on/off switch, the credential check, the in-memory
// session table with its sliding 48-hour lifetime, the two cookies and the guard
// wrapped around the console routes (which also refuses forged requests and
// audits the changes it lets through).
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/settings.h"

namespace orvane {

namespace {

// Session id -> expiry instant. Every access, the check included, takes the lock
// exclusively because a check may renew or delete the entry.
std::unordered_map<std::string, SessionClock::time_point> sessions;
std::shared_mutex sessionMu;

std::atomic<SessionClock::time_point (*)()> clockOverride{nullptr};
std::atomic<bool (*)(unsigned char*, std::size_t)> randomOverride{nullptr};

SessionClock::time_point now() {
  auto f = clockOverride.load();
  return f ? f() : SessionClock::now();
}

// Fills `buf` from the kernel's random source, looping over short reads and
// interrupted calls.
bool systemRandom(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Compares two texts of equal length without stopping at the first difference.
bool equalConstantTime(std::string_view a, std::string_view b) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace

bool authRequired() {
  return !getEnv("PLUGIN_USER").empty() && !getEnv("PLUGIN_PASSWORD").empty();
}

bool credentialsOK(std::string_view user, std::string_view pass) {
  const std::string wantUser = getEnv("PLUGIN_USER");
  const std::string wantPass = getEnv("PLUGIN_PASSWORD");
  if (user.size() != wantUser.size() || pass.size() != wantPass.size()) return false;
  if (!equalConstantTime(user, wantUser)) return false;
  return equalConstantTime(pass, wantPass);
}

std::string sessionCookie(std::string_view id, const CookieScope& scope) {
  std::string c(kSessionCookieName);
  c += '=';
  c += id;
  c += "; Path=" + scope.path + "; Max-Age=";
  c += std::to_string(std::chrono::seconds(kSessionLifetime).count());
  c += "; HttpOnly; SameSite=Lax";
  if (scope.secure) c += "; Secure";
  return c;
}

std::string clearingCookie(const CookieScope& scope) {
  std::string c = std::string(kSessionCookieName) + "=; Path=" + scope.path + "; Max-Age=0";
  if (scope.secure) c += "; Secure";
  return c;
}

bool makeSessionID(std::string& id) {
  id.clear();
  unsigned char bytes[32];
  auto fill = randomOverride.load();
  if (!(fill ? fill(bytes, sizeof bytes) : systemRandom(bytes, sizeof bytes))) return false;
  static constexpr char hex[] = "0123456789abcdef";
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0x0f];
  }
  return true;
}

bool newSession(Response& w, const CookieScope& scope) {
  std::string id;
  if (!makeSessionID(id)) return false;
  {
    std::unique_lock lock(sessionMu);
    sessions[id] = now() + kSessionLifetime;
  }
  w.add("Set-Cookie", sessionCookie(id, scope));
  return true;
}

bool isValidSession(const Request& r) {
  if (!authRequired()) return true;
  std::string id;
  if (!r.cookie(kSessionCookieName, id) || id.empty()) return false;
  std::unique_lock lock(sessionMu);
  const auto t = now();
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  if (t > it->second) {
    sessions.erase(it);
    return false;
  }
  it->second = t + kSessionLifetime;
  return true;
}

void invalidateSession(const Request& r) {
  std::string id;
  if (!r.cookie(kSessionCookieName, id)) return;
  std::unique_lock lock(sessionMu);
  sessions.erase(id);
}

void clearSessionCookie(Response& w, const CookieScope& scope) { w.add("Set-Cookie", clearingCookie(scope)); }

bool passSessionGuard(const Request& r, Response& w) {
  if (refuseCrossOrigin(r, w)) return false;
  if (!authRequired() || isValidSession(r)) return true;
  if (r.path.starts_with("/api/")) {
    sendStatus(w, 401, json::map({{"error", "Unauthorized"}, {"login", true}, {"ok", false}}));
    return false;
  }
  redirectSeeOther(r, w, consoleURL(r, "login"));
  return false;
}

Handler requireSession(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    if (!passSessionGuard(r, w)) return;
    next(r, w);
    auditConsoleChange(r, w);
  };
}

void setSessionClockForTests(SessionClock::time_point (*f)()) { clockOverride.store(f); }
void setRandomSourceForTests(bool (*f)(unsigned char*, std::size_t)) { randomOverride.store(f); }

void resetSessionsForTests() {
  std::unique_lock lock(sessionMu);
  sessions.clear();
}

}  // namespace orvane
