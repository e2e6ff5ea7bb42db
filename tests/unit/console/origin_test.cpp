// Refusal of forged console requests: which Origin, Referer, Sec-Fetch-Site and
// Host combinations count as the console's own, and that a refused request
// reaches no handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

struct OriginCase {
  const char* what;
  std::vector<Header> headers;
  bool same;
};

TEST(SameOriginTest, Table) {
  const OriginCase cases[] = {
      {"no headers at all (curl)", {}, true},
      {"Host only", {{"Host", "127.0.0.1:7200"}}, true},
      {"matching Origin", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}}, true},
      {"Origin and Host differ in case", {{"Host", "Console.Example:7200"}, {"Origin", "HTTP://console.example:7200"}}, true},
      {"default port written out", {{"Host", "console.example"}, {"Origin", "http://console.example:80"}}, true},
      {"default port left out of Origin", {{"Host", "console.example:80"}, {"Origin", "http://console.example"}}, true},
      {"IPv6 literal", {{"Host", "[::1]:7200"}, {"Origin", "http://[::1]:7200"}}, true},
      {"other port, same host", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:8080"}}, false},
      {"other host", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://localhost:7200"}}, false},
      {"other scheme", {{"Host", "127.0.0.1:7200"}, {"Origin", "https://127.0.0.1:7200"}}, false},
      {"implicit port 80 against 7200", {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1"}}, false},
      {"opaque origin", {{"Host", "127.0.0.1:7200"}, {"Origin", "null"}}, false},
      {"Origin without a Host", {{"Origin", "http://127.0.0.1:7200"}}, false},
      {"Host with junk port", {{"Host", "127.0.0.1:72x0"}, {"Origin", "http://127.0.0.1:7200"}}, false},
      {"Origin names a user", {{"Host", "evil.example"}, {"Origin", "http://a@evil.example"}}, false},
      {"host suffix trick", {{"Host", "console.example"}, {"Origin", "http://console.example.evil.example"}}, false},
      {"matching Referer", {{"Host", "127.0.0.1:7200"}, {"Referer", "http://127.0.0.1:7200/?q=1"}}, true},
      {"Referer from another port", {{"Host", "127.0.0.1:7200"}, {"Referer", "http://127.0.0.1:9000/form.html"}}, false},
      {"Origin wins over Referer",
       {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}, {"Referer", "http://evil.example/"}}, true},
      {"unparsable Referer", {{"Host", "127.0.0.1:7200"}, {"Referer", "about:client"}}, false},
      {"Sec-Fetch-Site same-origin", {{"Host", "127.0.0.1:7200"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"Sec-Fetch-Site none", {{"Sec-Fetch-Site", "none"}}, true},
      {"Sec-Fetch-Site same-site", {{"Host", "127.0.0.1:7200"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"Sec-Fetch-Site cross-site with a matching Origin",
       {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"behind a TLS proxy that reports it",
       {{"Host", "127.0.0.1:7200"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "console.example"},
        {"Origin", "https://console.example"}},
       true},
      {"proxy headers do not make another site the console's",
       {{"Host", "127.0.0.1:7200"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "console.example"},
        {"Origin", "https://evil.example"}},
       false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("POST", "/api/add", R"({"name":"web"})");
    r.headers = c.headers;
    EXPECT_EQ(sameOriginRequest(r), c.same) << c.what;
  }
}

class CrossOriginTest : public ConsoleTest {};

TEST_F(CrossOriginTest, RefusedEditsChangeNothing) {
  const std::vector<Header> forged = {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:9000"}};
  struct Route {
    const char* path;
    Handler h;
    const char* body;
  };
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
    EXPECT_TRUE(setCookies(w).empty()) << route.path;
  }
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

  Request own = makeRequest("POST", "/api/add", R"({"name":"web"})");
  own.headers = {{"Host", "127.0.0.1:7200"}, {"Origin", "http://127.0.0.1:7200"}, {"Sec-Fetch-Site", "same-origin"}};
  Response added;
  requireSession(unauditedForTests(handleAPIAdd, "test"))(own, added);
  EXPECT_EQ(added.body, "{\"ok\":true}\n");
  EXPECT_EQ(getBlockedList(), std::vector<std::string>{"web"});
}

}  // namespace
}  // namespace orvane::testing
