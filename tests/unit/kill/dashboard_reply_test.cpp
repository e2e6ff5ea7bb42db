// The pure parts of the dashboard lookup: settings from the environment, the
// password file, the path segment, and the reading of the proxy record and the
// client list.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/kill/kill.h"
#include "plugin/kill/kill_testing.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

using orvane::kill_detail::clientIDFromProxyReply;
using orvane::kill_detail::clientIPFromClientsReply;
using orvane::kill_detail::proxyPathSegment;
using orvane::kill_detail::userIPsFromClientsReply;

TEST(DashboardSettings, BaseURLDropsOneTrailingSlash) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "http://127.0.0.1:6443"},
      {"", "http://127.0.0.1:6443"},
      {"http://dash:7500", "http://dash:7500"},
      {"http://dash:7500/", "http://dash:7500"},
      {"http://dash:7500//", "http://dash:7500/"},
      {"https://dash/frps/", "https://dash/frps"},
      {" http://dash ", " http://dash "},
      {"/", ""},
  };
  for (const auto& c : cases) {
    killtest::ScopedEnv env("FRPS_DASHBOARD_URL", c.env);
    EXPECT_EQ(orvane::getDashboardURL(), c.want) << c.env.value_or("<unset>");
  }
}

TEST(DashboardSettings, UserDefaultsToAdmin) {
  {
    killtest::ScopedEnv env("FRPS_USER", std::nullopt);
    EXPECT_EQ(orvane::getDashboardUser(), "admin");
  }
  {
    killtest::ScopedEnv env("FRPS_USER", "");
    EXPECT_EQ(orvane::getDashboardUser(), "admin");
  }
  {
    killtest::ScopedEnv env("FRPS_USER", " ops ");
    EXPECT_EQ(orvane::getDashboardUser(), " ops ");
  }
}

TEST(DashboardSettings, PasswordFromEnvironmentIsUsedAsIs) {
  killtest::ScopedEnv env("FRPS_PASSWORD", " pa:ss ");
  EXPECT_EQ(orvane::getDashboardPassword(), " pa:ss ");
}

TEST(DashboardSettings, PasswordFileGivesItsFirstLine) {
  killtest::TempDir dir;
  const auto file = dir.path() / "dashboard_password";
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\r\nsecond line\n", "s3cret"},
      {" spaced pass \n", " spaced pass "},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    killtest::writeFile(file, c.content);
    EXPECT_EQ(orvane::kill_detail::readDashboardPasswordFile(file.string()), c.want);
  }
  EXPECT_EQ(orvane::kill_detail::readDashboardPasswordFile((dir.path() / "missing").string()), "");
  EXPECT_EQ(orvane::kill_detail::readDashboardPasswordFile(dir.path().string()), "");  // a directory
}

