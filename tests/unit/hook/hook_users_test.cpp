// The hook's checks of the frpc user, with the bodies frps sends: every
// operation that names a user against every state of that user, to the
// exact reply; a NewProxy's limits after the name checks; the metrics of the
// new results; and with no user and the switch off, the replies of before.
#include "tests/unit/policy/policy_test_util.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "plugin/base/metrics.h"
#include "plugin/hook/hook.h"
#include "tests/unit/hook/hook_call.h"

using namespace orvane;
using namespace policy_test;

namespace {

// Compared as whole bodies with EXPECT_EQ, so the order of the members and the closing newline are
// part of what the tests pin down.
const std::string kAllow = "{\"reject\":false,\"unchange\":true}\n";
// The reason goes in unescaped, so pass only text that needs no JSON escaping. It too ends in a
// newline.
std::string rejectWith(const std::string& reason) { return "{\"reject\":true,\"reject_reason\":\"" + reason + "\"}\n"; }

// `metas` as frps writes it: null when frpc sent no metadatas.
std::string metas(const char* token) {
  // A null pointer gives the bare word null, while an empty string gives {"token":""}. Tests use
  // both, because a missing token and an empty one are separate cases.
  return token ? std::string("{\"token\":\"") + token + "\"}" : std::string("null");
}

// The object that stands under content.user in every operation here except Login, where
// content.user is a plain string.
std::string userInfo(const std::string& user, const char* token) {
  return "{\"user\":\"" + user + "\",\"metas\":" + metas(token) + ",\"run_id\":\"7f3a9c2e1b4d5a6f\"}";
}

// frps's bodies for each operation, for frpc user `user` presenting `token`
// (nullptr: none).
std::string frpsBody(const std::string& op, const std::string& user, const char* token,
                     const std::string& proxyFields = "\"proxy_type\":\"tcp\",\"remote_port\":6000") {
  // Login carries the user as a string with metas beside it; the other operations nest both in one
  // object. proxyFields is used by NewProxy alone and must hold at least one member, since a comma
  // is written before it.
  std::string content;
  if (op == "Login") {
    content = "{\"version\":\"0.61.0\",\"hostname\":\"h1\",\"os\":\"linux\",\"arch\":\"amd64\",\"user\":\"" + user +
              "\",\"timestamp\":1734480000,\"privilege_key\":\"9c1f\",\"run_id\":\"\",\"pool_count\":1,\"metas\":" +
              metas(token) + ",\"client_address\":\"203.0.113.7:51234\"}";
  } else if (op == "NewProxy") {
    // The proxy name carries the user as a prefix: user alice gives alice.web, and an empty user
    // gives plain web with no leading dot.
    content = "{\"user\":" + userInfo(user, token) + ",\"proxy_name\":\"" + (user.empty() ? "" : user + ".") +
              "web\",\"use_encryption\":false,\"use_compression\":false,\"bandwidth_limit\":\"\","
              "\"bandwidth_limit_mode\":\"\",\"group\":\"\",\"group_key\":\"\"," + proxyFields + "}";
  } else if (op == "NewUserConn") {
    content = "{\"user\":" + userInfo(user, token) + ",\"proxy_name\":\"" + (user.empty() ? "" : user + ".") +
              "web\",\"proxy_type\":\"tcp\",\"remote_addr\":\"198.51.100.9:40000\"}";
  } else if (op == "Ping") {
    content = "{\"user\":" + userInfo(user, token) + ",\"timestamp\":1734480000,\"privilege_key\":\"9c1f\"}";
  } else {  // NewWorkConn
    // This branch takes whatever the ones above did not match, so a misspelt operation would
    // quietly get this body under its own name.
    content = "{\"user\":" + userInfo(user, token) +
              ",\"run_id\":\"7f3a9c2e1b4d5a6f\",\"timestamp\":1734480000,\"privilege_key\":\"9c1f\"}";
  }
  return "{\"version\":\"0.1.0\",\"op\":\"" + op + "\",\"content\":" + content + "}";
}

// The operation is named twice, here in the query and again in the body that frpsBody builds.
// Tests with handwritten bodies may leave it out of the body, as the two odd ones below do.
Response call(const std::string& op, const std::string& body) {
  return orvane::testing::callHook("version=0.1.0&op=" + op, body);
}

// Tests loop over this list to hold each operation to the same reply. A new operation also needs
// its own branch in frpsBody, or it is sent with the body of NewWorkConn.
const char* kOps[] = {"Login", "NewProxy", "NewUserConn", "Ping", "NewWorkConn"};

// Starts each test from the directories of PolicyDirs with the policy loaded from them, so users,
// lists and the switch set by one test are not meant to reach the next.
class HookUsers : public PolicyDirs {
 protected:
  void SetUp() override {
    PolicyDirs::SetUp();
    // In UTC a day has 86400 seconds, which the reckoning of tomorrow by adding that many seconds
    // relies on. The zone is in place before the policy is loaded.
    zone_ = std::make_unique<ZoneGuard>("UTC");
    loadPolicyAtStart();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the zone was set after the base class had started, so
    // it goes before the base class ends.
    zone_.reset();
    PolicyDirs::TearDown();
  }
  // Adds a user and returns the token made for it, which the tests then present. EXPECT is used
  // because ASSERT can't stand in a function that returns a value; after a failed add the test
  // runs on and its later checks fail too.
  std::string add(const char* name, const UserFields& f = {}) {
    UserEditResult r = addUser(name, f);
    EXPECT_TRUE(r.result) << name << ": " << r.error;
    return r.token;
  }
  std::unique_ptr<ZoneGuard> zone_;
};

// Reads one value from the rendered metrics page. The newline before and the space after the
// series make it match a whole name with its labels, not a part of a longer one; the 2 added below
// skips these two characters. A series that is not on the page counts as 0, so a counter can be
// compared before its first increase.
double sample(const std::string& series) {
  const std::string page = metrics::render({});
  std::size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  at += series.size() + 2;
  return std::stod(page.substr(at, page.find('\n', at) - at));
}

}  // namespace

