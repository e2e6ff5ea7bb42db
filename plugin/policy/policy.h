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
#include <ctime>
#include <optional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin/base/rights.h"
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
// The wall clock at `t` in that zone: the date the expiry checks call today
// and the hour (0 to 23). Memory only while the zone stays the same.
struct ZoneClock {
  int year = 0, month = 0, day = 0, hour = 0;
};
ZoneClock expiryZoneClockAt(std::time_t t);
// ---- Users: the hook's checks of the frpc user an operation names. Each
// call is one lookup under the users' read lock and allocates nothing.
enum class UserDecision : std::uint8_t {
  Allow,
  InvalidToken,         // listed, and the token presented is not its token
  Disabled,             // listed and disabled
  Expired,              // listed and its date has begun
  NotAllowed,           // users-only on, and the user is not listed (or empty)
  PortNotAllowed,       // NewProxy: remote_port outside the user's ports
  DomainNotAllowed,     // NewProxy: a custom domain outside the user's domains
  SubdomainNotAllowed,  // NewProxy: the subdomain outside the user's subdomains
};
// What an operation presents. `checkLimits`: a NewProxy, whose proxy is
// held against the user's limits.
struct UserAsk {
  std::string_view user;
  std::string_view token;
  bool tokenPresent = false;
  bool tokenTooLong = false;  // counts as a wrong token
  bool checkLimits = false;
  std::string_view proxyType;
  bool hasRemotePort = false;
  std::int64_t remotePort = 0;
  const std::string_view* domains = nullptr;  // custom_domains
  std::size_t domainCount = 0;
  bool domainsOverflow = false;  // more custom domains than the hook keeps: refused where domains are limited
  std::string_view subdomain;
};
struct UserVerdict {
  UserDecision access = UserDecision::Allow;  // the token, disabled and expiry checks, users-only
  UserDecision limit = UserDecision::Allow;   // the first limit refused (NewProxy)
  bool listed = false;
  std::uint32_t expiredOn = 0;  // year * 10000 + month * 100 + day of an Expired verdict
  // "Invalid token", "User disabled", "User expired on DD-MM-YYYY", "User not
  // allowed", "Port not allowed", "Domain not allowed", "Subdomain not allowed".
  AdmitVerdict::Reason reason(UserDecision d) const;
};
// True when the users take part in the decisions: a user is listed or the
// users-only switch is on. Otherwise every operation is answered as if
// there were no users (one atomic read).
bool usersInForce();
UserVerdict checkUser(const UserAsk& ask);

// ---- Changes in force. Each collection's revision goes up every time what
// is in force changes, whatever the source: an edit of this console, a reload,
// a change another host or etcdctl made to a shared store. The listener (one;
// nullptr: none) is called after the change is in force, on the thread that
// made it, with the collection and its new revision; it must not block.
std::uint64_t policyRevision(PolicyCollection c);
using PolicyChangeListener = void (*)(PolicyCollection c, std::uint64_t revision);
void onPolicyChange(PolicyChangeListener f);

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

// ---- Users: the reply of GET /api/users without the activity members, as
// records, and the edits. A token is made here and returned once; only its
// digest is kept.
struct UserListing {
  std::string name;
  bool disabled = false;
  std::string expiry;  // "DD-MM-YYYY" or ""
  std::string ports;   // "6000-6010,7000" or ""
  std::vector<std::string> domains, subdomains;
  std::string note;
};
std::vector<UserListing> listUsers();  // sorted by name
bool getUsersOnly();
std::size_t userCount();
bool userListed(std::string_view name);
// One user's expiry date, "DD-MM-YYYY" or "" (none, or no such user).
std::string getUserExpiryDateStr(std::string_view name);

// The optional fields of an add or an update, as the operator gave them;
// each is checked before anything is saved.
struct UserFields {
  std::optional<bool> disabled;
  std::optional<std::string> expiry;  // "" removes the date
  std::optional<std::string> ports;   // "" removes the limit
  std::optional<std::vector<std::string>> domains, subdomains;
  std::optional<std::string> note;
};
struct UserEditResult {
  EditResult result;
  std::string error;  // a refusal's text for the operator ("Unknown user")
  std::string token;  // add and rotate: the new token, shown once
};
// 1 to 64 of A-Z a-z 0-9 _ -.
bool validUserName(std::string_view name);
// The checks of the fields alone: "" or the operator's error text.
std::string checkUserFields(const UserFields& f);
[[nodiscard]] UserEditResult addUser(std::string_view name, const UserFields& f);
[[nodiscard]] UserEditResult updateUser(std::string_view name, const UserFields& f);
[[nodiscard]] UserEditResult rotateUserToken(std::string_view name);
[[nodiscard]] UserEditResult removeUser(std::string_view name);
[[nodiscard]] EditResult saveUsersOnly(bool on);
// Where the users are kept in the files.
std::string usersFilePath();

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

// ---- API tokens: programs reach the console with "Authorization: Bearer
// <token>"; each token has a name, a scope (the most it may do) and an
// optional expiry date (expired from the first instant of that date in the
// expiry zone). Only the SHA-256 digest of a token is kept. On a single host
// they live in api_tokens.json in PLUGIN_DIR (mode 0600); with the shared
// store, under <prefix>tokens/<name> in etcd, followed by its watch, so that
// a revocation holds on every instance at once.
struct ApiTokenListing {
  std::string name;
  Right scope = Right::Read;
  std::string expiry;    // "DD-MM-YYYY" or ""
  std::string created;   // "2026-12-18T09:50:00Z"
  std::string lastUsed;  // on this instance since its start; "" for never
};
std::vector<ApiTokenListing> listApiTokens();  // sorted by name
// The token a request presents, looked up in memory: every digest is
// compared in full, so the time tells nothing of which one is close.
struct ApiTokenMatch {
  bool found = false;    // a token of that value is listed
  bool expired = false;  // ... and its date has begun
  std::string name;
  Right scope = Right::Read;
};
ApiTokenMatch matchApiToken(std::string_view token);
struct ApiTokenEdit {
  bool ok = false;
  std::string error;  // for the operator
  std::string token;  // a new token, shown this once
};
// 1 to 64 of A-Z a-z 0-9 _ - (as a user name). `expiry` "" for none.
ApiTokenEdit createApiToken(std::string_view name, std::string_view scope, std::string_view expiry);
ApiTokenEdit revokeApiToken(std::string_view name);
// Reads api_tokens.json at start (single host only). A damaged file costs
// only the entries that do not read; it is kept as api_tokens.json.bak
// before the first save replaces it.
void loadApiTokens();
std::string apiTokensPath();
// The shared store: a writer that puts a token's record under its name
// (`record` null: deletes it; `mustBeNew`: fails when the name is taken),
// and the records it reads (all at once at a whole read, then one by one as
// the watch brings them). With a writer set, the file is left alone.
using ApiTokenWriter = bool (*)(const std::string& name, const std::string* record, bool mustBeNew, std::string& error);
void setApiTokenWriter(ApiTokenWriter w);
void applyStoredApiTokens(const std::vector<std::pair<std::string, std::string>>& records);
void applyStoredApiToken(const std::string& name, bool present, const std::string& record);

}  // namespace orvane
