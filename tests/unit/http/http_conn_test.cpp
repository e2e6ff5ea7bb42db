// The per-connection HTTP protocol driven from memory: framing, limits, error
// replies and their closes, pipelining across lanes, and the client-gone flag.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "plugin/app/routes_testing.h"
#include "plugin/base/metrics.h"
#include "plugin/hook/hook.h"
#include "plugin/http/http_conn_testing.h"
#include "plugin/http/routes.h"

using namespace orvane;
using orvane::testing::MemoryConn;

namespace {

// Serves as the expected body and as a marker: tests look for it in the output to learn whether,
// and where, a hook call was answered.
const std::string kAllow = "{\"reject\":false,\"unchange\":true}\n";

// A complete hook call whose Content-Length is counted from the body. extraHeaders goes between
// two field lines, so each line in it must bring its own CRLF.
std::string hookCall(std::string_view extraHeaders = "", std::string body = "{\"content\":{\"proxy_name\":\"a\"}}") {
  return "POST /handler?op=NewProxy HTTP/1.1\r\nHost: localhost\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the body as a single chunk with its size in hex: {} becomes 2, {}, then the closing 0
// chunk. Each trailer line must end in CRLF; the last CRLF added here closes the trailer.
std::string chunked(std::string_view path, std::string_view body, std::string_view trailer) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  std::string r = "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An empty body gets no data chunk, because a chunk of size 0 would already end the body.
  if (!body.empty()) r += std::string(size) + "\r\n" + std::string(body) + "\r\n";
  return r + "0\r\n" + std::string(trailer) + "\r\n";
}

// The body is n times the letter x, which is not JSON. A reply of Invalid JSON therefore shows
// that the body got through the size limits and reached the handler.
std::string withLength(std::string_view method, std::string_view path, std::size_t n) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(n) + "\r\n\r\n" + std::string(n, 'x');
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

class HttpConnTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before its first test, because the routes are shared by the
  // process and not held by a connection.
  static void SetUpTestSuite() { registerRoutes(); }
};

}  // namespace

TEST_F(HttpConnTest, RepliesLimitsAndCloses) {
  // Two bytes short of 64 KiB. Alone it would fit, but with the three characters that complete the
  // field, as in X: before it, the line comes to 65537 bytes and passes the limit of 65536.
  const std::string big(65534, 'a');
  // Each input is a whole request. The table pairs sizes on both sides of a limit, such as 100 and
  // 101 fields or 1 MiB and one byte more, so a limit that moves by one shows up here.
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
       "POST /handler HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nH: " + std::string(40000, 'h') +
           "\r\n\r\n2\r\n{}\r\n0\r\nT: " + std::string(30000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"a small trailer is fine", chunked("/handler?op=NewProxy", "{}", "X-Check: 1\r\n"), "HTTP/1.1 200 OK", false,
       kAllow},
      // Host and Content-Length are two of the 100 fields a request may have.
      {"100 header fields", hookCall(repeat("X:\r\n", 98)), "HTTP/1.1 200 OK", false, kAllow},
      {"101 header fields", hookCall(repeat("X:\r\n", 99)), "HTTP/1.1 431 Request Header Fields Too Large", true,
       "request header fields too large\n"},
      {"13,000 empty header fields", hookCall(repeat("X:\r\n", 13000)),
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
      {"trailer fields count with the header's", chunked("/handler", "{}", repeat("T:\r\n", 99)),
       "HTTP/1.1 431 Request Header Fields Too Large", true, ""},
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
    // Each input is fed once in large pieces and once 7 bytes at a time, which cuts request lines,
    // field names and chunk sizes in the middle. The reply must not depend on where the reads
    // happen to end.
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
      if (chunk == 7 && c.input.size() > 200000) continue;  // byte-wise feeding of 1 MiB is slow and adds nothing
      MemoryConn conn;
      auto r = conn.run(c.input, chunk);
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      ASSERT_FALSE(r.stuck);
      // The text up to the first CRLF. Comparing all of it also checks the version, which follows
      // the request: a request of HTTP/1.0 is answered as HTTP/1.0.
      EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), c.statusLine);
      EXPECT_EQ(r.closed, c.closed);
      EXPECT_NE(r.output.find(c.contains), std::string::npos) << r.output.substr(0, 300);
      // The output has to end with the blank line after the header: the length of 19 is announced,
      // but none of those bytes may follow, or a client would read them as the start of the next
      // reply.
      if (c.name == std::string("HEAD has a length and no body")) EXPECT_EQ(r.output.substr(r.output.size() - 4), "\r\n\r\n");
    }
  }
}

