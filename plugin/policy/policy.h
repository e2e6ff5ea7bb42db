// Policy data as the rest of the service sees it: the block list, the expiry
// list and the allowlist-only flag in memory, the queries the hook asks, the
// start-up loads and the edit operations that write each change through to its
// file. Each collection has its own read/write lock; no operation holds two.
#pragma once

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane {

// ---- Queries (hot path of the hook; one lookup under a read lock each)
bool isBlocked(std::string_view name);
bool hasExpiryEntry(std::string_view name);
bool isExpired(std::string_view name);
// As isExpired with the wall clock reading `now` (isExpired passes the clock).
bool isExpiredAt(std::string_view name, std::time_t now);
std::string getExpiryDateStr(std::string_view name);  // "DD-MM-YYYY" or ""
bool getExpiryAllowlistOnly();
void setExpiryAllowlistOnly(bool on);

// ---- Dates: "DD-MM-YYYY" <-> 00:00 local time (TZ honoured) of that date.
// Strict form: two-digit day and month, four-digit year, a date that exists.
bool parseDate(std::string_view text, std::time_t& out);
std::string formatDate(std::time_t t);
// 00:00 local time of the current day.
std::time_t todayStart();
// 00:00 local time of the day that holds `now`.
std::time_t dayStartOf(std::time_t now);

// ---- Block list (blocked_proxies.json)
struct SearchResult {
  std::string found;
  bool legacy = false;
};
SearchResult searchDataFile(std::string_view jsonName, std::string_view legacyName);
bool fileExists(const std::string& path);
std::string jsonPathAfterLoad(const std::string& found, bool legacy);
std::set<std::string> parseBlockedData(std::string_view data);
// Error text, empty on success.
std::string writeBlockedJSONFile(const std::string& path, const std::set<std::string>& m);
// The written bytes of the block list file for these names.
std::string blockedFileBytes(const std::set<std::string>& m);
void reloadBlocked();
const std::string& blockedPath();
std::vector<std::string> getBlockedList();
std::string saveBlockedToFile();
bool addBlocked(std::string_view name);
bool removeBlocked(std::string_view name);
bool renameBlocked(std::string_view oldName, std::string_view newName);

// ---- Expiry list (expiry_proxies.json in the plugin directory)
struct expiryEntry {
  std::string Name;
  std::string Expiry;  // "DD-MM-YYYY"
};
std::string expiryFilePath();
std::unordered_map<std::string, std::time_t> parseExpiryData(std::string_view data);
std::string writeExpiryJSONFile(const std::string& path,
                                const std::unordered_map<std::string, std::time_t>& m);
std::string expiryFileBytes(const std::unordered_map<std::string, std::time_t>& m);
void reloadExpiry();
std::vector<expiryEntry> getExpiryList();
std::string saveExpiryToFile();
bool addExpiry(std::string_view name, std::string_view dateStr);
bool removeExpiry(std::string_view name);
bool updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr);

// ---- Plugin settings (plugin_settings.json beside the expiry file)
std::string pluginSettingsPath();
// Decodes the settings document; nullopt and an error text when it does not decode.
std::optional<bool> parsePluginSettings(std::string_view data, std::string* err);
void loadPluginSettings();
// Error text ("" on success), fit to be shown to the operator.
std::string savePluginSettings();

// ---- Test support: empties the collections and forgets load state.
void resetPolicyForTests();
// Path the file search takes as the running executable: nullopt asks the
// system (/proc/self/exe), "" acts as if the system cannot tell. Reset by
// resetPolicyForTests.
void setExecutablePathForTests(std::optional<std::string> path);

}  // namespace orvane
