// fetchClientIPForProxy over real HTTP: a small blocking server thread plays
// the frps dashboard, answering each request with raw bytes chosen per path and
// recording what it was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/kill/kill.h"
#include "plugin/kill/kill_testing.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

using orvane::fetchClientIPForProxy;
using orvane::KillStatus;

// Checks the lookup of a proxy's client address, which takes two requests: the proxy's record
// gives a client ID, and the client list gives that client's address. Each test starts a
// FakeDashboard with a Route, points FRPS_DASHBOARD_URL at its base and calls
// fetchClientIPForProxy on the test thread. The server thread parses each request into a Seen and
// stores it before replying, so once the call has returned, seen() holds every request that was
// answered. The fixture supplies the credentials and keeps proxy settings out of the way.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Tells an absent header from an empty one, which header() cannot, as it returns "" for both.
  // Names are compared without regard to case, as HTTP requires.
  bool has(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
  }
};

// The extra text goes in front of the blank line, so it must be whole header lines, each ending in
// "\r\n". The length is taken from the body, so cases that need a wrong length write their bytes
// by hand.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

std::string redirect(int status, const std::string& location) {
  return reply(status, "", "Location: " + location + "\r\n");
}

// One connection at a time; each connection carries one request and is closed
// after the reply.
class FakeDashboard {
 public:
  using Route = std::function<std::string(const Seen&)>;

  // The socket is listening before the constructor returns, so a test can connect at once: the
  // connection waits in the backlog until the thread accepts it.
  explicit FakeDashboard(Route route) : route_(std::move(route)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, which lets the kernel pick a free one, so several dashboards
    // can run side by side.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    // Reads back the port the kernel picked, in network byte order.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body because mu_ and seen_ are declared after thread_ and must exist before
    // serve uses them.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the thread has to end before the descriptor it polls is closed.
  ~FakeDashboard() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Returns a copy made under the lock, so a test can walk it while the server thread goes on
  // recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets an idle server notice stop_ soon; a blocking accept would hang the
      // join in the destructor.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the headers. A request body would not be waited for.
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      // A client that sends nothing for 5 seconds, or closes early, is dropped without being
      // recorded or answered.
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Seen s;
    std::size_t lineEnd = in.find("\r\n");
    std::string first = in.substr(0, lineEnd);
    // The target lies between the first and the last space. In "GET /api/clients HTTP/1.1" these
    // are at 3 and 16, which gives 12 characters from index 4.
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    s.method = first.substr(0, sp1);
    s.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd + 2;
    for (;;) {
      std::size_t e = in.find("\r\n", pos);
      // A line end right at pos is the blank line after the last header.
      if (e == pos || e == std::string::npos) break;
      std::string line = in.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      s.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    {
      // Recorded before the reply goes out, so a client that has its answer is sure to find its
      // request in seen(). The lock is released before the route runs.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    // An empty string from the route sends nothing and just closes the connection, which the "no
    // reply at all" case uses.
    const std::string out = route_(s);
    std::size_t off = 0;
    while (off < out.size()) {
      // The client may hang up early, for instance on a reply that is too long. MSG_NOSIGNAL turns
      // that into an error return where SIGPIPE would end the test process. A partial send moves
      // off forward and the loop sends the rest.
      ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    shutdown(c, SHUT_WR);
  }

  Route route_;
  int fd_ = -1;
  int port_ = 0;
  // Written by the test thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  // Guarded by mu_, since the server thread appends while the test thread copies.
  std::vector<Seen> seen_;
};

// Replies by exact request target; anything else is a 404.
FakeDashboard::Route byTarget(std::map<std::string, std::string> replies) {
  // The closure owns the map, because it is used long after byTarget has returned. Targets are
  // compared as sent, percent escapes included.
  return [replies = std::move(replies)](const Seen& s) {
    auto it = replies.find(s.target);
    return it == replies.end() ? reply(404, "404 page not found\n") : it->second;
  };
}

const std::string kRecord = reply(200, R"({"name":"web","clientID":"c1"})");
const std::string kClients =
    reply(200, R"([{"clientID":"c0","clientIP":"10.0.0.9"},{"clientID":"c1","clientIP":"10.0.0.7"}])");

class DashboardFetch : public ::testing::Test {
 protected:
  killtest::ScopedEnv user_{"FRPS_USER", "ops"};
  killtest::ScopedEnv pass_{"FRPS_PASSWORD", "s3cret"};
  // Unset so that requests to the loopback address are not sent through a proxy configured on the
  // machine.
  killtest::ScopedEnv proxy_{"http_proxy", std::nullopt};
  killtest::ScopedEnv proxyAll_{"ALL_PROXY", std::nullopt};
};

TEST_F(DashboardFetch, TwoRequestsWithBasicAuthorization) {
  FakeDashboard dash(byTarget({{"/api/proxies/web%20one%2Fx", kRecord}, {"/api/clients", kClients}}));
  // The base ends in a slash here, yet the targets below have just one slash before "api". The
  // slash inside the name travels as %2F, so the name stays one path segment.
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base() + "/");
  const auto r = fetchClientIPForProxy("web one/x");
  EXPECT_EQ(r.ip, "10.0.0.7");
  EXPECT_EQ(r.result, KillStatus::Ok);
  const auto seen = dash.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/proxies/web%20one%2Fx");
  EXPECT_EQ(seen[1].target, "/api/clients");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.header("Authorization"), "Basic b3BzOnMzY3JldA==");  // ops:s3cret
    EXPECT_FALSE(s.has("Content-Length")) << "no body is sent";
  }
}

