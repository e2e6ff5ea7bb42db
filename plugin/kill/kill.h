// Cutting a proxy client's connections: the frps dashboard lookup of the
// client's address, the temporary firewall reset rule, the bounded lane the
// kills run on, and the journal that lets no rule outlive its kill. The lookup
// and the kill block for seconds; they run on the kill lane, off the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/dashboard.h"
#include "plugin/http/http.h"

namespace orvane {

// The dashboard's settings (getDashboardURL, getDashboardUser,
// getDashboardPassword) are in plugin/base/dashboard.h, shared with the live
// poller.

// How a kill ended. Each has its own reply text and metrics label, and every
// failure its own log line.
enum class KillStatus {
  Ok,
  NotFound,              // the dashboard does not know the proxy, or no client with an address serves it
  DashboardUnreachable,  // no HTTP reply: connection refused, unknown host, TLS failure
  DashboardTimeout,      // no complete reply within the time limit
  DashboardAuth,         // 401 or 403: FRPS_USER / FRPS_PASSWORD refused
  DashboardStatus,       // any other status than 200 (but 404 for the proxy)
  DashboardReply,        // a reply that is not what the dashboard sends
  BadAddress,            // the dashboard's client address is not a literal IP address
  KillFailed,            // the firewall rule could not be inserted
  RuleStayed,            // the rule went in but could not be removed
  Stopping,              // an orderly stop cut the kill short
  // A fleet kill that no live instance can settle: the instance that claimed
  // it, or one that had not yet answered, left the fleet (its lease ran out).
  ClaimantLost,
  InstanceLost,
  // A user kill: the dashboard lists no online client of the user.
  UserOffline,
  // A fleet user kill that a live instance did not answer in time.
  NoAnswer,
};
// The reply's `error` text, and the `outcome` label of orvane_kills_total.
std::string_view killReplyText(KillStatus s);
std::string_view killOutcomeLabel(KillStatus s);
// Every outcome label a kill can be counted under ("refused" included: a kill
// refused before it runs).
std::vector<std::string_view> killOutcomeLabels();

struct ClientIPResult {
  std::string ip;                               // set when result is Ok
  KillStatus result = KillStatus::NotFound;
  std::string url;   // the request that decided a failure, without credentials
  long status = 0;   // its HTTP status, when a reply came
  std::string why;   // the client's error, or what was wrong with the reply
};
// `goOn`, when given, is asked between the two requests: false ends the
// lookup there (result Stopping), before the client list is asked for.
ClientIPResult fetchClientIPForProxy(std::string_view proxyName, const std::function<bool()>& goOn = {});

std::int64_t getFrpsBindPort();

// ---------------------------------------------------------------------------
// The dashboard watch: when a dashboard is set, a thread of its own asks it
// every 15 s, while a webhook takes the dashboard events
// (GET /api/serverinfo) and raises DashboardDown once it has given no reply
// for more than a minute, DashboardBack at its first reply after that. Any
// HTTP reply counts as one (a 401 is a dashboard that answers).
void startDashboardWatch();
void stopDashboardWatch();

enum class KillFailure {
  None,        // the rule went in, was held for the pause (or until stopKills
               // cut it short) and was removed again
  BadAddress,  // the address is not a literal IP address; nothing was run
  Firewall,    // the rule could not be put in (no root?), or the plugin is stopping
  RuleStayed,  // the rule went in but could not be removed; it is still
               // journalled and is removed at the next start
};
struct KillResult {
  KillFailure failure = KillFailure::None;
  std::string error;  // what went wrong, for the log; empty on success
};
// Returns after the rule has been removed again. Kills of the same address and
// port at the same time share one rule: it stays until the last of them has
// held it for the pause, and all of them answer after it is gone.
// An IPv4-mapped IPv6 address (::ffff:192.0.2.7) is killed as the IPv4 address
// it stands for, since that is how its packets reach the firewall.
KillResult killClientConnections(std::string_view ip, std::int64_t port);

// ---------------------------------------------------------------------------
// Cutting off every online frpc of one frpc user: the dashboard's client list
// read once, then one rule per distinct address, all held at the same time.
struct UserClientsResult {
  std::vector<std::string> ips;  // the distinct addresses of the user's online clients
  KillStatus result = KillStatus::UserOffline;
  std::string url;
  long status = 0;
  std::string why;
};
UserClientsResult fetchUserClientIPs(std::string_view user, const std::function<bool()>& goOn = {});

// Where a user kill cut, or tried to.
struct UserKillCut {
  std::string instance;  // "" on a single host
  std::string clientIP;
};
struct UserKillOutcome {
  std::string error;  // the first failure's text; "" when every address was cut
  std::string outcome = "ok";
  std::vector<UserKillCut> cut;  // the addresses cut, also when another one failed
};
// The lookup and the kicks on this host (the kicks run side by side, so that
// the user's frpcs are all cut within one pause).
UserKillOutcome killUserHere(std::string_view user);
// The kicks alone, of addresses already looked up for that user.
UserKillOutcome kickUserClients(std::string_view user, const std::vector<std::string>& ips);
// Through the router when one is installed (every instance cuts the user's
// clients of its own frps), else here.
UserKillOutcome killUser(std::string_view user);

// ---------------------------------------------------------------------------
// One kill as the console asks it: the lookup and then the kick, here or, with
// a fleet sharing its policy, on whichever instance's frps has the proxy.
struct KillOutcome {
  std::string error;     // the console's message; "" on success
  std::string clientIP;  // on success
  std::string instance;  // the fleet instance that acted; "" on a single host
  // The metric label (killOutcomeLabel of how it ended).
  std::string outcome = "ok";
};
// The lookup and the kick on this host, with the console's messages. A
// failure writes one log line with the proxy name, the result label, and the
// URL and status or error that decided it.
KillOutcome killProxyHere(std::string_view name);
// The kick alone, of a client address already looked up for that proxy.
KillOutcome kickClient(std::string_view proxyName, const std::string& ip);
// Carries a kill to the instance that has the proxy.
class KillRouter {
 public:
  virtual ~KillRouter() = default;
  virtual KillOutcome kill(std::string_view name) = 0;
  virtual UserKillOutcome killUser(std::string_view user) = 0;
};
// nullptr: kills run here.
void useKillRouter(KillRouter* router);
// Through the router when one is installed, else here.
KillOutcome killProxy(std::string_view name);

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

// Orderly stop: refuses new kills, answers the waiting ones, ends every kill in
// its pause early (its rule is deleted before this returns) and aborts
// dashboard lookups in flight. Waits at most kStopKillsWaitMs for the running
// kills to finish. Called once the server no longer accepts connections, while
// the transport that `KillTask::answer` and `run` reply through still exists
// (the answers of waiting and cut-short kills are given from inside this call).
inline constexpr auto kStopKillsWaitMs = 5000;
void stopKills();
// After stopKills, once the server has returned: waits for the lane's threads
// to end and joins them (a kill still running ends within its own time
// limits), so that none outlives the stop.
void joinKills();

// Start-up: deletes every firewall rule that the journal in pluginDir() still
// holds (left by a run that ended inside a kill), logs each, and empties the
// journal. Called once at start, after initSettings and before serving.
void clearJournalledRules();

}  // namespace orvane
