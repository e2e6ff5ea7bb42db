// Sessions and sign-in: the credential check, session ids, the cookies, the
// sliding expiry on a movable clock, and the guard's outcomes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "plugin/base/clock_testing.h"
#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Follows sessions from sign-in to their end. newSession stores an id and sends it as a cookie,
// sessionIdFrom reads it back from the reply, and later requests present it to isValidSession or
// to a handler wrapped by requireSession. Sign-in has to be switched on first, because with it off
// isValidSession accepts any request. Tests about time install readFakeClock and then move
// fakeNow, so that days pass at once, and they watch the size of the table through
// sessionsForTests.
SessionClock::time_point fakeNow;
// Reads the variable at each call, so a test moves time by assigning to fakeNow once the clock is
// installed.
SessionClock::time_point readFakeClock() { return fakeNow; }

// A random source that reports failure and leaves the buffer as it was.
bool failingSource(unsigned char*, std::size_t) { return false; }

class SessionTest : public ConsoleTest {};

TEST_F(SessionTest, SignInIsOnOnlyWithBothValuesNonEmpty) {
  struct Case { const char* user; const char* pass; bool on; };
  // An unset value and an empty one both leave sign-in off, whereas a single blank counts as a
  // value.
  const Case cases[] = {
      {nullptr, nullptr, false}, {"admin", nullptr, false}, {nullptr, "pw", false},
      {"admin", "", false},      {"", "pw", false},         {"admin", "pw", true},
      {" ", " ", true},
  };
  for (const auto& c : cases) {
    setSignIn(c.user, c.pass);
    EXPECT_EQ(authRequired(), c.on) << (c.user ? c.user : "<unset>") << "/"
                                    << (c.pass ? c.pass : "<unset>");
  }
}