// With no user listed and the switch off, the user fields change nothing,
// whatever they hold, even of a type the user checks do not read.
TEST_F(HookUsers, NoUsersAnswersAsBefore) {
  for (const char* op : kOps) {
    // The cast gives both elements one type; a bare nullptr next to a string literal would leave
    // the type of the list undeducible.
    for (const char* token : {static_cast<const char*>(nullptr), "whatever"}) {
      EXPECT_EQ(call(op, frpsBody(op, "alice", token)).body, kAllow) << op;
      EXPECT_EQ(call(op, frpsBody(op, "", token)).body, kAllow) << op;
    }
  }
  // The block list works without any user listed, and it stops the NewProxy of that name while a
  // Ping from the same user still passes.
  ASSERT_TRUE(addBlocked("alice.web"));
  EXPECT_EQ(call("NewProxy", frpsBody("NewProxy", "alice", nullptr)).body, rejectWith("Proxy Blocked"));
  EXPECT_EQ(call("Ping", frpsBody("Ping", "alice", nullptr)).body, kAllow);
  // Each body has a usable proxy_name and wrong types nearly everywhere else, such as a number for
  // the user or an array for the subdomain. They must pass, since without users or limits those
  // members have no say.
  const char* odd[] = {
      R"({"content":{"user":5,"metas":"x","remote_port":"6000","custom_domains":{"a":1},"subdomain":[],"proxy_type":7,"proxy_name":"web"}})",
      R"({"content":{"user":{"user":["a"],"metas":{"token":1}},"proxy_name":"web","remote_port":1.5}})",
  };
  for (const char* body : odd) EXPECT_EQ(call("NewProxy", body).body, kAllow) << body;
  // The contrast to the bodies above: proxy_name is needed for the block and expiry lists, so a
  // wrong type there is still refused.
  EXPECT_EQ(call("NewProxy", R"({"content":{"proxy_name":5}})").body, rejectWith("Invalid JSON"));
}

