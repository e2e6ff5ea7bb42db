// The service's one percent-decoder and one UTF-8 rule for files read in
// pieces: a sequence cut between two pieces is the same text as one piece.
#include "plugin/base/files.h"
#include "plugin/base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace orvane {
namespace {

using files::NextPiece;
using files::readFileInPieces;
using files::readWholeFile;
using files::ReadResult;

TEST(PercentDecode, RulesTable) {
  struct Case {
    std::string in;
    PercentRules rules;
    bool ok;
    std::string out;
  } cases[] = {
      {"plain", {}, true, "plain"},
      {"a%20b", {}, true, "a b"},
      {"%41%6a", {}, true, "Aj"},
      {"a+b", {}, true, "a+b"},
      {"a+b%2B", {.plusIsBlank = true}, true, "a b+"},
      {"%", {}, false, ""},
      {"%4", {}, false, ""},
      {"%4g", {}, false, ""},
      {"ab%", {}, false, ""},
      {"%00", {}, true, std::string(1, '\0')},
      {"a%2Fb%2fc", {}, true, "a/b/c"},
      {"a%2Fb%2fc%20", {.keepEncodedSlash = true}, true, "a%2Fb%2fc "},
      {"50%", {.lenient = true}, true, "50%"},
      {"%zz%41", {.lenient = true}, true, "%zzA"},
      {"%E4%BD%A0", {}, true, "\xE4\xBD\xA0"},
  };
  for (const Case& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(percentDecode(c.in, out, c.rules), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CaseInsensitive, AsciiOnlyAndEveryByte) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(iequals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4"));  // no case folding beyond ASCII
  EXPECT_FALSE(iequals("[", "{"));                // 0x5B is not 0x7B's upper case
}

class TextPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-text-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// Every piece size from 1 byte up reads the same text the same way as the
// whole file does: sequences across piece ends are whole, and a fault is
// found whatever piece it falls in.
TEST_F(TextPieces, EveryPieceSizeAgreesWithTheWholeFile) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"web\n\xE4\xBD\xA0\xE5\xA5\xBD\n\xF0\x9F\x98\x80x\n", true},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", true},
      {"ok\xC3", false},                // cut at the end
      {"ok\xE4\xBD", false},            // cut at the end
      {"a\xC3(b", false},               // lead without its continuation
      {"a\x80z", false},                // a lone continuation byte
      {"a\xC0\xAFz", false},            // overlong
      {"a\xED\xA0\x80z", false},        // a surrogate
      {"a\xF4\x90\x80\x80z", false},    // above U+10FFFF
      {std::string("be\0ta", 5), false},  // NUL
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/t";
    std::ofstream(path, std::ios::binary) << c.text;
    ReadResult whole = readWholeFile(path, {.text = true});
    EXPECT_EQ(whole.ok, c.ok) << c.text;
    for (std::size_t piece = 1; piece <= 6; ++piece) {
      std::string got;
      bool decoded = false;
      ReadResult r = readFileInPieces(
          path,
          [&](const NextPiece& next, std::size_t) {
            std::string_view p;
            while (next(p) && !p.empty()) got.append(p);
            return p.empty();
          },
          decoded, {.text = true}, piece);
      EXPECT_EQ(r.ok, c.ok) << c.text << " in pieces of " << piece;
      EXPECT_EQ(decoded, c.ok) << c.text << " in pieces of " << piece;
      if (c.ok) EXPECT_EQ(got, c.text);
      if (!c.ok) EXPECT_TRUE(r.damaged);
    }
  }
}

}  // namespace
}  // namespace orvane
