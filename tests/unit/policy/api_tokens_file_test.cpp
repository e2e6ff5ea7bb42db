// The API tokens file: as read (a bad entry costs that entry alone, a file
// that does not decode is salvaged entry by entry), as written (read back the
// same, mode 0600, never the token), and at start (a damaged file's whole
// entries in force, the file kept as .bak before the first save replaces it).
#include "tests/unit/policy/policy_test_util.h"

#include "plugin/policy/detail.h"

using namespace orvane;
using namespace policy_test;
namespace pd = orvane::policy_detail;

namespace {

const std::string kDigest = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";  // sha256("foo")

// One entry on one line, without the comma, which file() adds. Nothing is escaped, so a name with
// a quote in it would break the JSON.
std::string entry(const std::string& name, const std::string& fields) {
  return "    \"" + name + "\": {" + fields + "}";
}
// The fields of an entry that reads without loss, unless the scope passed in is an unknown one.
// Cases append further fields to it, such as an expiry.
std::string good(const std::string& scope = "read") {
  return "\"tokenSha256\": \"" + kDigest + "\", \"scope\": \"" + scope + "\", \"created\": \"2026-01-02T03:04:05Z\"";
}
// Puts each entry on a line of its own, with a comma after all but the last. Salvage works by
// whole lines, so this layout is what the damaged cases depend on.
std::string file(const std::vector<std::string>& entries) {
  std::string out = "{\n  \"tokens\": {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "  }\n}\n";
}

std::vector<std::string> namesOf(const pd::ApiTokensContent& c) {
  std::vector<std::string> out;
  for (const auto& [name, r] : c.entries) out.push_back(name);
  return out;
}

class ApiTokensFile : public PolicyDirs {
 protected:
  std::string tokensPath() const { return plugin + "/api_tokens.json"; }
  // The tokens in force in memory, not those in the file. The tests compare the two separately.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : listApiTokens()) out.push_back(t.name);
    return out;
  }
};

}  // namespace

TEST(ApiTokensForm, ABadEntryCostsItselfAlone) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    bool lossy;
  };
  // Most cases put a bad entry a before a good b, so b's survival shows that reading went on past
  // the bad one. An empty tokens object is whole; a tokens member or a root of another type is a
  // loss.
  const Case cases[] = {
      {"whole", file({entry("a", good()), entry("b", good("admin") + ", \"expiry\": \"31-12-2030\"")}), {"a", "b"}, false},
      {"empty", "{\"tokens\": {}}", {}, false},
      {"a digest too short", file({entry("a", "\"tokenSha256\": \"2c26\", \"scope\": \"read\""), entry("b", good())}), {"b"}, true},
      {"a digest in upper case", file({entry("a", "\"tokenSha256\": \"2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE\", \"scope\": \"read\""), entry("b", good())}), {"b"}, true},
      {"no digest", file({entry("a", "\"scope\": \"read\""), entry("b", good())}), {"b"}, true},
      {"an unknown scope", file({entry("a", good("root")), entry("b", good())}), {"b"}, true},
      {"no scope", file({entry("a", "\"tokenSha256\": \"" + kDigest + "\""), entry("b", good())}), {"b"}, true},
      {"a bad date", file({entry("a", good() + ", \"expiry\": \"31-02-2030\""), entry("b", good())}), {"b"}, true},
      {"a bad created", file({entry("a", "\"tokenSha256\": \"" + kDigest + "\", \"scope\": \"read\", \"created\": \"yesterday\""), entry("b", good())}), {"b"}, true},
      {"a number for a text", file({entry("a", good() + ", \"expiry\": 5"), entry("b", good())}), {"b"}, true},
      {"a bad name", file({entry("a b", good()), entry("b", good())}), {"b"}, true},
      {"not an object", file({"    \"a\": [1]", entry("b", good())}), {"b"}, true},
      // Does not decode: the whole lines are salvaged, the cut one is not.
      {"cut short", file({entry("a", good()), entry("b", good())}).substr(0, file({entry("a", good()), entry("b", good())}).size() - 30), {"a"}, true},
      {"a broken line between", "{\n  \"tokens\": {\n" + entry("a", good()) + ",\n    \"x\": {\"tokenSha256\": ,\n" + entry("b", good()) + "\n  }\n}\n", {"a", "b"}, true},
      {"not JSON at all", "tokens: a, b", {}, true},
      {"an array", "[]", {}, true},
      {"tokens not an object", "{\"tokens\": []}", {}, true},
  };
  for (const Case& c : cases) {
    const pd::ApiTokensContent r = pd::readApiTokensContent(c.text);
    EXPECT_EQ(namesOf(r), c.names) << c.what;
    EXPECT_EQ(r.notes.lossy, c.lossy) << c.what;
  }
}

