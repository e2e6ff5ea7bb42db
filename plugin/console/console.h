// The operator console back end: sign-in switch, sessions, the guard, the page
// routes and the management API under /api/.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "plugin/frame.h"

namespace orvane {

bool authRequired();
bool credentialsOK(std::string_view user, std::string_view pass);
// Stores a new session and adds its cookie to `w`. False (and nothing stored or
// added) when the random source fails: no session is ever issued with a weak id.
bool newSession(Response& w);
bool isValidSession(const Request& r);
void invalidateSession(const Request& r);
void clearSessionCookie(Response& w);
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

// ---------------------------------------------------------------------------
// Session details, also used by the unit tests.

using SessionClock = std::chrono::steady_clock;
inline constexpr std::string_view kSessionCookieName = "frp_plugin_sid";
inline constexpr std::chrono::hours kSessionLifetime{48};

// Set-Cookie values of the session cookie for `id` and of the clearing cookie.
std::string sessionCookie(std::string_view id);
std::string clearingCookie();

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