TEST(DashboardRequest, ProxyNameIsOnePathSegment) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"web", "web"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"..", ".."},
      {"a?b#c%d", "a%3Fb%23c%25d"},
      {"x+y&z=1", "x%2By%26z%3D1"},
      {"é", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7f\xff", "%7F%FF"},
      {"", ""},
      // Every reserved and otherwise awkward ASCII character, and a name that
      // looks already encoded (it is encoded again, never passed through).
      {" !\"#$%&'()*+,/:;<=>?@[\\]^`{|}", "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
      {"%2F", "%252F"},
      {"a\tb\r\n", "a%09b%0D%0A"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
      {"\xc3", "%C3"},  // a cut UTF-8 sequence travels as its byte
  };
  for (const auto& c : cases) EXPECT_EQ(proxyPathSegment(c.name), c.want) << c.name;
}

TEST(DashboardReply, ClientIDFromProxyRecord) {
  struct Case {
    std::string body;
    std::string id;
    bool error;
  };
  const Case cases[] = {
      {R"({"name":"web","clientID":"c1"})", "c1", false},
      {R"({"ClientId":"c1"})", "c1", false},
      {R"({"CLIENTID":"c1"})", "c1", false},
      {R"({"clientID":"c1","clientid":"c2"})", "c2", false},
      {R"({"clientID":"c1","clientID":null})", "", false},
      {R"({"clientID":"c1","clientID":7})", "", false},
      {R"({"clientID":7,"msg":"{\"clientID\":\"c3\"}"})", "c3", false},
      {R"({"clientID":"","msg":"{\"clientID\":\"c3\"}"})", "c3", false},
      {R"({"clientID":"c1","msg":"{\"clientID\":\"c3\"}"})", "c1", false},
      {R"({"msg":"{\"clientID\":\"c3\"}"})", "c3", false},
      {R"({"Msg":"{\"ClientID\":\"c3\"}"})", "c3", false},
      {R"({"msg":"{\"clientID\":5}"})", "", false},
      {R"({"msg":"not json"})", "", false},
      {R"({"msg":"[{\"clientID\":\"c3\"}]"})", "", false},
      {R"({"msg":"{\"clientID\":\"c3\"} trailing"})", "", false},
      {R"({"msg":""})", "", false},
      {R"({"msg":{"clientID":"c3"}})", "", false},
      {R"({"clientID":true})", "", false},
      {R"({})", "", false},
      {"null", "", false},
      {" {\"clientID\":\"c1\"}\n ", "c1", false},
      {R"({"clientID":"c1"} {})", "", true},
      {R"({"clientID":"c1"}x)", "", true},
      {"[]", "", true},
      {R"([{"clientID":"c1"}])", "", true},
      {"\"c1\"", "", true},
      {"42", "", true},
      {"true", "", true},
      {"", "", true},
      {"   ", "", true},
      {"404 page not found", "", true},
      {R"({"clientID":"c1")", "", true},
  };
  for (const auto& c : cases) {
    const auto r = clientIDFromProxyReply(c.body);
    EXPECT_EQ(r.id, c.id) << c.body;
    EXPECT_EQ(!r.error.empty(), c.error) << c.body;
  }
}

TEST(DashboardReply, ClientIPFromClientList) {
  struct Case {
    std::string body;
    std::string id;
    std::string ip;
    bool error;
  };
  const Case cases[] = {
      {R"([{"clientID":"c1","clientIP":"10.0.0.1"}])", "c1", "10.0.0.1", false},
      {R"([{"clientID":"c0","clientIP":"10.0.0.9"},{"clientID":"c1","clientIP":"10.0.0.1"}])", "c1",
       "10.0.0.1", false},
      {R"([{"key":"c1","clientIP":"10.0.0.2"}])", "c1", "10.0.0.2", false},
      {R"([{"clientID":"x","key":"c1","clientIP":"10.0.0.2"}])", "c1", "10.0.0.2", false},
      {R"([{"clientID":"c1","clientIP":""},{"key":"c1","clientIP":"10.0.0.3"}])", "c1", "10.0.0.3", false},
      {R"([{"clientID":"c1"},{"clientID":"c1","clientIP":"10.0.0.4"}])", "c1", "10.0.0.4", false},
      {R"([{"clientID":"c1","clientIP":5},{"clientID":"c1","clientIP":"10.0.0.5"}])", "c1", "10.0.0.5", false},
      {R"([{"clientID":"c1","clientIP":"10.0.0.1"},{"clientID":"c1","clientIP":"10.0.0.6"}])", "c1",
       "10.0.0.1", false},
      {R"([{"CLIENTID":"c1","ClientIp":"10.0.0.7"}])", "c1", "10.0.0.7", false},
      {R"([{"clientID":"c1","clientIP":"10.0.0.1","clientIP":"10.0.0.8"}])", "c1", "10.0.0.8", false},
      {R"([{"clientID":"C1","clientIP":"10.0.0.1"}])", "c1", "", false},
      {R"([{"clientID":1,"clientIP":"10.0.0.1"}])", "1", "", false},
      {R"([{"key":1,"clientIP":"10.0.0.1"}])", "1", "", false},
      {R"([{"clientID":"c2","clientIP":"10.0.0.1"}])", "c1", "", false},
      {R"([{"clientIP":"10.0.0.1"}])", "c1", "", false},
      {R"([1,"c1",null,[],{"clientID":"c1","clientIP":"10.0.0.9"}])", "c1", "10.0.0.9", false},
      {R"([])", "c1", "", false},
      {R"({"msg":"[{\"clientID\":\"c1\",\"clientIP\":\"10.1.0.1\"}]"})", "c1", "10.1.0.1", false},
      {R"({"MSG":"[{\"key\":\"c1\",\"clientIP\":\"10.1.0.2\"}]"})", "c1", "10.1.0.2", false},
      {R"({"msg":"[1,{\"clientID\":\"c1\",\"clientIP\":\"10.1.0.3\"}]"})", "c1", "10.1.0.3", false},
      {R"({"msg":"{\"clientID\":\"c1\",\"clientIP\":\"10.1.0.1\"}"})", "c1", "", false},
      {R"({"msg":"not json"})", "c1", "", false},
      {R"({"msg":""})", "c1", "", false},
      {R"({"msg":[{"clientID":"c1","clientIP":"10.1.0.1"}]})", "c1", "", false},
      {R"({"clientID":"c1","clientIP":"10.1.0.1"})", "c1", "", false},
      {"null", "c1", "", false},
      {"42", "c1", "", false},
      {"\"text\"", "c1", "", false},
      {"false", "c1", "", false},
      {"not json", "c1", "", true},
      {"", "c1", "", true},
      {"[] []", "c1", "", true},
      {R"([{"clientID":"c1","clientIP":"10.0.0.1"})", "c1", "", true},
  };
  for (const auto& c : cases) {
    const auto r = clientIPFromClientsReply(c.body, c.id);
    EXPECT_EQ(r.ip, c.ip) << c.body;
    const auto want = c.error ? orvane::KillStatus::DashboardReply
                              : c.ip.empty() ? orvane::KillStatus::NotFound : orvane::KillStatus::Ok;
    EXPECT_EQ(r.result, want) << c.body;
  }
}

// A user kill's addresses: the user's online clients only, each address once,
// in list order; the same wrappers as for the proxy lookup.
TEST(DashboardReply, UserIPsFromClientList) {
  struct Case {
    std::string body;
    std::vector<std::string> ips;
    orvane::KillStatus result;
  };
  using orvane::KillStatus;
  const Case cases[] = {
      {R"([{"user":"alice","clientIP":"10.0.0.1","online":true}])", {"10.0.0.1"}, KillStatus::Ok},
      {R"([{"user":"alice","clientIP":"10.0.0.2","online":true},{"user":"bob","clientIP":"10.0.0.3","online":true},)"
       R"({"user":"alice","clientIP":"10.0.0.1","online":true},{"user":"alice","clientIP":"10.0.0.2","online":true}])",
       {"10.0.0.2", "10.0.0.1"}, KillStatus::Ok},
      // Offline, online not a flag, no address, another user's case or prefix: not the user's online clients.
      {R"([{"user":"alice","clientIP":"10.0.0.1","online":false}])", {}, KillStatus::UserOffline},
      {R"([{"user":"alice","clientIP":"10.0.0.1"}])", {}, KillStatus::UserOffline},
      {R"([{"user":"alice","clientIP":"10.0.0.1","online":"true"}])", {}, KillStatus::UserOffline},
      {R"([{"user":"alice","clientIP":"","online":true}])", {}, KillStatus::UserOffline},
      {R"([{"user":"Alice","clientIP":"10.0.0.1","online":true},{"user":"alice.x","clientIP":"10.0.0.2","online":true}])",
       {}, KillStatus::UserOffline},
      {R"([{"clientIP":"10.0.0.1","online":true}])", {}, KillStatus::UserOffline},
      {R"([1,null,{"USER":"alice","ClientIP":"10.0.0.4","Online":true}])", {"10.0.0.4"}, KillStatus::Ok},
      {R"({"msg":"[{\"user\":\"alice\",\"clientIP\":\"10.1.0.1\",\"online\":true}]"})", {"10.1.0.1"},
       KillStatus::Ok},
      {R"({"user":"alice","clientIP":"10.0.0.1","online":true})", {}, KillStatus::UserOffline},
      {"[]", {}, KillStatus::UserOffline},
      {"not json", {}, KillStatus::DashboardReply},
  };
  for (const auto& c : cases) {
    const auto r = userIPsFromClientsReply(c.body, "alice");
    EXPECT_EQ(r.ips, c.ips) << c.body;
    EXPECT_EQ(r.result, c.result) << c.body;
  }
  EXPECT_EQ(userIPsFromClientsReply(R"([{"user":"","clientIP":"10.0.0.1","online":true}])", "").result,
            KillStatus::UserOffline);
}

// The URL as logged: a user name and password in it never reach the log.
TEST(DashboardReply, URLForLogDropsCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:6443/api/proxies/web", "http://127.0.0.1:6443/api/proxies/web"},
      {"http://admin:s3cret@127.0.0.1:6443/api/clients", "http://127.0.0.1:6443/api/clients"},
      {"https://a@b:c@host/x", "https://host/x"},
      {"http://host/path@not-userinfo", "http://host/path@not-userinfo"},
      {"http://u:p@host?q=@", "http://host?q=@"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(orvane::kill_detail::urlForLog(in), want) << in;
}

}  // namespace
