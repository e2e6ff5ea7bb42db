// Internals shared by the files of the console folder: sessions and cookies,
// the forged-request check, the attempt limits, the audit helpers and the page
// texts. Nothing outside plugin/console includes this (tests reach it through
// console_testing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "plugin/console/console.h"
#include "plugin/http/http.h"

namespace orvane::console_detail {

// ---------------------------------------------------------------------------
// Sessions.

using SessionClock = std::chrono::steady_clock;
inline constexpr std::string_view kSessionCookieName = "frp_plugin_sid";
inline constexpr std::chrono::hours kSessionLifetime{48};
// Expired sessions are swept when a new one is stored and the table has doubled
// since the last sweep, or this long after it.
inline constexpr std::chrono::minutes kSessionSweepEvery{10};
inline constexpr std::size_t kSessionSweepMinSize = 1024;
// Sessions held at most; a new one beyond that ends the one used least recently.
inline constexpr std::size_t kMaxSessions = 10000;

// Where the session cookie applies: its Path (the console's prefix) and
// whether it is Secure (the browser used https).
struct CookieScope {
  std::string path = "/";
  bool secure = false;
};

bool credentialsOK(std::string_view user, std::string_view pass);
// Stores a new session and adds its cookie to `w`. False (and nothing stored or
// added) when the random source fails: no session is ever issued with a weak id.
// `who`: the operator account ("" for the built-in one) and `right` its role's.
bool newSession(Response& w, const CookieScope& scope = {}, std::string_view who = {}, Right right = Right::Admin);
bool isValidSession(const Request& r);
// The request's live session (renewed): its account and right.
struct SessionInfo {
  std::string who;
  Right right = Right::Admin;
};
bool sessionOf(const Request& r, SessionInfo& out);
// Ends every session of an operator account.
void endSessionsOf(std::string_view who);
void invalidateSession(const Request& r);
void clearSessionCookie(Response& w, const CookieScope& scope = {});

// Set-Cookie values of the session cookie for `id` and of the clearing cookie.
std::string sessionCookie(std::string_view id, const CookieScope& scope = {});
std::string clearingCookie(const CookieScope& scope = {});

// 64 lower-case hex characters made from 32 bytes of the random source.
// False when the source fails; `id` is then left empty.
bool makeSessionID(std::string& id);

// ---------------------------------------------------------------------------
// How the console is reached (PUBLIC_URL, ALLOWED_HOSTS, TRUSTED_PROXIES).
// Forwarded headers (X-Forwarded-For, -Proto, -Host, -Prefix) are believed
// only from a trusted proxy.

bool configureExposure(std::string_view publicURL, std::string_view allowedHosts,
                       std::string_view trustedProxies, std::string& error);
// True when the TCP peer is one of TRUSTED_PROXIES.
bool fromTrustedProxy(const Request& r);
// The console page `page` ("" for the control page, "login") for a redirect:
// an absolute path under the prefix of PUBLIC_URL or of a trusted proxy's
// X-Forwarded-Prefix ("/login", "/frp-plugin/login"); without either, a
// path relative to the request's ("login", "./", "../login"), which a browser
// resolves under whatever prefix a proxy in front strips.
std::string consoleURL(const Request& r, std::string_view page);
// Native TLS, PUBLIC_URL on https, or X-Forwarded-Proto: https from a trusted proxy.
bool browserUsedHttps(const Request& r);
// The cookie's Path (the known prefix, else "/") and Secure flag (the browser
// used https, or, without PUBLIC_URL, the request's Origin is https).
CookieScope cookieScope(const Request& r);
// True when `origin` is PUBLIC_URL's origin or names the request's Host (or a
// trusted proxy's X-Forwarded-Host).
bool trustedOrigin(const Request& r, std::string_view origin);

// ---------------------------------------------------------------------------
// Forged requests. A POST under /api/ is state-changing; one that the browser
// marks as not same-origin (Sec-Fetch-Site) or, without that header, whose
// Origin is neither the public origin nor the request's host, is refused and
// logged (once a minute per address).

bool isStateChanging(const Request& r);
// False when the request names another site as its origin.
bool sameOriginRequest(const Request& r);
// Answers 403 {"error":"Cross-origin request refused","ok":false} and returns
// true for a state-changing cross-origin request; otherwise does nothing.
bool refuseCrossOrigin(const Request& r, Response& w);

// ---------------------------------------------------------------------------
// Attempt limits per client, one for the sign-in and one for the metrics
// token. A client is an IPv4 address or an IPv6 /64 (limitGroup). After
// kMaxFailures failures within kFailureWindow a client is refused for
// kFirstLockout; each further failure after a lock-out doubles it, up to
// kMaxLockout. While more than kAttackFailures failures of all clients
// together fall within kFailureWindow, a client's first failure locks it. A
// client is forgotten once quiet for kForgetAfter after its last failure and
// lock-out. A table holds at most kMaxAddresses clients: room is made by
// dropping forgotten clients, then the unlocked ones whose last failure is
// oldest, then the locks that end soonest. A client that has not failed is
// never refused.

using LimitClock = std::chrono::steady_clock;
inline constexpr std::size_t kMaxFailures = 5;
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::chrono::seconds kFirstLockout{60};
inline constexpr std::chrono::seconds kMaxLockout{15 * 60};
inline constexpr std::chrono::seconds kForgetAfter{15 * 60};
inline constexpr std::chrono::seconds kFailureLogEvery{60};  // one failure line per address
inline constexpr std::size_t kMaxAddresses = 10000;
inline constexpr std::size_t kAttackFailures = 100;

// The client an address counts as: an IPv4 address (also IPv4-mapped) as
// itself, an IPv6 address as its /64 ("2001:db8:1:2::/64"), other text as is.
std::string limitGroup(std::string_view addr);

struct LimitCheck {
  bool allowed = true;  // false: refuse (429) without looking at what was sent
  bool logDue = false;  // a failure line may be written for this address now
  // While refused: whole seconds until the lock ends (at least 1).
  long long retryAfter = 0;
};

enum class Limit { SignIn, MetricsToken, ApiToken };

LimitCheck checkAttempt(Limit which, const std::string& addr);
// Records a failure; true when its log line is due.
bool noteFailure(Limit which, const std::string& addr);
// A success clears the address's record.
void noteSuccess(Limit which, const std::string& addr);

// Answers 429 for a refused attempt: Retry-After and the JSON or plain error.
void sendTooManyAttempts(Response& w, const LimitCheck& check, bool json);

// True when an Authorization header value presents `token` as a bearer token
// (scheme in any case, blanks around the token ignored). `token` is not empty.
bool bearerMatches(std::string_view authorization, std::string_view token);

// ---------------------------------------------------------------------------
// Audit.

// The user an audit line names: "token:<name>" for an API token, else the
// configured user quoted, or "-" with sign-in off.
std::string auditUser(const Caller& who = {});
// The line written for a failed sign-in: "audit action=sign-in-failed client=<addr>".
std::string signInFailedLine(const Request& r);
// The line written for a wrong metrics token: "audit action=metrics-token-failed client=<addr>".
std::string metricsTokenFailedLine(const Request& r);
// The line written for a wrong API token: "audit action=api-token-failed client=<addr>".
std::string apiTokenFailedLine(const Request& r);
// The token of an Authorization header of the Bearer scheme (any case,
// blanks around the token ignored), or false when the header is of no such
// form (empty, or another scheme).
bool bearerToken(std::string_view authorization, std::string_view& token);

// ---------------------------------------------------------------------------
// Pages.

// The page texts as served before any per-request change: the embedded page, or
// a minimal placeholder when the page was not built into the executable.
std::string_view loginPageText();
std::string_view indexPageText();

// ---------------------------------------------------------------------------
// Operator accounts (operators.cpp).

// The accounts file read: the whole entries (name, role, stored hash), and
// whether anything was left out, with a line for each.
struct OperatorsRead {
  std::vector<std::tuple<std::string, std::string, std::string>> accounts;
  bool damaged = false;
  std::vector<std::string> notes;
};
OperatorsRead readOperators(std::string_view data);
// True when `name` is an account and `password` its password; `right` its
// role's. An unknown name costs the same scrypt work.
bool operatorSignIn(std::string_view name, std::string_view password, Right& right);
std::size_t operatorCount();

}  // namespace orvane::console_detail

namespace orvane::console_detail {

// ---------------------------------------------------------------------------
// The pages' language.

// The cookie that keeps the language chosen with the pages' switch.
inline constexpr std::string_view kLanguageCookieName = "orvane-lang";
// The language a page is served in: the cookie's, when it names one of
// `available`; else the first acceptable language of Accept-Language (by
// weight, then order) that one of `available` serves; else "en", the pages'
// own texts. Tags compare without regard to case; a bare language ("zh")
// takes its table ("zh-CN"), and Chinese in simplified script (zh-Hans,
// zh-SG) takes zh-CN while traditional (zh-TW, zh-HK, zh-Hant) does not.
std::string chooseLanguage(std::string_view cookie, std::string_view acceptLanguage,
                           const std::vector<std::string>& available);
// The translation tables compiled in (lang-<tag>.json): their tags.
std::vector<std::string> languageTags();
// `page` in the language chosen for `r`: its <html lang> set and, unless it
// is English, the translation table put before </head> for the page's
// script; `w` learns that the reply varies with the request's language.
std::string localisedPage(std::string_view page, const Request& r, Response& w);

}  // namespace orvane::console_detail
