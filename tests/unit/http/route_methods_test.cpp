// The methods each route answers, as the route table declares them: a wrong
// method gets the plain-text 405 before any handler runs, and behind the
// sign-in guard the guard answers first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "plugin/http/http_conn_testing.h"
#include "plugin/http/routes.h"

using namespace orvane;
using orvane::testing::MemoryConn;

namespace {

// Sends requests through the real route table over an in-memory connection and looks at the raw
// reply. The routes are registered once for the suite, and each call uses a fresh MemoryConn, so
// requests share the table but no connection. The environment is cleared around each test, and the
// guard test sets its credentials after registration, so they have to take effect at request time.
class RouteMethodsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRoutes(); }
  void SetUp() override {
    ::unsetenv("PLUGIN_USER");
    ::unsetenv("PLUGIN_PASSWORD");
    ::unsetenv("METRICS_TOKEN");
  }
  // Clears the variables again, so that credentials set by a test do not reach later tests in the
  // same process.
  void TearDown() override { SetUp(); }

  // Status line and body of the reply to one request without a body.
  static std::pair<std::string, std::string> call(const std::string& method, const std::string& path) {
    MemoryConn conn;
    // The zero length marks the request as complete at the blank line, also for POST and PUT.
    auto r = conn.run(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 1 << 16);
    EXPECT_FALSE(r.stuck) << method << " " << path;
    std::string status = r.output.substr(0, r.output.find("\r\n"));
    std::size_t bodyAt = r.output.find("\r\n\r\n");
    // The first blank line ends the headers, and the 4 skips its "\r\n\r\n". Without one the body
    // counts as empty.
    return {status, bodyAt == std::string::npos ? "" : r.output.substr(bodyAt + 4)};
  }
};

}  // namespace

TEST_F(RouteMethodsTest, WrongMethodsArePlainText405) {
  // Method names are case-sensitive, so "post" is refused where POST is answered. HEAD does not
  // come along with GET either: /login refuses it, while /metrics takes it.
  const std::pair<const char*, const char*> refused[] = {
      {"GET", "/handler"},           {"HEAD", "/handler"},        {"post", "/handler"},
      {"HEAD", "/login"},            {"POST", "/login"},          {"get", "/login"},
      {"GET", "/api/login"},         {"GET", "/api/logout"},      {"GET", "/api/add"},
      {"PUT", "/api/remove"},        {"GET", "/api/rename"},      {"GET", "/api/kill"},
      {"DELETE", "/api/expiry/add"}, {"GET", "/api/expiry/update"}, {"GET", "/api/expiry/remove"},
      {"PUT", "/api/settings"},      {"HEAD", "/api/settings"},   {"DELETE", "/api/settings"},
      {"POST", "/metrics"},          {"POST", "/assets/dm-sans-latin.woff2"},
  };
  for (const auto& [method, path] : refused) {
    auto [status, body] = call(method, path);
    EXPECT_EQ(status, "HTTP/1.1 405 Method Not Allowed") << method << " " << path;
    // A reply to HEAD carries no body, so only its status can be compared.
    if (std::string(method) != "HEAD") EXPECT_EQ(body, "method not allowed\n") << method << " " << path;
  }
}

TEST_F(RouteMethodsTest, DeclaredMethodsReachTheHandler) {
  const std::pair<const char*, const char*> answered[] = {
      {"POST", "/handler"},  {"GET", "/login"},      {"GET", "/api/settings"}, {"GET", "/metrics"},
      {"HEAD", "/metrics"},  {"GET", "/api/list"},   {"POST", "/api/list"},    {"DELETE", "/"},
  };
  for (const auto& [method, path] : answered) {
    auto [status, body] = call(method, path);
    // Calling rfind with position 0 tests for a prefix. A redirect counts as well as a success,
    // since the point is only that the request got past the method check.
    EXPECT_EQ(status.rfind("HTTP/1.1 2", 0) == 0 || status.rfind("HTTP/1.1 3", 0) == 0, true)
        << method << " " << path << ": " << status;
  }
  // Paths without a route are 404 whatever the method.
  for (const char* method : {"GET", "POST", "PUT"}) {
    EXPECT_EQ(call(method, "/nothing").first, "HTTP/1.1 404 Not Found") << method;
    EXPECT_EQ(call(method, "/assets/missing.woff2").first, "HTTP/1.1 404 Not Found") << method;
  }
}

TEST_F(RouteMethodsTest, TheGuardAnswersBeforeTheMethod) {
  ::setenv("PLUGIN_USER", "admin", 1);
  ::setenv("PLUGIN_PASSWORD", "pw", 1);
  // PUT on /api/settings gives 405 when no credentials are set, so a 401 here shows that the guard
  // ran first.
  for (const char* path : {"/api/add", "/api/kill", "/api/settings"}) {
    EXPECT_EQ(call("PUT", path).first, "HTTP/1.1 401 Unauthorized") << path;
  }
  // Unguarded routes keep their 405.
  EXPECT_EQ(call("GET", "/api/login").first, "HTTP/1.1 405 Method Not Allowed");
}
