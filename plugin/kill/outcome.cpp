// A whole kill, from the proxy name to the answer: the dashboard lookup, the
// kick, and for a kill that fails one log line that says why. Also the reply
// text and metrics label of every way a kill can end.
#include <string>
#include <string_view>

#include "plugin/base/log.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"

namespace orvane {

namespace {

struct ResultText {
  KillResult result;
  std::string_view reply;
  std::string_view label;
};

// The dashboard failures keep the lookup's general text in front, so a
// client that knows only that text still recognises them.
constexpr ResultText kResults[] = {
    {KillResult::Ok, "", "ok"},
    {KillResult::NotFound, "Proxy offline or not found", "not_found"},
    {KillResult::DashboardUnreachable, "Failed to fetch client IP: dashboard unreachable", "dashboard_unreachable"},
    {KillResult::DashboardTimeout, "Failed to fetch client IP: dashboard did not answer in time", "dashboard_timeout"},
    {KillResult::DashboardAuth,
     "Failed to fetch client IP: dashboard refused the credentials (FRPS_USER / FRPS_PASSWORD)", "dashboard_auth"},
    {KillResult::DashboardStatus, "Failed to fetch client IP: dashboard answered with an error status",
     "dashboard_status"},
    {KillResult::DashboardReply, "Failed to fetch client IP: unexpected dashboard reply", "dashboard_reply"},
    {KillResult::KillFailed, "Failed to kill (need root?)", "kill_failed"},
    {KillResult::RuleStayed, "Failed to remove the firewall rule", "rule_stayed"},
    {KillResult::Stopping, "Plugin is stopping", "refused"},
};

const ResultText& entry(KillResult r) {
  for (const auto& e : kResults)
    if (e.result == r) return e;
  return kResults[0];
}

// "kill name="web" result=dashboard_auth url="http://…/api/proxies/web" status=401"
void logFailure(std::string_view name, KillResult result, const ClientIPResult* lookup, std::string_view clientIP,
                std::string_view error) {
  std::string line = "kill name=" + quote(name) + " result=";
  line += result == KillResult::Stopping ? std::string_view("stopping") : killOutcomeLabel(result);
  if (lookup != nullptr) {
    if (!lookup->url.empty()) line += " url=" + quote(lookup->url);
    if (lookup->status != 0) line += " status=" + std::to_string(lookup->status);
  }
  if (!clientIP.empty()) line += " clientIP=" + quote(clientIP);
  if (!error.empty()) line += " error=" + quote(error);
  if (result == KillResult::NotFound || result == KillResult::Stopping) logWarning(line);
  else logError(line);
}

}  // namespace

std::string_view killReplyText(KillResult r) { return entry(r).reply; }
std::string_view killOutcomeLabel(KillResult r) { return entry(r).label; }

std::string_view killOutcomeLabelOfReply(bool ok, std::string_view error) {
  if (ok) return "ok";
  for (const auto& e : kResults)
    if (e.result != KillResult::Ok && e.reply == error) return e.label;
  return "refused";
}

KillOutcome killProxy(std::string_view proxyName) {
  ClientIPResult found = fetchClientIPForProxy(proxyName);
  if (found.result != KillResult::Ok) {
    logFailure(proxyName, found.result, &found, "", found.why);
    return {found.result, ""};
  }
  if (firewallProgramFor(found.ip).empty()) {
    // Never handed to iptables: the dashboard's answer is not an address.
    logFailure(proxyName, KillResult::DashboardReply, &found, found.ip, "clientIP is not a literal IP address");
    return {KillResult::DashboardReply, ""};
  }
  const KickResult kick = killClientConnections(found.ip, getFrpsBindPort());
  if (kick.error.empty()) return {KillResult::Ok, found.ip};
  const KillResult result = kick.ruleStayed          ? KillResult::RuleStayed
                            : kill_detail::stopping() ? KillResult::Stopping
                                                      : KillResult::KillFailed;
  logFailure(proxyName, result, nullptr, found.ip, kick.error);
  return {result, ""};
}

}  // namespace orvane