TEST_F(DashboardFetch, EmptyUserSendsAdmin) {
  FakeDashboard dash(byTarget({{"/api/proxies/web", kRecord}, {"/api/clients", kClients}}));
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
  // Replaces the fixture's user name for the rest of this test.
  killtest::ScopedEnv user("FRPS_USER", "");
  EXPECT_EQ(fetchClientIPForProxy("web").ip, "10.0.0.7");
  const auto seen = dash.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), "Basic YWRtaW46czNjcmV0");  // admin:s3cret
}

// The question between the two requests: asked once, after the record; a
// "no" ends the lookup there, and the client list is never asked for.
TEST_F(DashboardFetch, GoOnAskedBeforeTheClientList) {
  for (const bool goOn : {true, false}) {
    FakeDashboard dash(byTarget({{"/api/proxies/web", kRecord}, {"/api/clients", kClients}}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    int asked = 0;
    std::size_t seenWhenAsked = 0;
    // Runs inside the fetch, after the record has been answered and before the list is requested,
    // so the server has recorded one request at that moment.
    const auto r = fetchClientIPForProxy("web", [&] {
      ++asked;
      seenWhenAsked = dash.seen().size();
      return goOn;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seenWhenAsked, 1u);
    EXPECT_EQ(r.result, goOn ? KillStatus::Ok : KillStatus::Stopping);
    EXPECT_EQ(r.ip, goOn ? "10.0.0.7" : "");
    EXPECT_EQ(dash.seen().size(), goOn ? 2u : 1u);
  }
}

// The Basic value on the wire for user names and passwords that need care: a
// colon in the password, an empty password, bytes outside ASCII, and lengths
// that need each kind of Base64 padding.
TEST_F(DashboardFetch, BasicAuthorizationOnTheWire) {
  struct Case {
    std::string user, pass, want;
  };
  // The padding depends on the length of user, colon and password: "admin:a" is 7 bytes and ends
  // in "==", "admin:ab" is 8 and ends in "=", "admin:abc" is 9 and needs none. The last two rows
  // yield "/" and "+", which pins the standard alphabet against the URL-safe one.
  const Case cases[] = {
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"admin", "a", "Basic YWRtaW46YQ=="},
      {"admin", "ab", "Basic YWRtaW46YWI="},
      {"admin", "abc", "Basic YWRtaW46YWJj"},
      {"u", "p:q", "Basic dTpwOnE="},
      {"\xff\xfe", "\xc3\xa9", "Basic //46w6k="},
      {"?>?", "~~~", "Basic Pz4/On5+fg=="},
  };
  for (const auto& c : cases) {
    FakeDashboard dash(byTarget({}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    killtest::ScopedEnv user("FRPS_USER", c.user);
    killtest::ScopedEnv pass("FRPS_PASSWORD", c.pass);
    (void)fetchClientIPForProxy("web");  // 404: only the first request is sent
    const auto seen = dash.seen();
    ASSERT_EQ(seen.size(), 1u) << c.user << ":" << c.pass;
    EXPECT_EQ(seen[0].header("Authorization"), c.want) << c.user << ":" << c.pass;
  }
}

TEST_F(DashboardFetch, OutcomesByReply) {
  using R = KillStatus;
  // The replies are raw bytes, so a row can also break the HTTP framing. Record and list may each
  // arrive as JSON text inside a "msg" string, and the wrapped list row names its client by "key"
  // in place of "clientID".
  struct Case {
    const char* what;
    std::string record;   // reply to /api/proxies/web
    std::string clients;  // reply to /api/clients
    std::string ip;
    KillStatus result;
    // Tells which step decided the outcome: 1 if the record ended the lookup, 2 if the client list
    // was asked for.
    std::size_t requests;
    long status;          // of the reply that decided a failure
  };
  // The same status can mean different things at each step. A 404 for the record is NotFound, but
  // for the client list it is DashboardStatus; 401 is DashboardAuth at both. Only 200 is accepted,
  // so a 201 with a usable body still fails. JSON of the wrong shape is DashboardReply, while a
  // readable reply that lacks the client is NotFound with status 200.
  const Case cases[] = {
      {"found", kRecord, kClients, "10.0.0.7", R::Ok, 2, 0},
      {"record 404", reply(404, "404 page not found"), kClients, "", R::NotFound, 1, 404},
      {"record 401", reply(401, "Unauthorized"), kClients, "", R::DashboardAuth, 1, 401},
      {"record 403", reply(403, "Forbidden"), kClients, "", R::DashboardAuth, 1, 403},
      {"record 500", reply(500, R"({"clientID":"c1"})"), kClients, "", R::DashboardStatus, 1, 500},
      {"record 201", reply(201, R"({"clientID":"c1"})"), kClients, "", R::DashboardStatus, 1, 201},
      {"record not JSON", reply(200, "<html>"), kClients, "", R::DashboardReply, 1, 200},
      {"record an array", reply(200, R"([{"clientID":"c1"}])"), kClients, "", R::DashboardReply, 1, 200},
      {"record without client", reply(200, R"({"name":"web"})"), kClients, "", R::NotFound, 1, 200},
      {"record null", reply(200, "null"), kClients, "", R::NotFound, 1, 200},
      {"record in msg", reply(200, R"({"msg":"{\"clientID\":\"c1\"}"})"), kClients, "10.0.0.7", R::Ok, 2, 0},
      {"clients 404", kRecord, reply(404, "nope"), "", R::DashboardStatus, 2, 404},
      {"clients 401", kRecord, reply(401, "nope"), "", R::DashboardAuth, 2, 401},
      {"clients not JSON", kRecord, reply(200, "nope"), "", R::DashboardReply, 2, 200},
      {"clients in msg", kRecord,
       reply(200, R"({"code":0,"msg":"[{\"key\":\"c1\",\"clientIP\":\"10.2.0.1\"}]"})"), "10.2.0.1", R::Ok, 2, 0},
      {"client unknown", kRecord, reply(200, R"([{"clientID":"c9","clientIP":"10.0.0.1"}])"), "", R::NotFound, 2,
       200},
      // The body breaks off before its announced length: what arrived is used.
      {"short record body",
       "HTTP/1.1 200 OK\r\nContent-Length: 80\r\nConnection: close\r\n\r\n{\"clientID\":\"c1\"}", kClients,
       "10.0.0.7", R::Ok, 2, 0},
      {"short record body, status 404",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 80\r\nConnection: close\r\n\r\n{}", kClients, "",
       R::NotFound, 1, 404},
      {"short clients body, cut JSON", kRecord,
       "HTTP/1.1 200 OK\r\nContent-Length: 80\r\nConnection: close\r\n\r\n[{\"clientID\":\"c1\"", "",
       R::DashboardReply, 2, 200},
      {"no reply at all", "", kClients, "", R::DashboardUnreachable, 1, 0},
      {"not HTTP", "garbage\r\n\r\n", kClients, "", R::DashboardReply, 1, 0},
  };
  for (const auto& c : cases) {
    FakeDashboard dash(byTarget({{"/api/proxies/web", c.record}, {"/api/clients", c.clients}}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.ip, c.ip) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what << ": " << r.why;
    EXPECT_EQ(dash.seen().size(), c.requests) << c.what;
    // The status and URL describe a failure, so they are not compared after success.
    if (c.result == R::Ok) continue;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.url, dash.base() + (c.requests == 1 ? "/api/proxies/web" : "/api/clients")) << c.what;
  }
}

// A user name and password in FRPS_DASHBOARD_URL are not in the URL a failure reports.
TEST_F(DashboardFetch, FailureURLCarriesNoCredentials) {
  FakeDashboard dash(byTarget({{"/api/proxies/web", reply(401, "")}}));
  const std::string hostPort = dash.base().substr(7);
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", "http://ops:s3cret@" + hostPort);
  const auto r = fetchClientIPForProxy("web");
  EXPECT_EQ(r.result, KillStatus::DashboardAuth);
  EXPECT_EQ(r.url, "http://" + hostPort + "/api/proxies/web");
}

TEST_F(DashboardFetch, PathPrefixAndTrailingSlashes) {
  struct Case {
    std::string suffix;  // appended to the server's base URL
    std::string target;  // first request target the dashboard sees
  };
  // Just one trailing slash is removed: "/frps/" gives "/frps/api", while "/frps//" keeps its
  // other slash and gives "/frps//api".
  const Case cases[] = {
      {"", "/api/proxies/web"},
      {"/", "/api/proxies/web"},
      {"/frps", "/frps/api/proxies/web"},
      {"/frps/", "/frps/api/proxies/web"},
      {"/frps//", "/frps//api/proxies/web"},
  };
  for (const auto& c : cases) {
    // A 404 ends the lookup after the record, so the single request seen is the one under test.
    FakeDashboard dash([](const Seen&) { return reply(404, ""); });
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base() + c.suffix);
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.result, KillStatus::NotFound) << c.suffix;
    const auto seen = dash.seen();
    ASSERT_EQ(seen.size(), 1u) << c.suffix;
    EXPECT_EQ(seen[0].target, c.target) << c.suffix;
  }
}

TEST_F(DashboardFetch, DotNamesTravelUnchanged) {
  // Ordinary URL normalization would shorten "/api/proxies/.." to "/api/" and ask for something
  // else, so the dots have to go out untouched.
  for (const std::string& name : {std::string("."), std::string("..")}) {
    FakeDashboard dash([](const Seen&) { return reply(404, ""); });
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    fetchClientIPForProxy(name);
    const auto seen = dash.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/proxies/" + name);
  }
}

// /api/proxies/web redirects to /hop1, /hop1 to /hop2, ..., /hop<n-1> to /hop<n>,
// which answers with the record: n redirects in a row.
FakeDashboard::Route redirectChain(int n) {
  return [n](const Seen& s) -> std::string {
    if (s.target == "/api/clients") return kClients;
    // The position in the chain: 0 for the record's own path, k for "/hopk", and -1 for a target
    // outside the chain.
    int at = -1;
    if (s.target == "/api/proxies/web") at = 0;
    else if (s.target.rfind("/hop", 0) == 0) at = std::stoi(s.target.substr(4));
    if (at < 0) return reply(404, "");
    if (at == n) return kRecord;
    const int codes[] = {301, 302, 303, 307, 308};
    // Cycles through the five redirect codes, so a chain of ten uses each twice. At position 7 the
    // code is 303 and the next target is /hop8.
    return redirect(codes[at % 5], "/hop" + std::to_string(at + 1));
  };
}

TEST_F(DashboardFetch, FollowsTenRedirectsWithAuthorization) {
  FakeDashboard dash(redirectChain(10));
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
  const auto r = fetchClientIPForProxy("web");
  EXPECT_EQ(r.ip, "10.0.0.7");
  EXPECT_EQ(r.result, KillStatus::Ok);
  const auto seen = dash.seen();
  // One first request, ten redirected ones and the client list make 12, so index 10 is the end of
  // the chain.
  ASSERT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen[10].target, "/hop10");
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET") << s.target;
    EXPECT_EQ(s.header("Authorization"), "Basic b3BzOnMzY3JldA==") << s.target;
  }
}

TEST_F(DashboardFetch, EleventhRedirectIsAnError) {
  FakeDashboard dash(redirectChain(11));
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
  const auto r = fetchClientIPForProxy("web");
  EXPECT_EQ(r.ip, "");
  EXPECT_EQ(r.result, KillStatus::DashboardReply) << r.why;
  // The first request and ten followed redirects. The redirect sent by /hop10 is the eleventh, so
  // /hop11 is not requested.
  EXPECT_EQ(dash.seen().size(), 11u);
}

TEST_F(DashboardFetch, CredentialsStayWithTheFirstHost) {
  FakeDashboard other(byTarget({{"/elsewhere", kRecord}, {"/api/clients", kClients}}));
  FakeDashboard dash(byTarget({{"/api/proxies/web", redirect(302, other.base() + "/elsewhere")},
                               {"/api/clients", kClients}}));
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
  const auto r = fetchClientIPForProxy("web");
  EXPECT_EQ(r.ip, "10.0.0.7");
  const auto seenOther = other.seen();
  ASSERT_EQ(seenOther.size(), 1u);
  EXPECT_EQ(seenOther[0].target, "/elsewhere");
  EXPECT_FALSE(seenOther[0].has("Authorization")) << "credentials leaked to another host";
  const auto seen = dash.seen();
  // The client list is asked of the configured dashboard again, with credentials, even though the
  // record came from the other server.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Authorization"), "Basic b3BzOnMzY3JldA==");
}

TEST_F(DashboardFetch, RedirectToAnotherSchemeIsAnError) {
  FakeDashboard dash(byTarget({{"/api/proxies/web", redirect(302, "file:///etc/passwd")}}));
  killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
  const auto r = fetchClientIPForProxy("web");
  EXPECT_EQ(r.ip, "");
  // The dashboard did answer, so the bad redirect counts as a bad reply and not as an unreachable
  // dashboard.
  EXPECT_EQ(r.result, KillStatus::DashboardReply) << r.why;
}

TEST_F(DashboardFetch, UnreachableOrUnusableBaseIsAnError) {
  int closedPort = 0;
  {
    // Lives only in this block: its destructor closes the socket, which leaves a port number where
    // nothing listens any more.
    FakeDashboard gone([](const Seen&) { return std::string(); });
    closedPort = gone.port();
  }
  // None of these gets as far as a reply: a closed port, a wrong or missing scheme, no host, and a
  // name under .invalid, which is reserved so that it does not resolve.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(closedPort), std::string("ftp://127.0.0.1"),
                                 std::string("127.0.0.1:6443"), std::string("not a url"),
                                 std::string("http://"), std::string("http://no-such-host.invalid")}) {
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", base);
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.ip, "") << base;
    EXPECT_EQ(r.result, KillStatus::DashboardUnreachable) << base << ": " << r.why;
    EXPECT_NE(r.why, "") << base;
  }
}

