// Policy data as the rest of the service sees it: the block list, the expiry
// list and the allowlist-only flag in memory, the queries the hook asks, the
// start-up loads and the reload, the list replies, and the edits. An edit is
// in force exactly when it is on disk: it is saved first (edits that arrive
// while a save runs share the next one) and put in force only when the save
// succeeded; a failed save changes nothing. Each collection has its own
// read/write lock; no operation holds two.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
};
PolicyCounts policyCounts();

// ---- Replies of the list routes, whole: the JSON text and its newline.
std::string blockedListJSON();  // {"names":[...]} sorted by name
std::string expiryListJSON();   // {"items":[{"Name":..,"Expiry":..},...]} sorted by name

// ---- Edits. True (or "") once the change is on disk and in force; with a
// shared store installed, once the store has committed it and it is in force
// here.
// The outcome of an edit: true when done. `unavailable`: the shared store
// could not be reached and nothing changed.
struct EditResult {
  bool ok = false;
  bool unavailable = false;
  operator bool() const { return ok; }
};
// The reply text of an edit refused because the shared store is unreachable.
inline constexpr std::string_view kStoreUnavailable = "Policy store unavailable";

// Add: the name trimmed; refused when empty or beginning with "#".
[[nodiscard]] EditResult addBlocked(std::string_view name);
// Remove: the name as given (not trimmed); an unlisted name still saves.
[[nodiscard]] EditResult removeBlocked(std::string_view name);
// Rename: both trimmed; false when the old name is not listed or the new one
// is; the same name answers true without a save.
[[nodiscard]] EditResult renameBlocked(std::string_view oldName, std::string_view newName);
[[nodiscard]] EditResult addExpiry(std::string_view name, std::string_view dateStr);
[[nodiscard]] EditResult removeExpiry(std::string_view name);
[[nodiscard]] EditResult updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr);
// Writes the allowlist-only flag and then puts it in force. The error text of
// a failed write, fit to be shown to the operator, or "" (kStoreUnavailable
// when the shared store could not be reached).
[[nodiscard]] std::string saveExpiryAllowlistOnly(bool on);

// ---- A shared store in place of the files. Once installed (before serving)
// every edit goes to it, already trimmed and checked (names usable, dates
// valid "DD-MM-YYYY"), and a reload asks it instead of the files. The store
// puts what it holds in force with replacePolicy and applyPolicyChanges and
// keeps the files as a local snapshot with writePolicySnapshot.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  virtual EditResult addBlocked(const std::string& name) = 0;
  virtual EditResult removeBlocked(const std::string& name) = 0;
  virtual EditResult renameBlocked(const std::string& from, const std::string& to) = 0;
  virtual EditResult putExpiry(const std::string& name, const std::string& date) = 0;
  virtual EditResult removeExpiry(const std::string& name) = 0;
  virtual EditResult updateExpiry(const std::string& from, const std::string& to, const std::string& date) = 0;
  virtual EditResult setAllowlistOnly(bool on) = 0;
  virtual void reload() = 0;
};
// nullptr goes back to the files.
void usePolicyStore(PolicyStore* store);

// A whole policy collected before it is put in force at once.
class PolicyImage {
 public:
  PolicyImage();
  ~PolicyImage();
  PolicyImage(PolicyImage&&) noexcept;
  PolicyImage& operator=(PolicyImage&&) noexcept;
  // False (and nothing added) for a name that is not usable or a date that
  // is not a valid "DD-MM-YYYY".
  bool addBlocked(std::string_view name);
  bool addExpiry(std::string_view name, std::string_view date);
  bool allowlistOnly = false;
  std::size_t blockedCount() const;
  std::size_t expiryCount() const;
  // In the order they were added (sorted once put in force).
  template <class F> void forEachBlocked(F&& f) const;
  template <class F> void forEachExpiry(F&& f) const;  // f(name, "DD-MM-YYYY")
  std::string_view blockedName(std::size_t i) const;
  std::string_view expiryName(std::size_t i) const;
  std::string expiryDate(std::size_t i) const;
  struct Data;
  std::unique_ptr<Data> data;
};
template <class F> void PolicyImage::forEachBlocked(F&& f) const {
  for (std::size_t i = 0; i < blockedCount(); ++i) f(blockedName(i));
}
template <class F> void PolicyImage::forEachExpiry(F&& f) const {
  for (std::size_t i = 0; i < expiryCount(); ++i) f(expiryName(i), expiryDate(i));
}
// Swaps the image's collections in, each under its lock; the image is left empty.
void replacePolicy(PolicyImage& image);
// The policy in memory as an image (for writing it elsewhere).
PolicyImage currentPolicy();
// A change to put in force in memory, in order: a blocked name listed or not,
// an expiry entry set (`value` its date) or removed, the flag (`present` its value).
struct PolicyChange {
  enum class Kind { Blocked, Expiry, AllowlistOnly } kind = Kind::Blocked;
  std::string name;
  bool present = false;
  std::string value;
};
// False for a change that was left out (an unusable name or an invalid date,
// which count as absent).
bool applyPolicyChanges(const std::vector<PolicyChange>& changes);
// Writes the three files from memory, each replaced atomically. "" or the
// first error.
std::string writePolicySnapshot();

}  // namespace orvane
