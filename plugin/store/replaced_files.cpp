// A host that switches to the shared policy: at the first full read its
// memory still holds its own files, which the snapshot is about to rewrite
// from etcd. Whatever etcd replaces is kept and said: each file whose
// collection differs (and holds entries) is kept as "<file>.bak" first, and
// the entries found only in the files are logged by name as a warning, since
// they are no longer in force.
#include "plugin/store/detail.h"

#include "plugin/base/files.h"
#include "plugin/base/log.h"

#include <atomic>
#include <cstdio>
#include <unordered_set>

namespace orvane::store_detail {

namespace {

// At most this many names in one log line; the .bak holds them all.
constexpr std::size_t kNamesLogged = 100;

std::string dateOf(const policy_detail::ExpiryValue& v) {
  const auto d = v.date();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.day, d.month, d.year);
  return buf;
}

// "<path>.bak", or "" (and the failure logged) when it could not be kept.
std::string keep(const std::string& path) {
  files::KeepResult k = files::keepAsBak(path);
  if (!k.error.empty()) {
    logError("policy store: could not keep " + path + " before etcd's policy replaces it: " + k.error);
    return "";
  }
  if (!k.copy.empty()) logLine("policy store: kept " + path + " as " + k.copy + " before etcd's policy replaces it");
  return k.copy;
}

template <class Entries>
std::unordered_set<std::string_view> namesOf(const Entries& e) {
  std::unordered_set<std::string_view> out;
  out.reserve(e.size());
  for (std::size_t i = 0; i < e.size(); ++i) out.insert(e.name(i));
  return out;
}

template <class Entries>
void logOnlyLocal(const char* what, const Entries& local, const std::unordered_set<std::string_view>& shared,
                  const std::string& kept) {
  std::string names;
  std::size_t n = 0;
  for (std::size_t i = 0; i < local.size(); ++i) {
    const std::string_view name = local.name(i);
    if (shared.contains(name)) continue;
    if (n++ < kNamesLogged) {
      if (!names.empty()) names += ", ";
      names += name;
    }
  }
  if (n == 0) return;
  std::string line = "policy store: " + std::to_string(n) + " " + what +
                     " only in this host's files are not in etcd and no longer in force: " + names;
  if (n > kNamesLogged) line += " and " + std::to_string(n - kNamesLogged) + " more";
  if (!kept.empty()) line += " (all in " + kept + "; `orvane-plugin import --merge` from a copy adds them)";
  logWarning(line);
}

}  // namespace

void keepReplacedFiles(const PolicyImage& shared) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  // Lookups only: a host whose files already match etcd (a plain restart)
  // costs one lookup per shared entry and copies nothing.
  const PolicyCounts local = policyCounts();
  std::size_t blockedBoth = 0, expiryBoth = 0, expirySame = 0;
  for (std::size_t i = 0; i < shared.blocked.size(); ++i) blockedBoth += isBlocked(shared.blocked.name(i));
  for (std::size_t i = 0; i < shared.expiry.size(); ++i) {
    const std::string date = getExpiryDateStr(shared.expiry.name(i));
    if (date.empty()) continue;
    ++expiryBoth;
    expirySame += date == dateOf(shared.expiry.values[i]);
  }
  // An empty list loses nothing: only a file with entries is worth keeping.
  const bool blockedDiffers = local.blocked > 0 && (blockedBoth != local.blocked || blockedBoth != shared.blocked.size());
  const bool expiryDiffers = local.expiry > 0 && (expirySame != local.expiry || expirySame != shared.expiry.size());
  const bool settingsDiffer = getExpiryAllowlistOnly() != shared.allowlistOnly;
  const std::string blockedBak = blockedDiffers ? keep(blockedPath()) : "";
  const std::string expiryBak = expiryDiffers ? keep(expiryFilePath()) : "";
  if (settingsDiffer) keep(pluginSettingsPath());
  // The users file, when it holds users etcd does not hold as they are.
  if (userCount() > 0 || getUsersOnly()) {
    const PolicyImage users = currentPolicy();
    bool same = users.usersOnly == shared.usersOnly && users.users.size() == shared.users.size();
    for (std::size_t i = 0; same && i < shared.users.size(); ++i) {
      // Both in name order when whole: the image read from etcd comes sorted by key.
      same = users.users.name(i) == shared.users.name(i) &&
             userRecordText(*users.users.values[i]) == userRecordText(*shared.users.values[i]);
    }
    if (!same) keep(usersFilePath());
  }
  if (blockedBoth == local.blocked && expiryBoth == local.expiry) return;
  const PolicyImage mine = currentPolicy();
  logOnlyLocal("blocked names", mine.blocked, namesOf(shared.blocked), blockedBak);
  logOnlyLocal("expiry entries", mine.expiry, namesOf(shared.expiry), expiryBak);
}

}  // namespace orvane::store_detail