TEST_F(HookUsers, OperationsAgainstUserStates) {
  // Taken from the clock at run time, because the expiry is judged against the current day: a user
  // whose expiry is today is already refused, and one with tomorrow is still admitted.
  const std::string today = formatDate(std::time(nullptr));
  const std::string tomorrow = formatDate(std::time(nullptr) + 86400);
  const std::string alice = add("alice");
  const std::string bob = add("bob");
  UserFields f;
  f.disabled = true;
  const std::string dora = add("dora", f);
  // Clears the disabled flag, so that eve can be refused for her expiry alone.
  f = {};
  f.expiry = today;
  const std::string eve = add("eve", f);
  f.expiry = tomorrow;
  const std::string tim = add("tim", f);
  // Kept in a named variable because the table stores raw pointers: the string behind each c_str()
  // has to live as long as the cases do.
  const std::string aliceLonger = alice + "x";

  struct Case {
    const char* what;
    bool usersOnly;
    std::string user;
    const char* token;
    std::string want;
  };
  // The rows also fix the order of the checks. A wrong token hides that dora is disabled, and with
  // the switch on a listed user with a wrong token still gets the token's reply, not the one for
  // users who are not allowed.
  const Case cases[] = {
      {"listed, right token", false, "alice", alice.c_str(), kAllow},
      {"listed, another user's token", false, "alice", bob.c_str(), rejectWith("Invalid token")},
      {"listed, no token", false, "alice", nullptr, rejectWith("Invalid token")},
      {"listed, empty token", false, "alice", "", rejectWith("Invalid token")},
      {"listed, token with a byte more", false, "alice", aliceLonger.c_str(), rejectWith("Invalid token")},
      {"disabled", false, "dora", dora.c_str(), rejectWith("User disabled")},
      {"disabled, wrong token: the token first", false, "dora", alice.c_str(), rejectWith("Invalid token")},
      {"expired today", false, "eve", eve.c_str(), rejectWith("User expired on " + today)},
      {"expires tomorrow", false, "tim", tim.c_str(), kAllow},
      {"unlisted, switch off", false, "zed", nullptr, kAllow},
      {"empty user, switch off", false, "", nullptr, kAllow},
      {"unlisted, switch on", true, "zed", alice.c_str(), rejectWith("User not allowed")},
      {"empty user, switch on", true, "", nullptr, rejectWith("User not allowed")},
      {"listed, switch on", true, "alice", alice.c_str(), kAllow},
      {"listed, wrong token, switch on", true, "alice", bob.c_str(), rejectWith("Invalid token")},
      {"names are exact", true, "Alice", alice.c_str(), rejectWith("User not allowed")},
      {"a name longer than any user", true, std::string(65, 'a'), alice.c_str(), rejectWith("User not allowed")},
  };
  for (const auto& c : cases) {
    // Set for every row, because the setting stays until it is changed; a row must not depend on
    // the one before it.
    ASSERT_TRUE(saveUsersOnly(c.usersOnly));
    for (const char* op : kOps) {
      // Each of the 17 rows runs through all five operations, 85 calls, and the reply may not
      // differ between them. No user here has limits, so the default port 6000 of NewProxy plays
      // no part.
      EXPECT_EQ(call(op, frpsBody(op, c.user, c.token)).body, c.want) << op << ": " << c.what;
    }
  }
  // The last rows leave the switch on, and the checks below need it off: the removed bob is
  // expected to be admitted as an unlisted user.
  ASSERT_TRUE(saveUsersOnly(false));

  // Each operation reads the token where frps puts it: Login in
  // content.metas, the others in content.user.metas.
  const std::string loginWithLaterPlace = "{\"op\":\"Login\",\"content\":{\"user\":\"alice\",\"metas\":null,"
                                          "\"user_metas\":" + metas(alice.c_str()) + "}}";
  EXPECT_EQ(call("Login", loginWithLaterPlace).body, rejectWith("Invalid token"));
  const std::string pingWithLoginPlace = "{\"op\":\"Ping\",\"content\":{\"user\":" + userInfo("alice", nullptr) +
                                         ",\"metas\":" + metas(alice.c_str()) + "}}";
  EXPECT_EQ(call("Ping", pingWithLoginPlace).body, rejectWith("Invalid token"));

  // Member names match as the proxy name's do: exactly, or else without
  // regard to case (Unicode folding: U+017F folds to "s").
  const std::string folded = "{\"op\":\"Login\",\"content\":{\"USER\":\"alice\",\"Metas\":" + metas(alice.c_str()) + "}}";
  EXPECT_EQ(call("Login", folded).body, kAllow);
  const std::string unicodeFolded = "{\"op\":\"Ping\",\"content\":{\"u\u017Fer\":{\"user\":\"alice\",\"metas\":" +
                                    metas(bob.c_str()) + "}}}";
  // Bob's token under alice's name makes the check telling. If the folded member were not
  // recognised, the call would have no user and, with the switch off, would be allowed.
  EXPECT_EQ(call("Ping", unicodeFolded).body, rejectWith("Invalid token"));

  // A disable is in force at the next call: the next Ping ends the session.
  EXPECT_EQ(call("Ping", frpsBody("Ping", "alice", alice.c_str())).body, kAllow);
  f = {};
  f.disabled = true;
  // The edit leaves the token as it was. The token is checked first, so the refusal below could
  // not name the disabled state if the token had changed.
  ASSERT_TRUE(updateUser("alice", f).result);
  EXPECT_EQ(call("Ping", frpsBody("Ping", "alice", alice.c_str())).body, rejectWith("User disabled"));
  // A new token replaces the old one at once.
  const std::string next = rotateUserToken("bob").token;
  EXPECT_EQ(call("Login", frpsBody("Login", "bob", bob.c_str())).body, rejectWith("Invalid token"));
  EXPECT_EQ(call("Login", frpsBody("Login", "bob", next.c_str())).body, kAllow);
  // Removed: unlisted again, answered as before while the switch is off.
  ASSERT_TRUE(removeUser("bob").result);
  EXPECT_EQ(call("Login", frpsBody("Login", "bob", nullptr)).body, kAllow);
}