TEST(ApiTokensForm, WrittenFormReadsBackTheSame) {
  // Covers a token with an expiry date and one without, whose date is the empty text. The 64
  // letters have the length of a SHA-256 in hex, so the reader takes them as a digest.
  std::vector<std::pair<std::string, pd::ApiTokenRecordView>> entries = {
      {"billing", {kDigest, Right::Edit, "31-12-2030", "2026-01-02T03:04:05Z"}},
      {"ci", {std::string(64, 'a'), Right::Admin, "", "2026-01-02T03:04:06Z"}},
  };
  const std::string bytes = pd::apiTokensFileBytes(entries);
  const pd::ApiTokensContent back = pd::readApiTokensContent(bytes);
  ASSERT_FALSE(back.notes.lossy) << bytes;
  // Checked with ASSERT, as the loop below indexes both entries.
  ASSERT_EQ(back.entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.entries[i].first, entries[i].first);
    EXPECT_EQ(back.entries[i].second.digestHex, entries[i].second.digestHex);
    EXPECT_EQ(back.entries[i].second.scope, entries[i].second.scope);
    EXPECT_EQ(back.entries[i].second.expiry, entries[i].second.expiry);
    EXPECT_EQ(back.entries[i].second.created, entries[i].second.created);
  }
  // One entry a line: a file cut anywhere keeps its whole lines.
  EXPECT_EQ(namesOf(pd::readApiTokensContent(bytes.substr(0, bytes.find("\"ci\"") + 10))),
            std::vector<std::string>{"billing"});
  // Without entries the written form must still be readable and yield none.
  EXPECT_EQ(pd::readApiTokensContent(pd::apiTokensFileBytes({})).entries.size(), 0u);
}

TEST_F(ApiTokensFile, DamagedFileIsSalvagedAndKeptBeforeTheFirstSave) {
  const std::string damaged = file({entry("a", good("edit")), entry("b", good("root")), entry("c", good())}).substr(0, 200);
  writeFile(tokensPath(), damaged);
  loadApiTokens();
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  // The salvaged token works with its scope: its digest is sha256("foo").
  const ApiTokenMatch m = matchApiToken("foo");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.name, "a");
  EXPECT_EQ(m.scope, Right::Edit);
  // A token must match in full; one that is a letter short has another digest.
  EXPECT_FALSE(matchApiToken("fo").found);
  EXPECT_EQ(readFile(tokensPath()), damaged) << "nothing written before a save";

  // The first save since the damaged load. It replaces the file, so the old bytes have to be put
  // aside before that, or b's remains could no longer be looked at by hand.
  const ApiTokenEdit made = createApiToken("d", "kill", "");
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_EQ(readFile(tokensPath() + ".bak"), damaged);
  EXPECT_EQ(modeOf(tokensPath()), 0600u);
  const std::string now = readFile(tokensPath());
  // The token is handed out in the result of the creation only. The file holds its digest, from
  // which it cannot be read back.
  EXPECT_EQ(now.find(made.token), std::string::npos);
  EXPECT_EQ(namesOf(pd::readApiTokensContent(now)), (std::vector<std::string>{"a", "d"}));

  // A restart reads the same tokens back; a revocation is kept too.
  resetApiTokensForTests();
  // The reset emptied the memory, so what is in force from here on comes from the file alone.
  loadApiTokens();
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(matchApiToken(made.token).scope, Right::Kill);
  // The reload after this shows that the revocation reached the file and not just the memory.
  ASSERT_TRUE(revokeApiToken("a").ok);
  resetApiTokensForTests();
  loadApiTokens();
  EXPECT_EQ(names(), std::vector<std::string>{"d"});
  EXPECT_FALSE(matchApiToken("foo").found);
}

TEST_F(ApiTokensFile, ExpiredTokenIsFoundAndMarkedExpired) {
  writeFile(tokensPath(), file({entry("old", good() + ", \"expiry\": \"01-01-2001\""),
                                entry("new", "\"tokenSha256\": \"fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9\", "
                                             "\"scope\": \"admin\", \"expiry\": \"01-01-2999\"")}));  // sha256("bar")
  loadApiTokens();
  const ApiTokenMatch old = matchApiToken("foo");
  // An expired token is still reported as found, with its mark, so a caller can tell it from an
  // unknown one. It must check both flags before letting a request through.
  EXPECT_TRUE(old.found && old.expired);
  const ApiTokenMatch fresh = matchApiToken("bar");
  EXPECT_TRUE(fresh.found && !fresh.expired);
  EXPECT_EQ(fresh.name, "new");
}
