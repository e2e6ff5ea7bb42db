// The operator console back end: sign-in switch, sessions, the guard, the page
// routes and the management API under /api/.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "plugin/http/http.h"

namespace orvane {

bool authRequired();
bool credentialsOK(std::string_view user, std::string_view pass);
// Stores a new session and adds its cookie to `w`. False (and nothing stored or
// added) when the random source fails: no session is ever issued with a weak id.
// Where the session cookie applies: its Path (the console's prefix) and
// whether it is Secure (the browser used https).
struct CookieScope {
  std::string path = "/";
  bool secure = false;
};
bool newSession(Response& w, const CookieScope& scope = {});
bool isValidSession(const Request& r);
void invalidateSession(const Request& r);
void clearSessionCookie(Response& w, const CookieScope& scope = {});
// The guard alone: true when the request may go on; otherwise `w` holds the
// refusal (403 for another site, 401 for an API path, a redirect to "/login").
bool passSessionGuard(const Request& r, Response& w);
// `next` behind the guard; each change it answers is audited.
Handler requireSession(Handler next);

void handleLoginPage(const Request& r, Response& w);
void handleIndex(const Request& r, Response& w);
void handleAPILogin(const Request& r, Response& w);
void handleAPILogout(const Request& r, Response& w);

void handleAPIList(const Request& r, Response& w);
void handleAPIAdd(const Request& r, Response& w);
void handleAPIRemove(const Request& r, Response& w);
void handleAPIRenameBlocked(const Request& r, Response& w);
void handleAPIKill(const Request& r, Response& w);
void handleAPIExpiryList(const Request& r, Response& w);
void handleAPIExpiryAdd(const Request& r, Response& w);
void handleAPIExpiryUpdate(const Request& r, Response& w);
void handleAPIExpiryRemove(const Request& r, Response& w);
void handleAPISettings(const Request& r, Response& w);

// Static assets (fonts) served without a session.
void handleAsset(const Request& r, Response& w);

// GET /metrics: with METRICS_TOKEN set it needs "Authorization: Bearer <token>"
// (401 otherwise); without it, the console's sign-in rule applies.
void handleMetrics(const Request& r, Response& w);

// ---------------------------------------------------------------------------
// How the console is reached: PUBLIC_URL, ALLOWED_HOSTS and TRUSTED_PROXIES,
// read once at start. Forwarded headers (X-Forwarded-For, -Proto, -Host,
// -Prefix) are believed only from a trusted proxy.

// Reads the three settings; false (with a message) when one is malformed.
bool initConsoleExposure(std::string& error);
bool configureExposure(std::string_view publicURL, std::string_view allowedHosts,
                       std::string_view trustedProxies, std::string& error);
// True when the TCP peer is one of TRUSTED_PROXIES.
bool fromTrustedProxy(const Request& r);
// The console page `page` ("" for the control page, "login") as an absolute
// path under the prefix of PUBLIC_URL or of a trusted proxy's
// X-Forwarded-Prefix: "/login", "/frp-plugin/login".
std::string consoleURL(const Request& r, std::string_view page);
// Native TLS, PUBLIC_URL on https, or X-Forwarded-Proto: https from a trusted proxy.
bool browserUsedHttps(const Request& r);
CookieScope cookieScope(const Request& r);
// True when `origin` is PUBLIC_URL's origin or names the request's Host (or a
// trusted proxy's X-Forwarded-Host).
bool trustedOrigin(const Request& r, std::string_view origin);
// With sign-in off, answers 403 {"error":"Host not allowed","ok":false} and
// returns true when the Host is not an IP literal, localhost, PUBLIC_URL's host
// or one of ALLOWED_HOSTS (a page on a rebound name reaching the console).
bool refuseForeignHost(const Request& r, Response& w);

// ---------------------------------------------------------------------------
// Forged requests. A POST under /api/ is state-changing; one that the browser
// marks as not same-origin (Sec-Fetch-Site) or, without that header, whose
// Origin is neither the public origin nor the request's host, is refused.

bool isStateChanging(const Request& r);
// False when the request names another site as its origin.
bool sameOriginRequest(const Request& r);
// Answers 403 {"error":"Cross-origin request refused","ok":false} and returns
// true for a state-changing cross-origin request; otherwise does nothing.
bool refuseCrossOrigin(const Request& r, Response& w);

// ---------------------------------------------------------------------------
// Sign-in attempt limit per client address.

using SignInClock = std::chrono::steady_clock;
inline constexpr std::size_t kSignInFailures = 5;              // within the window, then locked
inline constexpr std::chrono::seconds kSignInWindow{60};
inline constexpr std::chrono::seconds kFirstLockout{60};       // doubled per further failure
inline constexpr std::chrono::seconds kMaxLockout{15 * 60};
inline constexpr std::chrono::seconds kSignInForget{15 * 60};  // quiet time that clears an address
inline constexpr std::chrono::seconds kSignInLogEvery{60};     // one failed sign-in line per address
inline constexpr std::size_t kMaxSignInAddresses = 10000;

struct SignInCheck {
  bool allowed = true;   // false: answer 429 without looking at the credentials
  bool logDue = false;   // a failed sign-in line may be written for this address now
};
SignInCheck checkSignInAllowed(const std::string& addr);
// Records a failed sign-in; true when its log line is due.
bool noteSignInFailure(const std::string& addr);
// A correct sign-in clears the address's record.
void noteSignInSuccess(const std::string& addr);

// ---------------------------------------------------------------------------
// Audit of console changes: one log line and one metric count per change the
// guard let through, from the request and the reply the handler built.

// The request's client address for logs and limits: the TCP peer, or behind
// trusted proxies the right-most X-Forwarded-For address that is not one of
// them; "-" when unknown.
std::string clientAddress(const Request& r);
// The audit line (without the log's date prefix) for an answered console
// change; "" when the request is not a change (other path, other method).
std::string auditLine(const Request& r, const Response& w);
void auditConsoleChange(const Request& r, const Response& w);
// The line written for a failed sign-in: "audit action=sign-in-failed client=<addr>".
std::string signInFailedLine(const Request& r);

// ---------------------------------------------------------------------------
// Session details, also used by the unit tests.

using SessionClock = std::chrono::steady_clock;
inline constexpr std::string_view kSessionCookieName = "frp_plugin_sid";
inline constexpr std::chrono::hours kSessionLifetime{48};

// Set-Cookie values of the session cookie for `id` and of the clearing cookie.
std::string sessionCookie(std::string_view id, const CookieScope& scope = {});
std::string clearingCookie(const CookieScope& scope = {});

// 64 lower-case hex characters made from 32 bytes of the random source.
// False when the source fails; `id` is then left empty.
bool makeSessionID(std::string& id);

// The page texts as served before any per-request change: the embedded page, or
// a minimal placeholder when the page was not built into the executable.
std::string_view loginPageText();
std::string_view indexPageText();

// Test support: replace the clock or the random source (nullptr restores the
// real one) and forget every session.
void setSessionClockForTests(SessionClock::time_point (*now)());
void setRandomSourceForTests(bool (*fill)(unsigned char* buf, std::size_t n));
void resetSessionsForTests();

}  // namespace orvane
