// Query parameters, cookies, reply forms, trimming and log quoting.
#include <gtest/gtest.h>

#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/text.h"

using namespace orvane;

// Exercises the request, reply and text helpers directly, without a server or socket. A Request is
// filled by hand and then asked for a parameter or cookie, a Response is given stale headers
// before send or methodNotAllowed writes to it, and trimSpace and quote are compared as plain
// string functions.
TEST(Request, QueryParam) {
  // The first usable pair wins, so op=%zz is passed over for op=Second. A missing parameter and an
  // empty one both read as "".
  struct Case {
    const char* query;
    const char* op;
  } cases[] = {
      {"version=0.1.0&op=NewProxy", "NewProxy"},
      {"op=NewProxy&op=NewUserConn", "NewProxy"},
      {"op=New%50roxy", "NewProxy"},
      {"op=a+b", "a b"},
      {"op=a%2Bb", "a+b"},
      {"x=%zz&op=Login", "Login"},  // a malformed pair is skipped, not the rest
      {"op=%zz&op=Second", "Second"},
      {"op", ""},
      {"", ""},
      {"op=a;b&op=c", "c"},  // pairs with semicolons are dropped
      {"Op=NewProxy", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.queryParam("op"), c.op) << c.query;
  }
}

TEST(Request, Cookies) {
  // The found flag is separate from the value because "frp_plugin_sid=" is present yet empty.
  struct Case {
    std::vector<std::string> lines;
    bool found;
    const char* value;
  } cases[] = {
      {{"frp_plugin_sid=abc"}, true, "abc"},
      {{"a=1; frp_plugin_sid=abc; b=2"}, true, "abc"},
      {{"a=1", "frp_plugin_sid=second"}, true, "second"},
      {{"frp_plugin_sid=first; frp_plugin_sid=second"}, true, "first"},
      {{"frp_plugin_sid=\"quoted\""}, true, "quoted"},
      {{"frp_plugin_sid="}, true, ""},
      {{"frp_plugin_sid=bad\\value; frp_plugin_sid=good"}, true, "good"},
      {{"other=1"}, false, ""},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    Request r;
    // Each entry becomes a Cookie header of its own, so a row with two entries checks the search
    // across headers.
    for (const auto& l : c.lines) r.headers.push_back({"Cookie", l});
    std::string v;
    EXPECT_EQ(r.cookie("frp_plugin_sid", v), c.found);
    if (c.found) EXPECT_EQ(v, c.value);
  }
}

TEST(Reply, SendAndPlainErrors) {
  Response w;
  w.set("Content-Type", "text/html");
  send(w, json::map({{"ok", true}}));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"ok\":true}\n");

  Response e;
  // The stale length would contradict the 19-byte error body, so the error reply has to drop it.
  e.set("Content-Length", "99");
  methodNotAllowed(e);
  EXPECT_EQ(e.status, 405);
  EXPECT_EQ(e.body, "method not allowed\n");
  EXPECT_EQ(e.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(e.get("Content-Length"), "");
}

TEST(Text, TrimSpace) {
  // White space is judged by whole code points: E2 80 83 is trimmed, but E2 80 8B, which differs
  // only in its last byte, stays.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  web \t\r\n", "web"},
      {"\xC2\xA0web\xE3\x80\x80", "web"},         // no-break and ideographic space
      {"\xE2\x80\x83web\xE2\x80\xA8", "web"},     // em space, line separator
      {"\xE2\x80\x8Bweb", "\xE2\x80\x8Bweb"},     // zero-width space is not white space
      {"a b", "a b"},
      {" \t ", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"x\xC2\x85", "x"},                          // next line
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Log, Quote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"web", "\"web\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x01", R"("\x01")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", R"("bad\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}
