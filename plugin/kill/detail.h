// Internals shared by the files of the kill folder: the stop flag, the rule
// program runner, the firewall journal and the pieces of the dashboard lookup
// and the rule. Nothing outside plugin/kill includes this (tests reach it
// through kill_testing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/dashboard.h"
#include "plugin/kill/kill.h"

namespace orvane::kill_detail {

// True once stopKills has begun; never false again in a process (tests reset it
// through kill_testing.h).
bool stopping();
// Wakes every kill in its pause so that it sees stopping() and ends it.
void endPauses();

// Runs `program` (looked up on PATH) with `args`, no shell, output discarded,
// and waits for it. Error text, empty when it ran and exited with status 0.
std::string runQuiet(const std::string& program, const std::vector<std::string>& args);

// One firewall rule as the journal keeps it.
struct JournalRule {
  std::string program;  // "iptables" or "ip6tables"
  std::string ip;
  std::int64_t port = 0;
  bool operator==(const JournalRule&) const = default;
};

// The delete command line of `rule`, for the log.
std::string describeDelete(const JournalRule& rule);
// Runs the delete of `rule`, retried a few times with a short pause. Error text
// of the last attempt, empty once one succeeded.
std::string deleteRule(const JournalRule& rule);

// The journal file in pluginDir().
std::string journalPath();
// Records the rule (the file holds it when this returns empty). Error text when
// the file could not be written; the rule is then not recorded.
std::string journalAdd(const JournalRule& rule);
// Removes one record of the rule and rewrites the file; a failure is logged.
void journalRemove(const JournalRule& rule);

// The journal file's text for these rules, and back. Decoding fails on text
// that is not such a document.
std::string journalText(const std::vector<JournalRule>& rules);
bool parseJournal(std::string_view text, std::vector<JournalRule>& rules, std::string& error);

// ---------------------------------------------------------------------------
// Pieces of the dashboard lookup and the firewall rule.

// The dashboard's settings and its GET live in base (the live poller asks it
// too); the kill's names for them.
inline constexpr std::string_view kDashboardPasswordFile = dashboard::kPasswordFile;
inline std::string readDashboardPasswordFile(const std::string& path) { return dashboard::readPasswordFile(path); }
using dashboard::urlForLog;
inline std::string proxyPathSegment(std::string_view name) { return dashboard::pathSegment(name); }

// Upper bound on a dashboard reply body; a longer one is an error.
inline constexpr std::size_t kMaxDashboardReply = dashboard::kMaxReply;

// Reading the two dashboard replies (status 200 bodies). `error` non-empty when
// the body is not JSON of the expected kind.
struct ClientIDResult {
  std::string id;     // empty: the record names no client
  std::string error;
};
ClientIDResult clientIDFromProxyReply(std::string_view body);
// The reply to `clientID`'s lookup in the client list: Ok with the address,
// NotFound, or DashboardReply with `why` when the body is not JSON.
ClientIPResult clientIPFromClientsReply(std::string_view body, std::string_view clientID);
// The distinct addresses of `user`'s online clients in the client list (those
// with "user" equal to it, "online" true and an address), in list order:
// Ok with at least one, UserOffline with none, DashboardReply with `why` when
// the body is not JSON.
UserClientsResult userIPsFromClientsReply(std::string_view body, std::string_view user);

// How a user kill is named in its log lines: kill user="alice" ...
void logUserKillFailure(std::string_view user, KillStatus status, std::string_view url, long httpStatus,
                        std::string_view clientIP, std::string_view error);

// Where a rule for a client address goes: the program and the address as the
// rule names it. "iptables" for a literal IPv4 address in dotted-decimal form
// and for an IPv4-mapped IPv6 address (named by its IPv4 form); "ip6tables"
// for any other literal IPv6 address (named in its canonical form). Both empty
// for anything else (host names, networks, zone ids, option-like text), which
// is never run.
struct FirewallTarget {
  std::string program;
  std::string address;
};
FirewallTarget firewallTargetFor(std::string_view ip);
// The twelve arguments of the insert (`insert` true) or delete rule.
std::vector<std::string> firewallRuleArgs(bool insert, std::string_view ip, std::int64_t port);

// ---- The dashboard watch
// One GET of the dashboard's /api/serverinfo: true when any HTTP reply came;
// false with why not. Cut short by stopping().
bool dashboardAnswers(std::string& why);

// How often the watch asks, and how long no reply is news. Shorter values
// from ORVANE_TEST_DASHBOARD_WATCH="everyMs,downForMs" (tests).
struct WatchTimes {
  std::chrono::milliseconds every{15000};
  std::chrono::milliseconds downFor{60000};
};
WatchTimes watchTimes();

// What the watch makes of each answer, by the service's steady clock: Down
// once the dashboard has not answered for more than `downFor` since the first
// probe it missed (told once), Back at the first answer after a Down.
class DashboardWatchState {
 public:
  enum class News : std::uint8_t { None, Down, Back };
  News step(bool answered, std::chrono::steady_clock::time_point now, std::chrono::milliseconds downFor);
  // Since when it has not answered (meaningful while failing()).
  std::chrono::steady_clock::time_point since() const { return since_; }
  bool failing() const { return failing_; }

 private:
  bool failing_ = false;
  bool told_ = false;
  std::chrono::steady_clock::time_point since_{};
};

}  // namespace orvane::kill_detail