TEST_F(DashboardFetch, ReplyBodyLimit) {
  // A record padded to exactly the limit is read; one byte more is an error.
  const std::string head = R"({"clientID":"c1","pad":")";
  const std::string tail = "\"}";
  // The head is 24 bytes and the tail 2, so the padding is the limit less 26.
  const std::string atLimit = head + std::string(orvane::kill_detail::kMaxDashboardReply - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(atLimit.size(), orvane::kill_detail::kMaxDashboardReply);
  const std::string overLimit = head + std::string(atLimit.size() - head.size() - tail.size() + 1, 'x') + tail;
  {
    FakeDashboard dash(byTarget({{"/api/proxies/web", reply(200, atLimit)}, {"/api/clients", kClients}}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.ip, "10.0.0.7");
    EXPECT_EQ(r.result, KillStatus::Ok);
  }
  {
    FakeDashboard dash(byTarget({{"/api/proxies/web", reply(200, overLimit)}, {"/api/clients", kClients}}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(r.result, KillStatus::DashboardReply);
    // The lookup stops at the oversized record, before the client list.
    EXPECT_EQ(dash.seen().size(), 1u);
  }
  {
    // Without a length, ended by closing the connection.
    const std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + overLimit;
    // With no announced length to judge by, the limit has to be applied to the bytes as they
    // arrive.
    FakeDashboard dash(byTarget({{"/api/proxies/web", raw}, {"/api/clients", kClients}}));
    killtest::ScopedEnv url("FRPS_DASHBOARD_URL", dash.base());
    const auto r = fetchClientIPForProxy("web");
    EXPECT_EQ(r.ip, "");
    EXPECT_EQ(r.result, KillStatus::DashboardReply);
  }
}

}  // namespace
