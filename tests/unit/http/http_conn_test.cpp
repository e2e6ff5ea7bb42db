// The per-connection HTTP protocol driven from memory: framing, limits, error
// replies and their closes, pipelining across lanes, and the client-gone flag.
#include <gtest/gtest.h>

#include <string>

#include "plugin/http/http_conn_testing.h"
#include "plugin/http/routes.h"

using namespace orvane;
using orvane::testing::MemoryConn;

namespace {

const std::string kAllow = "{\"reject\":false,\"unchange\":true}\n";

std::string hookCall(std::string_view extraHeaders = "", std::string body = "{\"content\":{\"proxy_name\":\"a\"}}") {
  return "POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked(std::string_view path, std::string_view body, std::string_view trailer) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  if (!body.empty()) r += std::string(size) + "\r\n" + std::string(body) + "\r\n";
  return r + "0\r\n" + std::string(trailer) + "\r\n";
}

std::string withLength(std::string_view method, std::string_view path, std::size_t n) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
}

class HttpConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { registerRoutes(); }
};

}  // namespace

TEST_F(HttpConnTest, RepliesLimitsAndCloses) {
  const std::string big(65534, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::string statusLine;  // of the first reply
    bool closed;
    std::string contains;  // somewhere in the output
  } cases[] = {
      {"keep-alive hook call", hookCall(), "HTTP/1.1 200 OK", false, "\r\n\r\n" + kAllow},
      {"Connection: close", hookCall("Connection: close\r\n"), "HTTP/1.1 200 OK", true, "Connection: close\r\n"},
      {"HTTP/1.0 closes", "POST /handler?op=NewProxy HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.0 200 OK", true,
       kAllow},
      {"HTTP/1.0 keep-alive", "POST /handler HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.0 200 OK", false, "Connection: keep-alive\r\n"},
      {"HEAD has a length and no body", "HEAD /handler HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false, "Content-Length: 19\r\n"},
      {"malformed request", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", true, "bad request\n"},
      {"malformed escape in the path", "GET /a%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", true, ""},
      {"header fields over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true, "request header fields too large\n"},
      {"one trailer field of 65534 bytes", chunked("/handler", "{}", "X: " + big + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"trailer name of 65534 bytes", chunked("/handler", "{}", big + ": v\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"trailer fields adding up over 64 KiB",
       chunked("/handler", "{}", "A: " + std::string(30000, 'a') + "\r\nB: " + std::string(30000, 'b') +
                                     "\r\nC: " + std::string(30000, 'c') + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"header and trailer together over 64 KiB",
       "POST /handler HTTP/1.1\r\nTransfer-Encoding: chunked\r\nH: " + std::string(40000, 'h') +
           "\r\n\r\n2\r\n{}\r\n0\r\nT: " + std::string(30000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"a small trailer is fine", chunked("/handler?op=NewProxy", "{}", "X-Check: 1\r\n"), "HTTP/1.1 200 OK", false,
       kAllow},
      {"hook body of 1 MiB", withLength("POST", "/handler", 1024 * 1024), "HTTP/1.1 200 OK", false, "Invalid JSON"},
      {"hook body over 1 MiB", withLength("POST", "/handler", 1024 * 1024 + 1), "HTTP/1.1 413 Payload Too Large",
       true, "request body too large\n"},
      {"console body over 64 KiB", withLength("POST", "/api/login", 64 * 1024 + 1),
       "HTTP/1.1 413 Payload Too Large", true, ""},
      {"unknown path body over 64 KiB", withLength("POST", "/nothing", 64 * 1024 + 1),
       "HTTP/1.1 413 Payload Too Large", true, ""},
      {"chunked console body over 64 KiB", chunked("/api/add", std::string(64 * 1024 + 1, 'x'), ""),
       "HTTP/1.1 413 Payload Too Large", true, ""},
      {"console body of 64 KiB reaches the route", withLength("POST", "/api/add", 64 * 1024), "HTTP/1.1 200 OK",
       false, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
      if (chunk == 7 && c.input.size() > 200000) continue;  // byte-wise feeding of 1 MiB is slow and adds nothing
      MemoryConn conn;
      auto r = conn.run(c.input, chunk);
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      ASSERT_FALSE(r.stuck);
      EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), c.statusLine);
      EXPECT_EQ(r.closed, c.closed);
      EXPECT_NE(r.output.find(c.contains), std::string::npos) << r.output.substr(0, 300);
      if (c.name == std::string("HEAD has a length and no body")) EXPECT_EQ(r.output.substr(r.output.size() - 4), "\r\n\r\n");
    }
  }
}

TEST_F(HttpConnTest, PipelinedRequestsAnswerInOrderAcrossLanes) {
  // Inline, work lane, inline again: the work-lane reply must not be overtaken.
  std::string input = hookCall() + "GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n" + "GET /nothing HTTP/1.1\r\n\r\n" +
                      hookCall("Connection: close\r\n");
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{3}}) {
    MemoryConn conn;
    auto r = conn.run(input, chunk);
    ASSERT_FALSE(r.stuck);
    EXPECT_TRUE(r.closed);
    std::size_t a = r.output.find(kAllow);
    std::size_t b = r.output.find("{\"names\":");
    std::size_t c = r.output.find("404 page not found\n");
    std::size_t d = r.output.rfind(kAllow);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
  }
}

TEST_F(HttpConnTest, ClientGoneIsVisibleToTheWorker) {
  MemoryConn conn;
  bool sawFlag = false, goneAfterClose = false;
  auto r = conn.run("GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 16, false, [&](MemoryConn& c) {
    sawFlag = c.req.gone != nullptr && !c.req.clientGone();
    c.clientGoesAway();
    goneAfterClose = c.req.clientGone();
  });
  EXPECT_FALSE(r.stuck);
  EXPECT_TRUE(sawFlag);
  EXPECT_TRUE(goneAfterClose);
  EXPECT_TRUE(r.closed);  // nobody left to answer: the connection closes after the reply

  // A client that stays: the flag is there and stays down.
  MemoryConn stays;
  bool down = false;
  stays.run("GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 16, false,
            [&](MemoryConn& c) { down = c.req.gone != nullptr && !c.req.clientGone(); });
  EXPECT_TRUE(down);
}

TEST_F(HttpConnTest, HalfClosedClientStillGetsItsPipelinedReplies) {
  MemoryConn conn;
  auto r = conn.run(hookCall() + hookCall(), 1 << 16, /*clientCloses=*/true);
  EXPECT_TRUE(r.closed);
  std::size_t first = r.output.find(kAllow);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.output.find(kAllow, first + 1), std::string::npos);
}

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/handler?version=0.1.0&op=NewProxy", true, "/handler", "version=0.1.0&op=NewProxy"},
      {"/assets/a%2Fb", true, "/assets/a/b", ""},
      {"/x?", true, "/x", ""},
      {"/x?a=%41?b/c", true, "/x", "a=%41?b/c"},
      {"//double", true, "//double", ""},
      {"/a%zz", false, "", ""},
      {"/a%4", false, "", ""},
      {"/x?a=%g0", false, "", ""},
      {"/frag#x", false, "", ""},
      {"/sp ace", false, "", ""},
      {"/caf\xC3\xA9", false, "", ""},
      {"http://host:1/api/list?x=1", true, "/api/list", "x=1"},
      {"http://host", true, "/", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path = "junk", query = "junk";
    EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}
