// How the console behaves behind reverse proxies: settings checked at start,
// redirects and the cookie under the public prefix, the Secure flag, the
// client address behind trusted proxies, and the Host check with sign-in off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

// Applies proxy, prefix and host settings through configureExposure, then passes hand-built
// requests straight to the console's guard, sign-in, sign-out and host check, with no server in
// between. The settings live outside the request, so a test applies them, and sets sign-in as it
// needs, before calling the functions that read them. Headers, peer address and TLS flag are
// filled into the Request by hand; the results are read from the return value and from the
// Response's status, Location, cookies and body. Tables hold one situation per row, and failures
// print the row's text.
class ExposureTest : public ConsoleTest {
 protected:
  // For settings expected to be valid. A failed ASSERT returns from this helper only, not from the
  // test that called it, so that test is marked as failed but carries on.
  void configure(const char* publicURL, const char* allowedHosts, const char* trusted) {
    std::string error;
    ASSERT_TRUE(configureExposure(publicURL, allowedHosts, trusted, error)) << error;
  }
};

// Each row spoils one of the three settings and leaves the other two empty, which is valid, so a
// refusal can come from that one alone.
TEST_F(ExposureTest, MalformedSettingsAreRefused) {
  struct Case {
    const char* publicURL;
    const char* allowedHosts;
    const char* trusted;
  };
  const Case cases[] = {
      {"ftp://ops.example.com/", "", ""},
      {"ops.example.com", "", ""},
      {"https://", "", ""},
      {"https://user@ops.example.com/", "", ""},
      {"https://ops.example.com/a//b/", "", ""},
      {"https://ops.example.com/../", "", ""},
      {"https://ops.example.com/x?y=1", "", ""},
      {"https://ops.example.com/a\"b/", "", ""},
      {"https://ops.example.com/a;b/", "", ""},
      {"", "ops.example.com/x", ""},
      {"", "", "10.0.0.0/40"},
      {"", "", "proxy.example"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that a message left by an earlier row cannot satisfy the check that
    // one was given.
    std::string error;
    EXPECT_FALSE(configureExposure(c.publicURL, c.allowedHosts, c.trusted, error))
        << c.publicURL << " | " << c.allowedHosts << " | " << c.trusted;
    EXPECT_FALSE(error.empty());
  }
}

// A row's request facts are used three times: by the guard without a session, by sign-in, and by
// sign-out with the id just issued. The redirect and both cookies have to agree on the prefix.
TEST_F(ExposureTest, PrefixSecureFlagAndClientFollowTrustedHeadersOnly) {
  struct Case {
    const char* what;
    const char* publicURL;
    const char* trusted;
    // The direct peer; whether it is in the trusted list decides if the X-Forwarded headers count.
    const char* remote;
    bool tls;
    std::vector<Header> headers;
    const char* login;   // where the guard sends a browser without a session
    const char* path;    // the cookie's Path
    bool secure;
    const char* client;
  };
  const std::vector<Header> proxied = {{"X-Forwarded-Prefix", "/frp-plugin/"},
                                       {"X-Forwarded-Proto", "https"},
                                       {"X-Forwarded-For", "198.51.100.66, 203.0.113.7"}};
  const Case cases[] = {
      {"plain", "", "", "192.0.2.7", false, {}, "login", "/", false, "192.0.2.7"},
      {"native TLS", "", "", "192.0.2.7", true, {}, "login", "/", true, "192.0.2.7"},
      {"forwarded headers from anyone are ignored", "", "", "10.0.0.1", false, proxied, "login", "/", false,
       "10.0.0.1"},
      {"from a proxy that is not trusted", "", "10.0.0.2", "10.0.0.1", false, proxied, "login", "/", false,
       "10.0.0.1"},
      {"an https Origin, nothing else", "", "", "192.0.2.7", false,
       {{"Host", "127.0.0.1:7200"}, {"Origin", "https://127.0.0.1:7200"}}, "login", "/", true, "192.0.2.7"},
      {"an http Origin", "", "", "192.0.2.7", false,
       {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}}, "login", "/", false, "192.0.2.7"},
      {"PUBLIC_URL on http wins over an https Origin", "http://ops.example.com:8080", "", "192.0.2.7", false,
       {{"Host", "ops.example.com:8080"}, {"Origin", "https://ops.example.com:8080"}}, "/login", "/", false,
       "192.0.2.7"},
      {"a trusted proxy's escaped prefix", "", "10.0.0.1", "10.0.0.1", false,
       {{"X-Forwarded-Prefix", "/frp%2Dplugin"}}, "/frp%2Dplugin/login", "/frp%2Dplugin", false, "10.0.0.1"},
      {"from a trusted proxy", "", "10.0.0.0/24", "10.0.0.1", false, proxied, "/frp-plugin/login", "/frp-plugin",
       true, "203.0.113.7"},
      {"a trusted proxy's unsafe prefix is ignored", "", "10.0.0.1", "10.0.0.1", false,
       {{"X-Forwarded-Prefix", "//evil.example"}}, "login", "/", false, "10.0.0.1"},
      {"PUBLIC_URL on https", "https://ops.example.com/frp-plugin/", "", "192.0.2.7", false, {},
       "/frp-plugin/login", "/frp-plugin", true, "192.0.2.7"},
      {"PUBLIC_URL wins over a proxy's prefix", "http://ops.example.com/console", "10.0.0.1", "10.0.0.1", false,
       proxied, "/console/login", "/console", true, "203.0.113.7"},
      {"PUBLIC_URL at the root on http", "http://ops.example.com:8080", "", "192.0.2.7", false, {}, "/login", "/",
       false, "192.0.2.7"},
  };
  // With sign-in off the guard would let the request through and sign-in would set no cookie,
  // leaving nothing to compare.
  setSignIn("admin", "pw");
  for (const auto& c : cases) {
    // Applied again for each row, empty values included, so that one row's public URL or trusted
    // list does not carry over into the next.
    configure(c.publicURL, "", c.trusted);
    Request r = makeRequest("GET", "/");
    r.headers = c.headers;
    r.remote = c.remote;
    r.tls = c.tls;
    Response guard;
    // False means the guard has already written the reply and the handler must not run.
    EXPECT_FALSE(passSessionGuard(r, guard)) << c.what;
    EXPECT_EQ(guard.status, 303) << c.what;
    EXPECT_EQ(guard.get("Location"), c.login) << c.what;
    EXPECT_EQ(clientAddress(r), c.client) << c.what;

    Request login = makeRequest("POST", "/api/login", R"({"username":"admin","password":"pw"})");
    login.headers = c.headers;
    login.remote = c.remote;
    login.tls = c.tls;
    Response w;
    handleAPILogin(login, w);
    ASSERT_EQ(w.status, 200) << c.what;
    const std::string id = sessionIdFrom(w);
    EXPECT_EQ(setCookies(w), std::vector<std::string>{sessionCookie(id, {c.path, c.secure})}) << c.what;
    // The expected text above comes from sessionCookie itself, so Path and Secure are also looked
    // up in the raw cookie. The closing semicolon keeps a Path of / from matching /frp-plugin.
    EXPECT_NE(setCookies(w)[0].find(std::string("; Path=") + c.path + ";"), std::string::npos) << c.what;
    EXPECT_EQ(setCookies(w)[0].ends_with("; Secure"), c.secure) << c.what;

    Request out = makeRequest("POST", "/api/logout", "", std::string(kSessionCookieName) + "=" + id);
    // Appended rather than assigned, so that what makeRequest set up for the session cookie is
    // kept.
    out.headers.insert(out.headers.end(), c.headers.begin(), c.headers.end());
    out.remote = c.remote;
    out.tls = c.tls;
    Response bye;
    handleAPILogout(out, bye);
    // A browser replaces a cookie only if the path agrees as well as the name, so the clearing
    // cookie has to repeat the Path used at sign-in.
    EXPECT_EQ(setCookies(bye), std::vector<std::string>{clearingCookie({c.path, c.secure})}) << c.what;
  }
}

