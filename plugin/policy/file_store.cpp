// The policy kept in JSON files: blocked_proxies.json (found at start, with
// the one-way conversion of an older blocked_proxies.txt), expiry_proxies.json
// and plugin_settings.json in the plugin directory. Loads read a file whole
// or in pieces and salvage what a damaged one holds; a commit rewrites the
// file whole and atomically, keeping a file that was not understood at start
// as "<file>.bak" before the first write replaces it.
#include "plugin/base/json.h"
#include "plugin/base/settings.h"
#include "plugin/policy/file_store.h"
#include "plugin/policy/lists.h"
#include "plugin/policy/policy.h"

#include <unistd.h>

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
  }
  return "";
}

LoadResult FileStore::loadBlocked(bool atStart, BlockedEntries& out) {
  LoadResult res;
  if (!atStart) {
    const std::string path = blockedSavePath();
    ReadResult r;
    BlockedContent c = readBlockedFile(path, r);
    if (!r.ok) {
      if (!r.missing) blocked_.keepPending = true;
      res.kept = true;
      res.why = r.error;
      return res;
    }
    if (c.unreadJson) {
      blocked_.keepPending = true;
      res.kept = true;
      res.why = "blocked list parse " + path + ": " + c.parseError;
      return res;
    }
    out = std::move(c.names);
    blocked_.keepPending = false;
    res.from = path;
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
  if (c.unreadJson) {
    res.warnings.push_back("blocked list parse " + sr.found + ": " + c.parseError);
    if (!sr.legacy) blocked_.keepPending = true;
  }
  out = std::move(c.names);
  if (sr.legacy) {
    std::string err = writeFileAtomic(path, namesFileBytes(out.size(), out.text.size(), [&](auto&& emit) {
      for (std::size_t i = 0; i < out.size(); ++i) emit(out.name(i));
    }));
    if (err.empty()) {
      ::unlink(sr.found.c_str());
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
    res.why = r.error;
    return res;
  }
  if (!atStart && c.unreadJson) {
    expiry_.keepPending = true;
    res.kept = true;
    res.why = c.parseError.empty() ? "no \"expiry\" member in " + path : "expiry list parse " + path + ": " + c.parseError;
    return res;
  }
  if (atStart) {
    if (!c.parseError.empty()) res.warnings.push_back("expiry list parse " + path + ": " + c.parseError);
    if (c.unreadJson) expiry_.keepPending = true;
  } else {
    expiry_.keepPending = false;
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
  ReadResult r = readWholeFile(path);
  if (!r.ok) {
    if (!r.missing) {
      settings_.keepPending = true;
      if (atStart) res.warnings.push_back("plugin settings read " + path + ": " + r.error);
    }
    res.kept = !atStart;
    res.why = r.error;
    return res;
  }
  std::string err;
  std::optional<bool> on = parsePluginSettings(r.data, &err);
  if (!on) {
    if (beginsWithBrace(r.data)) settings_.keepPending = true;
    if (atStart) {
      res.warnings.push_back("plugin settings parse " + path + ": " + err);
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

void FileStore::idle(PolicyCollection c) {
  if (c == PolicyCollection::Blocked) blockedText_ = std::string();
  if (c == PolicyCollection::Expiry) expiryText_ = std::string();
}

void FileStore::reset() {
  blockedPath_.clear();
  blocked_.keepPending = false;
  expiry_.keepPending = false;
  settings_.keepPending = false;
}

PolicyStore& fileStore() { return theFileStore(); }

FileStore& theFileStore() {
  static FileStore s;
  return s;
}

}  // namespace policy_detail

const std::string& blockedPath() { return pd::theFileStore().blockedPath(); }

std::string expiryFilePath() { return pd::joinPath(pluginDir(), "expiry_proxies.json"); }

std::string pluginSettingsPath() {
  return pd::joinPath(pd::dirName(expiryFilePath()), "plugin_settings.json");
}

}  // namespace orvane
