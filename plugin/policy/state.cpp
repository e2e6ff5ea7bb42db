// The policy collections in memory, each behind its own read/write lock, and
// the queries the admission hook asks about one proxy name.
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

namespace orvane {
namespace policy_detail {

std::shared_mutex blockedMu;
NameSet blocked;
std::string blockedPathValue;

std::shared_mutex expiryMu;
NameMap<ExpiryValue> expiry;

std::shared_mutex settingsMu;
bool expiryAllowlistOnly = false;

}  // namespace policy_detail

namespace pd = policy_detail;

bool isBlocked(std::string_view name) {
  std::shared_lock lock(pd::blockedMu);
  return pd::blocked.find(name) != pd::blocked.end();
}

bool hasExpiryEntry(std::string_view name) {
  std::shared_lock lock(pd::expiryMu);
  return pd::expiry.find(name) != pd::expiry.end();
}

bool isExpiredAt(std::string_view name, std::time_t now) {
  std::time_t stored;
  {
    std::shared_lock lock(pd::expiryMu);
    auto it = pd::expiry.find(name);
    if (it == pd::expiry.end()) return false;
    stored = it->second.start;
  }
  return dayStartOf(now) >= stored;
}

bool isExpired(std::string_view name) { return isExpiredAt(name, std::time(nullptr)); }

std::string getExpiryDateStr(std::string_view name) {
  pd::Date d;
  {
    std::shared_lock lock(pd::expiryMu);
    auto it = pd::expiry.find(name);
    if (it == pd::expiry.end()) return "";
    d = it->second.date;
  }
  return pd::dateText(d);
}

bool getExpiryAllowlistOnly() {
  std::shared_lock lock(pd::settingsMu);
  return pd::expiryAllowlistOnly;
}

void setExpiryAllowlistOnly(bool on) {
  std::unique_lock lock(pd::settingsMu);
  pd::expiryAllowlistOnly = on;
}

void resetPolicyForTests() {
  {
    std::unique_lock lock(pd::blockedMu);
    pd::blocked.clear();
    pd::blockedPathValue.clear();
  }
  {
    std::unique_lock lock(pd::expiryMu);
    pd::expiry.clear();
  }
  {
    std::unique_lock lock(pd::settingsMu);
    pd::expiryAllowlistOnly = false;
  }
  for (pd::FileGuard* g : {&pd::blockedFile, &pd::expiryFile, &pd::settingsFile}) {
    std::lock_guard lock(g->mu);
    g->keepPending = false;
  }
  setExecutablePathForTests(std::nullopt);
}

}  // namespace orvane
