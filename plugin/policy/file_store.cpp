// The policy kept in JSON files: blocked_proxies.json (found at start, with
// the one-way conversion of an older blocked_proxies.txt), expiry_proxies.json
// and plugin_settings.json in the plugin directory. Loads read a file whole
// or in pieces and salvage what a damaged one holds; a commit rewrites the
// file whole and atomically, keeping a file that was not understood at start
// as "<file>.bak" before the first write replaces it.
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/policy/file_store.h"
#include "plugin/policy/lists.h"
#include "plugin/policy/policy.h"

#include <unistd.h>

#include <algorithm>

namespace orvane {

namespace pd = policy_detail;

namespace policy_detail {

namespace {

constexpr std::string_view kBlockedJson = "blocked_proxies.json";
constexpr std::string_view kBlockedLegacy = "blocked_proxies.txt";

}  // namespace

std::string FileStore::blockedSavePath() const {
  std::string path = blockedPath_;  // set by the start-up load
  if (path.empty()) path = absPath(kBlockedJson).value_or("");
  return path;
}

std::string FileStore::where(PolicyCollection c) const {
  switch (c) {
    case PolicyCollection::Blocked: return blockedSavePath();
    case PolicyCollection::Expiry: return expiryFilePath();
    case PolicyCollection::Settings: return pluginSettingsPath();
    case PolicyCollection::Users: return usersFilePath();
  }
  return "";
}

namespace {

// "; expiryAllowlistOnly is yes, not true or false" when the file's value is
// neither word, so that the warning names what the operator wrote.
std::string unusableValueNote(std::string_view data) {
  std::optional<std::string> v = unusableAllowlistOnly(data);
  if (!v) return {};
  const bool plain = std::all_of(v->begin(), v->end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return "; expiryAllowlistOnly is " + (plain ? *v : quote(*v)) + ", not true or false";
}

// What a damaged settings file leaves in force, for its log line.
std::string settingsOutcome(std::optional<bool> before) {
  if (!before) return "; allowlist-only is off because the file is damaged";
  return std::string("; kept expiryAllowlistOnly ") + (*before ? "true" : "false") + " read before the damage";
}

// The notes of a reading (names skipped or read with U+FFFD for bad bytes),
// as log lines that name the file.
void addNotes(std::vector<std::string>& warnings, const char* what, const std::string& path, const ReadNotes& n) {
  for (const std::string& line : n.lines) warnings.push_back(std::string(what) + " " + path + ": " + line);
  if (n.more > 0) {
    warnings.push_back(std::string(what) + " " + path + ": " + std::to_string(n.more) + " more lines like these");
  }
}

// Content that is not the list's document and gave no entry: damaged, never
// an empty list. The reason, or "".
template <class Content>
std::string shapeFault(const Content& c, std::size_t entries, const char* what, const char* form,
                       const std::string& path) {
  if (c.unreadJson && !c.parseError.empty()) return "";  // a parse fault, reported as such
  if (c.notDocument.empty() || entries > 0) return "";
  return std::string(what) + " " + path + ": " + c.notDocument + ", not a list in the form " + form;
}

constexpr const char* kBlockedForm = "{\"names\": [...]}";
constexpr const char* kExpiryForm = "{\"expiry\": {...}}";

// The hint of a reload that kept a list because its file is not the list.
std::string clearHint(const char* empty) {
  return std::string("; to empty the list, use the console or write ") + empty;
}

}  // namespace

LoadResult FileStore::loadBlocked(bool atStart, BlockedEntries& out) {
  LoadResult res;
  if (!atStart) {
    const std::string path = blockedSavePath();
    res.from = path;
    ReadResult r;
    BlockedContent c = readBlockedFile(path, r);
    if (!r.ok) {
      if (!r.missing) blocked_.keepPending = true;
      res.kept = true;
      res.missing = r.missing;
      res.why = r.error;
      return res;
    }
    if (c.unreadJson) {
      blocked_.keepPending = true;
      res.kept = true;
      res.why = "blocked list parse " + path + ": " + c.parseError;
      return res;
    }
    std::string fault = shapeFault(c, c.names.size(), "blocked list", kBlockedForm, path);
    if (!fault.empty()) {
      blocked_.keepPending = true;
      res.kept = true;
      res.why = fault + clearHint("{\"names\": []}");
      return res;
    }
    addNotes(res.warnings, "blocked list", path, c.notes);
    out = std::move(c.names);
    blocked_.keepPending = c.notes.lossy;
    return res;
  }

  blocked_.keepPending = false;
  SearchResult sr = searchDataFile(kBlockedJson, kBlockedLegacy);
  const std::string path = jsonPathAfterLoad(sr.found, sr.legacy);
  blockedPath_ = path;  // no request runs yet
  res.warnings = removeLeftoverTemps(path);
  res.from = sr.found;
  ReadResult r;
  BlockedContent c = readBlockedFile(sr.found, r);
  if (!r.ok) {
    if (!r.missing) {
      res.warnings.push_back("blocked list read " + sr.found + ": " + r.error);
      if (!sr.legacy) blocked_.keepPending = true;
    }
    return res;
  }
  // An empty older text file is converted to the empty document, as always.
  std::string fault = sr.legacy && !c.notes.lossy
                          ? std::string()
                          : shapeFault(c, c.names.size(), "blocked list", kBlockedForm, sr.found);
  if (fault.empty()) addNotes(res.warnings, "blocked list", sr.found, c.notes);
  if (c.unreadJson && !c.parseError.empty()) {
    res.warnings.push_back("blocked list parse " + sr.found + ": " + c.parseError);
  } else if (!fault.empty()) {
    res.warnings.push_back(fault + "; the list starts empty");
  }
  if (!sr.legacy && (c.unreadJson || !fault.empty() || c.notes.lossy)) blocked_.keepPending = true;
  out = std::move(c.names);
  if (sr.legacy) {
    std::string err = writeFileAtomic(path, namesFileBytes(out.size(), out.text.size(), [&](auto&& emit) {
      for (std::size_t i = 0; i < out.size(); ++i) emit(out.name(i));
    }));
    if (err.empty()) {
      // A text file whose bad bytes were not carried over as they were stays
      // as .bak.
      files::KeepResult k;
      if (c.notes.lossy) k = files::keepAsBak(sr.found);
      if (!k.copy.empty()) res.warnings.push_back("kept " + sr.found + " as " + k.copy + ": not all of its lines were converted as they were");
      if (k.error.empty()) ::unlink(sr.found.c_str());
    } else {
      res.warnings.push_back("migrate blocked list to " + path + ": " + err);
    }
  }
  return res;
}

LoadResult FileStore::loadExpiry(bool atStart, ExpiryEntries& out) {
  LoadResult res;
  const std::string path = expiryFilePath();
  res.from = path;
  if (atStart) {
    expiry_.keepPending = false;
    res.warnings = removeLeftoverTemps(path);
  }
  ReadResult r;
  ExpiryContent c = readExpiryFile(path, r);
  if (!r.ok) {
    if (!r.missing) {
      expiry_.keepPending = true;
      if (atStart) res.warnings.push_back("expiry list read " + path + ": " + r.error);
    }
    res.kept = !atStart;
    res.missing = r.missing;
    res.why = r.error;
    return res;
  }
  const std::string fault = shapeFault(c, c.entries.size(), "expiry list", kExpiryForm, path);
  if (!atStart && (c.unreadJson || !fault.empty())) {
    expiry_.keepPending = true;
    res.kept = true;
    res.why = !fault.empty()          ? fault + clearHint("{\"expiry\": {}}")
              : c.parseError.empty() ? "no \"expiry\" member in " + path
                                     : "expiry list parse " + path + ": " + c.parseError;
    return res;
  }
  if (fault.empty()) addNotes(res.warnings, "expiry list", path, c.notes);
  if (atStart) {
    if (!c.parseError.empty()) res.warnings.push_back("expiry list parse " + path + ": " + c.parseError);
    if (!fault.empty()) res.warnings.push_back(fault + "; the list starts empty");
    if (c.unreadJson || !fault.empty() || c.notes.lossy) expiry_.keepPending = true;
  } else {
    expiry_.keepPending = c.notes.lossy;
  }
  out = std::move(c.entries);
  return res;
}

LoadResult FileStore::loadSettings(bool atStart, bool& allowlistOnly) {
  LoadResult res;
  const std::string path = pluginSettingsPath();
  res.from = path;
  if (atStart) {
    settings_.keepPending = false;
    res.warnings = removeLeftoverTemps(path);
    allowlistOnly = false;
  }
  ReadResult r = readWholeFile(path, files::ReadOptions{.text = true});
  if (!r.ok) {
    res.missing = r.missing;
    if (!r.missing) {
      settings_.keepPending = true;
      if (atStart) {
        std::optional<bool> before = r.damaged ? salvageAllowlistOnly(r.data) : std::nullopt;
        if (before) allowlistOnly = *before;
        res.warnings.push_back("plugin settings read " + path + ": " + r.error +
                               (r.damaged ? settingsOutcome(before) : std::string()));
      }
    }
    res.kept = !atStart;
    res.why = r.error;
    return res;
  }
  std::string err;
  std::optional<bool> on = parsePluginSettings(r.data, &err);
  if (!on) {
    err += unusableValueNote(r.data);
    // Not the settings document, whatever it holds: kept before a save
    // replaces it, as a list file is.
    settings_.keepPending = true;
    if (atStart) {
      std::optional<bool> before = salvageAllowlistOnly(r.data);
      if (before) allowlistOnly = *before;
      res.warnings.push_back("plugin settings parse " + path + ": " + err + settingsOutcome(before));
    } else {
      res.kept = true;
      res.why = "plugin settings parse " + path + ": " + err;
    }
    return res;
  }
  if (!atStart) settings_.keepPending = false;
  allowlistOnly = *on;
  return res;
}

namespace {

EditResult writeResult(std::string err) {
  if (err.empty()) return {};
  return {EditStatus::Failed, std::move(err)};
}

}  // namespace

EditResult FileStore::commitBlocked(const std::vector<BlockedChange>&, const BlockedView& after) {
  blockedText_.clear();
  appendNamesFile(blockedText_, after.size(), after.nameBytes(),
                  [&](auto&& emit) { after.forEach([&](std::string_view n) { emit(n); }); });
  return writeResult(writeGuarded(blocked_, blockedSavePath(), blockedText_));
}

EditResult FileStore::commitExpiry(const std::vector<ExpiryChange>&, const ExpiryView& after) {
  expiryText_.clear();
  appendEntriesFile(expiryText_, after.size(), after.nameBytes(), [&](auto&& emit) {
    after.forEach([&](std::string_view n, std::string_view d) { emit(n, d); });
  });
  return writeResult(writeGuarded(expiry_, expiryFilePath(), expiryText_));
}

EditResult FileStore::commitAllowlistOnly(bool on) {
  return writeResult(writeGuarded(settings_, pluginSettingsPath(), settingsFileBytes(on)));
}

LoadResult FileStore::loadUsers(bool atStart, UserEntries& out, bool& usersOnly) {
  LoadResult res;
  const std::string path = usersFilePath();
  res.from = path;
  if (atStart) {
    users_.keepPending = false;
    res.warnings = removeLeftoverTemps(path);
    usersOnly = false;
  }
  // In pieces: a large users file is never held whole beside its entries.
  UsersContent c;
  bool decoded = false;
  ReadResult r = files::readFileInPieces(
      path, [&](const NextPiece& next, std::size_t size) { return readUsersPieces(next, size, c); }, decoded,
      files::ReadOptions{.skipBom = true});
  if (!r.ok) {
    res.missing = r.missing;
    if (!r.missing) {
      users_.keepPending = true;
      if (atStart) res.warnings.push_back("users read " + path + ": " + r.error + "; there are no users");
    }
    res.kept = !atStart;
    res.why = r.error;
    return res;
  }
  if (!decoded) c = readUsersContent(r.data);
  r.data = std::string();
  const bool notUsers = !c.notDocument.empty() && c.users.size() == 0;
  if (!atStart && (notUsers || !c.parseError.empty())) {
    // A reload keeps the users in force rather than a part of them.
    users_.keepPending = true;
    res.kept = true;
    res.why = notUsers ? "users file " + path + ": " + c.notDocument + ", not a users file in the form {\"users\": {...}}"
                       : "users parse " + path + ": " + c.parseError;
    return res;
  }
  if (notUsers) {
    users_.keepPending = true;
    res.warnings.push_back("users file " + path + ": " + c.notDocument +
                           ", not a users file in the form {\"users\": {...}}; there are no users");
    return res;
  }
  if (!c.parseError.empty()) {
    res.warnings.push_back("users parse " + path + ": " + c.parseError + "; salvaged " + std::to_string(c.users.size()) +
                           " whole entries");
  }
  addNotes(res.warnings, "users file", path, c.notes);
  users_.keepPending = c.notes.lossy;
  out = std::move(c.users);
  usersOnly = c.usersOnly;
  return res;
}

EditResult FileStore::commitUsers(const std::vector<UserChange>&, std::optional<bool>, const UsersView& after,
                                  bool usersOnlyAfter) {
  const std::string bytes = usersFileBytes(usersOnlyAfter, after.size(), [&](const auto& emit) { after.forEach(emit); });
  // The file holds token digests: readable by the service alone.
  return writeResult(writeGuarded(users_, usersFilePath(), bytes, 0600));
}

void FileStore::idle(PolicyCollection c) {
  if (c == PolicyCollection::Blocked) blockedText_ = std::string();
  if (c == PolicyCollection::Expiry) expiryText_ = std::string();
}

void FileStore::reset() {
  blockedPath_.clear();
  blocked_.keepPending = false;
  expiry_.keepPending = false;
  settings_.keepPending = false;
  users_.keepPending = false;
}

PolicyStore& fileStore() { return theFileStore(); }

}  // namespace policy_detail

// A store that does not keep users leaves them to the files.
LoadResult PolicyStore::loadUsers(bool atStart, UserEntries& out, bool& usersOnly) {
  return pd::fileStore().loadUsers(atStart, out, usersOnly);
}

EditResult PolicyStore::commitUsers(const std::vector<UserChange>& changes, std::optional<bool> usersOnly,
                                    const UsersView& after, bool usersOnlyAfter) {
  return pd::fileStore().commitUsers(changes, usersOnly, after, usersOnlyAfter);
}

namespace policy_detail {

FileStore& theFileStore() {
  static FileStore s;
  return s;
}

}  // namespace policy_detail

const std::string& blockedPath() { return pd::theFileStore().blockedPath(); }

std::string expiryFilePath() { return pd::joinPath(pluginDir(), "expiry_proxies.json"); }

std::string usersFilePath() { return pd::joinPath(pd::dirName(expiryFilePath()), "users.json"); }

std::string pluginSettingsPath() {
  return pd::joinPath(pd::dirName(expiryFilePath()), "plugin_settings.json");
}

}  // namespace orvane
