// The ctl's command line: options anywhere among the words (until "--"), the
// command's words, and from them the API calls to make and how their replies
// are shown. Everything the server checks itself (a name's form, a date, a
// port list) is left to it; only the shape of the command line is checked here.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugin/base/json.h"
#include "plugin/ctl/detail.h"

namespace orvane::ctl_detail {

// Turns the ctl's arguments into a Command and sends nothing itself. parse drives the work: split
// separates words from options, parse settles the URL, token and certificate file, plan maps the
// words to HTTP calls and a way to show the replies, and parse then refuses options that plan did
// not list as used. Each stage stops at its first mistake, writes it to the caller's error string
// and returns false, so the calls are handed over only when the whole line is sound.
const char* const kShortUsage =
    "usage: orvane-plugin ctl [--url URL] [--token TOKEN] [--json] COMMAND ...\n"
    "       (orvane-plugin ctl --help lists the commands)\n";

// Kept in step by hand: a verb or option added to plan has to be added here too, and the default
// URL is spelled out apart from kDefaultURL.
const char* const kUsage =
    "usage: orvane-plugin ctl [--url URL] [--token TOKEN] [--cacert FILE] [--json] COMMAND\n"
    "  block list | add NAME | remove NAME | rename OLD NEW\n"
    "  expiry list | set NAME DD-MM-YYYY | remove NAME\n"
    "  allowlist status | on | off\n"
    "  kill NAME\n"
    "  user list | add NAME [FIELDS] | update NAME FIELDS | rotate NAME | remove NAME\n"
    "       | disable NAME | enable NAME | kill NAME\n"
    "    FIELDS: --expiry DD-MM-YYYY --ports LIST --domains LIST --subdomains LIST\n"
    "            --note TEXT --disabled  (an empty value clears a field)\n"
    "  token list | add NAME --scope read|edit|kill|admin [--expiry DD-MM-YYYY] | revoke NAME\n"
    "  status\n"
    "URL from --url or ORVANE_URL (default http://127.0.0.1:7200), TOKEN from --token or\n"
    "ORVANE_TOKEN. --json prints the plugin's JSON replies as they are.\n"
    "Exit status: 0 done, 1 refused by the plugin, 2 wrong command line, 3 plugin not reached.\n";

namespace {

// Options that take a value; every other option is a flag.
bool takesValue(std::string_view name) {
  // A name missing both here and in isFlag is refused by split as unknown, so a new option starts
  // in one of the two and is then listed in Plan::used by the commands that take it.
  static constexpr std::string_view kValued[] = {"url", "token", "cacert", "expiry", "ports",
                                                 "domains", "subdomains", "note", "scope"};
  return std::find(std::begin(kValued), std::end(kValued), name) != std::end(kValued);
}

bool isFlag(std::string_view name) { return name == "json" || name == "help" || name == "disabled"; }

// The command line split: its words and its options (the last of a name wins).
struct Split {
  std::vector<std::string> words;
  // A flag is stored with an empty value, so presence is what counts. The transparent std::less<>
  // lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> options;
};

// Walks the arguments once, by index, because an option may consume the argument after it. On
// failure `out` keeps what was gathered so far.
bool split(const std::vector<std::string>& args, Split& out, std::string& error) {
  bool optionsEnd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as words. A name that starts with a dash has to come
    // after "--": "kill -- -bob" gives the words "kill" and "-bob", while "kill -bob" is an
    // unknown option.
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      out.words.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    if (a == "-h") {
      out.options["help"] = "";
      continue;
    }
    if (!a.starts_with("--")) {
      error = "unknown option " + a;
      return false;
    }
    std::string name = a.substr(2), value;
    // Only the first '=' separates, so "--note=a=b" gives the name "note" and the value "a=b".
    const std::size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (takesValue(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          error = "--" + name + " needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like: "--note --json" sets the note to
        // "--json" and leaves the json flag unset.
        value = args[++i];
      }
    } else if (isFlag(name)) {
      if (inlineValue) {
        error = "--" + name + " takes no value";
        return false;
      }
    } else {
      error = "unknown option --" + name;
      return false;
    }
    out.options[name] = value;
  }
  return true;
}

// A comma-separated list: each item trimmed of blanks, empty items dropped.
json::Array listOf(std::string_view text) {
  // "a, ,b" gives ["a","b"]. Empty text gives an empty array, which still goes into the request
  // and is how "--domains=" clears the field.
  json::Array items;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

Call post(std::string path, std::vector<json::Member> body) {
  return Call{"POST", std::move(path), json::compact(json::record(std::move(body)))};
}
Call get(std::string path) { return Call{"GET", std::move(path), {}}; }

// The command's calls from its words (group, verb, arguments) and options.
// `used` names the command options the command takes; any other given is an error.
struct Plan {
  std::vector<Call> calls;
  Show show = Show::Nothing;
  // Filled with the names a command accepts, given or not; parse compares the options actually
  // present against it.
  std::vector<std::string_view> used;
};

// Some branches build the call first and return the result of words(), others check the count
// first. Either way a false return leaves `p` possibly half filled, and parse drops it.
bool plan(const std::vector<std::string>& w, const Split& s, Plan& p, std::string& error) {
  const std::string group = w.empty() ? "" : w[0];
  const std::string verb = w.size() > 1 ? w[1] : "";
  // The number of words a command takes, group and verb included.
  auto words = [&](std::size_t n, std::string_view form) {
    // The count is exact, so a surplus word is refused as well as a missing one: "block add a b"
    // has four words where three are expected.
    if (w.size() == n) return true;
    error = "expected: orvane-plugin ctl " + std::string(form);
    return false;
  };
  auto opt = [&](std::string_view name) -> std::optional<std::string> {
    // Keeps an absent option (nullopt) apart from one given empty (""), since the first leaves a
    // field alone and the second clears it.
    auto it = s.options.find(name);
    if (it == s.options.end()) return std::nullopt;
    return it->second;
  };
  if (group == "block") {
    if (verb == "list") {
      p.calls = {get("/api/list")};
      p.show = Show::Names;
      return words(2, "block list");
    }
    if (verb == "add" || verb == "remove") {
      // The body is built before the word count is checked, hence the guard on w[2]; with the name
      // missing, words() returns false and this call is dropped.
      p.calls = {post(verb == "add" ? "/api/add" : "/api/remove", {{"name", w.size() > 2 ? w[2] : ""}})};
      return words(3, "block " + verb + " NAME");
    }
    if (verb == "rename") {
      if (!words(4, "block rename OLD NEW")) return false;
      p.calls = {post("/api/rename", {{"oldName", w[2]}, {"newName", w[3]}})};
      return true;
    }
    error = "block takes list, add, remove or rename";
    return false;
  }
  if (group == "expiry") {
    if (verb == "list") {
      p.calls = {get("/api/expiry/list")};
      p.show = Show::Expiry;
      return words(2, "expiry list");
    }
    if (verb == "set") {
      if (!words(4, "expiry set NAME DD-MM-YYYY")) return false;
      p.calls = {post("/api/expiry/add", {{"name", w[2]}, {"expiry", w[3]}})};
      return true;
    }
    if (verb == "remove") {
      p.calls = {post("/api/expiry/remove", {{"name", w.size() > 2 ? w[2] : ""}})};
      return words(3, "expiry remove NAME");
    }
    error = "expiry takes list, set or remove";
    return false;
  }
  if (group == "allowlist") {
    if (verb == "status") {
      p.calls = {get("/api/settings")};
      p.show = Show::Allowlist;
      return words(2, "allowlist status");
    }
    if (verb == "on" || verb == "off") {
      p.calls = {post("/api/settings", {{"expiryAllowlistOnly", verb == "on"}})};
      return words(2, "allowlist " + verb);
    }
    error = "allowlist takes status, on or off";
    return false;
  }
  if (group == "kill") {
    // This group has no verb: the second word is the name itself.
    if (!words(2, "kill NAME")) return false;
    p.calls = {post("/api/kill", {{"name", w[1]}})};
    p.show = Show::Killed;
    return true;
  }
  if (group == "user") {
    if (verb == "list") {
      p.calls = {get("/api/users")};
      p.show = Show::Users;
      return words(2, "user list");
    }
    if (verb == "add" || verb == "update") {
      if (!words(3, "user " + verb + " NAME [FIELDS]")) return false;
      std::vector<json::Member> body{{"name", w[2]}};
      // Only the options given enter the body, so an update names just the fields to change. These
      // three go as strings, the next two as arrays.
      for (std::string_view field : {"expiry", "ports", "note"}) {
        p.used.push_back(field);
        if (auto v = opt(field)) body.push_back({std::string(field), *v});
      }
      for (std::string_view field : {"domains", "subdomains"}) {
        p.used.push_back(field);
        if (auto v = opt(field)) body.push_back({std::string(field), listOf(*v)});
      }
      p.used.push_back("disabled");
      if (opt("disabled")) body.push_back({"disabled", true});
      // The body always holds the name, so a size of 1 means that no field was given. "user add"
      // has no such check: a name alone is enough.
      if (verb == "update" && body.size() == 1) {
        error = "user update needs a field to change (--expiry, --ports, --domains, --subdomains, --note, --disabled)";
        return false;
      }
      p.calls = {post("/api/users/" + verb, std::move(body))};
      p.show = verb == "add" ? Show::NewToken : Show::Nothing;
      return true;
    }
    // disable and enable share the update route and differ only in the boolean added to the body
    // below.
    static const std::map<std::string, std::string, std::less<>> kNamed = {
        {"rotate", "/api/users/token"}, {"remove", "/api/users/remove"}, {"disable", "/api/users/update"},
        {"enable", "/api/users/update"}, {"kill", "/api/users/kill"}};
    if (auto it = kNamed.find(verb); it != kNamed.end()) {
      if (!words(3, "user " + verb + " NAME")) return false;
      std::vector<json::Member> body{{"name", w[2]}};
      if (verb == "disable" || verb == "enable") body.push_back({"disabled", verb == "disable"});
      p.calls = {post(it->second, std::move(body))};
      p.show = verb == "rotate" ? Show::NewToken : verb == "kill" ? Show::KilledUser : Show::Nothing;
      return true;
    }
    error = "user takes list, add, update, rotate, remove, disable, enable or kill";
    return false;
  }
  if (group == "token") {
    if (verb == "list") {
      p.calls = {get("/api/tokens")};
      p.show = Show::Tokens;
      return words(2, "token list");
    }
    if (verb == "add") {
      if (!words(3, "token add NAME --scope read|edit|kill|admin [--expiry DD-MM-YYYY]")) return false;
      p.used = {"scope", "expiry"};
      const std::optional<std::string> scope = opt("scope");
      // The scope is matched exactly, so "Read" or an empty value is refused here, before any
      // request is made.
      if (!scope || (*scope != "read" && *scope != "edit" && *scope != "kill" && *scope != "admin")) {
        error = "token add needs --scope read, edit, kill or admin";
        return false;
      }
      std::vector<json::Member> body{{"name", w[2]}, {"scope", *scope}};
      if (auto v = opt("expiry")) body.push_back({"expiry", *v});
      p.calls = {post("/api/tokens", std::move(body))};
      p.show = Show::NewToken;
      return true;
    }
    if (verb == "revoke") {
      p.calls = {post("/api/tokens/revoke", {{"name", w.size() > 2 ? w[2] : ""}})};
      return words(3, "token revoke NAME");
    }
    error = "token takes list, add or revoke";
    return false;
  }
  if (group == "status") {
    p.calls = {get("/api/store"), get("/api/settings"), get("/api/users"), get("/api/list"), get("/api/expiry/list")};
    p.show = Show::Status;
    return words(1, "status");
  }
  error = group.empty() ? "a command is needed" : "unknown command " + group;
  return false;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The order matters: help comes before the checks on the URL, token and words, and the command's
// options are judged only after plan has filled `used`.
bool parse(const std::vector<std::string>& args, const EnvReader& env, Command& out, std::string& error) {
  out = Command{};
  Split s;
  if (!split(args, s, error)) return false;
  // Help wins over a missing command or a bad ORVANE_URL, but not over an error from split:
  // "--help --bogus" still fails.
  if (s.options.contains("help")) {
    out.help = true;
    return true;
  }
  Options& o = out.options;
  o.json = s.options.contains("json");
  auto pick = [&](const char* option, const char* variable) {
    auto it = s.options.find(option);
    // An option given empty still hides the variable: "--url=" leads to the default URL even when
    // ORVANE_URL is set.
    return it != s.options.end() ? it->second : env(variable);
  };
  o.url = pick("url", "ORVANE_URL");
  if (o.url.empty()) o.url = kDefaultURL;
  while (o.url.size() > 1 && o.url.back() == '/') o.url.pop_back();
  if (!o.url.starts_with("http://") && !o.url.starts_with("https://")) {
    error = "the URL must start with http:// or https:// (" + o.url + ")";
    return false;
  }
  o.token = pick("token", "ORVANE_TOKEN");
  // In HTTP a line break ends a header line, so a token read from a file with its final newline is
  // refused, not trimmed.
  if (hasLineBreak(o.token) || hasLineBreak(o.url)) {
    error = "the URL and the token cannot hold a line break";
    return false;
  }
  if (auto it = s.options.find("cacert"); it != s.options.end()) o.cacert = it->second;

  Plan p;
  if (!plan(s.words, s, p, error)) return false;
  // The options of one command given to another are a mistake, never ignored.
  for (const auto& [name, value] : s.options) {
    // These four suit every command. Anything else must be in `used`: "block list --note x" is
    // refused, and so is "user disable bob --disabled", whose verb already says it.
    if (name == "url" || name == "token" || name == "cacert" || name == "json") continue;
    if (std::find(p.used.begin(), p.used.end(), name) == p.used.end()) {
      error = "--" + name + " is not an option of this command";
      return false;
    }
  }
  out.calls = std::move(p.calls);
  out.show = p.show;
  return true;
}

}  // namespace orvane::ctl_detail
