// Where a console kill runs: on this host, or through the router a fleet
// installs, which carries it to the instance whose frps has the proxy.
#include "plugin/kill/kill.h"

#include <atomic>

namespace orvane {

namespace {
std::atomic<KillRouter*> router{nullptr};
}  // namespace

namespace {
KillOutcome failed(std::string error, std::string outcome) {
  KillOutcome o;
  o.error = std::move(error);
  o.outcome = std::move(outcome);
  return o;
}
}  // namespace

KillOutcome kickClient(const std::string& ip) {
  const KillResult kill = killClientConnections(ip, getFrpsBindPort());
  switch (kill.failure) {
    case KillFailure::None: break;
    case KillFailure::BadAddress: return failed("Client address is not a usable IP address", "kill_failed");
    case KillFailure::RuleStayed: return failed("Failed to remove the firewall rule", "refused");
    case KillFailure::Firewall: return failed("Failed to kill (need root?)", "kill_failed");
  }
  KillOutcome o;
  o.clientIP = ip;
  return o;
}

KillOutcome killProxyHere(std::string_view name) {
  ClientIPResult found = fetchClientIPForProxy(name);
  if (!found.error.empty()) return failed("Failed to fetch client IP", "fetch_failed");
  if (found.ip.empty()) return failed("Proxy offline or not found", "not_found");
  return kickClient(found.ip);
}

void useKillRouter(KillRouter* r) { router.store(r, std::memory_order_release); }

KillOutcome killProxy(std::string_view name) {
  if (KillRouter* r = router.load(std::memory_order_acquire)) return r->kill(name);
  return killProxyHere(name);
}

}  // namespace orvane
