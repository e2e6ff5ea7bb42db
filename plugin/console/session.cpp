// Operator sign-in: the on/off switch, the credential check, the in-memory
// session table with its sliding 48-hour lifetime, the two cookies and the guard
// wrapped around the console routes (which also refuses forged requests). The
// session table is swept of expired entries as it grows and holds at most
// kMaxSessions: beyond that, the session used least recently ends.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "plugin/base/clock.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/policy/policy.h"
#include "plugin/base/secret.h"
#include "plugin/base/settings.h"

namespace orvane {

namespace console_detail {
namespace {

// A session: its expiry instant, and the operator account it belongs to ("" for
// the built-in one) with the right of its role.
struct Session {
  SessionClock::time_point expiry;
  std::string who;
  Right right = Right::Admin;
};
// Session id -> session. Every access, the check included, takes the lock
// exclusively because a check may renew or delete the entry.
std::unordered_map<std::string, Session> sessions;
std::shared_mutex sessionMu;
// When the table was last swept of expired sessions, and its size after that.
SessionClock::time_point lastSweep{};
std::size_t sizeAfterSweep = 0;

std::atomic<bool (*)(unsigned char*, std::size_t)> randomOverride{nullptr};

SessionClock::time_point now() { return clock::steady(); }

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

// Drops the expired sessions once the table has doubled since the last sweep
// or kSessionSweepEvery has passed: each sweep is paid for by the sign-ins
// that grew the table. Called with sessionMu held.
void sweepExpired(SessionClock::time_point t) {
  if (sessions.size() < std::max(kSessionSweepMinSize, 2 * sizeAfterSweep) &&
      t - lastSweep < kSessionSweepEvery) {
    return;
  }
  std::erase_if(sessions, [t](const auto& kv) { return t > kv.second.expiry; });
  lastSweep = t;
  sizeAfterSweep = sessions.size();
}

}  // namespace

bool credentialsOK(std::string_view user, std::string_view pass) {
  // Both compared, whichever differs, so that the time tells neither apart.
  const bool userOK = secretMatches(user, getEnv("PLUGIN_USER"));
  const bool passOK = secretMatches(pass, getEnv("PLUGIN_PASSWORD"));
  return userOK && passOK;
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

bool newSession(Response& w, const CookieScope& scope, std::string_view who, Right right) {
  std::string id;
  if (!makeSessionID(id)) return false;
  {
    std::unique_lock lock(sessionMu);
    const auto t = now();
    sweepExpired(t);
    if (sessions.size() >= kMaxSessions) {
      // At the cap: the expired go, then the session used least recently (its
      // expiry is the earliest), so that sign-ins never grow the table.
      std::erase_if(sessions, [t](const auto& kv) { return t > kv.second.expiry; });
      while (sessions.size() >= kMaxSessions)
        sessions.erase(std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
          return a.second.expiry < b.second.expiry;
        }));
    }
    sessions[id] = Session{t + kSessionLifetime, std::string(who), right};
  }
  w.add("Set-Cookie", sessionCookie(id, scope));
  return true;
}

bool sessionOf(const Request& r, SessionInfo& out) {
  std::string id;
  if (!r.cookie(kSessionCookieName, id) || id.empty()) return false;
  std::unique_lock lock(sessionMu);
  const auto t = now();
  auto it = sessions.find(id);
  if (it == sessions.end()) return false;
  if (t > it->second.expiry) {
    sessions.erase(it);
    return false;
  }
  it->second.expiry = t + kSessionLifetime;
  out.who = it->second.who;
  out.right = it->second.right;
  return true;
}

bool isValidSession(const Request& r) {
  if (!authRequired()) return true;
  SessionInfo info;
  return sessionOf(r, info);
}

void endSessionsOf(std::string_view who) {
  if (who.empty()) return;
  std::unique_lock lock(sessionMu);
  std::erase_if(sessions, [who](const auto& kv) { return kv.second.who == who; });
}

void invalidateSession(const Request& r) {
  std::string id;
  if (!r.cookie(kSessionCookieName, id)) return;
  std::unique_lock lock(sessionMu);
  sessions.erase(id);
}

void clearSessionCookie(Response& w, const CookieScope& scope) { w.add("Set-Cookie", clearingCookie(scope)); }

}  // namespace console_detail