TEST_F(HookUsers, NewProxyLimitsAfterTheNameChecks) {
  UserFields f;
  // One range and one single port. 6005 and 7000 are inside; 5999 and 7001 lie just outside and
  // show that the ends are exact.
  f.ports = "6000-6010,7000";
  f.domains = std::vector<std::string>{"a.example.com"};
  f.subdomains = std::vector<std::string>{"alice"};
  const std::string alice = add("alice", f);
  // A user with default fields has no limits, which separates a refusal caused by alice's limits
  // from one that would hit anybody.
  const std::string free = add("free");
  // Both names are sent below with port 1, which alice may not use, so the reply tells which check
  // came first.
  ASSERT_TRUE(addBlocked("alice.blocked"));
  ASSERT_TRUE(addExpiry("alice.old", "01-01-2000"));

  // Unlike frpsBody it takes the proxy name as given, without adding the user's prefix, so rows
  // can aim at names on the block and expiry lists.
  auto proxy = [&](const std::string& user, const std::string& token, const std::string& name,
                   const std::string& fields) {
    return "{\"version\":\"0.1.0\",\"op\":\"NewProxy\",\"content\":{\"user\":" + userInfo(user, token.c_str()) +
           ",\"proxy_name\":\"" + name + "\",\"use_encryption\":false,\"use_compression\":false," + fields + "}}";
  };
  struct Case {
    const char* what;
    std::string user;
    std::string name;
    std::string fields;
    std::string want;
  };
  // Ends in a comma, so each row that uses it has to append at least one more member to stay valid
  // JSON.
  const std::string http = "\"proxy_type\":\"http\",\"locations\":[\"/\"],\"http_user\":\"\",\"headers\":null,";
  const Case cases[] = {
      {"port inside a range", "alice", "alice.web", "\"proxy_type\":\"tcp\",\"remote_port\":6005", kAllow},
      {"port alone", "alice", "alice.web", "\"proxy_type\":\"udp\",\"remote_port\":7000", kAllow},
      {"port outside", "alice", "alice.web", "\"proxy_type\":\"tcp\",\"remote_port\":7001", rejectWith("Port not allowed")},
      {"member names without regard to case", "alice", "alice.web", "\"Proxy_Type\":\"tcp\",\"REMOTE_PORT\":7001",
       rejectWith("Port not allowed")},
      {"a member name that begins with U+017F", "alice", "alice.web", "\"\u017Fubdomain\":\"bob\"",
       rejectWith("Subdomain not allowed")},
      {"names that only begin like a member", "alice", "alice.web",
       "\"proxy_types\":\"tcp\",\"remote_port_\":7001,\"subdomains\":\"bob\",\"Custom_Domain\":[\"x.example.com\"]", kAllow},
      {"udp port outside", "alice", "alice.web", "\"proxy_type\":\"udp\",\"remote_port\":5999", rejectWith("Port not allowed")},
      {"any port (0) under a limit", "alice", "alice.web", "\"proxy_type\":\"tcp\",\"remote_port\":0", rejectWith("Port not allowed")},
      {"no remote_port under a limit", "alice", "alice.web", "\"proxy_type\":\"tcp\"", rejectWith("Port not allowed")},
      {"a port beyond 65535", "alice", "alice.web", "\"proxy_type\":\"tcp\",\"remote_port\":71000", rejectWith("Port not allowed")},
      {"no limit: any port", "free", "free.web", "\"proxy_type\":\"tcp\",\"remote_port\":1", kAllow},
      {"no limit: port 0", "free", "free.web", "\"proxy_type\":\"tcp\",\"remote_port\":0", kAllow},
      {"domain listed, case aside", "alice", "alice.web", http + "\"custom_domains\":[\"A.Example.com\"]", kAllow},
      {"one domain outside", "alice", "alice.web", http + "\"custom_domains\":[\"a.example.com\",\"b.example.com\"]",
       rejectWith("Domain not allowed")},
      {"no custom domains", "alice", "alice.web", http + "\"custom_domains\":null,\"subdomain\":\"alice\"", kAllow},
      {"subdomain outside", "alice", "alice.web", http + "\"subdomain\":\"bob\"", rejectWith("Subdomain not allowed")},
      {"port limit is not for http", "alice", "alice.web", http + "\"remote_port\":0,\"subdomain\":\"alice\"", kAllow},
      {"more domains than the hook keeps", "alice", "alice.web",
       http + "\"custom_domains\":[" + [] {
         std::string d;
         // 17 copies of a domain that alice may use. Any one of them alone would pass, so the
         // refusal can only come from their number: a list too long to be kept whole is refused,
         // not checked in part.
         for (int i = 0; i < 17; ++i) d += std::string(i ? "," : "") + "\"a.example.com\"";
         return d;
       }() + "]",
       rejectWith("Domain not allowed")},
      {"the block list first", "alice", "alice.blocked", "\"proxy_type\":\"tcp\",\"remote_port\":1", rejectWith("Proxy Blocked")},
      {"the expiry list first", "alice", "alice.old", "\"proxy_type\":\"tcp\",\"remote_port\":1",
       rejectWith("Proxy Expired on 01-01-2000")},
  };
  for (const auto& c : cases) {
    const std::string& token = c.user == "alice" ? alice : free;
    EXPECT_EQ(call("NewProxy", proxy(c.user, token, c.name, c.fields)).body, c.want) << c.what;
  }
  // The token comes before the limits; a user connection has no limits.
  EXPECT_EQ(call("NewProxy", proxy("alice", free, "alice.web", "\"proxy_type\":\"tcp\",\"remote_port\":1")).body,
            rejectWith("Invalid token"));
  EXPECT_EQ(call("NewUserConn", frpsBody("NewUserConn", "alice", alice.c_str())).body, kAllow);
}

