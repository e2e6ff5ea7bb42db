// Reading a list file a piece at a time: cut anywhere (inside a string, an
// escape, a UTF-8 sequence, a member name, a number), the pieces must give
// exactly what the whole content gives, and content that needs the whole text
// (another form, a damaged file) must be declined and then read whole.
#include "tests/unit/policy/policy_test_util.h"

using namespace orvane;
using namespace policy_test;
namespace pd = orvane::policy_detail;

namespace {

using Pieces = std::vector<std::string>;

// Hands out the pieces one after the other, then the empty end.
pd::NextPiece from(const Pieces& pieces) {
  auto at = std::make_shared<std::size_t>(0);
  return [&pieces, at](std::string_view& piece) {
    piece = *at < pieces.size() ? std::string_view(pieces[(*at)++]) : std::string_view();
    return true;
  };
}

Pieces cutEvery(const std::string& data, std::size_t n) {
  Pieces out;
  for (std::size_t i = 0; i < data.size(); i += n) out.push_back(data.substr(i, n));
  return out;
}

std::string joined(const Pieces& pieces) {
  std::string s;
  for (const auto& p : pieces) s += p;
  return s;
}

// What a reading gave, as plain text: names, or "name=date".
std::vector<std::string> shown(const pd::BlockedContent& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.names.size(); ++i) out.emplace_back(c.names.name(i));
  return out;
}
std::vector<std::string> shown(const pd::ExpiryContent& c) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    const auto& v = c.entries.values[i];
    out.push_back(std::string(c.entries.name(i)) + "=" + pd::dateText(v.date()));
  }
  return out;
}

// Reads the pieces, and each cut of their content into pieces of 1, 2, 3 and
// 7 bytes; every reading must be taken (or declined) as `taken` says and,
// when taken, agree with the reading of the whole content.
template <class Content, class ReadPieces, class ReadWhole>
void expectSameAsWhole(const Pieces& pieces, bool taken, ReadPieces readPieces, ReadWhole readWhole) {
  const std::string data = joined(pieces);
  const Content whole = readWhole(data);
  std::vector<Pieces> cuts{pieces};
  for (std::size_t n : {1, 2, 3, 7}) cuts.push_back(cutEvery(data, n));
  for (const Pieces& cut : cuts) {
    Content got;
    ASSERT_EQ(readPieces(from(cut), data.size(), got), taken) << testing::PrintToString(cut);
    if (!taken) continue;
    EXPECT_FALSE(whole.unreadJson) << data;
    EXPECT_EQ(shown(got), shown(whole)) << testing::PrintToString(cut);
    EXPECT_FALSE(got.unreadJson);
    EXPECT_EQ(got.parseError, "");
  }
}

}  // namespace

TEST(ListPieces, BlockedListCutAnywhere) {
  struct Case {
    Pieces pieces;
    bool taken;      // read from the pieces, else declined for the whole text
    std::vector<std::string> want;  // what the whole content gives
  } cases[] = {
      {{"{\"names\": [\"ab\\u00", "e9c\", \"d\xC3", "\xA9" "f\", \"pl", "ain\"]}"}, true, {"ab\xC3\xA9" "c", "d\xC3\xA9" "f", "plain"}},
      {{"{\"na", "mes\": [\"x\"], \"NAM", "ES\": [\"y\"]}"}, true, {"y"}},
      {{"{\"names\": [\"\\ud83d", "\\ude00\", \"\\", "\"q\\", "\\\"]}"}, true, {"\"q\\", "\xF0\x9F\x98\x80"}},
      // A valid sequence cut in two, and a broken one cut before the byte
      // that breaks it: U+FFFD for each byte of the broken one only
      {{"{\"names\": [\"\xE2\x82", "\xAC\", \"a\xE2\x82", "x\", \"\xFF\"]}"}, true, {"a\xEF\xBF\xBD\xEF\xBF\xBDx", "\xE2\x82\xAC", "\xEF\xBF\xBD"}},
      {{"  \n", "\t{\"other\": [12", "34.5e1, {\"a\": tru", "e}, null], \"names\": [\" b \", \"a\", ", "null, \"#c\", \"b\"]}", "\n \n"}, true, {"a", "b"}},
      {{"{\"names\": [\"x\"], \"names\": nu", "ll}"}, true, {}},
      {{"{}"}, true, {}},
      {{"{\"names\": [1, \"a", "\", {\"b\": [\"c\"]}]}"}, true, {"a"}},
      // Declined: the whole text is needed
      {{"{\"names\": [\"a\"]}", " x"}, false, {"a"}},
      {{"{\"names\": [\"a\"", "\n"}, false, {"a"}},
      {{"a\n", "b\n"}, false, {"a", "b"}},
      {{"\xC2\xA0{\"names\":[\"a\"]}"}, false, {}},
      {{"  ", "  \n"}, false, {}},
  };
  for (const auto& c : cases) {
    const std::string data = joined(c.pieces);
    EXPECT_EQ(shown(pd::readBlockedContent(data)), c.want) << data;
    expectSameAsWhole<pd::BlockedContent>(c.pieces, c.taken, pd::readBlockedPieces, pd::readBlockedContent);
  }
}

