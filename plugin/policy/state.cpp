// The policy collections in memory, each behind its own read/write lock, and
// the queries the admission hook asks about one proxy name.
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"

#include <mutex>

namespace orvane {
namespace policy_detail {

// Holds the block list, the expiry list and the allowlist-only flag, each guarded by its own
// mutex, and answers lookups on them. Queries take a shared lock, so they do not block each other.
// No function here holds two of these locks at once, so the order of locking does not matter.
std::shared_mutex blockedMu;
BlockedTable blocked;
std::string blockedPathValue;

std::shared_mutex expiryMu;
ExpiryTable expiry;

std::shared_mutex settingsMu;
bool expiryAllowlistOnly = false;

}  // namespace policy_detail

namespace pd = policy_detail;

bool isBlocked(std::string_view name) {
  std::shared_lock lock(pd::blockedMu);
  return pd::blocked.contains(name);
}

bool hasExpiryEntry(std::string_view name) {
  std::shared_lock lock(pd::expiryMu);
  return pd::expiry.contains(name);
}

bool isExpiredAt(std::string_view name, std::time_t now) {
  std::time_t stored;
  {
    std::shared_lock lock(pd::expiryMu);
    const pd::ExpiryValue* v = pd::expiry.find(name);
    if (!v) return false;
    // Copied while locked, because v points into the table and an edit may change it afterwards.
    stored = static_cast<std::time_t>(v->start);
  }
  // An entry expires as its day begins: one starting on the 10th is unexpired at 23:59 on the 9th
  // and expired from 00:00 on the 10th.
  return pd::dayStartOf(now) >= stored;
}

bool isExpired(std::string_view name) { return isExpiredAt(name, std::time(nullptr)); }

std::string getExpiryDateStr(std::string_view name) {
  pd::Date d;
  {
    std::shared_lock lock(pd::expiryMu);
    const pd::ExpiryValue* v = pd::expiry.find(name);
    if (!v) return "";
    d = v->date();
  }
  return pd::dateText(d);
}

PolicyCounts policyCounts() {
  PolicyCounts c;
  {
    std::shared_lock lock(pd::blockedMu);
    c.blocked = pd::blocked.size();
  }
  const std::time_t now = std::time(nullptr);
  const std::time_t today = pd::dayStartOf(now);
  // On the 10th, entries starting on the 11th to the 17th count as expiring soon, those up to the
  // 10th as expired, and later ones as neither.
  const std::time_t weekOut = pd::dayStartOf(now + 7 * 86400);
  std::shared_lock lock(pd::expiryMu);
  c.expiry = pd::expiry.size();
  pd::expiry.forEachSorted([&](std::string_view, const pd::ExpiryValue& v) {
    const auto start = static_cast<std::time_t>(v.start);
    if (today >= start) ++c.expired;
    else if (start <= weekOut) ++c.expiringSoon;
  });
  return c;
}

bool getExpiryAllowlistOnly() {
  std::shared_lock lock(pd::settingsMu);
  return pd::expiryAllowlistOnly;
}

void setExpiryAllowlistOnly(bool on) {
  std::unique_lock lock(pd::settingsMu);
  pd::expiryAllowlistOnly = on;
}

}  // namespace orvane
