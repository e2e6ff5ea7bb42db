// The audit line of each console change, written from the record its handler
// filled while answering: action, quoted names and date, user, client address
// and outcome, and never the session cookie.
#include <gtest/gtest.h>

#include <string>

#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

// No sign-in is configured by the base fixture, so a change made without a cookie passes the guard
// and its line reads user=-.
class AuditTest : public ConsoleTest {
 protected:
  // Runs the change behind the guard as the route table does and returns the
  // audit line it logged (without the date), "" when it logged none.
  static std::string change(ChangeHandler h, const char* action, const char* path, std::string body,
                            std::string cookie = "", std::string method = "POST") {
    Request r = makeRequest(std::move(method), path, std::move(body), std::move(cookie));
    // A fixed documentation address, which the expected lines show as client=192.0.2.7.
    r.remote = "192.0.2.7";
    Response w;
    ::testing::internal::CaptureStderr();
    requireRight(needs(Right::Read), auditedChange(h, {{action}}))(r, w);
    // Ends the capture before any return, because gtest allows only one stderr capture at a time
    // and the next call starts its own.
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::size_t at = log.find("audit ");
    if (at == std::string::npos) return "";
    EXPECT_EQ(log.back(), '\n');
    // The first newline must also be the last character, so a second logged line of any kind fails
    // here.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
    // Starting at "audit " drops whatever the log puts in front, and the count drops the newline:
    // with 80 characters and at = 20, the 59 from index 20 to 78 are returned.
    return log.substr(at, log.size() - 1 - at);
  }
};

