// Cutting a proxy client's connections: the frps dashboard lookup of the
// client's address, the temporary firewall reset rule, the bounded lane the
// kills run on, and the journal that lets no rule outlive its kill. The lookup
// and the kick block for seconds; they run on the kill lane, off the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/http/http.h"

namespace orvane {

std::string getDashboardURL();
std::string getDashboardUser();
std::string getDashboardPassword();

// How a kill ended. Each has its own reply text and metrics label, and every
// failure its own log line.
enum class KillResult {
  Ok,
  NotFound,              // the dashboard does not know the proxy, or no client with an address serves it
  DashboardUnreachable,  // no HTTP reply: connection refused, unknown host, TLS failure
  DashboardTimeout,      // no complete reply within the time limit
  DashboardAuth,         // 401 or 403: FRPS_USER / FRPS_PASSWORD refused
  DashboardStatus,       // any other status than 200 (but 404 for the proxy)
  DashboardReply,        // a reply that is not what the dashboard sends
  KillFailed,            // the firewall rule could not be inserted
  RuleStayed,            // the rule went in but could not be removed
  Stopping,              // an orderly stop cut the kill short
};
// The reply's `error` text, and the `outcome` label of orvane_kills_total.
std::string_view killReplyText(KillResult r);
std::string_view killOutcomeLabel(KillResult r);
// The label of a kill reply: "ok", the label of the failure whose text
// `error` is, or "refused" for any other refusal (bad request, lane full).
std::string_view killOutcomeLabelOfReply(bool ok, std::string_view error);

struct ClientIPResult {
  std::string ip;                               // set when result is Ok
  KillResult result = KillResult::NotFound;
  std::string url;   // the request that decided a failure, without credentials
  long status = 0;   // its HTTP status, when a reply came
  std::string why;   // the client's error, or what was wrong with the reply
};
ClientIPResult fetchClientIPForProxy(std::string_view proxyName);

std::int64_t getFrpsBindPort();

struct KickResult {
  // Empty on success: the rule went in, was held for the pause (or until
  // stopKills cut it short) and was removed again.
  std::string error;
  // The rule went in but could not be removed; it is still journalled and is
  // removed at the next start.
  bool ruleStayed = false;
};
// Returns after the rule has been removed again. Kills of the same address and
// port at the same time share one rule: it stays until the last of them has
// held it for the pause, and all of them answer after it is gone.
KickResult killClientConnections(std::string_view ip, std::int64_t port);

// ---------------------------------------------------------------------------
// The kill lane. At most kKillsRunning kills run at once and kKillsWaiting wait
// for a turn; a kill beyond that is answered at once with
// {"error":"Too many kills in progress","ok":false}.
inline constexpr std::size_t kKillsRunning = 16;
inline constexpr std::size_t kKillsWaiting = 64;

struct KillTask {
  std::function<void()> run;                // carries out the kill and answers
  std::function<bool()> gone;               // true once no one waits for the answer; may be empty
  std::function<void(Response&&)> answer;   // answers without running the kill
};
// Runs the task on the lane, queues it, or answers it at once when the lane is
// full or stopping. A waiting task whose client has gone by the time it reaches
// the front is answered without running.
void submitKill(KillTask task);

// A whole kill: the lookup, then the kick. A failure writes one log line with
// the proxy name, the result label, and the URL and status or error that
// decided it.
struct KillOutcome {
  KillResult result = KillResult::Ok;
  std::string clientIP;  // on success
};
KillOutcome killProxy(std::string_view proxyName);

// Orderly stop: refuses new kills, answers the waiting ones, ends every kill in
// its pause early (its rule is deleted before this returns) and aborts
// dashboard lookups in flight. Waits at most kStopKillsWaitMs for the running
// kills to finish. Called once the server no longer accepts connections, while
// the transport that `KillTask::answer` and `run` reply through still exists
// (the answers of waiting and cut-short kills are given from inside this call).
inline constexpr auto kStopKillsWaitMs = 5000;
void stopKills();

// Start-up: deletes every firewall rule that the journal in pluginDir() still
// holds (left by a run that ended inside a kill), logs each, and empties the
// journal. Called once at start, after initSettings and before serving.
void clearJournalledRules();

// ---------------------------------------------------------------------------
// Pieces of the lookup and the kick, also used by the unit tests.

// Name of the install-time file in pluginDir() that holds the dashboard
// password used when FRPS_PASSWORD is empty.
inline constexpr std::string_view kDashboardPasswordFile = "dashboard_password";
// First line of the file without its line end; "" when it cannot be read.
std::string readDashboardPasswordFile(const std::string& path);

// `url` without the user name and password it may carry, for the log.
std::string urlForLog(std::string_view url);

// One URL path segment: bytes other than A-Z a-z 0-9 - . _ ~ become %XX.
std::string proxyPathSegment(std::string_view name);

// Upper bound on a dashboard reply body; a longer one is an error.
inline constexpr std::size_t kMaxDashboardReply = 4u << 20;

// Reading the two dashboard replies (status 200 bodies). `error` non-empty when
// the body is not JSON of the expected kind.
struct ClientIDResult {
  std::string id;     // empty: the record names no client
  std::string error;
};
// The reply to `clientID`'s lookup in the client list: Ok with the address,
// NotFound, or DashboardReply with `why` when the body is not JSON.
ClientIDResult clientIDFromProxyReply(std::string_view body);
ClientIPResult clientIPFromClientsReply(std::string_view body, std::string_view clientID);

// Program that manages rules for `ip`: "iptables" for a literal IPv4 address in
// dotted-decimal form, "ip6tables" for a literal IPv6 address, "" for anything
// else (host names, networks, option-like text), which is never run.
std::string firewallProgramFor(std::string_view ip);
// The twelve arguments of the insert (`insert` true) or delete rule.
std::vector<std::string> firewallRuleArgs(bool insert, std::string_view ip, std::int64_t port);

}  // namespace orvane