// A prefix whose segments step out once decoded, or do not decode, is not
// believed: it reaches neither the Location nor the cookie's Path.
TEST_F(ExposureTest, PrefixesThatStepOutOnceDecodedAreRefused) {
  // The peer is trusted here, so a refusal can only be due to the prefix itself.
  configure("", "", "10.0.0.1");
  setSignIn("admin", "pw");
  // Once decoded, %2e is a dot, %2f a slash and %5c a backslash, so /a/.%2e/b would become
  // /a/../b. %00 and %0a are control characters; the others are escapes cut short or with digits
  // that are not hexadecimal.
  for (const char* prefix : {"/a/%2e%2e", "/%2E%2e/evil", "/a/%2e", "/a/.%2e/b", "/a/%2f", "/a/%2F%2Fevil",
                             "/a/%5c", "/a/%", "/a/%2", "/a/%zz", "/a/%00", "/a/%0a"}) {
    Request r = makeRequest("GET", "/");
    r.remote = "10.0.0.1";
    r.headers = {{"X-Forwarded-Prefix", prefix}};
    Response guard;
    EXPECT_FALSE(passSessionGuard(r, guard));
    EXPECT_EQ(guard.get("Location"), "login") << prefix;
    EXPECT_EQ(cookieScope(r).path, "/") << prefix;
  }
  Request r = makeRequest("GET", "/");
  r.remote = "10.0.0.1";
  // Dots alone are no reason to refuse: a.b and ..c are ordinary segment names, and %41 is a plain
  // letter. The accepted prefix comes back still escaped.
  r.headers = {{"X-Forwarded-Prefix", "/ops/a.b/..c/%41"}};
  EXPECT_EQ(cookieScope(r).path, "/ops/a.b/..c/%41");
  std::string error;
  // The same rule holds for PUBLIC_URL, but there the whole configuration is refused instead of
  // falling back to no prefix.
  EXPECT_FALSE(configureExposure("https://ops.example.com/a/%2e%2e/", "", "", error));
}

