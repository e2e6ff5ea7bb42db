// A whole kill, from the proxy name to the answer: the dashboard lookup, the
// kick, and for a kill that fails one log line that says why. Also the reply
// text and metrics label of every way a kill can end.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/log.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"

namespace orvane {

namespace {

struct ResultText {
  KillStatus status;
  std::string_view reply;
  std::string_view label;
};

// The dashboard failures keep the lookup's general text in front, so a
// client that knows only that text still recognises them.
constexpr ResultText kResults[] = {
    {KillStatus::Ok, "", "ok"},
    {KillStatus::NotFound, "Proxy offline or not found", "not_found"},
    {KillStatus::DashboardUnreachable, "Failed to fetch client IP: dashboard unreachable", "dashboard_unreachable"},
    {KillStatus::DashboardTimeout, "Failed to fetch client IP: dashboard did not answer in time", "dashboard_timeout"},
    {KillStatus::DashboardAuth,
     "Failed to fetch client IP: dashboard refused the credentials (FRPS_USER / FRPS_PASSWORD)", "dashboard_auth"},
    {KillStatus::DashboardStatus, "Failed to fetch client IP: dashboard answered with an error status",
     "dashboard_status"},
    {KillStatus::DashboardReply, "Failed to fetch client IP: unexpected dashboard reply", "dashboard_reply"},
    {KillStatus::BadAddress, "Client address is not a usable IP address", "dashboard_reply"},
    {KillStatus::KillFailed, "Failed to kill (need root?)", "kill_failed"},
    {KillStatus::RuleStayed, "Failed to remove the firewall rule", "rule_stayed"},
    {KillStatus::ClaimantLost, "Kill not confirmed: the instance that had the proxy left the fleet during the kill",
     "instance_lost"},
    {KillStatus::InstanceLost, "Kill not confirmed: an instance left the fleet before it answered", "instance_lost"},
    {KillStatus::Stopping, "Plugin is stopping", "refused"},
};

const ResultText& entry(KillStatus s) {
  for (const auto& e : kResults)
    if (e.status == s) return e;
  return kResults[0];
}

// "kill name="web" result=dashboard_auth url="http://…/api/proxies/web" status=401"
void logFailure(std::string_view name, KillStatus status, const ClientIPResult* lookup, std::string_view clientIP,
                std::string_view error) {
  std::string line = "kill name=" + quote(name) + " result=";
  line += status == KillStatus::Stopping ? std::string_view("stopping") : killOutcomeLabel(status);
  if (lookup != nullptr) {
    if (!lookup->url.empty()) line += " url=" + quote(lookup->url);
    if (lookup->status != 0) line += " status=" + std::to_string(lookup->status);
  }
  if (!clientIP.empty()) line += " clientIP=" + quote(clientIP);
  if (!error.empty()) line += " error=" + quote(error);
  if (status == KillStatus::NotFound || status == KillStatus::Stopping) logWarning(line);
  else logError(line);
}

}  // namespace

std::string_view killReplyText(KillStatus s) { return entry(s).reply; }
std::string_view killOutcomeLabel(KillStatus s) { return entry(s).label; }

std::vector<std::string_view> killOutcomeLabels() {
  std::vector<std::string_view> labels;
  for (const auto& e : kResults)
    if (std::find(labels.begin(), labels.end(), e.label) == labels.end()) labels.push_back(e.label);
  return labels;
}

namespace {
KillOutcome outcomeOf(KillStatus status, std::string clientIP = {}) {
  KillOutcome o;
  if (status == KillStatus::Ok)
    o.clientIP = std::move(clientIP);
  else
    o.error = std::string(killReplyText(status));
  o.outcome = std::string(killOutcomeLabel(status));
  return o;
}
}  // namespace

KillOutcome kickClient(std::string_view proxyName, const std::string& ip) {
  const KillResult kill = killClientConnections(ip, getFrpsBindPort());
  KillStatus status = KillStatus::Ok;
  switch (kill.failure) {
    case KillFailure::None: return outcomeOf(KillStatus::Ok, ip);
    // Never handed to iptables: the dashboard's answer is not an address.
    case KillFailure::BadAddress: status = KillStatus::BadAddress; break;
    case KillFailure::RuleStayed: status = KillStatus::RuleStayed; break;
    case KillFailure::Firewall:
      status = kill_detail::stopping() ? KillStatus::Stopping : KillStatus::KillFailed;
      break;
  }
  logFailure(proxyName, status, nullptr, ip, kill.error);
  return outcomeOf(status);
}

KillOutcome killProxyHere(std::string_view proxyName) {
  ClientIPResult found = fetchClientIPForProxy(proxyName);
  if (found.result != KillStatus::Ok) {
    logFailure(proxyName, found.result, &found, "", found.why);
    return outcomeOf(found.result);
  }
  return kickClient(proxyName, found.ip);
}

}  // namespace orvane
