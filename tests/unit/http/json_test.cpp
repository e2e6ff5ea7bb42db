// The JSON writer's exact bytes and the reader's decoding rules.
#include <gtest/gtest.h>

#include "plugin/base/json.h"

using namespace orvane;

// Holds the JSON module to exact results in both directions. Values built with map, record and
// strings go through compact, indented or send-ready quoting and are compared byte for byte, while
// input text goes through parseFirst, parseWhole or decodeStringFields and the filled Node or
// target strings are checked. The tests share no state, so their order is free. In the tables the
// input is streamed into the failure message, which shows the row that failed.
TEST(JsonWrite, MapsSortKeysRecordsKeepOrder) {
  json::Value v = json::map({{"unchange", true}, {"reject", false}});
  EXPECT_EQ(json::compact(v), R"({"reject":false,"unchange":true})");
  json::Value r = json::record({{"Name", "b"}, {"Expiry", "01-02-2030"}});
  EXPECT_EQ(json::compact(r), R"({"Name":"b","Expiry":"01-02-2030"})");
  // Sorting applies per object, not to the whole tree: the outer keys come out as clientIP, items,
  // ok, while the record inside the array still has Name before Expiry.
  json::Value nested = json::map({{"ok", true}, {"items", json::Array{r}}, {"clientIP", "1.2.3.4"}});
  EXPECT_EQ(json::compact(nested),
            R"({"clientIP":"1.2.3.4","items":[{"Name":"b","Expiry":"01-02-2030"}],"ok":true})");
}

TEST(JsonWrite, StringEscapes) {
  // Each byte of an ill-formed sequence gets its own replacement, so ED A0 80 gives three and C0
  // AF gives two. Inputs holding a zero byte need the explicit length, because a plain literal
  // would end at the zero.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFz", R"("bad\ufffdz")"},
      {"\xC3", R"("\ufffd")"},               // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},     // overlong form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::appendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, IndentedForms) {
  json::Value two = json::map({{"names", json::strings({"a", "b"})}});
  EXPECT_EQ(json::indented(two), "{\n  \"names\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // Empty containers stay closed on one line, with no line break between the brackets.
  EXPECT_EQ(json::indented(json::map({{"names", json::Array{}}})), "{\n  \"names\": []\n}");
  EXPECT_EQ(json::indented(json::map({{"expiry", json::map({})}})), "{\n  \"expiry\": {}\n}");
  EXPECT_EQ(json::indented(json::map({{"expiryAllowlistOnly", true}})), "{\n  \"expiryAllowlistOnly\": true\n}");
}

TEST(JsonRead, FirstValueAndWhole) {
  json::Node n;
  EXPECT_TRUE(json::parseFirst(R"({"a":1} trailing junk)", n));
  EXPECT_EQ(n.kind, json::Kind::Object);
  // The same Node is reused, so a parse has to replace the Object kind left by the call before.
  EXPECT_TRUE(json::parseFirst("null", n));
  EXPECT_EQ(n.kind, json::Kind::Null);
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul", "{'a':1}", "\n\t"}) {
    EXPECT_FALSE(json::parseFirst(bad, n)) << bad;
  }
  std::string err;
  // parseWhole accepts white space after the value and nothing else, where parseFirst above
  // ignores whatever follows.
  EXPECT_TRUE(json::parseWhole("{\"a\":true}\n  \r\n", n, &err));
  EXPECT_FALSE(json::parseWhole("{\"a\":true} x", n, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(json::parseWhole("{} {}", n, &err));
}

TEST(JsonRead, KeepsMemberOrderAndDuplicates) {
  json::Node n;
  ASSERT_TRUE(json::parseFirst(R"({"b":1,"a":"x","b":[true,null]})", n));
  // Both members named b are kept, at index 0 and 2, so choosing between duplicates is left to the
  // caller.
  ASSERT_EQ(n.members.size(), 3u);
  EXPECT_EQ(n.members[0].first, "b");
  EXPECT_EQ(n.members[1].second.text, "x");
  EXPECT_EQ(n.members[2].second.kind, json::Kind::Array);
  EXPECT_EQ(n.members[2].second.items.size(), 2u);
}

TEST(JsonRead, StringsAreDecodedAndInvalidUtf8Replaced) {
  json::Node n;
  // The doubled backslashes reach the reader as JSON escapes, while \xFF is already a raw byte in
  // the input. It comes back as EF BF BD, the UTF-8 form of U+FFFD.
  ASSERT_TRUE(json::parseFirst("\"a\\u003cb\\n\\u00e9\xFF\"", n));
  EXPECT_EQ(n.text, "a<b\n\xC3\xA9\xEF\xBF\xBD");
}

TEST(JsonRead, DeepNestingIsAccepted) {
  std::string deep(500, '[');
  deep += std::string(500, ']');
  json::Node n;
  EXPECT_TRUE(json::parseFirst(deep, n));
}

TEST(JsonRead, KeyMatching) {
  // The literals are split after the hex escapes because the letter e is a hex digit and would
  // otherwise be read as part of the escape.
  struct Case {
    const char* key;
    const char* field;
    bool match;
  } cases[] = {
      {"proxy_name", "proxy_name", true},  {"PROXY_NAME", "proxy_name", true},
      {"Proxy_Name", "proxy_name", true},  {"proxyname", "proxy_name", false},
      {"proxy_nam", "proxy_name", false},  {"proxy_namee", "proxy_name", false},
      {"\xC5\xBF" "et", "set", true},         // long s folds to s
      {"\xE2\x84\xAA" "ey", "key", true},     // Kelvin sign folds to k
      {"n\xC3\xA4" "me", "name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::keyMatches(c.key, c.field), c.match) << c.key;
}

TEST(JsonRead, DecodeStringFields) {
  struct Case {
    const char* body;
    bool ok;
    const char* name;
  } cases[] = {
      {R"({"name":"web"})", true, "web"},
      {R"({"NAME":"web"})", true, "web"},
      {R"({"name":"a","Name":"b"})", true, "b"},  // the last matching member wins
      {R"({"name":"a","name":null})", true, "a"},  // null leaves the field alone
      {R"(null)", true, ""},
      {R"({})", true, ""},
      {R"({"name":"web"}garbage)", true, "web"},
      {R"({"other":5,"name":"x"})", true, "x"},
      {R"({"name":5})", false, ""},
      {R"({"name":["x"]})", false, ""},
      {R"(["name"])", false, ""},
      {R"("name")", false, ""},
      {"", false, ""},
      {"{\"name\":", false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    bool ok = json::decodeStringFields(c.body, {{"name", &name}});
    EXPECT_EQ(ok, c.ok) << c.body;
    // The target is compared only after success; what a failed decode leaves in it is not fixed
    // here.
    if (c.ok) EXPECT_EQ(name, c.name) << c.body;
  }
}

TEST(JsonRead, ExactNameBeatsFoldedName) {
  std::string a, b;
  ASSERT_TRUE(json::decodeStringFields(R"({"oldName":"x","name":"y"})", {{"oldName", &a}, {"name", &b}}));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(b, "y");
}
