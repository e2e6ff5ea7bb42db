// A whole kill, from the proxy name to the answer: the dashboard lookup, the
// kick, and for a kill that fails one log line that says why. Also the reply
// text and metrics label of every way a kill can end.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/log.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"

namespace orvane {

namespace {

// One row for each way a kill can end. The views point at string literals, so what killReplyText
// and killOutcomeLabel return stays valid for the life of the process. Labels may repeat:
// ClaimantLost, InstanceLost and NoAnswer all count as instance_lost, while their reply texts
// differ.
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
    {KillStatus::UserOffline, "User has no online client", "not_found"},
    {KillStatus::NoAnswer, "Kill not confirmed: an instance did not answer in time", "instance_lost"},
    {KillStatus::Stopping, "Plugin is stopping", "refused"},
};

const ResultText& entry(KillStatus s) {
  for (const auto& e : kResults)
    if (e.status == s) return e;
  // Reached only by a status without a row. It would then read as the Ok row, with an empty reply
  // and the label ok, so a new KillStatus needs a row of its own.
  return kResults[0];
}

// "kill name="web" result=dashboard_auth url="http://…/api/proxies/web" status=401"
// (a user kill: "kill user="alice" ...").
void logKillFailure(std::string_view field, std::string_view name, KillStatus status, std::string_view url,
                    long httpStatus, std::string_view clientIP, std::string_view error) {
  std::string line = "kill " + std::string(field) + "=" + quote(name) + " result=";
  // Stopping is counted under the label refused; the log names it stopping so that the line tells
  // what ended the kill.
  line += status == KillStatus::Stopping ? std::string_view("stopping") : killOutcomeLabel(status);
  if (!url.empty()) line += " url=" + quote(url);
  // Zero means that no HTTP reply came, so the field is left out.
  if (httpStatus != 0) line += " status=" + std::to_string(httpStatus);
  if (!clientIP.empty()) line += " clientIP=" + quote(clientIP);
  if (!error.empty()) line += " error=" + quote(error);
  // These three can happen with the dashboard and the firewall both working, so they are logged as
  // warnings and not as errors.
  if (status == KillStatus::NotFound || status == KillStatus::UserOffline || status == KillStatus::Stopping)
    logWarning(line);
  else
    logError(line);
}

// `lookup` is null when the kick failed and not the lookup; the line then carries no url or
// status, only the address and the error.
void logFailure(std::string_view name, KillStatus status, const ClientIPResult* lookup, std::string_view clientIP,
                std::string_view error) {
  logKillFailure("name", name, status, lookup ? std::string_view(lookup->url) : std::string_view(),
                 lookup ? lookup->status : 0, clientIP, error);
}

}  // namespace

namespace kill_detail {
void logUserKillFailure(std::string_view user, KillStatus status, std::string_view url, long httpStatus,
                        std::string_view clientIP, std::string_view error) {
  logKillFailure("user", user, status, url, httpStatus, clientIP, error);
}
}  // namespace kill_detail

std::string_view killReplyText(KillStatus s) { return entry(s).reply; }
std::string_view killOutcomeLabel(KillStatus s) { return entry(s).label; }

// Distinct labels in table order: a label shared by several statuses is listed once, so the 15
// rows give 11 labels.
std::vector<std::string_view> killOutcomeLabels() {
  std::vector<std::string_view> labels;
  for (const auto& e : kResults)
    if (std::find(labels.begin(), labels.end(), e.label) == labels.end()) labels.push_back(e.label);
  return labels;
}