TEST_F(SessionTest, CredentialsCompareWholeBytes) {
  setSignIn("admin", "s3cret!");
  struct Case { std::string user, pass; bool ok; };
  // The last user name is given with its length, 6, so it holds admin and a NUL byte. A comparison
  // that stopped at the NUL, as strcmp does, would accept it.
  const Case cases[] = {
      {"admin", "s3cret!", true},
      {"admin", "s3cret?", false},    // last byte differs
      {"Admin", "s3cret!", false},    // no case folding
      {"admix", "s3cret!", false},    // same length, wrong user
      {"admin", "s3cret", false},     // password too short
      {"admin", "s3cret!!", false},   // password too long
      {"admi", "s3cret!", false},     // user too short
      {" admin", "s3cret!", false},   // no trimming here
      {"admin", " s3cret!", false},
      {"", "", false},
      {std::string("admin\0", 6), "s3cret!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialsOK(c.user, c.pass), c.ok) << c.user << " / " << c.pass;
  }
  // Configured values are not trimmed either, so the blanks around the name have to be matched.
  setSignIn(" admin ", "pw");
  EXPECT_TRUE(credentialsOK(" admin ", "pw"));
  EXPECT_FALSE(credentialsOK("admin", "pw"));
}

TEST_F(SessionTest, SessionIdsAre64LowerHexAndDistinct) {
  std::set<std::string> seen;
  // Two hex digits per byte make 32 bytes, or 256 bits. A repeat among 50 ids would point to a
  // broken source, not to chance.
  for (int i = 0; i < 50; ++i) {
    std::string id;
    ASSERT_TRUE(makeSessionID(id));
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(SessionTest, CookieTexts) {
  const std::string id(64, 'a');
  // 172800 seconds are 48 hours, the same span after which an unused session ends on the server.
  // Without a scope argument the cookie gets Path=/ and no Secure.
  EXPECT_EQ(sessionCookie(id),
            "frp_plugin_sid=" + id + "; Path=/; Max-Age=172800; HttpOnly; SameSite=Lax");
  // Max-Age=0 makes the browser drop the cookie at once.
  EXPECT_EQ(clearingCookie(), "frp_plugin_sid=; Path=/; Max-Age=0");

  Response w;
  clearSessionCookie(w);
  EXPECT_EQ(setCookies(w), std::vector<std::string>{"frp_plugin_sid=; Path=/; Max-Age=0"});
}

TEST_F(SessionTest, NewSessionStoresAndSetsCookie) {
  setSignIn("admin", "pw");
  Response w;
  ASSERT_TRUE(newSession(w));
  auto cookies = setCookies(w);
  ASSERT_EQ(cookies.size(), 1u);
  std::string id = sessionIdFrom(w);
  // Ties the id in the reply to the standard cookie text; the check on isValidSession then shows
  // that the same id was stored.
  EXPECT_EQ(cookies[0], sessionCookie(id));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(isValidSession(makeRequest("GET", "/", "", "frp_plugin_sid=" + id)));

  // A second sign-in does not end the first session.
  Response w2;
  ASSERT_TRUE(newSession(w2));
  EXPECT_NE(sessionIdFrom(w2), id);
  EXPECT_TRUE(isValidSession(makeRequest("GET", "/", "", "frp_plugin_sid=" + id)));
  EXPECT_TRUE(isValidSession(makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(w2))));
}

TEST_F(SessionTest, RandomSourceFailureIssuesNoSession) {
  setSignIn("admin", "pw");
  setRandomSourceForTests(failingSource);
  // Filled beforehand so that the clearing can be seen: after a failure the caller must not be
  // left holding an old id.
  std::string id = "stale";
  EXPECT_FALSE(makeSessionID(id));
  EXPECT_EQ(id, "");
  Response w;
  EXPECT_FALSE(newSession(w));
  EXPECT_TRUE(setCookies(w).empty());
  // The empty id was not stored either.
  EXPECT_FALSE(isValidSession(makeRequest("GET", "/", "", "frp_plugin_sid=")));

  Response login;
  handleAPILogin(makeRequest("POST", "/api/login", R"({"username":"admin","password":"pw"})"),
                 login);
  // The credentials are right, so the failure has to show as a 500 and not as a 401.
  EXPECT_EQ(login.status, 500);
  EXPECT_EQ(login.body, "{\"error\":\"Failed to create session\",\"ok\":false}\n");
  EXPECT_TRUE(setCookies(login).empty());
}

TEST_F(SessionTest, CookieCheckOutcomes) {
  setSignIn("admin", "pw");
  Response w;
  ASSERT_TRUE(newSession(w));
  const std::string id = sessionIdFrom(w);
  struct Case { std::string cookie; bool valid; };
  // The cookie's name is case-sensitive, its value must be the entire id, and other cookies in the
  // header are passed over. 64 zeros have the right shape but name no stored session.
  const Case cases[] = {
      {"", false},
      {"frp_plugin_sid=", false},
      {"frp_plugin_sid=" + std::string(64, '0'), false},
      {"frp_plugin_sid=" + id, true},
      {"other=1; frp_plugin_sid=" + id, true},
      {"FRP_PLUGIN_SID=" + id, false},
      {"frp_plugin_sid=" + id.substr(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidSession(makeRequest("GET", "/", "", c.cookie)), c.valid) << c.cookie;
  }
  // Sign-in off: every request counts as signed in.
  setSignIn(nullptr, nullptr);
  EXPECT_TRUE(isValidSession(makeRequest("GET", "/")));
}

TEST_F(SessionTest, ExpirySlidesAndExpiredIdsAreRemoved) {
  setSignIn("admin", "pw");
  fakeNow = SessionClock::time_point{} + 1000h;
  const auto t0 = fakeNow;
  // Installed before the sign-in, so that the session's expiry is counted on the fake clock from
  // the start.
  clock::setForTests(nullptr, readFakeClock);

  Response w;
  ASSERT_TRUE(newSession(w));
  const Request withId = makeRequest("GET", "/api/list", "", "frp_plugin_sid=" + sessionIdFrom(w));

  // isValidSession is more than a query: each success moves the expiry to 48 hours from now, so
  // the order of these checks matters. 47 + 48 gives 95, and 95 + 48 gives 143.
  fakeNow = t0 + 47h;
  EXPECT_TRUE(isValidSession(withId));  // renews to t0 + 95h
  fakeNow = t0 + 95h;
  EXPECT_TRUE(isValidSession(withId));  // exactly at the expiry instant; renews to t0 + 143h
  fakeNow = t0 + 143h + 1ns;
  EXPECT_FALSE(isValidSession(withId));  // just after: refused and removed
  // Turning the clock back tells removal from expiry: were the id still stored, 96 hours would lie
  // before its limit of 143 and it would be valid again.
  fakeNow = t0 + 96h;
  EXPECT_FALSE(isValidSession(withId));  // gone, even at an earlier instant

  // Without use, a session ends 48 hours after sign-in.
  fakeNow = t0;
  Response w2;
  ASSERT_TRUE(newSession(w2));
  const Request other = makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(w2));
  fakeNow = t0 + 48h + 1s;
  EXPECT_FALSE(isValidSession(other));
}

TEST_F(SessionTest, ExpiredSessionsAreSweptAsTheTableGrows) {
  setSignIn("admin", "pw");
  fakeNow = SessionClock::time_point{} + 1000h;
  clock::setForTests(nullptr, readFakeClock);
  // Sign-ins in one burst, never used again.
  for (int i = 0; i < 3000; ++i) {
    Response w;
    ASSERT_TRUE(newSession(w));
  }
  // Comes out at 3000 only while kMaxSessions is at least that large; a lower cap would have ended
  // some of the burst.
  EXPECT_EQ(sessionsForTests(), 3000u);  // all still valid: nothing to sweep
  fakeNow += 24h;
  Response live;
  ASSERT_TRUE(newSession(live));
  const Request liveId = makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(live));
  fakeNow += 24h + 1s;  // the burst has expired; `live` has a day left
  Response next;
  ASSERT_TRUE(newSession(next));
  // The last sign-in set off the sweep: the 3000 of the burst are 48 hours and a second old and
  // go, which leaves `live` and `next`.
  EXPECT_EQ(sessionsForTests(), 2u);
  EXPECT_TRUE(isValidSession(liveId));

  // Within the sweep interval, a table that has not doubled is left alone.
  for (int i = 0; i < 3; ++i) {
    Response w;
    ASSERT_TRUE(newSession(w));
  }
  EXPECT_EQ(sessionsForTests(), 5u);
}

// Sign-ins that never sign out cannot grow the table: at the cap, a new
// session ends the one used least recently, however recently it began.
TEST_F(SessionTest, AtTheCapTheSessionUsedLeastRecentlyEnds) {
  setSignIn("admin", "pw");
  fakeNow = SessionClock::time_point{} + 1000h;
  clock::setForTests(nullptr, readFakeClock);
  std::vector<Request> ids;
  // Fills the table exactly to the cap. The second between sign-ins gives each session its own
  // time of last use, so which one is least recent is never a tie.
  for (std::size_t i = 0; i < kMaxSessions; ++i) {
    fakeNow += 1s;
    Response w;
    ASSERT_TRUE(newSession(w));
    ids.push_back(makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(w)));
  }
  EXPECT_TRUE(isValidSession(ids[0]));  // the first is used again: now the second is the least recent
  // Each sign-in beyond the cap ends one session, in order of last use: ids[1], then ids[2], then
  // ids[3]. The count stays at the cap throughout.
  for (int k = 0; k < 3; ++k) {
    fakeNow += 1s;
    Response w;
    ASSERT_TRUE(newSession(w));
    EXPECT_EQ(sessionsForTests(), kMaxSessions);
  }
  // Checked only after all the sign-ins, because a successful check counts as use and would change
  // which session goes next.
  EXPECT_TRUE(isValidSession(ids[0]));
  EXPECT_FALSE(isValidSession(ids[1]));
  EXPECT_FALSE(isValidSession(ids[2]));
  EXPECT_FALSE(isValidSession(ids[3]));
  EXPECT_TRUE(isValidSession(ids[4]));
  EXPECT_TRUE(isValidSession(ids.back()));
}