TEST(ListPieces, ExpiryListCutAnywhere) {
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    Pieces pieces;
    bool taken;
    std::size_t count;  // entries the whole content gives
  } cases[] = {
      {{"{\"exp", "iry\": {\"we", "b\": \"01-0", "2-2030\", \"a\\u00", "e9\": \" 15-06-2031 \"}}"}, true, 2},
      {{"{\"expiry\": {\"a\": \"01-01-2030\", \"a\": nu", "ll, \"b\": \"31-02-2030\", \" c \": \"01-01-2031\"}, \"EXPI",
        "RY\": {\"d\xC3", "\xA9\": \"02-02-2032\", \"c\": \"03-03-2033\"}}"},
       true, 2},
      {{"{\"expiry\": {\"z\": \"01-01-2030\", \"y\": \"02-01-2030\", \"y\": \"03-01-2030\"}}"}, true, 2},
      // Declined: the whole text is needed
      {{"{\"expiry\": null}"}, false, 0},
      {{"{}"}, false, 0},
      {{"{\n  \"expiry\": {\n    \"a\": \"01-01-2030\",\n", "  },\n}\n"}, false, 1},
      {{"web: 01-02-2030\n", "api: 15-06-2031\n"}, false, 2},
  };
  for (const auto& c : cases) {
    const std::string data = joined(c.pieces);
    EXPECT_EQ(pd::readExpiryContent(data).entries.size(), c.count) << data;
    expectSameAsWhole<pd::ExpiryContent>(c.pieces, c.taken, pd::readExpiryPieces, pd::readExpiryContent);
  }
}

TEST(ListPieces, ReadErrorDeclines) {
  std::string first = "{\"names\": [\"a\", ";
  bool asked = false;
  pd::NextPiece failing = [&](std::string_view& piece) {
    if (asked) return false;
    asked = true;
    piece = first;
    return true;
  };
  pd::BlockedContent c;
  EXPECT_FALSE(pd::readBlockedPieces(failing, 100, c));
}

class ListFiles : public PolicyDirs {};

// A file larger than one piece is read in pieces; one that must be read whole
// (damaged near its end, or in the line form) gives what its whole content
// gives, parse error included.
TEST_F(ListFiles, LargeFilesReadAsTheirContent) {
  std::string names = "{\n  \"names\": [\n";
  std::string lines;
  for (int i = 0; i < 40000; ++i) {
    std::string n = "proxy-" + std::to_string(i * 7919 % 40000);
    names += "    \"" + n + "\",\n";
    lines += n + "\n";
  }
  const std::string good = names + "    \"last\"\n  ]\n}\n";
  const std::string damaged = names + "    \"last\"\n  \n}\n";  // no "]"
  ASSERT_GT(good.size(), 2u * 256 * 1024);
  for (const std::string& data : {good, damaged, lines}) {
    const std::string path = work + "/list.json";
    writeFile(path, data);
    pd::ReadResult r;
    pd::BlockedContent got = pd::readBlockedFile(path, r);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.data, "");
    pd::BlockedContent whole = pd::readBlockedContent(data);
    EXPECT_EQ(shown(got), shown(whole));
    EXPECT_EQ(got.names.size(), data == lines ? 40000u : 40001u);
    EXPECT_EQ(got.unreadJson, whole.unreadJson);
    EXPECT_EQ(got.parseError, whole.parseError);
  }
  EXPECT_NE(pd::readBlockedContent(damaged).parseError, "");

  pd::ReadResult r;
  pd::ExpiryContent none = pd::readExpiryFile(work + "/missing.json", r);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.missing);
  EXPECT_EQ(r.error, "open " + work + "/missing.json: no such file or directory");
  EXPECT_EQ(none.entries.size(), 0u);
  fs::create_directory(work + "/dir.json");
  pd::readExpiryFile(work + "/dir.json", r);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.missing);
  EXPECT_EQ(r.error, "read " + work + "/dir.json: is a directory");
}
