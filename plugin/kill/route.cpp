// Where a console kill runs: on this host, or through the router a fleet
// installs, which carries it to the instance whose frps has the proxy.
#include "plugin/kill/kill.h"
#include "plugin/notify/notify.h"

#include <atomic>
#include <string>

namespace orvane {

namespace {
std::atomic<KillRouter*> router{nullptr};
}  // namespace

void useKillRouter(KillRouter* r) { router.store(r, std::memory_order_release); }

KillOutcome killProxy(std::string_view name) {
  KillRouter* r = router.load(std::memory_order_acquire);
  KillOutcome o = r ? r->kill(name) : killProxyHere(name);
  // The instance asked tells, once, wherever the kill ran.
  const std::string where = o.instance.empty() ? "" : " on " + o.instance;
  if (o.error.empty())
    notify::raise({notify::Event::KillDone, std::string(name), {}, -1,
                   "Kill of proxy " + std::string(name) + " done" + where + " (client " + o.clientIP + ")"});
  else if (o.error != killReplyText(KillStatus::Stopping))
    notify::raise({notify::Event::KillFailed, std::string(name), {}, -1,
                   "Kill of proxy " + std::string(name) + " failed" + where + ": " + o.error});
  return o;
}

UserKillOutcome killUser(std::string_view user) {
  KillRouter* r = router.load(std::memory_order_acquire);
  UserKillOutcome o = r ? r->killUser(user) : killUserHere(user);
  std::string cut;
  for (const UserKillCut& c : o.cut)
    cut += (cut.empty() ? "" : ", ") + c.clientIP + (c.instance.empty() ? "" : " on " + c.instance);
  if (o.error.empty())
    notify::raise({notify::Event::KillDone, std::string(user), {}, -1,
                   "Kill of user " + std::string(user) + " done (clients " + cut + ")"});
  else if (o.error != killReplyText(KillStatus::Stopping))
    notify::raise({notify::Event::KillFailed, std::string(user), {}, -1,
                   "Kill of user " + std::string(user) + " failed: " + o.error +
                       (cut.empty() ? "" : " (cut: " + cut + ")")});
  return o;
}

}  // namespace orvane