TEST_F(ExposureTest, SignInOffAnswersOnlyKnownHosts) {
  // Known hosts come from PUBLIC_URL, from this list, and from what is accepted unasked: address
  // literals and localhost. List entries ignore blanks, case and port, so Other.LAN:7200 admits
  // other.lan.
  configure("https://ops.example.com/frp-plugin/", "console.lan, Other.LAN:7200", "10.0.0.1");
  struct Case {
    const char* host;
    bool allowed;
    const char* forwardedHost = "";
    const char* remote = "192.0.2.7";
  };
  // Names are compared whole, so a known name at the front of a longer one does not help:
  // 127.0.0.1.nip.io is a name, not an address. A second port or an unclosed bracket makes the
  // value unreadable and is refused.
  const Case cases[] = {
      {"", true},  // no browser
      {"127.0.0.1:7200", true},
      {"192.0.2.1", true},
      {"[::1]:7200", true},
      {"localhost:7200", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"ops.example.com", true},
      {"console.lan:7200", true},
      {"other.lan", true},
      {"rebind.evil.example:7200", false},
      {"localhost.evil.example", false},
      {"ops.example.com.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"192.0.2.1:7200:1", false},
      {"[::1", false},
      // From a trusted proxy the forwarded host is checked too; from others it is ignored.
      {"127.0.0.1:7200", false, "rebind.evil.example", "10.0.0.1"},
      {"127.0.0.1:7200", true, "ops.example.com", "10.0.0.1"},
      {"127.0.0.1:7200", true, "rebind.evil.example", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/");
    // An empty string stands for a header that is absent, which is not the same request as one
    // with an empty value.
    if (*c.host) r.headers.push_back({"Host", c.host});
    if (*c.forwardedHost) r.headers.push_back({"X-Forwarded-Host", c.forwardedHost});
    r.remote = c.remote;
    Response w;
    // refuseForeignHost returns true when it refused, hence the negation.
    EXPECT_EQ(refuseForeignHost(r, w), !c.allowed) << c.host << " " << c.forwardedHost;
    if (!c.allowed) {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, "{\"error\":\"Host not allowed\",\"ok\":false}\n");
    }
  }
  // With sign-in on, a rebinding page has no session cookie: no Host check.
  setSignIn("admin", "pw");
  Request r = makeRequest("GET", "/");
  r.headers.push_back({"Host", "rebind.evil.example"});
  Response w;
  EXPECT_FALSE(refuseForeignHost(r, w));
}

// Behind a proxy that writes its own Host (nginx's default: the upstream's
// address), a rebound page's change still names its own host in Origin.
TEST_F(ExposureTest, SignInOffChangesNeedAnAllowedOrigin) {
  configure("https://ops.example.com/frp-plugin/", "console.lan", "");
  struct Case {
    const char* method;
    const char* path;
    const char* origin;  // "" : none sent
    bool allowed;
  };
  const Case cases[] = {
      {"POST", "/api/add", "http://rebind.evil.example:8080", false},
      {"POST", "/api/add", "https://REBIND.evil.example", false},
      {"POST", "/api/settings", "http://127.0.0.1.nip.io", false},
      {"POST", "/api/add", "null", false},
      {"POST", "/api/add", "http://evil.example@127.0.0.1", false},
      {"POST", "/api/add", "127.0.0.1", false},
      {"POST", "/api/add", "", true},  // no browser
      {"POST", "/api/add", "http://127.0.0.1:7200", true},
      {"POST", "/api/add", "http://[::1]:7200", true},
      {"POST", "/api/kill", "http://LOCALHOST:7200", true},
      {"POST", "/api/add", "https://ops.example.com", true},
      {"POST", "/api/add", "http://console.lan:8080", true},
      // Reads carry no change; browsers send no Origin with a same-origin GET.
      {"GET", "/api/list", "http://rebind.evil.example:8080", true},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, c.path);
    // Host is a known one and Sec-Fetch-Site claims same-origin in each row, so a refusal can only
    // come from Origin.
    r.headers.push_back({"Host", "127.0.0.1:7200"});
    r.headers.push_back({"Sec-Fetch-Site", "same-origin"});
    if (*c.origin) r.headers.push_back({"Origin", c.origin});
    r.remote = "127.0.0.1";
    Response w;
    EXPECT_EQ(refuseForeignHost(r, w), !c.allowed) << c.method << " " << c.origin;
    if (!c.allowed) {
      EXPECT_EQ(w.status, 403) << c.origin;
      EXPECT_EQ(w.body, "{\"error\":\"Host not allowed\",\"ok\":false}\n") << c.origin;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
