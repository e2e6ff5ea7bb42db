// Policy data as the rest of the service sees it: the block list, the expiry
// list and the allowlist-only flag in memory, the queries the hook asks, the
// start-up loads and the reload, the list replies, and the edits. An edit is
// in force exactly when it is on disk: it is saved first (edits that arrive
// while a save runs share the next one) and put in force only when the save
// succeeded; a failed save changes nothing. Each collection has its own
// read/write lock; no operation holds two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// ---- Queries (hot path of the hook; one lookup under a read lock each)
bool isBlocked(std::string_view name);
bool hasExpiryEntry(std::string_view name);
bool isExpired(std::string_view name);
std::string getExpiryDateStr(std::string_view name);  // "DD-MM-YYYY" or ""
bool getExpiryAllowlistOnly();

// ---- Start-up loads, in this order, before the listener opens. Each also
// removes the temporary files an interrupted save left beside its file.
void reloadBlocked();       // finds blocked_proxies.json (or converts the .txt)
void reloadExpiry();        // expiry_proxies.json in the plugin directory
void loadPluginSettings();  // plugin_settings.json beside it
// The three in that order, the expiry file read on a second thread meanwhile
// (same outcome and log lines; about half the time for large lists).
void loadPolicyAtStart();

// Re-reads the three files with the start-up rules and swaps each new
// collection in. A file that cannot be read or decoded leaves its collection
// as it was. Waits for a running save; edits wait for it. Logs one line per
// file. Not for the I/O threads: it reads whole files.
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
std::string expiryListJSON();   // {"items":[{"Name":..,"Expiry":..},...]} sorted by name

// ---- Edits. True (or "") once the change is on disk and in force.
// Add: the name trimmed; refused when empty or beginning with "#".
[[nodiscard]] bool addBlocked(std::string_view name);
// Remove: the name as given (not trimmed); an unlisted name still saves.
[[nodiscard]] bool removeBlocked(std::string_view name);
// Rename: both trimmed; false when the old name is not listed or the new one
// is; the same name answers true without a save.
[[nodiscard]] bool renameBlocked(std::string_view oldName, std::string_view newName);
[[nodiscard]] bool addExpiry(std::string_view name, std::string_view dateStr);
[[nodiscard]] bool removeExpiry(std::string_view name);
[[nodiscard]] bool updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr);
// Writes the allowlist-only flag and then puts it in force. The error text of
// a failed write, fit to be shown to the operator, or "".
[[nodiscard]] std::string saveExpiryAllowlistOnly(bool on);

}  // namespace orvane
