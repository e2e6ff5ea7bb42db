// The readers of the frps dashboard's replies and of the fleet summary: what
// a reply of each shape becomes, what one bad entry costs, the bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/live/live.h"
#include "plugin/live/live_testing.h"

namespace {

using namespace orvane::live_detail;

// Unusable values inside an object fall back to zero or empty without failing the reply; only a
// body that is not one complete JSON object is refused.
TEST(LiveReaders, ServerInfo) {
  struct Case {
    std::string body;
    bool ok;
    std::string version;
    std::int64_t bindPort, in, clients;
    std::size_t types;
  };
  // After ok, the columns are version, bindPort, totalTrafficIn, clientCounts and the number of
  // proxy types. In the second case the traffic given as the text "12" and the null client count
  // both become 0, while bindPort 7000.9 becomes 7000.
  const Case cases[] = {
      {R"({"version":"0.61.0","bindPort":7000,"totalTrafficIn":12,"totalTrafficOut":3,"curConns":2,"clientCounts":5,"proxyTypeCount":{"tcp":3,"http":1}})",
       true, "0.61.0", 7000, 12, 5, 2},
      // Case-insensitive names, the last one wins, a fraction is cut.
      {R"({"VERSION":"a","version":"b","BindPort":7000.9,"totalTrafficIn":"12","clientCounts":null})", true, "b", 7000,
       0, 0, 0},
      // Wrapped in a "msg" text.
      {R"({"code":0,"msg":"{\"version\":\"0.50.0\",\"bindPort\":7001}"})", true, "0.50.0", 7001, 0, 0, 0},
      // A type count that is not a number is left out.
      {R"({"proxyTypeCount":{"tcp":"x","udp":2}})", true, "", 0, 0, 0, 1},
      {"[1,2]", false, "", 0, 0, 0, 0},
      {"<html>not json</html>", false, "", 0, 0, 0, 0},
      {"", false, "", 0, 0, 0, 0},
      {R"({"version":"x"} trailing)", false, "", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a value left by an earlier body cannot satisfy a later check.
    ServerTotals s;
    std::string why;
    EXPECT_EQ(readServerInfo(c.body, s, why), c.ok) << c.body;
    // A refused body must give a reason; what the totals hold then is not checked, so callers
    // should not rely on it.
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(s.version, c.version) << c.body;
    EXPECT_EQ(s.bindPort, c.bindPort) << c.body;
    EXPECT_EQ(s.totalTrafficIn, c.in) << c.body;
    EXPECT_EQ(s.clientCounts, c.clients) << c.body;
    EXPECT_EQ(s.proxyTypeCount.size(), c.types) << c.body;
  }
}

TEST(LiveReaders, ProxyLists) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> names;
  };
  // A null list counts as an empty one, but an object without any proxies member is refused, so a
  // reply of the wrong kind is not taken for a dashboard with no proxies.
  const Case cases[] = {
      {R"({"proxies":[{"name":"web","conf":{"remotePort":6000},"clientVersion":"0.61.0","todayTrafficIn":10,"todayTrafficOut":20,"curConns":1,"lastStartTime":"x","lastCloseTime":"","status":"online"}]})",
       true, {"web"}},
      {R"({"proxies":null})", true, {}},
      {R"({"proxies":[]})", true, {}},
      {"null", true, {}},
      // A bare array is read too.
      {R"([{"name":"a"},{"name":"b"}])", true, {"a", "b"}},
      // An entry without a name, with a name of the wrong type, or that is no
      // object costs that entry alone.
      {R"({"proxies":[{"name":"a"},{"status":"online"},{"name":7},"text",null,{"name":""},{"name":"b"}]})", true,
       {"a", "b"}},
      {R"({"Proxies":[{"NAME":"upper"}]})", true, {"upper"}},
      {R"({"msg":"{\"proxies\":[{\"name\":\"wrapped\"}]}"})", true, {"wrapped"}},
      {R"({"proxies":{"name":"a"}})", false, {}},
      {R"({"other":[]})", false, {}},
      {R"("text")", false, {}},
      {R"({"proxies":[{"name":"a"})", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProxyRow> rows;
    std::size_t dropped = 0;
    std::string why;
    EXPECT_EQ(readProxies(c.body, "tcp", rows, kMaxProxies, dropped, why), c.ok) << c.body;
    std::vector<std::string> names;
    for (const ProxyRow& r : rows) {
      names.push_back(r.name);
      // The type comes from the caller's argument, as none of these entries carries one.
      EXPECT_EQ(r.type, "tcp");
    }
    EXPECT_EQ(names, c.names) << c.body;
    // Entries skipped for a bad name are not counted here; dropped is about rows beyond the bound.
    EXPECT_EQ(dropped, 0u);
  }
  // The fields of a full record.
  std::vector<ProxyRow> rows;
  std::size_t dropped = 0;
  std::string why;
  ASSERT_TRUE(readProxies(
      R"({"proxies":[{"name":"web","user":"u1","clientID":"c1","clientVersion":"0.61.0","todayTrafficIn":10.5,"todayTrafficOut":20,"curConns":"3","status":"offline"}]})",
      "http", rows, kMaxProxies, dropped, why));
  ASSERT_EQ(rows.size(), 1u);
  // In field order: name, type, status, user, clientID, clientIP, version, then connections,
  // traffic in and traffic out. The connections given as the text "3" become 0, 10.5 is cut to 10,
  // and clientIP stays empty because the proxy reply has none.
  const ProxyRow want{"web", "http", "offline", "u1", "c1", "", "0.61.0", 0, 10, 20};
  EXPECT_EQ(rows[0], want);
}

TEST(LiveReaders, ProxyBoundCountsTheRest) {
  std::string body = R"({"proxies":[)";
  // Builds ten entries, p0 to p9.
  for (int i = 0; i < 10; ++i) body += (i ? "," : "") + std::string(R"({"name":"p)") + std::to_string(i) + "\"}";
  body += "]}";
  std::vector<ProxyRow> rows;
  std::size_t dropped = 0;
  std::string why;
  // A list already holding 3 of the 5 allowed takes 2 more.
  rows.resize(3, ProxyRow{"x"});
  // The bound covers the whole list and not one reply, so several replies can be read into the
  // same rows under one limit.
  ASSERT_TRUE(readProxies(body, "udp", rows, 5, dropped, why));
  EXPECT_EQ(rows.size(), 5u);
  // Ten entries less the two that fitted.
  EXPECT_EQ(dropped, 8u);
  // New rows are appended in reply order: p0 lands at index 3 and p1 at index 4.
  EXPECT_EQ(rows[4].name, "p1");
}

TEST(LiveReaders, ClientsAndTheJoin) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> ids;
  };
  // The list may be bare, under "clients" or inside a "msg" text. As with proxies, null is an
  // empty list, while a "clients" member of another type fails the reply.
  const Case cases[] = {
      {R"([{"key":"k1","user":"u","clientID":"c1","runID":"r1","hostname":"h","clientIP":"10.0.0.5","version":"0.61.0","online":true,"firstConnectedTime":1}])",
       true, {"c1"}},
      // Without a clientID the key names the client; without both it is left out.
      {R"([{"key":"k2"},{"user":"nobody"},3,{"clientID":"c3"}])", true, {"k2", "c3"}},
      {R"({"clients":[{"clientID":"c4"}]})", true, {"c4"}},
      {"null", true, {}},
      {R"({"msg":"[{\"clientID\":\"c5\"}]"})", true, {"c5"}},
      {R"({"clients":"none"})", false, {}},
      {"garbage", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<ClientRow> clients;
    std::size_t dropped = 0;
    std::string why;
    EXPECT_EQ(readClients(c.body, clients, kMaxClients, dropped, why), c.ok) << c.body;
    std::vector<std::string> ids;
    for (const ClientRow& r : clients) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.body;
  }
  std::vector<ClientRow> clients;
  std::size_t dropped = 0;
  std::string why;
  ASSERT_TRUE(readClients(
      R"([{"clientID":"c1","clientIP":"10.0.0.9","user":"old","version":"0.50.0","online":false},
          {"clientID":"c1","clientIP":"10.0.0.5","user":"alice","version":"0.61.0","online":true},
          {"clientID":"c2","clientIP":"10.0.0.6","user":"bob","version":"0.60.0","online":true}])",
      clients, 2, dropped, why));
  EXPECT_EQ(clients.size(), 2u);
  EXPECT_EQ(dropped, 1u);
  // The names are out of order so that the sort shows. The rows cover a known client with no user
  // on the proxy, a known client with one, and a client c9 that is not in the list.
  std::vector<ProxyRow> rows{{"zeta", "tcp", "online", "", "c1", "", "0.1"},
                             {"alpha", "udp", "online", "own", "c1", "", ""},
                             {"mid", "tcp", "online", "", "c9", "", "0.2"}};
  joinClients(rows, clients);
  ASSERT_EQ(rows.size(), 3u);
  // Sorted by name; the online record of c1 wins; the proxy's own user stays.
  EXPECT_EQ(rows[0].name, "alpha");
  EXPECT_EQ(rows[0].user, "own");
  EXPECT_EQ(rows[0].clientIP, "10.0.0.5");
  EXPECT_EQ(rows[2].name, "zeta");
  EXPECT_EQ(rows[2].user, "alice");
  // The client's version replaces the row's 0.1, unlike the user, which is filled in only where
  // the proxy gave none.
  EXPECT_EQ(rows[2].version, "0.61.0");
  // An unknown client leaves the row as the proxy gave it.
  EXPECT_EQ(rows[1].clientIP, "");
  EXPECT_EQ(rows[1].version, "0.2");
}