namespace {
// The address is kept only for Ok. For any other status it is dropped and `error` takes the reply
// text, so a caller can tell success by an empty `error`.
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

namespace {
// How a kick ended, as a kill's status.
KillStatus kickStatus(const KillResult& kill) {
  switch (kill.failure) {
    case KillFailure::None: return KillStatus::Ok;
    // Never handed to iptables: the dashboard's answer is not an address.
    case KillFailure::BadAddress: return KillStatus::BadAddress;
    case KillFailure::RuleStayed: return KillStatus::RuleStayed;
    // KillFailure::Firewall covers both a failed insert and a stop, and the stop flag tells them
    // apart. It is read after the kick has returned, so an insert that fails while the plugin
    // stops is reported as Stopping too.
    case KillFailure::Firewall: return kill_detail::stopping() ? KillStatus::Stopping : KillStatus::KillFailed;
  }
  return KillStatus::KillFailed;
}
}  // namespace

KillOutcome kickClient(std::string_view proxyName, const std::string& ip) {
  const KillResult kill = killClientConnections(ip, getFrpsBindPort());
  const KillStatus status = kickStatus(kill);
  if (status == KillStatus::Ok) return outcomeOf(KillStatus::Ok, ip);
  logFailure(proxyName, status, nullptr, ip, kill.error);
  return outcomeOf(status);
}

UserKillOutcome kickUserClients(std::string_view user, const std::vector<std::string>& ips) {
  const std::int64_t port = getFrpsBindPort();
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<KillResult> results(ips.size());
  // Side by side, a bounded number at a time; an address whose thread cannot
  // be had is kicked here.
  constexpr std::size_t kAtOnce = 16;
  // A batch starts only when the one before has been joined: 40 addresses go as 16, 16 and 8,
  // which takes about three pauses instead of one.
  for (std::size_t from = 0; from < ips.size(); from += kAtOnce) {
    std::vector<std::thread> threads;
    const std::size_t to = std::min(ips.size(), from + kAtOnce);
    for (std::size_t i = from; i < to; ++i) {
      try {
        threads.emplace_back([&results, &ips, i, port] {
          // An exception that left the thread's function would end the whole process, so it is
          // turned into a failed result for this address.
          try {
            results[i] = killClientConnections(ips[i], port);
          } catch (const std::exception& e) {
            results[i] = {KillFailure::Firewall, e.what()};
          }
        });
      } catch (const std::exception&) {
        // Runs on the calling thread and blocks it until this kick is over; the threads already
        // started carry on meanwhile.
        results[i] = killClientConnections(ips[i], port);
      }
    }
    // The threads hold references to `results` and `ips`, and the loop below reads the results
    // without a lock, so all must have ended first.
    for (std::thread& t : threads) t.join();
  }
  UserKillOutcome o;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const KillStatus status = kickStatus(results[i]);
    if (status == KillStatus::Ok) {
      o.cut.push_back({{}, ips[i]});
      continue;
    }
    kill_detail::logUserKillFailure(user, status, {}, 0, ips[i], results[i].error);
    // The first failure in the order of `ips` decides the reply, not the first in time. With
    // results Ok, RuleStayed, KillFailed, `cut` holds the first address, the error is
    // RuleStayed's, and both failures are logged.
    if (o.error.empty()) {
      o.error = std::string(killReplyText(status));
      o.outcome = std::string(killOutcomeLabel(status));
    }
  }
  return o;
}

UserKillOutcome killUserHere(std::string_view user) {
  UserClientsResult found = fetchUserClientIPs(user);
  if (found.result != KillStatus::Ok) {
    kill_detail::logUserKillFailure(user, found.result, found.url, found.status, {}, found.why);
    UserKillOutcome o;
    o.error = std::string(killReplyText(found.result));
    o.outcome = std::string(killOutcomeLabel(found.result));
    return o;
  }
  return kickUserClients(user, found.ips);
}

// A failed kill is logged once: a lookup failure here, with its url and status, and a kick failure
// inside kickClient.
KillOutcome killProxyHere(std::string_view proxyName) {
  ClientIPResult found = fetchClientIPForProxy(proxyName);
  if (found.result != KillStatus::Ok) {
    logFailure(proxyName, found.result, &found, "", found.why);
    return outcomeOf(found.result);
  }
  return kickClient(proxyName, found.ip);
}

}  // namespace orvane
