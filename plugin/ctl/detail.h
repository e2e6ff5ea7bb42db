// Internals of the ctl: the command line read into the API calls it makes
// (args.cpp), one call over libcurl (client.cpp), and the replies shown
// (ctl.cpp).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ctl_detail {

inline constexpr std::string_view kDefaultURL = "http://127.0.0.1:7200";

// Where and as whom the calls go, and how replies are shown.
struct Options {
  std::string url;     // the console's address, without a trailing "/"
  std::string token;   // sent as "Authorization: Bearer <token>"; "" sends none
  std::string cacert;  // a CA file for an https URL; "" uses the system's
  bool json = false;   // the API's JSON replies as they are
};

// One request to the API.
struct Call {
  std::string method;  // "GET" or "POST"
  std::string path;    // "/api/..."
  std::string body;    // the JSON body of a POST
};

// How a successful reply is shown without --json.
enum class Show {
  Nothing,      // a change: silence
  Names,        // {"names":[...]}: one name per line
  Expiry,       // {"items":[{"Name","Expiry"}]}: name TAB date
  Allowlist,    // {"expiryAllowlistOnly":b}: on or off
  Users,        // {"users":[...]}: name TAB state TAB expiry TAB ports TAB domains TAB subdomains
  Tokens,       // {"tokens":[...]}: name TAB scope TAB expiry TAB created TAB last used
  NewToken,     // {"token":...}: the token alone
  Killed,       // {"clientIP","instance"?}: the address cut
  KilledUser,   // {"clients":[...]}: one address per line
  Status,       // the replies of several calls summed up
};

struct Command {
  Options options;
  std::vector<Call> calls;  // made in order; the first refusal ends the run
  Show show = Show::Nothing;
  bool help = false;  // --help: the usage on standard output, no call
};

// Reads `env` for ORVANE_URL and ORVANE_TOKEN.
using EnvReader = std::function<std::string(const char*)>;

// The words after "ctl". False with the reason for a command line that is
// wrong; nothing is sent then.
bool parse(const std::vector<std::string>& args, const EnvReader& env, Command& out, std::string& error);

// What one call brought back.
struct Reply {
  bool reached = false;  // an HTTP reply came (false: refused connection, timeout, TLS failure, ...)
  long status = 0;
  std::string body;
  std::string error;     // why no reply came, or why it could not be read whole
};

// Makes one call; blocks until its reply or its time limit.
Reply send(const Options& options, const Call& call);

// The usage of the ctl, and its two lines after a usage error.
extern const char* const kUsage;
extern const char* const kShortUsage;

}  // namespace orvane::ctl_detail
