// One rule for a usable proxy name, asked the same way by the three ways a
// name comes in: the console's add, a line or element of the block list file,
// and a key under the etcd prefix. The console and the files trim first; an
// etcd key is taken as it is (a key stands for exactly one name), so a key
// with white space around it is skipped rather than read as another name.
#include "plugin/base/text.h"
#include "plugin/store/detail.h"
#include "tests/unit/console/console_fixture.h"

#include <boost/json.hpp>

#include <set>

namespace orvane::testing {
namespace {

using Names = std::set<std::string>;

Names namesOf(const std::string& listJSON) {
  Names out;
  const boost::json::value v = boost::json::parse(listJSON);
  for (const auto& n : v.at("names").as_array()) out.insert(std::string(n.as_string()));
  return out;
}

std::string quoted(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

class NameRule : public ConsoleTest {};

TEST_F(NameRule, ConsoleFilesAndEtcdAgree) {
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", lsep = "\xE2\x80\xA8", nel = "\xC2\x85";
  const std::string zwsp = "\xE2\x80\x8B";  // not white space: part of the name
  struct Case {
    std::string raw;
    std::string want;  // the name held after trimming; "" for none
  } cases[] = {
      {"web", "web"},
      {" web\t", "web"},
      {"web" + nbsp, "web"},
      {ideo + "web" + lsep, "web"},
      {nel + "web" + nel, "web"},
      {"we b", "we b"},
      {"web" + nbsp + "x", "web" + nbsp + "x"},
      {"web" + zwsp, "web" + zwsp},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"#web", ""},
      {" #web", ""},
      {nbsp + "#web", ""},
      {"w#b", "w#b"},
      {nbsp, ""},
      {ideo + " " + lsep, ""},
      {"", ""},
  };
  const std::string prefix = "/orvane/";
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.raw));
    const Names want = c.want.empty() ? Names{} : Names{c.want};
    EXPECT_EQ(usableName(c.raw), c.raw == c.want && !c.want.empty());
    EXPECT_EQ(usableName(trimmedView(c.raw)), !c.want.empty());

    // The console: the name as an operator typed it.
    resetPolicyForTests();
    Response w;
    unauditedForTests(handleAPIAdd, "test")(makeRequest("POST", "/api/add", "{\"name\":" + quoted(c.raw) + "}"), w);
    EXPECT_EQ(w.body.find("\"ok\":true") != std::string::npos, !c.want.empty()) << w.body;
    EXPECT_EQ(namesOf(blockedListJSON()), want) << "console";

    // The file: as a line, and as an element of the JSON form.
    EXPECT_EQ(parseBlockedData(c.raw + "\n"), want) << "file lines";
    EXPECT_EQ(parseBlockedData("{\"names\":[" + quoted(c.raw) + "]}"), want) << "file JSON";

    // etcd: the key of the raw text is read only when it is the name itself;
    // the key of the trimmed name gives that name.
    for (const std::string& keyName : {c.raw, std::string(trimmedView(c.raw))}) {
      store_detail::PolicyImage img;
      std::size_t skipped = 0;
      store_detail::addToImage(img, prefix, {prefix + "blocked/" + keyName, ""}, skipped);
      Names got;
      for (std::size_t i = 0; i < img.blocked.size(); ++i) got.insert(std::string(img.blocked.name(i)));
      const bool taken = keyName == c.want && !c.want.empty();
      EXPECT_EQ(got, taken ? want : Names{}) << "etcd key " << quoted(keyName);
      EXPECT_EQ(skipped, taken ? 0u : 1u) << "etcd key " << quoted(keyName);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
