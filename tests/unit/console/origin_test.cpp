// Refusal of forged console requests: which Sec-Fetch-Site, Origin and Host
// combinations count as the console's own, and that a refused request reaches
// no handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

// Tests the rule that tells the console's own changes from those sent by other sites, first alone
// through sameOriginRequest and then through the handlers that depend on it. The table fills a
// Request with exactly the headers of its row and compares the verdict. The fixture tests then
// post a forged request to routes that change something and read the stored lists and settings
// back, to see that nothing moved. A GET with the same foreign Origin still gets its answer, and a
// change with matching headers goes through.
struct OriginCase {
  const char* what;
  std::vector<Header> headers;
  bool same;
  // The default peer is not the trusted proxy, so X-Forwarded-Host counts only in rows that name
  // 10.0.0.1.
  const char* remote = "192.0.2.7";
};

// The rule alone, behind no configuration but PUBLIC_URL and a trusted proxy
// at 10.0.0.1.
TEST(SameOriginTest, Table) {
  std::string error;
  ASSERT_TRUE(configureExposure("https://ops.example.com/frp-plugin/", "", "10.0.0.1", error)) << error;
  const OriginCase cases[] = {
      {"no headers at all (curl)", {}, true},
      {"Host only", {{"Host", "127.0.0.1:7200"}}, true},
      {"matching Origin", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}}, true},
      {"Origin and Host differ in case", {{"Host", "Console.Example:7200"}, {"Origin", "HTTP://console.example:7200"}}, true},
      {"IPv6 literal", {{"Host", "[::1]:7200"}, {"Origin", "http://[::1]:7200"}}, true},
      {"the scheme is not compared (a TLS proxy keeps Host)",
       {{"Host", "console.example:8443"}, {"Origin", "https://console.example:8443"}}, true},
      {"other port, same host", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"other host", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://localhost:7200"}}, false},
      {"proxy dropped the port from Host", {{"Host", "console.example"}, {"Origin", "https://console.example:8443"}}, false},
      {"opaque origin", {{"Host", "127.0.0.1:7200"}, {"Origin", "null"}}, false},
      {"Origin without a Host", {{"Origin", "http://127.0.0.1:7200"}}, false},
      {"Origin names a user", {{"Host", "evil.example"}, {"Origin", "http://a@evil.example"}}, false},
      {"Origin with a path", {{"Host", "evil.example"}, {"Origin", "http://evil.example/x"}}, false},
      {"host suffix trick", {{"Host", "console.example"}, {"Origin", "http://console.example.evil.example"}}, false},
      {"a Referer is not an origin", {{"Host", "127.0.0.1:7200"}, {"Referer", "http://127.0.0.1:9000/form.html"}}, true},
      {"PUBLIC_URL's origin behind a proxy that rewrites Host",
       {{"Host", "127.0.0.1:7200"}, {"Origin", "https://ops.example.com"}}, true},
      {"PUBLIC_URL's host on another scheme", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://ops.example.com"}}, false},
      {"PUBLIC_URL's host on another port", {{"Host", "127.0.0.1:7200"}, {"Origin", "https://ops.example.com:8443"}}, false},
      {"Sec-Fetch-Site same-origin decides over a foreign Origin",
       {{"Host", "127.0.0.1:7200"}, {"Origin", "https://other.example"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Site none (typed into the address bar)", {{"Sec-Fetch-Site", "none"}}, true},
      {"Sec-Fetch-Site same-site (another port)", {{"Host", "127.0.0.1:7200"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"Sec-Fetch-Site cross-site with a matching Origin",
       {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"Sec-Fetch-Site of an unknown kind", {{"Host", "127.0.0.1:7200"}, {"Sec-Fetch-Site", "Same-Origin"}}, false},
      {"X-Forwarded-Host from a trusted proxy",
       {{"Host", "127.0.0.1:7200"}, {"X-Forwarded-Host", "console.example:8443"}, {"Origin", "https://console.example:8443"}},
       true, "10.0.0.1"},
      {"X-Forwarded-Host from anyone else",
       {{"Host", "127.0.0.1:7200"}, {"X-Forwarded-Host", "evil.example"}, {"Origin", "https://evil.example"}}, false},
      {"a trusted proxy's X-Forwarded-Host does not make another site the console's",
       {{"Host", "127.0.0.1:7200"}, {"X-Forwarded-Host", "console.example"}, {"Origin", "https://evil.example"}},
       false, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("POST", "/api/add", R"({"name":"web"})");
    // Replaces the whole list, so that the row's headers are the only ones; the row without any
    // depends on this.
    r.headers = c.headers;
    r.remote = c.remote;
    EXPECT_EQ(sameOriginRequest(r), c.same) << c.what;
  }
  // There is no fixture behind this test, so the settings are put back by hand; otherwise they
  // would stay in force for later tests in the same process.
  ASSERT_TRUE(configureExposure("", "", "", error));
}

class CrossOriginTest : public ConsoleTest {};

TEST_F(CrossOriginTest, RefusedEditsChangeNothing) {
  // Another port on the same host is another origin: 9000 against 7200. No Sec-Fetch-Site is sent,
  // so the decision falls to Origin and Host.
  const std::vector<Header> forged = {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:9000"}};
  struct Route {
    const char* path;
    Handler h;
    const char* body;
  };
  // Sign-in and sign-out are not wrapped in requireSession, so their refusal has to come from the
  // handlers themselves. The bodies that are sent are well-formed JSON, so a refusal cannot be put
  // down to the input.
  const Route routes[] = {
      {"/api/add", requireSession(unauditedForTests(handleAPIAdd, "test")), R"({"name":"web"})"},
      {"/api/expiry/add", requireSession(unauditedForTests(handleAPIExpiryAdd, "test")), R"({"name":"web","expiry":"01-01-2030"})"},
      {"/api/settings", requireSession(unauditedForTests(handleAPISettings, "test")), R"({"expiryAllowlistOnly":true})"},
      {"/api/kill", requireSession(unauditedForTests(handleAPIKill, "test")), R"({"name":"web"})"},
      {"/api/logout", handleAPILogout, ""},
      {"/api/login", handleAPILogin, R"({"username":"u","password":"p"})"},
  };
  for (const auto& route : routes) {
    Request r = makeRequest("POST", route.path, route.body);
    r.headers = forged;
    Response w;
    route.h(r, w);
    EXPECT_EQ(w.status, 403) << route.path;
    EXPECT_EQ(w.body, "{\"error\":\"Cross-origin request refused\",\"ok\":false}\n") << route.path;
    EXPECT_EQ(w.get("Content-Type"), "application/json");
    // A cookie set or cleared here would let another site's page sign the user in or out.
    EXPECT_TRUE(setCookies(w).empty()) << route.path;
  }
  // The replies alone would not reveal a handler that made its edit and was refused afterwards, so
  // the stored state is read back.
  EXPECT_TRUE(getBlockedList().empty());
  EXPECT_TRUE(getExpiryList().empty());
  EXPECT_FALSE(getExpiryAllowlistOnly());
  EXPECT_FALSE(std::filesystem::exists(pluginDir_ / "plugin_settings.json"));
}

TEST_F(CrossOriginTest, ReadsAndOwnRequestsPass) {
  const std::vector<Header> foreign = {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:9000"}};
  // A cross-origin read is not a change; the browser keeps its answer from the other site.
  Request list = makeRequest("GET", "/api/list");
  list.headers = foreign;
  Response w;
  requireSession(handleAPIList)(list, w);
  EXPECT_EQ(w.body, "{\"names\":[]}\n");

  // Same route and body as the refused add above, with other headers; that it succeeds shows the
  // headers made the difference.
  Request own = makeRequest("POST", "/api/add", R"({"name":"web"})");
  own.headers = {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}, {"Sec-Fetch-Site", "same-origin"}};
  Response added;
  requireSession(unauditedForTests(handleAPIAdd, "test"))(own, added);
  EXPECT_EQ(added.body, "{\"ok\":true}\n");
  EXPECT_EQ(getBlockedList(), std::vector<std::string>{"web"});
}

}  // namespace
}  // namespace orvane::testing