using namespace console_detail;

bool authRequired() {
  return !getEnv("PLUGIN_USER").empty() && !getEnv("PLUGIN_PASSWORD").empty();
}

namespace {

// A program's request, judged by its token alone.
bool passTokenGuard(const Request& r, Response& w, std::string_view token, const Access& need, Caller& who) {
  const std::string client = clientAddress(r);
  if (LimitCheck gate = checkAttempt(Limit::ApiToken, client); !gate.allowed) {
    if (gate.logDue) logLine(apiTokenFailedLine(r));
    sendTooManyAttempts(w, gate, true);
    return false;
  }
  const ApiTokenMatch m = matchApiToken(token);
  if (!m.found || m.expired) {
    if (noteFailure(Limit::ApiToken, client)) logLine(apiTokenFailedLine(r));
    sendStatus(w, 401, json::map({{"error", "Invalid token"}, {"ok", false}}));
    w.set("WWW-Authenticate", "Bearer");
    return false;
  }
  noteSuccess(Limit::ApiToken, client);
  if (!rightCovers(m.scope, need.needed(r.method))) {
    sendStatus(w, 403, json::map({{"error", "Not allowed for this token"}, {"ok", false}}));
    return false;
  }
  who.token = m.name;
  who.right = m.scope;
  return true;
}

}  // namespace

bool passGuard(const Request& r, Response& w, const Access& need, Caller& who) {
  who = Caller{};
  // A browser never adds an Authorization header of its own: a request that
  // carries one was made by a program that knows the token, so neither the
  // cookie nor the cross-origin rule applies to it.
  if (std::string_view token; bearerToken(r.header("Authorization"), token))
    return passTokenGuard(r, w, token, need, who);
  if (refuseCrossOrigin(r, w)) return false;
  if (!authRequired()) return true;
  if (SessionInfo s; sessionOf(r, s)) {
    who.user = s.who;
    who.right = s.right;
    if (rightCovers(s.right, need.needed(r.method))) return true;
    if (r.path.starts_with("/api/")) {
      sendStatus(w, 403, json::map({{"error", "Not allowed for this account"}, {"ok", false}}));
    } else {
      sendPlainError(w, 403, "Not allowed for this account");
    }
    return false;
  }
  if (r.path.starts_with("/api/")) {
    sendStatus(w, 401, json::map({{"error", "Unauthorized"}, {"login", true}, {"ok", false}}));
    return false;
  }
  redirectSeeOther(r, w, consoleURL(r, "login"));
  return false;
}

bool passSessionGuard(const Request& r, Response& w) {
  Caller who;
  return passGuard(r, w, needs(Right::Read), who);
}

Handler requireRight(Access need, CallerHandler next) {
  return [need, next = std::move(next)](const Request& r, Response& w) {
    Caller who;
    if (!passGuard(r, w, need, who)) return;
    next(r, w, who);
  };
}

Handler requireSession(Handler next) {
  return [next = std::move(next)](const Request& r, Response& w) {
    if (!passSessionGuard(r, w)) return;
    next(r, w);
  };
}

void setRandomSourceForTests(bool (*f)(unsigned char*, std::size_t)) { randomOverride.store(f); }

void resetSessionsForTests() {
  std::unique_lock lock(sessionMu);
  sessions.clear();
  lastSweep = {};
  sizeAfterSweep = 0;
}

std::size_t sessionsForTests() {
  std::unique_lock lock(sessionMu);
  return sessions.size();
}

}  // namespace orvane