// A client calls with the same token again and again, and the hook keeps
// the digests of recent tokens: each token still admits its own user alone,
// with more users than the hook keeps digests of, tokens that differ in
// their last byte only, and tokens on both sides of the 8-byte words the
// cache's hash reads.
TEST_F(HookUsers, RepeatedTokensAdmitTheirOwnUserAlone) {
  // Gives the SHA-256 of a token as lowercase hex, the form in which users.json stores it under
  // tokenSha256. The high half of each byte comes first, so the byte 0xa7 becomes a7.
  auto hexDigest = [](const std::string& token) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(token.data(), token.size(), d, &n, EVP_sha256(), nullptr), 1);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[d[i] >> 4];
      out += kHex[d[i] & 15];
    }
    return out;
  };
  // Pairs of user name and token. The lengths 63, 64 and 65 surround a multiple of 8, and k64 and
  // k64b, like k65 and k65b, have equal lengths and differ in the last byte only.
  std::vector<std::pair<std::string, std::string>> users = {
      {"k1", "k"},
      {"k63", std::string(63, 'k')},
      {"k64", std::string(64, 'k')},
      {"k64b", std::string(63, 'k') + "l"},
      {"k65", std::string(65, 'k')},
      {"k65b", std::string(64, 'k') + "l"},
      {"k128", std::string(128, 'k')},
  };
  // The multiplier keeps the tokens distinct: token-0, token-7919, token-15838 and so on. With the
  // seven above there are 157 users.
  for (int i = 0; i < 150; ++i) users.emplace_back("u" + std::to_string(i), "token-" + std::to_string(i * 7919));
  // The file is written by hand because addUser returns a token of its own making, while this test
  // has to choose the tokens.
  std::string file = "{\"usersOnly\":true,\"users\":{";
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (i) file += ",";
    file += "\"" + users[i].first + "\":{\"tokenSha256\":\"" + hexDigest(users[i].second) + "\"}";
  }
  writeFile(plugin + "/users.json", file + "}}");
  reloadPolicy();
  // Stops here if a user was not loaded, as each later mismatch would only repeat that failure.
  ASSERT_EQ(userCount(), users.size());

  // The first round brings every token in for the first time; the later rounds present them again,
  // when their digests may be kept or already displaced. The replies must be the same in either
  // case.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      const auto& [name, token] = users[i];
      // The index wraps, so the last user is tried with the first one's token. The other token is
      // always valid for somebody, which would expose a digest mixed up between two tokens: k64 is
      // tried with the token of k64b.
      const std::string& other = users[(i + 1) % users.size()].second;
      EXPECT_EQ(call("NewUserConn", frpsBody("NewUserConn", name, token.c_str())).body, kAllow) << name;
      EXPECT_EQ(call("NewUserConn", frpsBody("NewUserConn", name, other.c_str())).body, rejectWith("Invalid token"))
          << name << " with the token of the next user";
    }
  }
}

