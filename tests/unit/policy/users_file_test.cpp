// The users: the forms an operator gives (ports, domains, names), the users
// file as written and as read back (a bad entry costs that entry alone, a
// file that does not decode is salvaged entry by entry and kept as .bak), the
// edits (a token shown once, only its digest kept) and a restart that keeps
// the users and the switch.
#include "tests/unit/policy/policy_test_util.h"

#include <algorithm>
#include <cstdio>

#include "plugin/policy/detail.h"

using namespace orvane;
using namespace policy_test;
namespace pd = orvane::policy_detail;

namespace {

// The fixture for the tests that go through the policy calls and the file on disk; the UserForms
// tests above and below work on strings alone and need no directories.
class UsersFile : public PolicyDirs {
 protected:
  std::string usersPath() const { return plugin + "/users.json"; }
  // Names come in the order listUsers gives, so a comparison with a vector checks the order as
  // well as the members.
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& u : listUsers()) out.push_back(u.name);
    return out;
  }
  // Stands in for a new process: the state in memory is dropped before the load, so what the calls
  // return afterwards comes from the file. Without the reset a test could pass on users left over
  // from its own edits.
  static void restart() {
    resetPolicyForTests();
    loadPolicyAtStart();
  }
};

// Only the length and the hex digits matter to these tests, as no token is ever checked against
// it; the row with "xyz" in its place loses its entry.
const char* kDigest = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";  // sha256("foo")

}  // namespace