// The rows run in order against one policy and build on each other: "web 1" is added, renamed to
// "web-2" and then removed, and "db" is added, moved to a new date, renamed to "db2" and removed.
// Moving or dropping a row changes what later rows find.
TEST_F(AuditTest, EachChangeAndItsOutcome) {
  struct Case {
    ChangeHandler h;
    // The handler may replace it: the update row that turns "db" into "db2" starts as
    // expiry-update and is logged as expiry-rename.
    const char* action;  // the route's first action
    const char* path;
    const char* body;
    // The whole line is compared, so field order and quoting count. The x delimiter is needed
    // because one error text contains a parenthesis followed by a quote, which would end a plain
    // raw string.
    const char* line;
  };
  // Names are logged trimmed, with inner quotes escaped, and a body that cannot be parsed leaves
  // the name empty. The rejected 31-02-2030 leaves the stored date alone, as the next row's
  // was="31-12-2030" shows. A failed remove has no error field, and a missing flag is logged as
  // value=-.
  const Case cases[] = {
      {handleAPIAdd, "block-add", "/api/add", R"x({"name":"  web 1 "})x",
       R"x(audit action=block-add name="web 1" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIAdd, "block-add", "/api/add", R"x({"name":"say \"hi\"\n"})x",
       R"x(audit action=block-add name="say \"hi\"" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIAdd, "block-add", "/api/add", R"x({"name":"   "})x",
       R"x(audit action=block-add name="" user=- client=192.0.2.7 result=failed error="Name is required")x"},
      {handleAPIAdd, "block-add", "/api/add", "nonsense",
       R"x(audit action=block-add name="" user=- client=192.0.2.7 result=failed error="Invalid JSON")x"},
      {handleAPIRenameBlocked, "block-rename", "/api/rename", R"x({"oldName":"web 1","newName":"web-2"})x",
       R"x(audit action=block-rename old="web 1" new="web-2" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIRenameBlocked, "block-rename", "/api/rename", R"x({"oldName":"gone","newName":"x"})x",
       R"x(audit action=block-rename old="gone" new="x" user=- client=192.0.2.7 result=failed error="Not found, duplicate name, or failed to save")x"},
      {handleAPIRemove, "block-remove", "/api/remove", R"x({"name":"web-2"})x",
       R"x(audit action=block-remove name="web-2" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIRemove, "block-remove", "/api/remove", "[",
       R"x(audit action=block-remove name="" user=- client=192.0.2.7 result=failed)x"},
      {handleAPIExpiryAdd, "expiry-add", "/api/expiry/add", R"x({"name":"db","expiry":"31-12-2030"})x",
       R"x(audit action=expiry-add name="db" expiry="31-12-2030" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIExpiryAdd, "expiry-add", "/api/expiry/add", R"x({"name":"db","expiry":"31-02-2030"})x",
       R"x(audit action=expiry-add name="db" expiry="31-02-2030" user=- client=192.0.2.7 result=failed error="Failed to save or invalid date (use DD-MM-YYYY)")x"},
      {handleAPIExpiryUpdate, "expiry-update", "/api/expiry/update", R"x({"oldName":"db","name":"db","expiry":"01-01-2031"})x",
       R"x(audit action=expiry-update old="db" name="db" expiry="01-01-2031" was="31-12-2030" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIExpiryUpdate, "expiry-update", "/api/expiry/update", R"x({"oldName":"db","name":"db2","expiry":"01-01-2031"})x",
       R"x(audit action=expiry-rename old="db" name="db2" expiry="01-01-2031" was="01-01-2031" user=- client=192.0.2.7 result=ok)x"},
      {handleAPIExpiryRemove, "expiry-remove", "/api/expiry/remove", R"x({"name":"db2"})x",
       R"x(audit action=expiry-remove name="db2" user=- client=192.0.2.7 result=ok)x"},
      {handleAPISettings, "allowlist-only", "/api/settings", R"x({"expiryAllowlistOnly":true})x",
       R"x(audit action=allowlist-only value=true user=- client=192.0.2.7 result=ok)x"},
      {handleAPISettings, "allowlist-only", "/api/settings", R"x({})x",
       R"x(audit action=allowlist-only value=- user=- client=192.0.2.7 result=failed error="expiryAllowlistOnly is required")x"},
      {handleAPIKill, "kill", "/api/kill", R"x({"name":" "})x",
       R"x(audit action=kill name="" user=- client=192.0.2.7 result=failed error="Name is required")x"},
  };
  // A mismatch does not stop the loop, so one broken row can make the rows that depend on it fail
  // too; look at the first failure.
  for (const auto& c : cases) EXPECT_EQ(change(c.h, c.action, c.path, c.body), c.line) << c.body;
}

TEST_F(AuditTest, NotAChangeWritesNothing) {
  // Reading the flag answers without the record: nothing is logged.
  EXPECT_EQ(change(handleAPISettings, "allowlist-only", "/api/settings", "", "", "GET"), "");
}

TEST_F(AuditTest, SignedInUserIsNamedAndTheCookieNeverShows) {
  // Set before the login, since from here on the guard needs a session and the change must carry
  // its cookie.
  setSignIn("ops team", "pw-never-logged");
  Response signedIn;
  Request login = makeRequest("POST", "/api/login", R"x({"username":"ops team","password":"pw-never-logged"})x");
  login.remote = "192.0.2.7";
  handleAPILogin(login, signedIn);
  const std::string sid = sessionIdFrom(signedIn);
  // Stops here on a failed login, because an empty id would be found at position 0 by the search
  // below and hide the real cause.
  ASSERT_FALSE(sid.empty());
  // The cookie name is written out, while sessionIdFrom takes it from kSessionCookieName; both
  // must agree for the session to be found.
  const std::string line = change(handleAPIAdd, "block-add", "/api/add", R"x({"name":"web"})x", "frp_plugin_sid=" + sid);
  EXPECT_EQ(line, R"x(audit action=block-add name="web" user="ops team" client=192.0.2.7 result=ok)x");
  EXPECT_EQ(line.find(sid), std::string::npos);
  EXPECT_EQ(line.find("pw-never-logged"), std::string::npos);
}

// One request is reused with different remotes: an empty one gives "-", a mapped IPv4 address
// loses its ::ffff: prefix, and a plain IPv6 address stays whole. The last check still uses that
// IPv6 remote.
TEST_F(AuditTest, ClientAddress) {
  Request r;
  EXPECT_EQ(clientAddress(r), "-");
  r.remote = "::ffff:192.0.2.8";
  EXPECT_EQ(clientAddress(r), "192.0.2.8");
  r.remote = "2001:db8::1";
  EXPECT_EQ(clientAddress(r), "2001:db8::1");
  EXPECT_EQ(signInFailedLine(r), "audit action=sign-in-failed client=2001:db8::1");
}

}  // namespace
}  // namespace orvane::testing
