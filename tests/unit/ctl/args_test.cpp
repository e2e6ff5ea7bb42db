// The ctl's command line: which API calls each command makes with which
// body, where the URL and token come from, and the command lines refused
// before anything is sent.
#include "plugin/ctl/detail.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvane::ctl_detail {
namespace {

using Args = std::vector<std::string>;

// Parses a command line that must be accepted. The map is taken by value because the lookup uses
// operator[], which adds an empty string for a missing name, so an unset variable reads the same
// as an empty one. ASSERT_TRUE cannot be used in a function that returns a value, so after a
// refusal the caller still gets the command as parse left it.
Command parsed(const Args& args, std::map<std::string, std::string> env = {}) {
  Command cmd;
  std::string error;
  EXPECT_TRUE(parse(args, [&](const char* n) { return env[n]; }, cmd, error)) << error;
  return cmd;
}

// Parses a command line that must be refused and returns the reason. Every variable reads as empty
// here, so the outcome rests on the arguments alone.
std::string refusal(const Args& args) {
  Command cmd;
  std::string error;
  EXPECT_FALSE(parse(args, [](const char*) { return std::string(); }, cmd, error));
  return error;
}

// Each row is one command line and the single call it must turn into. A name with a blank, such as
// "web 1", stays one name, and user disable and user enable are updates that set disabled to true
// or false.
TEST(CtlArgs, EachCommandsCall) {
  struct Case {
    Args args;
    // The body is compared as exact text, so the order of its keys counts. The row that gives
    // --disabled, al, --domains, --ports and --note expects name, ports, note, domains, disabled.
    // An option given as empty is still sent, as note is there, while one that is not given leaves
    // no key.
    std::string method, path, body;
    Show show;
  } cases[] = {
      {{"block", "list"}, "GET", "/api/list", "", Show::Names},
      {{"block", "add", "web 1"}, "POST", "/api/add", R"({"name":"web 1"})", Show::Nothing},
      {{"block", "remove", "web"}, "POST", "/api/remove", R"({"name":"web"})", Show::Nothing},
      {{"block", "rename", "a", "b"}, "POST", "/api/rename", R"({"oldName":"a","newName":"b"})", Show::Nothing},
      {{"expiry", "list"}, "GET", "/api/expiry/list", "", Show::Expiry},
      {{"expiry", "set", "e", "01-02-2030"}, "POST", "/api/expiry/add", R"({"name":"e","expiry":"01-02-2030"})",
       Show::Nothing},
      {{"expiry", "remove", "e"}, "POST", "/api/expiry/remove", R"({"name":"e"})", Show::Nothing},
      {{"allowlist", "status"}, "GET", "/api/settings", "", Show::Allowlist},
      {{"allowlist", "on"}, "POST", "/api/settings", R"({"expiryAllowlistOnly":true})", Show::Nothing},
      {{"allowlist", "off"}, "POST", "/api/settings", R"({"expiryAllowlistOnly":false})", Show::Nothing},
      {{"kill", "web"}, "POST", "/api/kill", R"({"name":"web"})", Show::Killed},
      {{"user", "list"}, "GET", "/api/users", "", Show::Users},
      {{"user", "add", "al"}, "POST", "/api/users/add", R"({"name":"al"})", Show::NewToken},
      // Fields in a fixed order whatever the order given; lists split at commas, blanks and empty items dropped.
      {{"user", "add", "--disabled", "al", "--domains", " a.example, ,b.example", "--ports=6000-6010", "--note", ""},
       "POST", "/api/users/add",
       R"({"name":"al","ports":"6000-6010","note":"","domains":["a.example","b.example"],"disabled":true})",
       Show::NewToken},
      // An empty list clears the field.
      {{"user", "update", "al", "--subdomains", ""}, "POST", "/api/users/update", R"({"name":"al","subdomains":[]})",
       Show::Nothing},
      {{"user", "update", "al", "--expiry", "01-02-2030"}, "POST", "/api/users/update",
       R"({"name":"al","expiry":"01-02-2030"})", Show::Nothing},
      {{"user", "rotate", "al"}, "POST", "/api/users/token", R"({"name":"al"})", Show::NewToken},
      {{"user", "remove", "al"}, "POST", "/api/users/remove", R"({"name":"al"})", Show::Nothing},
      {{"user", "disable", "al"}, "POST", "/api/users/update", R"({"name":"al","disabled":true})", Show::Nothing},
      {{"user", "enable", "al"}, "POST", "/api/users/update", R"({"name":"al","disabled":false})", Show::Nothing},
      {{"user", "kill", "al"}, "POST", "/api/users/kill", R"({"name":"al"})", Show::KilledUser},
      {{"token", "list"}, "GET", "/api/tokens", "", Show::Tokens},
      {{"token", "add", "billing", "--scope", "edit"}, "POST", "/api/tokens", R"({"name":"billing","scope":"edit"})",
       Show::NewToken},
      {{"token", "add", "b", "--expiry=31-12-2030", "--scope=read"}, "POST", "/api/tokens",
       R"({"name":"b","scope":"read","expiry":"31-12-2030"})", Show::NewToken},
      {{"token", "revoke", "b"}, "POST", "/api/tokens/revoke", R"({"name":"b"})", Show::Nothing},
      // After "--" a word that starts with "-" is a name.
      {{"block", "add", "--", "-web"}, "POST", "/api/add", R"({"name":"-web"})", Show::Nothing},
      // Quotes and backslashes in a name are escaped in the body.
      {{"block", "add", "a\"b\\"}, "POST", "/api/add", R"({"name":"a\"b\\"})", Show::Nothing},
  };
  for (const Case& c : cases) {
    const Command cmd = parsed(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // This is an assertion because calls[0] is read next, which would be undefined on an empty
    // list. It ends the test at the first row that fails it, and the joined words in the message
    // name that row.
    ASSERT_EQ(cmd.calls.size(), 1u) << line;
    EXPECT_EQ(cmd.calls[0].method, c.method) << line;
    EXPECT_EQ(cmd.calls[0].path, c.path) << line;
    EXPECT_EQ(cmd.calls[0].body, c.body) << line;
    EXPECT_EQ(cmd.show, c.show) << line;
  }
}

TEST(CtlArgs, StatusReadsEveryPart) {
  const Command cmd = parsed({"status"});
  std::vector<std::string> paths;
  for (const Call& c : cmd.calls) {
    EXPECT_EQ(c.method, "GET");
    paths.push_back(c.path);
  }
  // The order of the calls is fixed too, since the vectors are compared element by element. The
  // extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/store", "/api/settings", "/api/users", "/api/list",
                                             "/api/expiry/list"}));
  EXPECT_EQ(cmd.show, Show::Status);
}