TEST_F(HttpConnTest, ConnectionsKeepLittleBetweenRequestsAndNothingWhenRecycled) {
  // A connection that stays open after a request with many fields, or after
  // a field flood, holds only small buffers; a recycled one holds none.
  const std::string many = "GET /nothing HTTP/1.1\r\nHost: localhost\r\n" +
                           repeat("X-Some-Longer-Field-Name: and a value longer than a short string\r\n", 99) + "\r\n";
  // Each input makes the connection grow in a different way: through many strings, through many
  // empty entries and through one big body.
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"100 fields with long strings", many + hookCall()},
      {"13,000 empty fields", hookCall(repeat("X:\r\n", 13000))},
      {"a large body", withLength("POST", "/handler", 512 * 1024)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn conn;
    // Small pieces make the connection gather the request over many reads, so buffers grow step by
    // step as they would with a slow client.
    auto r = conn.run(c.input, 5);
    ASSERT_FALSE(r.stuck);
    // The bound lies far below the 512 KiB of the last case, so a buffer kept at its full size
    // after the request would fail here.
    EXPECT_LT(conn.heldBytes(), 20u * 1024);
    conn.reset();
    EXPECT_EQ(conn.heldBytes(), 0u);
  }
}

TEST_F(HttpConnTest, RefusedHookCallerIsAnsweredWithoutItsBodyKept) {
  std::string error;
  // Allows one address only. The setting belongs to the process and not to a connection, which is
  // why the end of the test has to change it again.
  ASSERT_TRUE(configureHookAllowFrom("192.0.2.1", error)) << error;
  const std::string body(512 * 1024, 'x');
  const std::string request = withLength("POST", "/handler?op=NewProxy", body.size());
  // The length of the head plus the first 256 KiB of the body. The same split serves both callers,
  // so what the connection holds can be compared.
  const std::size_t half = request.size() - body.size() / 2;
  for (const char* remote : {"198.51.100.7", "192.0.2.1"}) {
    SCOPED_TRACE(remote);
    MemoryConn conn;
    // Has to be set before the first bytes are fed, since the decision to keep or drop the body is
    // made from the address while the body is still arriving.
    conn.req.remote = remote;
    // Half of the body: a refused caller's is dropped as it arrives.
    auto r = conn.run(std::string_view(request).substr(0, half), 5);
    // Nothing is sent yet, even to the refused caller: the 403 comes only when the body has been
    // read to its end.
    EXPECT_EQ(r.output, "");
    if (remote == std::string("198.51.100.7"))
      EXPECT_LT(conn.heldBytes(), 20u * 1024);
    else
      EXPECT_GT(conn.heldBytes(), body.size() / 2);
    // The rest of the body is followed by a second call. The connection must have counted the
    // dropped bytes exactly, or it would take a piece of the body for the next request line.
    r = conn.run(request.substr(half) + hookCall(), 5);
    ASSERT_FALSE(r.stuck);
    EXPECT_FALSE(r.closed);
    if (remote == std::string("198.51.100.7")) {
      EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), "HTTP/1.1 403 Forbidden");
      EXPECT_NE(r.output.find("Caller not allowed"), std::string::npos);
      EXPECT_EQ(r.output.find(kAllow), std::string::npos);  // nor the next call on it
    } else {
      // The allowed caller's first body is kept and parsed, hence Invalid JSON, and the second
      // call on the same connection is answered normally.
      EXPECT_NE(r.output.find("Invalid JSON"), std::string::npos);
      EXPECT_NE(r.output.find(kAllow), std::string::npos);
    }
  }
  // The list outlives this test, so the address set above must not stay in force for the tests
  // that follow.
  ASSERT_TRUE(configureHookAllowFrom("", error));
}

