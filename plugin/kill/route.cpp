// Where a console kill runs: on this host, or through the router a fleet
// installs, which carries it to the instance whose frps has the proxy.
#include "plugin/kill/kill.h"

#include <atomic>

namespace orvane {

namespace {
std::atomic<KillRouter*> router{nullptr};
}  // namespace

void useKillRouter(KillRouter* r) { router.store(r, std::memory_order_release); }

KillOutcome killProxy(std::string_view name) {
  if (KillRouter* r = router.load(std::memory_order_acquire)) return r->kill(name);
  return killProxyHere(name);
}

}  // namespace orvane