TEST(LiveReaders, FailuresTakeTheKillsLabels) {
  using orvane::dashboard::Failure;
  struct Case {
    Failure failure;
    long status;
    std::string state, reason;
  };
  // When no transport failure is given, the HTTP status decides: 401 and 403 are a refusal, and
  // 200 leaves both texts empty, meaning no failure. A redirect such as 302 counts as an error
  // too. State is the coarse group and reason the exact label, so unreachable and timeout share a
  // state but differ in reason.
  const Case cases[] = {
      {Failure::None, 200, "", ""},
      {Failure::Unreachable, 0, "unreachable", "dashboard_unreachable"},
      {Failure::Timeout, 0, "unreachable", "dashboard_timeout"},
      {Failure::Reply, 0, "error", "dashboard_reply"},
      {Failure::None, 401, "refused", "dashboard_auth"},
      {Failure::None, 403, "refused", "dashboard_auth"},
      {Failure::None, 500, "error", "dashboard_status"},
      {Failure::None, 302, "error", "dashboard_status"},
  };
  for (const Case& c : cases) {
    const Failed f = failureOf(c.failure, c.status);
    EXPECT_EQ(f.state, c.state) << c.status;
    EXPECT_EQ(f.reason, c.reason) << c.status;
  }
}

TEST(LiveSummary, RoundTripAndSizeBound) {
  // A failed state together with data and an age: the summary has to carry both, so a failure does
  // not hide the rows already held.
  View v;
  v.state = "refused";
  v.reason = "dashboard_auth";
  v.error = "GET http://x/api/serverinfo: status 401";
  v.interval = 10;
  v.haveData = true;
  v.ageSeconds = 42;
  v.server.version = "0.61.0";
  v.server.proxyTypeCount = {{"tcp", 2}};
  v.clients = 1;
  // The quote in the second name checks that the text is escaped on writing and restored on
  // reading.
  v.rows = {{"a", "tcp", "online", "u", "", "10.0.0.1", "0.61.0", 1, 2, 3},
            {"b\"q", "udp", "offline", "", "", "", "", 0, 0, 0}};
  View back;
  std::string why;
  ASSERT_TRUE(readSummary(summaryText(v), back, why)) << why;
  EXPECT_EQ(back.state, v.state);
  EXPECT_EQ(back.reason, v.reason);
  EXPECT_EQ(back.error, v.error);
  EXPECT_EQ(back.interval, 10);
  EXPECT_EQ(back.ageSeconds, 42);
  EXPECT_TRUE(back.haveData);
  EXPECT_EQ(back.server, v.server);
  ASSERT_EQ(back.rows.size(), 2u);
  ProxyRow first = v.rows[0];
  first.clientID.clear();  // not published
  EXPECT_EQ(back.rows[0], first);
  EXPECT_EQ(back.rows[1].name, "b\"q");
  // The age alone changes nothing else.
  View older = v;
  older.ageSeconds = 99;
  // With false the text does not depend on the age, so two summaries can be compared for a real
  // change even though the age keeps growing.
  EXPECT_EQ(summaryText(v, false), summaryText(older, false));
  EXPECT_NE(summaryText(v), summaryText(older));

  // Too many rows for the bound: cut from the end and counted.
  View big;
  big.state = "ok";
  // Starting at 100000 keeps every number at six digits, so all rows take the same space.
  for (int i = 0; i < 20000; ++i)
    big.rows.push_back({"proxy-with-a-long-name-" + std::to_string(100000 + i), "tcp", "online", "user", "",
                        "192.0.2.1", "0.61.0", 1, 123456789, 987654321});
  const std::string text = summaryText(big);
  EXPECT_LE(text.size(), kMaxSummaryBytes);
  // The shortened text must still parse, so the cut falls between rows and never inside one.
  ASSERT_TRUE(readSummary(text, back, why));
  // A lower limit, so that meeting the size bound by throwing away nearly everything would fail.
  EXPECT_GT(back.rows.size(), 1000u);
  EXPECT_LT(back.rows.size(), big.rows.size());
  EXPECT_EQ(back.dropped, big.rows.size() - back.rows.size());
  EXPECT_EQ(back.rows.front().name, big.rows.front().name);

  // The summary must be a complete JSON object; an array, a bare string, a broken object and empty
  // text are refused.
  for (const std::string bad : {"", "[]", "{", "\"x\""}) EXPECT_FALSE(readSummary(bad, back, why)) << bad;
  // A row that does not read costs that row.
  ASSERT_TRUE(readSummary(R"({"state":"ok","rows":[["a"],7,["b","tcp","online","","","",1,2,3],[1,2,3,4,5,6,7,8,9]]})",
                          back, why));
  // A row has nine columns, without the clientID. One row is too short, one is no array, and the
  // last has numbers where texts belong, which leaves b. The count of 1 also shows that reading
  // replaces the rows left in back by the large summary.
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0].name, "b");
}

TEST(LiveCursor, RoundTripAndRefusals) {
  // The name and instance are joined by a colon, so a colon or percent sign inside either must be
  // escaped to come back unchanged. An empty instance is allowed.
  for (const auto& [name, instance] : std::vector<std::pair<std::string, std::string>>{
           {"web", "host-a"}, {"a:b c/%", ""}, {"名字", "h:1"}}) {
    std::string n, i;
    ASSERT_TRUE(readCursor(cursorText(name, instance), n, i)) << name;
    EXPECT_EQ(n, name);
    EXPECT_EQ(i, instance);
  }
  // Refused in turn: empty text, no separator, one separator too many, an empty name, and a
  // percent sign not followed by hex digits.
  for (const std::string bad : {"", "web", "a:b:c", ":host", "%zz:h"}) {
    std::string n, i;
    EXPECT_FALSE(readCursor(bad, n, i)) << bad;
  }
}

}  // namespace
