// Where a console kill runs: on this host, or through the router a fleet
// installs, which carries it to the instance whose frps has the proxy.
#include "plugin/kill/kill.h"

#include <atomic>

namespace orvane {

namespace {
std::atomic<KillRouter*> router{nullptr};
}  // namespace

KillOutcome killProxyHere(std::string_view name) {
  KillOutcome o;
  ClientIPResult found = fetchClientIPForProxy(name);
  if (!found.error.empty()) {
    o.fetchFailed = true;
    o.error = "Failed to fetch client IP";
    return o;
  }
  if (found.ip.empty()) {
    o.notFound = true;
    o.error = "Proxy offline or not found";
    return o;
  }
  const KickResult kick = killClientConnections(found.ip, getFrpsBindPort());
  if (kick.ruleStayed) {
    o.error = "Failed to remove the firewall rule";
  } else if (!kick.error.empty()) {
    o.error = "Failed to kill (need root?)";
  } else {
    o.clientIP = found.ip;
  }
  return o;
}

void useKillRouter(KillRouter* r) { router.store(r, std::memory_order_release); }

KillOutcome killProxy(std::string_view name) {
  if (KillRouter* r = router.load(std::memory_order_acquire)) return r->kill(name);
  return killProxyHere(name);
}

}  // namespace orvane