TEST_F(HttpConnTest, LargeBodiesShareOneTotal) {
  // Bodies of 1 MiB each take their length from the total as they begin; the
  // one with no room left is answered 503, and the room comes back when a
  // connection's request is done or the connection goes.
  const std::size_t each = 1024 * 1024;
  // The number of whole bodies of 1 MiB that fit in the total, taken from the constant so that the
  // test follows a change of it.
  const std::size_t room = http_limits::kBodiesTotal / each;
  const std::string request = withLength("POST", "/handler", each);
  // request.size() - each is the length of the head, so this is the head and the first 20000 bytes
  // of the body. Enough to begin the body, but not to finish the request.
  const std::string begun = request.substr(0, request.size() - each + 20000);
  // The total is shared by the whole process. Anything still held from an earlier test would make
  // all the counts below wrong, so the test stops here in that case.
  ASSERT_EQ(bodyBytesHeld(), 0u);
  // Connections have to stay alive to keep their share of the total, so they are held by pointer
  // until the test lets them go.
  std::vector<std::unique_ptr<MemoryConn>> held;
  for (std::size_t i = 0; i < room; ++i) {
    held.push_back(std::make_unique<MemoryConn>());
    auto r = held.back()->run(begun, 5);
    EXPECT_EQ(r.output, "");
  }
  // Only 20000 bytes of each body have come, yet the full announced length is counted. This way a
  // body that was let in can't run out of room halfway.
  EXPECT_EQ(bodyBytesHeld(), room * each);
  struct Case {
    const char* name;
    std::string input;
  } refused[] = {
      {"a body of known length", begun},
      {"a chunked body past its own share", chunked("/handler", std::string(40000, 'x'), "")},
  };
  // The first input asks for its whole length at once. The chunked one announces no length, so it
  // is refused only when its 40000 bytes outgrow what a connection may hold on its own.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    MemoryConn late;
    auto r = late.run(c.input, 5);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(r.output.find("\r\nRetry-After: 1\r\n"), std::string::npos);
    // A small body is the connection's own and never waits for the total.
    MemoryConn small;
    EXPECT_NE(small.run(hookCall(), 5).output.find(kAllow), std::string::npos);
  }
  // The refused connections and the small ones have changed nothing: a refusal must not leave a
  // part of its request counted.
  EXPECT_EQ(bodyBytesHeld(), room * each);
  // One request finishes (its reply given), another connection goes away.
  auto r = held[0]->run(request.substr(begun.size()), 1 << 16);
  EXPECT_NE(r.output.find("Invalid JSON"), std::string::npos);
  held[1]->reset();
  // Two shares have come back by two ways: held[0] completed its request and stays open, while
  // held[1] was reset in the middle of its body.
  EXPECT_EQ(bodyBytesHeld(), (room - 2) * each);
  // The same input that got 503 above. Now that there is room it is read to its end and fails only
  // as JSON.
  MemoryConn chunkedBody;
  r = chunkedBody.run(chunked("/handler", std::string(40000, 'x'), ""), 5);
  EXPECT_NE(r.output.find("Invalid JSON"), std::string::npos);
  // Destroys the connections without a reset, so the destructor has to give back the shares of
  // those still in the middle of a body.
  held.clear();
  EXPECT_EQ(bodyBytesHeld(), 0u);
}

