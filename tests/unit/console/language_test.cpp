// Which language a page is served in, from the switch's cookie and the
// browser's Accept-Language, and the page as served.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/console/console_testing.h"
#include "plugin/http/http.h"

using namespace orvane;

TEST(PageLanguage, ChosenFromCookieThenAcceptLanguage) {
  const std::vector<std::string> tables{"zh-CN", "pt-BR"};
  struct Case {
    const char* cookie;
    const char* accept;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "en"},
      {"", "zh-CN,zh;q=0.9,en;q=0.8", "zh-CN"},
      {"", "zh", "zh-CN"},
      {"", "ZH-cn", "zh-CN"},
      {"", "zh-Hans-CN", "zh-CN"},
      {"", "zh-SG", "zh-CN"},
      {"", "zh-TW,zh-HK;q=0.9", "en"},         // traditional script: not the simplified table
      {"", "zh-TW, zh;q=0.5", "zh-CN"},        // ... but a later plain zh is
      {"", "en-US,en;q=0.9,zh-CN;q=0.8", "en"},
      {"", "fr;q=1, zh-CN;q=0.2", "zh-CN"},   // nothing for fr: the next served one
      {"", "en;q=0.1, zh-CN;q=0.9", "zh-CN"},  // by weight, not by order
      {"", "zh-CN;q=0, en", "en"},             // q=0: not acceptable
      {"", "zh-CN;q=1.5", "en"},               // a weight that is not one is ignored
      {"", "zh-CN;q=abc, fr", "en"},
      {"", "pt", "pt-BR"},
      {"", "pt-PT", "en"},
      {"", ",,;;q=,*", "en"},
      {"en", "zh-CN", "en"},                   // the switch wins
      {"zh-cn", "en", "zh-CN"},
      {"klingon", "zh-CN", "zh-CN"},           // a cookie naming no table is ignored
  };
  for (const Case& c : cases)
    EXPECT_EQ(chooseLanguage(c.cookie, c.accept, tables), c.want) << "cookie=" << c.cookie << " accept=" << c.accept;

  // A long header costs its first items only.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "fr,";
  EXPECT_EQ(chooseLanguage("", many + "zh-CN", tables), "en");
}

TEST(PageLanguage, ThePageCarriesItsLanguageAndTable) {
  const std::vector<std::string> tags = languageTags();
  ASSERT_NE(std::find(tags.begin(), tags.end(), "zh-CN"), tags.end());

  const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>x</title></head><body></body></html>";
  Request r;
  r.headers.push_back({"Accept-Language", "zh-CN"});
  Response w;
  const std::string zh = localisedPage(page, r, w);
  EXPECT_NE(zh.find("<html lang=\"zh-CN\">"), std::string::npos);
  const std::size_t data = zh.find("<script id=\"orvane-lang\" type=\"application/json\">");
  ASSERT_NE(data, std::string::npos);
  EXPECT_LT(data, zh.find("</head>"));
  // The table's texts are in, and nothing in them can close the script early.
  EXPECT_NE(zh.find("\"texts\""), std::string::npos);
  EXPECT_EQ(zh.find('<', data + 1), zh.find("</script>", data));
  EXPECT_EQ(w.get("Vary"), "Accept-Language, Cookie");

  Request en;
  Response w2;
  const std::string plain = localisedPage(page, en, w2);
  EXPECT_NE(plain.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(plain.find("\"table\":null"), std::string::npos);
}