TEST(UserForms, PortsDomainsAndNames) {
  struct PortCase {
    const char* in;
    bool ok;
    const char* canonical;
  };
  // Ports run from 1 to 65535, with 0 and 65536 as the nearest refused values. Blanks are dropped
  // and ranges sorted, so " 7000 , 6000 - 6010 " gives "6000-6010,7000". In the merged row 6005
  // and 6006 are neighbours, which joins the two ranges, and 6003 already lies inside them. An
  // empty text is a valid list of no ports.
  const PortCase ports[] = {
      {"", true, ""},
      {"6000-6010,7000", true, "6000-6010,7000"},
      {" 7000 , 6000 - 6010 ", true, "6000-6010,7000"},
      {"6000-6005,6006-6010,6003", true, "6000-6010"},  // merged
      {"1,65535", true, "1,65535"},
      {"0", false, ""},
      {"65536", false, ""},
      {"6010-6000", false, ""},
      {"6000,", false, ""},
      {"60a0", false, ""},
      {"6000-", false, ""},
      {"-6000", false, ""},
      {"+6000", false, ""},
  };
  for (const auto& c : ports) {
    std::vector<pd::PortRange> r;
    EXPECT_EQ(pd::parsePorts(c.in, r), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(pd::portsText(r), c.canonical) << c.in;
  }

  struct DomainCase {
    const char* in;
    bool domain;     // as a domain
    bool subdomain;  // as a subdomain
    const char* lower;
  };
  // A single label such as "web" passes both ways, while a name with dots passes as a domain
  // alone. An empty label, a trailing dot, a leading hyphen, an underscore or a blank fails both.
  const DomainCase domains[] = {
      {"Alice.Example.COM", true, false, "alice.example.com"},
      {"web", true, true, "web"},
      {"a-b", true, true, "a-b"},
      {"-ab", false, false, ""},
      {"a..b", false, false, ""},
      {"a_b.example", false, false, ""},
      {"", false, false, ""},
      {"a.b.", false, false, ""},
      {"x y", false, false, ""},
  };
  for (const auto& c : domains) {
    std::string out;
    EXPECT_EQ(pd::normalDomain(c.in, out), c.domain) << c.in;
    // This reads out before the subdomain call below, which is handed the same string and may
    // write to it.
    if (c.domain) EXPECT_EQ(out, c.lower) << c.in;
    EXPECT_EQ(pd::normalSubdomain(c.in, out), c.subdomain) << c.in;
  }

  for (const char* good : {"alice", "A_b-9", "x"}) EXPECT_TRUE(validUserName(good)) << good;
  // The 65 letters here and the 64 at the end of the test mark the length limit from both sides.
  // The last entry catches a check that ignores a closing line break.
  for (const std::string bad : {std::string(), std::string("a.b"), std::string("a b"), std::string("ü"),
                                std::string(65, 'a'), std::string("a\n")})
    EXPECT_FALSE(validUserName(bad)) << bad;
  EXPECT_TRUE(validUserName(std::string(64, 'a')));
}

// Each entry of a file that decodes is taken or left out alone; a file that
// does not decode gives every line that holds a whole entry.
TEST(UserForms, ReadingKeepsEveryGoodEntry) {
  const std::string good = std::string("{\"tokenSha256\":\"") + kDigest + "\",\"ports\":\"7000\"}";
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> users;
    bool usersOnly;
    bool parseError;
    // Counts entries left out for a fault. An earlier entry replaced by a later one of the same
    // name is not counted, as the equal names row shows with 0.
    std::size_t skipped;
    // The default lets most rows leave this out; it is set only where the text decodes but has no
    // users object at its top level.
    bool notUsersFile = false;
  };
  // In the truncated row the line of "a" is whole and the line of "b" is cut, which gives one
  // user, one skipped entry and the switch still on. The row of bad fields has four entries with
  // one fault each, hence 4, while a note of 256 characters passes and one of 257 does not. In the
  // last row the only line also holds the outer braces, so salvage finds no entry on it.
  const Case cases[] = {
      {"whole file", "{\"usersOnly\":true,\"users\":{\"a\":" + good + ",\"b\":" + good + "}}", {"a", "b"}, true, false, 0},
      {"bad digest costs one entry",
       "{\"users\":{\"a\":" + good + ",\"b\":{\"tokenSha256\":\"xyz\"},\"c\":" + good + "}}", {"a", "c"}, false, false, 1},
      {"bad name costs one entry", "{\"users\":{\"a.b\":" + good + ",\"c\":" + good + "}}", {"c"}, false, false, 1},
      {"bad date, ports, domain, note",
       "{\"users\":{\"d\":{\"expiry\":\"31-02-2030\"},\"p\":{\"ports\":\"0\"},\"m\":{\"domains\":[\"a b\"]},"
       "\"n\":{\"note\":\"" + std::string(257, 'x') + "\"},\"ok\":{\"expiry\":\"01-01-2030\",\"note\":\"" +
           std::string(256, 'x') + "\"}}}",
       {"ok"}, false, false, 4},
      {"no token is kept as a user no token matches", "{\"users\":{\"a\":{}}}", {"a"}, false, false, 0},
      {"truncated file: whole lines salvaged",
       "{\n  \"usersOnly\": true,\n  \"users\": {\n    \"a\": " + good + ",\n    \"b\": {\"tokenSha256\": \"" + kDigest +
           "\", \"ports\": \"7",
       {"a"}, true, true, 1},
      {"a damaged line in the middle costs that line",
       "{\n  \"users\": {\n    \"a\": " + good + ",\n    \"b\": {\"ports\": 7000,,},\n    \"c\": " + good + "\n  }\n",
       {"a", "c"}, false, true, 1},
      {"equal names: the last", "{\"users\":{\"a\":{\"note\":\"1\"},\"a\":{\"note\":\"2\"}}}", {"a"}, false, false, 0},
      {"switch after the users", "{\"users\":{\"a\":" + good + "},\"usersOnly\":true}", {"a"}, true, false, 0},
      {"switch of another type stays off", "{\"usersOnly\":{\"on\":true},\"users\":{\"a\":" + good + "}}", {"a"},
       false, false, 0},
      {"two users members: both read", "{\"users\":{\"a\":" + good + "},\"x\":1,\"users\":{\"b\":" + good + "}}",
       {"a", "b"}, false, false, 0},
      {"a users member elsewhere is not the users",
       "{\"other\":{\"users\":{\"a\":" + good + "}},\"users\":{\"b\":" + good + ",\"c\":{\"x\":{\"users\":{\"d\":{}}}}}}",
       {"b", "c"}, false, false, 0},
      {"entries that are not objects", "{\"users\":{\"a\":5,\"b\":[" + good + "],\"c\":null,\"d\":\"x\",\"e\":" + good + "}}",
       {"e"}, false, false, 4},
      {"escapes in names and values",
       "{\"users\":{\"\\u0061b\":{\"note\":\"line\\nnext \\\"q\\\" \\u00e9\",\"domains\":[\"A.\\u0065xample.com\"]}}}", {"ab"},
       false, false, 0},
      {"users not an object", "{\"users\":[{\"a\":" + good + "}]}", {}, false, false, 0, true},
      {"no users member", "{\"usersOnly\":true}", {}, true, false, 0, true},
      {"not an object", "[{\"users\":{\"a\":" + good + "}}]", {}, false, false, 0, true},
      {"text after the document", "{\"users\":{\"a\":" + good + "}} x", {}, false, true, 0},
  };
  for (const auto& c : cases) {
    pd::UsersContent r = pd::readUsersContent(c.data);
    // The entries are compared only after this step, since the expected lists hold each name once
    // and in order.
    pd::finishUserEntries(r.users);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < r.users.size(); ++i) got.emplace_back(r.users.name(i));
    EXPECT_EQ(got, c.users) << c.what;
    EXPECT_EQ(r.usersOnly, c.usersOnly) << c.what;
    // Only the presence of the error text is compared, so its wording can change without touching
    // the table.
    EXPECT_EQ(!r.parseError.empty(), c.parseError) << c.what;
    EXPECT_EQ(r.notes.skipped, c.skipped) << c.what;
    EXPECT_EQ(!r.notDocument.empty(), c.notUsersFile) << c.what;
  }
  // A switch of the wrong type costs no user: it leaves a note and stays off, and the entry beside
  // it is read in full.
  pd::UsersContent odd = pd::readUsersContent(
      "{\"usersOnly\":\"yes\",\"users\":{\"\\u0061b\":{\"note\":\"line\\nnext \\u00e9\",\"domains\":[\"A.\\u0065xample.com\"]}}}");
  ASSERT_EQ(odd.notes.lines.size(), 1u);
  EXPECT_EQ(odd.notes.lines[0], "usersOnly is not true or false; it stays off");
  ASSERT_EQ(odd.users.size(), 1u);
  EXPECT_EQ(odd.users.values[0]->note, "line\nnext \u00e9");
  EXPECT_EQ(odd.users.values[0]->domains, std::vector<std::string>{"a.example.com"});
  pd::UsersContent last = pd::readUsersContent("{\"users\":{\"a\":{\"note\":\"1\"},\"a\":{\"note\":\"2\"}}}");
  pd::finishUserEntries(last.users);
  ASSERT_EQ(last.users.size(), 1u);
  // The table can only show that one "a" is left; this shows that it is the later record.
  EXPECT_EQ(last.users.values[0]->note, "2");
}