TEST_F(SessionTest, InvalidateRemovesOnlyThePresentedSession) {
  setSignIn("admin", "pw");
  Response a, b;
  ASSERT_TRUE(newSession(a));
  ASSERT_TRUE(newSession(b));
  const Request ra = makeRequest("POST", "/api/logout", "", "frp_plugin_sid=" + sessionIdFrom(a));
  const Request rb = makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(b));
  invalidateSession(makeRequest("POST", "/api/logout"));  // no cookie: nothing happens
  EXPECT_TRUE(isValidSession(ra));
  invalidateSession(ra);
  // The presented session has to be gone from the server, not merely from the browser: the same
  // cookie sent again is refused.
  EXPECT_FALSE(isValidSession(ra));
  EXPECT_TRUE(isValidSession(rb));
}

TEST_F(SessionTest, GuardOutcomes) {
  setSignIn("admin", "pw");
  Response s;
  ASSERT_TRUE(newSession(s));
  const std::string valid = "frp_plugin_sid=" + sessionIdFrom(s);
  const std::string bogus = "frp_plugin_sid=" + std::string(64, 'f');

  const std::string empty = "frp_plugin_sid=";

  // Next means that the wrapped handler ran, Unauthorized a JSON reply with 401, and ToLogin a
  // redirect to the sign-in page.
  enum Outcome { Next, Unauthorized, ToLogin };
  struct Case { bool signIn; std::string method, path, cookie; Outcome out; std::string login = "login"; };
  // The path chooses the kind of refusal: anything under /api/ gets the 401, the rest a redirect,
  // including /api without its slash. Location is relative and climbs one level for each slash
  // after the first, so /handler/ gives ../login and /a/b/c gives ../../login. For
  // //evil.example/x this also means that the redirect does not name that host.
  const Case cases[] = {
      {false, "GET", "/api/list", "", Next},
      {false, "POST", "/api/add", "", Next},
      {false, "GET", "/favicon.ico", "", Next},
      {true, "GET", "/api/list", valid, Next},
      {true, "POST", "/api/kill", "theme=dark; " + valid, Next},
      {true, "GET", "/", valid, Next},
      {true, "GET", "/api/list", "", Unauthorized},
      {true, "GET", "/api/list", bogus, Unauthorized},
      {true, "GET", "/api/list", empty, Unauthorized},
      {true, "POST", "/api/add", "", Unauthorized},
      {true, "POST", "/api/kill", bogus, Unauthorized},
      {true, "GET", "/api/nope", "", Unauthorized},
      {true, "GET", "/api/list/", empty, Unauthorized},
      {true, "GET", "/api/", "", Unauthorized},
      {true, "GET", "/", "", ToLogin},
      {true, "GET", "/", empty, ToLogin},
      {true, "GET", "/favicon.ico", bogus, ToLogin},
      {true, "GET", "/handler/", "", ToLogin, "../login"},
      {true, "GET", "/a/b/c", "", ToLogin, "../../login"},
      {true, "GET", "//evil.example/x", "", ToLogin, "../../login"},
      {true, "GET", "/api", "", ToLogin},
  };
  for (const auto& c : cases) {
    // Set again for each row. The session made above has to outlive these switches, since rows
    // with sign-in off run before those that present its cookie.
    if (c.signIn) setSignIn("admin", "pw"); else setSignIn(nullptr, nullptr);
    bool called = false;
    Handler guarded = requireSession([&](const Request&, Response& w) {
      called = true;
      // A status that neither refusal uses, so finding it in the reply shows that the handler ran
      // and the guard left its answer alone.
      w.status = 299;
    });
    Response w;
    guarded(makeRequest(c.method, c.path, "", c.cookie), w);
    SCOPED_TRACE(c.method + " " + c.path + " " + c.cookie);
    switch (c.out) {
      case Next:
        EXPECT_TRUE(called);
        EXPECT_EQ(w.status, 299);
        break;
      case Unauthorized:
        EXPECT_FALSE(called);
        EXPECT_EQ(w.status, 401);
        EXPECT_EQ(w.get("Content-Type"), "application/json");
        EXPECT_EQ(w.body, "{\"error\":\"Unauthorized\",\"login\":true,\"ok\":false}\n");
        break;
      case ToLogin:
        EXPECT_FALSE(called);
        EXPECT_EQ(w.status, 303);
        EXPECT_EQ(w.get("Location"), c.login);
        break;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
