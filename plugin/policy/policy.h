// Policy data as the rest of the service sees it: the block list, the expiry
// list and the allowlist-only flag in memory, the hook's verdict, the
// start-up load and the reload, the list replies, and the edits. An edit is
// in force exactly when its store holds it: it is saved first (edits that
// arrive while a save runs share the next one) and put in force only when the
// save succeeded; a failed save changes nothing. Each list has its own
// read/write lock; no operation holds two. Where the policy is kept (the
// files, or another store) is in store.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/policy/store.h"

namespace orvane {

// ---- The hook's verdict on a proxy name: one lookup per collection at most
// (the block list, then the expiry list), the first refusal wins.
enum class AdmitDecision : std::uint8_t { Allow, Blocked, NotAllowed, Expired };
struct AdmitVerdict {
  AdmitDecision decision = AdmitDecision::Allow;
  std::uint32_t expiredOn = 0;  // year * 10000 + month * 100 + day of an Expired verdict
  // The reject reason, without allocating: "", "Proxy Blocked", "Proxy not
  // allowed" or "Proxy Expired on DD-MM-YYYY".
  struct Reason {
    char text[32] = {};
    std::uint8_t size = 0;
    std::string_view view() const { return {text, size}; }
  };
  Reason reason() const;
};
AdmitVerdict admit(std::string_view name);

// ---- The zone expiry dates are reckoned in: a name is expired from the
// first instant of its date there. By default the process's local time (TZ);
// `name` an IANA zone name ("Asia/Shanghai") read from the system's zone
// files ($TZDIR, else /usr/share/zoneinfo), "" for local time again. False
// with the reason when the zone cannot be read: the zone in force stays. Not
// for the I/O threads: it reads a file.
bool setExpiryTimeZone(std::string_view name, std::string& error);
// The zone's name, "" for local time.
std::string expiryTimeZone();

// ---- Single queries (one lookup under a read lock each)
bool isBlocked(std::string_view name);
bool hasExpiryEntry(std::string_view name);
bool isExpired(std::string_view name);
std::string getExpiryDateStr(std::string_view name);  // "DD-MM-YYYY" or ""
bool getExpiryAllowlistOnly();

// ---- The start-up load, before the listener opens: the block list, the
// expiry list and the flag, in that order, the expiry list read on a second
// thread meanwhile. The file store finds blocked_proxies.json (or converts the
// .txt), reads expiry_proxies.json and plugin_settings.json in the plugin
// directory, and removes the temporary files an interrupted save left.
void loadPolicyAtStart();

// Re-reads the three collections from the store and swaps each new one in. A
// collection that cannot be read or decoded stays as it was. Waits for a
// running save; edits wait for it. Logs one line per collection. Not for the
// I/O threads: it reads whole files. One reload runs at a time; a second one
// waits for it, and the store sees each reload's three loads in order
// (block list, expiry list, settings).
void reloadPolicy();

// Where the files are (for the banner).
const std::string& blockedPath();
std::string expiryFilePath();
std::string pluginSettingsPath();

// Sizes of the collections, counted under their read locks without copying
// them: blocked names, expiry entries, and those of them expired now.
struct PolicyCounts {
  std::size_t blocked = 0;
  std::size_t expiry = 0;
  std::size_t expired = 0;
  std::size_t expiringSoon = 0;  // not yet expired, expiring within 7 days
};
PolicyCounts policyCounts();

// ---- Replies of the list routes, whole: the JSON text and its newline.
std::string blockedListJSON();  // {"names":[...]} sorted by name
// {"items":[{"Name":..,"Expiry":..},...]} sorted by name. `detailed` adds
// each entry's "Version" (see the edits below), "today" (today's date in the
// expiry zone) and "timeZone" when a zone is set.
std::string expiryListJSON(bool detailed = false);

// ---- Edits. Done (true) once the change is in the store and in force.
// `version`, when given, is the version of the edited name's entry the edit
// was made on (for an update or a rename, of the old name): the edit holds
// only while the entry is still that, else it is Stale and changes nothing.
// A blocked name's version is 1 while it is listed and 0 when it is not; an
// expiry entry's is its date as year * 10000 + month * 100 + day, 0 for no
// entry. `previous` of the result is the entry the edit found.
// Add: the name trimmed; refused when empty or beginning with "#".
using EditVersion = std::optional<std::uint32_t>;
[[nodiscard]] EditResult addBlocked(std::string_view name, EditVersion version = std::nullopt);
// Remove: the name as given (not trimmed); an unlisted name still saves.
[[nodiscard]] EditResult removeBlocked(std::string_view name, EditVersion version = std::nullopt);
// Rename: both trimmed; refused when the old name is not listed or the new
// one is; the same name answers Done without a save.
[[nodiscard]] EditResult renameBlocked(std::string_view oldName, std::string_view newName,
                                       EditVersion version = std::nullopt);
[[nodiscard]] EditResult addExpiry(std::string_view name, std::string_view dateStr, EditVersion version = std::nullopt);
[[nodiscard]] EditResult removeExpiry(std::string_view name, EditVersion version = std::nullopt);
[[nodiscard]] EditResult updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr,
                                      EditVersion version = std::nullopt);
// Writes the allowlist-only flag and then puts it in force. The error text of
// a failed write, fit to be shown to the operator, or "".
[[nodiscard]] std::string saveExpiryAllowlistOnly(bool on);

}  // namespace orvane