TEST_F(HookUsers, NewResultsAreCounted) {
  const std::string alice = add("alice");
  struct Case {
    const char* op;
    std::string body;
    const char* result;
  };
  const Case cases[] = {
      {"Login", frpsBody("Login", "alice", "nope"), "invalid_token"},
      {"Ping", frpsBody("Ping", "alice", alice.c_str()), "allowed"},
      {"NewProxy", frpsBody("NewProxy", "alice", alice.c_str()), "allowed"},
  };
  for (const auto& c : cases) {
    // Matched as plain text by sample, so the labels must stand in the order in which the page
    // writes them, op before result.
    const std::string series = std::string("orvane_hook_decisions_total{op=\"") + c.op + "\",result=\"" + c.result + "\"}";
    // Only the difference counts: the counters belong to the process and may already hold calls
    // made by other tests.
    const double before = sample(series);
    call(c.op, c.body);
    EXPECT_EQ(sample(series), before + 1) << c.op << " " << c.result;
  }
  // Refusals are also counted by reason in a series without the operation, so a single call with
  // an unlisted user has to raise it by exactly one.
  const double refusals = sample("orvane_hook_refusals_total{reason=\"user_not_allowed\"}");
  ASSERT_TRUE(saveUsersOnly(true));
  call("NewWorkConn", frpsBody("NewWorkConn", "zed", nullptr));
  EXPECT_EQ(sample("orvane_hook_refusals_total{reason=\"user_not_allowed\"}"), refusals + 1);
}