// A large file: every entry keeps its own record, in the file's order or
// not, and a record stays whole while it is in use after the rest is gone.
TEST(UserForms, ManyEntriesEachKeepTheirRecord) {
  for (bool sorted : {true, false}) {
    std::vector<int> ids(5000);
    // 2861 shares no factor with 5000, so the products modulo 5000 visit each id exactly once in a
    // scattered order: 0, 2861, 722 and so on. The largest product, about 14.3 million, fits an
    // int.
    for (int i = 0; i < 5000; ++i) ids[i] = sorted ? i : (i * 2861) % 5000;
    std::string data = "{\"users\":{";
    for (int i : ids) {
      char name[16];
      // The zero padding makes the order of the names as text equal to the order of the numbers,
      // which the index 4321 below relies on.
      std::snprintf(name, sizeof name, "u%05d", i);
      data += std::string(data.back() == '{' ? "" : ",") + "\"" + name + "\":{\"note\":\"" + name +
              "\",\"ports\":\"" + std::to_string(1000 + i) + "\"}";
    }
    data += "}}";
    // Declared outside the inner block so that it outlives r, and with it the container that the
    // record was taken from.
    UserPtr kept;
    {
      pd::UsersContent r = pd::readUsersContent(data);
      pd::finishUserEntries(r.users);
      ASSERT_EQ(r.users.size(), 5000u);
      for (std::size_t i = 0; i < r.users.size(); ++i) {
        const std::string name(r.users.name(i));
        ASSERT_EQ(r.users.values[i]->note, name);
        ASSERT_EQ(r.users.values[i]->ports.size(), 1u);
        EXPECT_EQ(r.users.values[i]->ports[0].lo, 1000 + std::stoi(name.substr(1)));
      }
      // In both rounds index 4321 must be u04321, so the entries are in name order here even when
      // the file was not. Its port is 1000 + 4321 = 5321.
      kept = r.users.values[4321];
    }
    EXPECT_EQ(kept->note, "u04321");
    EXPECT_EQ(pd::portsText(kept->ports), "5321");
  }
}

