// Test hooks of the policy folder: reset, the executable path the file search
// takes, the memory-only flag setter, and the reading and writing forms of the
// files as the service itself uses them. Only tests (and fuzz targets)
// include this.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

namespace orvane {

// Empties the collections and forgets load state.
void resetPolicyForTests();
// Forgets every API token, the writer and the file guard (part of the above).
void resetApiTokensForTests();
// The start-up load of one collection (loadPolicyAtStart runs the three).
void loadBlockedAtStart();
void loadExpiryAtStart();
void loadSettingsAtStart();
// Path the file search takes as the running executable: nullopt asks the
// system (/proc/self/exe), "" acts as if the system cannot tell. Reset by
// resetPolicyForTests.
void setExecutablePathForTests(std::optional<std::string> path);
// Called after each commit a store took, before its batch is put in force
// (null: none); a throw there stands for memory running out at that point.
// Reset by resetPolicyForTests.
void afterEachCommitForTests(void (*hook)());
// Block list edits waiting behind the save that runs.
std::size_t blockedEditsWaitingForTests();
// Sets the flag in memory only.
void setExpiryAllowlistOnly(bool on);
// isExpired with the wall clock reading `now`.
bool isExpiredAt(std::string_view name, std::time_t now);

// ---- The block list file
using policy_detail::SearchResult;
using policy_detail::searchDataFile;
using policy_detail::fileExists;
using policy_detail::jsonPathAfterLoad;
// The names the start-up load reads from this content.
std::set<std::string> parseBlockedData(std::string_view data);
// The bytes a save writes for these names.
std::string blockedFileBytes(const std::set<std::string>& m);
std::vector<std::string> getBlockedList();

// ---- The expiry file
struct ExpiryEntry {
  std::string name;
  std::string expiry;  // "DD-MM-YYYY"
};
// Name -> date text as the start-up load reads this content.
std::map<std::string, std::string> parseExpiryData(std::string_view data);
// The bytes a save writes for these entries (name -> date text).
std::string expiryFileBytes(const std::map<std::string, std::string>& m);
std::vector<ExpiryEntry> getExpiryList();

// ---- The settings file
using policy_detail::parsePluginSettings;

}  // namespace orvane