// An option wins over the environment, and the environment over the default, which is the local
// address for the URL and empty for the token. Options may stand before or after the command and
// take their value as the next word or after an equals sign.
TEST(CtlArgs, URLAndTokenFromOptionOverEnvironment) {
  struct Case {
    Args args;
    std::map<std::string, std::string> env;
    // The URL is expected without its trailing slash: /console/ at the end of the environment's
    // value becomes /console. The call paths bring a leading slash of their own.
    std::string url, token;
    bool json;
  } cases[] = {
      {{"status"}, {}, "http://127.0.0.1:7200", "", false},
      {{"status"}, {{"ORVANE_URL", "https://plugin.example/console/"}, {"ORVANE_TOKEN", "t1"}},
       "https://plugin.example/console", "t1", false},
      {{"--url", "http://h:1", "status", "--token=t2", "--json"},
       {{"ORVANE_URL", "http://other:2"}, {"ORVANE_TOKEN", "t1"}}, "http://h:1", "t2", true},
      // An empty option still wins over the environment: no token is sent.
      {{"--token=", "status"}, {{"ORVANE_TOKEN", "t1"}}, "http://127.0.0.1:7200", "", false},
  };
  for (const Case& c : cases) {
    const Command cmd = parsed(c.args, c.env);
    EXPECT_EQ(cmd.options.url, c.url);
    EXPECT_EQ(cmd.options.token, c.token);
    EXPECT_EQ(cmd.options.json, c.json);
  }
}

// A request for help makes parse succeed even after a word that is no command, as in "nonsense
// --help". No calls may be left in the command then, so there is nothing to send.
TEST(CtlArgs, HelpAnywhere) {
  for (const Args& a : {Args{"--help"}, Args{"block", "-h"}, Args{"nonsense", "--help"}}) {
    const Command cmd = parsed(a);
    EXPECT_TRUE(cmd.help);
    EXPECT_TRUE(cmd.calls.empty());
  }
}

// Too few and too many words get the same usage text: both "block add" and "block add a b" are
// answered with "block add NAME".
TEST(CtlArgs, WrongCommandLinesRefused) {
  struct Case {
    Args args;
    std::string error;  // a part of the reason
  } cases[] = {
      {{}, "a command is needed"},
      {{"blok", "list"}, "unknown command blok"},
      {{"block"}, "block takes list, add, remove or rename"},
      {{"block", "add"}, "block add NAME"},
      {{"block", "add", "a", "b"}, "block add NAME"},
      {{"block", "rename", "a"}, "block rename OLD NEW"},
      {{"block", "list", "x"}, "block list"},
      {{"expiry", "set", "e"}, "expiry set NAME DD-MM-YYYY"},
      {{"allowlist", "maybe"}, "allowlist takes status, on or off"},
      {{"kill"}, "kill NAME"},
      {{"status", "now"}, "status"},
      {{"user", "update", "al"}, "user update needs a field"},
      {{"user", "promote", "al"}, "user takes list"},
      {{"token", "add", "b"}, "--scope read, edit, kill or admin"},
      {{"token", "add", "b", "--scope", "root"}, "--scope read, edit, kill or admin"},
      // An option of another command is refused, never ignored.
      {{"block", "add", "a", "--expiry", "01-02-2030"}, "--expiry is not an option of this command"},
      {{"user", "remove", "al", "--disabled"}, "--disabled is not an option of this command"},
      {{"token", "add", "b", "--scope", "read", "--ports", "1"}, "--ports is not an option of this command"},
      {{"status", "--verbose"}, "unknown option --verbose"},
      {{"status", "-v"}, "unknown option -v"},
      {{"status", "--url"}, "--url needs a value"},
      {{"status", "--json=yes"}, "--json takes no value"},
      {{"--url", "127.0.0.1:7200", "status"}, "must start with http:// or https://"},
      {{"--token", "a\r\nX-Evil: 1", "status"}, "line break"},
  };
  for (const Case& c : cases) {
    const std::string error = refusal(c.args);
    // Only a part of the message has to match, so the text around it can change without touching
    // the table.
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error << " want: " << c.error;
  }
}

}  // namespace
}  // namespace orvane::ctl_detail