TEST_F(UsersFile, EditsSaveTheFileWithDigestsOnly) {
  loadPolicyAtStart();
  EXPECT_FALSE(exists(usersPath())) << "no users, no file";
  UserFields f;
  f.ports = "7000,6000-6010";
  f.domains = std::vector<std::string>{"Alice.example.com"};
  f.subdomains = std::vector<std::string>{"alice"};
  f.expiry = "31-12-2099";
  f.note = "pays monthly";
  UserEditResult a = addUser("alice", f);
  ASSERT_TRUE(a.result) << a.error;
  // 43 characters is the length of 32 bytes in base64url without padding, and the next check
  // allows just that alphabet.
  ASSERT_EQ(a.token.size(), 43u);
  EXPECT_EQ(a.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(modeOf(usersPath()), 0600u);

  UserEditResult dup = addUser("alice", {});
  EXPECT_EQ(dup.result.status, EditStatus::Refused);
  EXPECT_EQ(dup.error, "User already exists");
  EXPECT_TRUE(dup.token.empty());
  EXPECT_EQ(updateUser("bob", {}).error, "Unknown user");
  EXPECT_EQ(removeUser("bob").error, "Unknown user");
  EXPECT_EQ(rotateUserToken("bob").error, "Unknown user");
  UserFields bad;
  bad.ports = "6000-";
  EXPECT_EQ(addUser("carol", bad).error, "Invalid port list (use ports and ranges such as 6000-6010,7000)");
  // Each refused edit starts from empty fields, so that it carries a single fault; with the old
  // port list left in, the error could be about the ports instead.
  bad = {};
  bad.expiry = "31-02-2030";
  EXPECT_EQ(updateUser("alice", bad).error, "Invalid expiry date (use DD-MM-YYYY)");
  bad = {};
  bad.domains = std::vector<std::string>{"ok.example", "not ok"};
  // One bad domain refuses the whole edit. The list read after the restart still shows alice's
  // first domain and expiry, so neither refused update changed her.
  EXPECT_EQ(updateUser("alice", bad).error, "Invalid domain: \"not ok\"");
  EXPECT_EQ(addUser("a.b", {}).error, "Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)");

  UserEditResult b = addUser("bob", {});
  ASSERT_TRUE(b.result);
  UserEditResult rotated = rotateUserToken("bob");
  ASSERT_TRUE(rotated.result);
  EXPECT_NE(rotated.token, b.token);
  UserFields dis;
  dis.disabled = true;
  ASSERT_TRUE(updateUser("bob", dis).result);
  ASSERT_TRUE(saveUsersOnly(true));

  // The tokens are nowhere in the file, which holds their digests.
  const std::string file = readFile(usersPath());
  // The token that bob's rotation replaced is searched for as well, since no token may reach the
  // file, in force or not.
  for (const std::string* t : {&a.token, &b.token, &rotated.token}) EXPECT_EQ(file.find(*t), std::string::npos);
  EXPECT_NE(file.find("\"tokenSha256\":\""), std::string::npos);

  // A restart reads back the users and the switch as they were.
  restart();
  EXPECT_EQ(names(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(getUsersOnly());
  const auto list = listUsers();
  EXPECT_EQ(list[0].ports, "6000-6010,7000");
  EXPECT_EQ(list[0].domains, std::vector<std::string>{"alice.example.com"});
  EXPECT_EQ(list[0].subdomains, std::vector<std::string>{"alice"});
  EXPECT_EQ(list[0].expiry, "31-12-2099");
  EXPECT_EQ(list[0].note, "pays monthly");
  EXPECT_FALSE(list[0].disabled);
  EXPECT_TRUE(list[1].disabled);
  // The text was taken before the restart, so any rewrite during the load that changed a byte
  // would show here.
  EXPECT_EQ(readFile(usersPath()), file) << "a load writes nothing";

  ASSERT_TRUE(removeUser("alice").result);
  restart();
  EXPECT_EQ(names(), (std::vector<std::string>{"bob"}));
}

// A damaged file at start: its whole entries are in force, the file is kept
// as .bak before the first save replaces it, and a reload keeps what is in
// force rather than a part of it.
TEST_F(UsersFile, DamagedFileIsSalvagedAndKept) {
  const std::string damaged = std::string("{\n  \"usersOnly\": true,\n  \"users\": {\n    \"a\": {\"tokenSha256\": \"") +
                              kDigest + "\"},\n    \"b\": {\"tokenSha256\": \"" + kDigest + "\"},\n    \"c\": {\"tok";
  writeFile(usersPath(), damaged);
  restart();
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(getUsersOnly());

  // This text holds no whole entry, so salvaging it as at a start would leave no users at all.
  writeFile(usersPath(), "{\"users\": [");
  reloadPolicy();
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"})) << "a reload keeps the users in force";

  // The damaged text goes back first so that the save made by addUser has known bytes to keep as
  // .bak.
  writeFile(usersPath(), damaged);
  ASSERT_TRUE(addUser("d", {}).result);
  EXPECT_EQ(readFile(usersPath() + ".bak"), damaged);
  restart();
  // The save wrote the users in force plus "d". The entry "c" was cut in the middle of its key, so
  // it was never in force and exists only in the .bak file.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "d"}));
}