TEST_F(HttpConnTest, PipelinedRequestsAnswerInOrderAcrossLanes) {
  // Inline, work lane, inline again: the work-lane reply must not be overtaken.
  std::string input = hookCall() + "GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n" + "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n" +
                      hookCall("Connection: close\r\n");
  // With the large size all four requests lie in the buffer at once; with 3 bytes at a time they
  // trickle in. The order of the replies must hold for both.
  for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{3}}) {
    MemoryConn conn;
    auto r = conn.run(input, chunk);
    ASSERT_FALSE(r.stuck);
    EXPECT_TRUE(r.closed);
    std::size_t a = r.output.find(kAllow);
    std::size_t b = r.output.find("{\"names\":");
    std::size_t c = r.output.find("404 page not found\n");
    // Searches from the end, for the last hook reply. If only the first of the two calls were
    // answered, this would equal a, and the check that c comes before d would fail.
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
  // The callback gets the connection while the request is under way. It reads the flag, lets the
  // client go and reads it again, so the change has to be visible before the reply is finished.
  auto r = conn.run("GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 16, false, [&](MemoryConn& c) {
    sawFlag = c.req.clientWatched() && !c.req.clientGone();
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
  // The same request without the client leaving, which rules out a flag that rises for any request
  // on a worker.
  stays.run("GET /api/list HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 16, false,
            [&](MemoryConn& c) { down = c.req.clientWatched() && !c.req.clientGone(); });
  EXPECT_TRUE(down);
}

TEST_F(HttpConnTest, HalfClosedClientStillGetsItsPipelinedReplies) {
  MemoryConn conn;
  // Both calls are sent before the client closes its side. The end of input must not discard the
  // requests already received; the connection closes only after they are answered.
  auto r = conn.run(hookCall() + hookCall(), 1 << 16, /*clientCloses=*/true);
  EXPECT_TRUE(r.closed);
  std::size_t first = r.output.find(kAllow);
  ASSERT_NE(first, std::string::npos);
  // The search starts one past the first match, so the same reply can't be counted twice.
  EXPECT_NE(r.output.find(kAllow, first + 1), std::string::npos);
}

// The table fixes what is decoded. In the path %41 becomes A, but %2F and %2f stay as written, so
// an encoded slash can't pass for a separator. The query is left undecoded, yet a broken escape in
// it still refuses the target. An absolute URL loses its scheme and host, and with no path left it
// becomes a single slash.
TEST(SplitTarget, PathAndQuery) {
  // path and query are compared only where ok is true; for a refused target the test says nothing
  // about what the two outputs hold.
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/handler?version=0.1.0&op=NewProxy", true, "/handler", "version=0.1.0&op=NewProxy"},
      {"/assets/a%2Fb", true, "/assets/a%2Fb", ""},
      {"/api%2fsettings", true, "/api%2fsettings", ""},
      {"/a%41%2F%2f", true, "/aA%2F%2f", ""},
      {"http://host/api%2Fsettings", true, "/api%2Fsettings", ""},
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
    // Filled beforehand so that success has to write both outputs: for /x? the query must be set
    // to empty, not just left alone.
    std::string path = "junk", query = "junk";
    EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

// What HTTP/1.1 says a server must refuse (400 or 501, then close), what it
// must answer with 100 Continue, and what stays accepted.
TEST_F(HttpConnTest, FramingAndHostAsHttp11Requires) {
  const std::string body = "{\"content\":{\"proxy_name\":\"a\"}}";
  // Adds no Host of its own, unlike hookCall, because several rows are about a Host that is
  // missing, doubled or empty. The field lines bring their own CRLF, and the last one added here
  // ends the header.
  auto head = [&](std::string_view version, std::string_view fields) {
    return "POST /handler?op=NewProxy " + std::string(version) + "\r\n" + std::string(fields) + "\r\n";
  };
  // 1e is hex for 30, the length of the body above. Whoever changes the body has to change this
  // size with it.
  const std::string chunkedBody = "1e\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string statusLine;
    bool closed;
  } cases[] = {
      {"coding other than chunked", head("HTTP/1.1", "Host: localhost\r\nTransfer-Encoding: gzip\r\n") + body,
       "HTTP/1.1 400 Bad Request", true},
      {"chunked not the last coding",
       head("HTTP/1.1", "Host: localhost\r\nTransfer-Encoding: chunked, identity\r\n") + chunkedBody,
       "HTTP/1.1 400 Bad Request", true},
      {"a coding besides chunked", head("HTTP/1.1", "Host: localhost\r\nTransfer-Encoding: gzip, chunked\r\n") + chunkedBody,
       "HTTP/1.1 501 Not Implemented", true},
      {"chunked on HTTP/1.0", head("HTTP/1.0", "Transfer-Encoding: chunked\r\n") + chunkedBody,
       "HTTP/1.1 400 Bad Request", true},
      {"folded field line",
       head("HTTP/1.1", "Host: localhost\r\nX-Long: a\r\n b\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body,
       "HTTP/1.1 400 Bad Request", true},
      {"no Host on HTTP/1.1", head("HTTP/1.1", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body,
       "HTTP/1.1 400 Bad Request", true},
      {"two Host fields",
       head("HTTP/1.1", "Host: localhost\r\nHost: y\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") + body,
       "HTTP/1.1 400 Bad Request", true},
      {"an encoded slash is no separator", "GET /api%2Fsettings HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 404 Not Found", false},
      {"the same path unencoded", "GET /api/settings HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK", false},
      // What frps sends, and what stays accepted.
      {"frps's hook call", head("HTTP/1.1", "Host: 127.0.0.1:7200\r\nUser-Agent: Go-http-client/1.1\r\n"
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n") + body,
       "HTTP/1.1 200 OK", false},
      {"chunked alone", head("HTTP/1.1", "Host: localhost\r\nTransfer-Encoding: Chunked\r\n") + chunkedBody,
       "HTTP/1.1 200 OK", false},
      {"HTTP/1.0 without Host", head("HTTP/1.0", "Content-Length: 2\r\n") + "{}", "HTTP/1.0 200 OK", true},
      {"empty Host", head("HTTP/1.1", "Host:\r\nContent-Length: 2\r\n") + "{}", "HTTP/1.1 200 OK", false},
      {"Host with an IPv6 literal and port", head("HTTP/1.1", "Host: [::1]:7200\r\nContent-Length: 2\r\n") + "{}",
       "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    // Pieces of 5 bytes split field lines and their CRLF, so a folded line or a second Host has to
    // be recognised across reads as well.
    for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk=" + std::to_string(chunk));
      MemoryConn conn;
      auto r = conn.run(c.input, chunk);
      ASSERT_FALSE(r.stuck);
      EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), c.statusLine) << r.output.substr(0, 200);
      EXPECT_EQ(r.closed, c.closed);
      // None of these requests asks for an interim reply, so none may appear, neither before a
      // refusal nor before a 200.
      EXPECT_EQ(r.output.find("HTTP/1.1 100"), std::string::npos);
    }
  }
}

TEST_F(HttpConnTest, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string body = "{\"content\":{\"proxy_name\":\"a\"}}";
  // The length is given apart from the body, so that a row can announce 2 MiB and send nothing.
  auto request = [&](std::string_view version, std::size_t length) {
    return "POST /handler?op=NewProxy " + std::string(version) + "\r\nHost: localhost\r\nExpect: 100-continue\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The second row has no body at all: the 413 must come from the announced length alone and
  // without a 100 first, since that would invite the client to send what will be refused.
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    std::string output;  // how the output starts
  } cases[] = {
      {"HTTP/1.1", request("HTTP/1.1", body.size()), body, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
      {"body over the limit", request("HTTP/1.1", 2 * 1024 * 1024), "", "HTTP/1.1 413 "},
      {"HTTP/1.0 ignores it", request("HTTP/1.0", body.size()), body, "HTTP/1.0 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The head arrives alone: the client waits before it sends the body.
    MemoryConn conn;
    // Feeding in pieces of the head's size makes the first piece end exactly at the blank line;
    // the body, which is shorter, comes in the second.
    auto r = conn.run(c.head + c.body, c.head.size());
    ASSERT_FALSE(r.stuck);
    EXPECT_EQ(r.output.substr(0, c.output.size()), c.output);
    // In a reply that starts with the interim one, the text 100 Continue begins at offset 9, so a
    // search from 10 passes over it and finds only a second one.
    EXPECT_EQ(r.output.find("100 Continue", 10), std::string::npos);  // once at most
  }
}

// Replies the client has not taken stop the parsing at a bound; one reply
// larger than what is left of the bound still goes whole.
TEST_F(HttpConnTest, UnsentRepliesStopTheParsing) {
  const std::string get = "GET /assets/dm-sans-latin.woff2 HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Enough requests for a file of some size that their replies together pass the bound several
  // times, which the last check of the test confirms.
  const std::size_t requests = 40;
  MemoryConn conn;
  std::string input;
  for (std::size_t i = 0; i < requests; ++i) input += get;
  std::size_t fed = 0, replies = 0, drains = 0;
  // The limit on rounds ends the loop if the connection stops making progress; the count of
  // replies after it then fails, instead of the test hanging.
  for (int round = 0; round < 1000 && replies < requests; ++round) {
    std::size_t room = 0;
    // The test plays the part of the socket loop: ask for room, copy at most that much, report the
    // number of bytes, then advance. Once all the input is fed, n is 0 and advance works on what
    // is still buffered.
    char* p = conn.readRoom(room);
    std::size_t n = std::min(room, input.size() - fed);
    std::memcpy(p, input.data() + fed, n);
    conn.received(n);
    fed += n;
    auto next = conn.advance();
    std::size_t answered = 0;
    for (std::size_t at = conn.out.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = conn.out.find("HTTP/1.1 200 OK", at + 1))
      ++answered;
    // An ASSERT, because the count is the divisor below. It also demands progress: each round has
    // to produce at least one reply.
    ASSERT_GT(answered, 0u);
    // Whole replies only, and no more than the bound plus one of them.
    const std::size_t one = conn.out.size() / answered;
    // All requests fetch the same file, so the replies are equally long and a remainder would mean
    // that one of them was cut off.
    EXPECT_EQ(conn.out.size() % answered, 0u);
    // A reply may start only while less than the bound is waiting. The output can therefore pass
    // the bound by less than one reply, however many requests are still buffered.
    EXPECT_LT(conn.out.size(), http_limits::kUnsentReplies + one);
    // Drain asks the caller to send before more is parsed, and it may come only when the bound is
    // reached. In the other case the connection has to ask for more input.
    if (next == HttpConn::Next::Drain) {
      ++drains;
      EXPECT_GE(conn.out.size(), http_limits::kUnsentReplies);
    } else {
      EXPECT_EQ(next, HttpConn::Next::Read);
    }
    replies += answered;
    // The whole output is marked as sent before sentAll is called, which clears the way for the
    // replies of the next round.
    conn.sent = conn.out.size();  // the client takes them
    conn.sentAll();
  }
  EXPECT_EQ(replies, requests);
  // Without this the test could pass while the bound was never reached, for instance if the file
  // became small.
  EXPECT_GT(drains, 2u);
}

TEST_F(HttpConnTest, HandlerThatThrowsGets500) {
  // One handler throws a standard exception and the other a plain int, so catching std::exception
  // alone would not do. They also run on different lanes, and an exception has to be caught on
  // both.
  addRouteForTesting("/testing/throws", "", [](const Request&, Response&) { throw std::runtime_error("broken"); },
                     Lane::Inline);
  addRouteForTesting("/testing/throws-on-worker", "", [](const Request&, Response&) { throw 7; }, Lane::Work);
  for (const char* path : {"/testing/throws", "/testing/throws-on-worker"}) {
    MemoryConn conn;
    // A hook call follows in the same input, to show that a failing handler leaves the connection
    // in step with its requests.
    auto r = conn.run(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + hookCall(), 1 << 16);
    ASSERT_FALSE(r.stuck);
    EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << path;
    // The connection goes on: the next request is answered.
    EXPECT_NE(r.output.find(kAllow), std::string::npos) << path;
  }
}

TEST_F(HttpConnTest, HookRequestsWholeTimeIsObserved) {
  // Reads the number of observations from the metrics page. The space at the end of the searched
  // name keeps longer names out, and stoul stops at the end of the line. The check inside is an
  // EXPECT because the lambda returns a value.
  auto count = [] {
    std::string text = metrics::render({});
    std::size_t at = text.find("\norvane_hook_request_seconds_count ");
    EXPECT_NE(at, std::string::npos);
    return std::stoul(text.substr(text.find(' ', at + 1) + 1));
  };
  // The histogram is shared by the process and other tests make hook calls too, so only the
  // increase is checked.
  const auto before = count();
  MemoryConn conn;
  auto r = conn.run(hookCall() + hookCall() + "GET /login HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 16);
  ASSERT_FALSE(r.stuck);
  EXPECT_EQ(count(), before + 2);  // the two hook calls, not the page
}

TEST_F(HttpConnTest, EventStreamHoldsItsPlaceAndParsesNothingAfterItsHead) {
  const std::string events = "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Streams are counted for the process, so one left open by an earlier test would use up a place
  // and upset the limit below.
  ASSERT_EQ(openStreams(), 0u);
  {
    // A hook call pipelined behind the stream's request is not answered: the
    // connection carries the stream alone from its head on.
    MemoryConn conn;
    auto r = conn.run(events + hookCall(), 7);
    ASSERT_FALSE(r.stuck);
    EXPECT_TRUE(r.output.starts_with("HTTP/1.1 200 OK\r\n")) << r.output;
    // A stream has no length known beforehand, so its end is marked by closing the connection, as
    // the Connection: close checked below announces.
    EXPECT_EQ(r.output.find("Content-Length"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\r\nContent-Type: text/event-stream; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(r.output.find("\r\nConnection: close\r\n\r\nretry: 3000\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(kAllow), std::string::npos) << r.output;
    EXPECT_TRUE(conn.streaming());
    // The place stays taken after run has returned, for as long as the connection streams; the
    // reset below gives it back.
    EXPECT_EQ(openStreams(), 1u);
    conn.reset();
    EXPECT_EQ(openStreams(), 0u);
  }
  // One owner (here every client: sign-in is off and the address is the
  // same) holds at most 8; the ninth is refused, and a place given back
  // serves the next.
  std::vector<std::unique_ptr<MemoryConn>> open;
  // The connections are kept in the vector because each has to stay open to hold its place while
  // the ninth asks.
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<MemoryConn>());
    EXPECT_TRUE(open.back()->run(events, 4096).output.starts_with("HTTP/1.1 200 OK\r\n")) << i;
  }
  MemoryConn ninth;
  auto refused = ninth.run(events, 4096);
  EXPECT_TRUE(refused.output.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused.output;
  EXPECT_NE(refused.output.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.output;
  // The refused connection must not count as a stream, or it would hold a place it was never
  // given.
  EXPECT_FALSE(ninth.streaming());
  open.front()->reset();
  MemoryConn next;
  EXPECT_TRUE(next.run(events, 4096).output.starts_with("HTTP/1.1 200 OK\r\n"));
  next.reset();
  // The first connection was already reset above, so this resets it a second time. The count of 0
  // that follows shows that its place is given back once and not twice.
  for (auto& c : open) c->reset();
  EXPECT_EQ(openStreams(), 0u);
}
