// HOOK_ALLOW_FROM: callers outside the list get 403 with a JSON error (frps
// then refuses the operation); inside it, and with the list unset, the hook
// answers as always.
#include <gtest/gtest.h>

#include <string>

#include "plugin/hook/hook.h"
#include "plugin/http/http.h"

using namespace orvane;

namespace {

Response callFrom(const char* remote) {
  Request r;
  r.method = "POST";
  r.path = "/handler";
  r.query = "version=0.1.0&op=NewProxy";
  r.body = R"({"version":"0.1.0","op":"NewProxy","content":{"proxy_name":"web"}})";
  r.remote = remote;
  Response w;
  handleHook(r, w);
  return w;
}

TEST(HookAllowFrom, OnlyListedCallersAreAnswered) {
  std::string error;
  ASSERT_TRUE(configureHookAllowFrom("127.0.0.1, 2001:db8::/32", error)) << error;
  struct Case {
    const char* remote;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},   {"::ffff:127.0.0.1", true}, {"2001:db8::5", true},
      {"127.0.0.2", false},  {"2001:db9::1", false},     {"", false},
      {"not-an-address", false},
  };
  for (const auto& c : cases) {
    Response w = callFrom(c.remote);
    if (c.allowed) {
      EXPECT_EQ(w.status, 200) << c.remote;
      EXPECT_EQ(w.body, "{\"reject\":false,\"unchange\":true}\n") << c.remote;
    } else {
      EXPECT_EQ(w.status, 403) << c.remote;
      EXPECT_EQ(w.body, "{\"error\":\"Caller not allowed\",\"ok\":false}\n") << c.remote;
    }
  }
  EXPECT_FALSE(configureHookAllowFrom("10.0.0.0/8, frps.example", error));
  EXPECT_EQ(error, "HOOK_ALLOW_FROM: not an address or CIDR range: frps.example");

  // A list that names nothing is an error, never an open hook.
  for (const char* empty : {",", " , ,", "\t,"}) {
    EXPECT_FALSE(configureHookAllowFrom(empty, error)) << empty;
    EXPECT_EQ(error, "HOOK_ALLOW_FROM names no address or CIDR range (leave it unset to allow every caller)");
  }
  EXPECT_EQ(callFrom("192.0.2.1").status, 403) << "the list in force stays";

  ASSERT_TRUE(configureHookAllowFrom("", error));
  EXPECT_EQ(callFrom("192.0.2.1").status, 200);
  EXPECT_EQ(callFrom("").status, 200);
}

}  // namespace
