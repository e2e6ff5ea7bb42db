// The block list file blocked_proxies.json: finding it at start (with the
// older blocked_proxies.txt and its one-way conversion), reading both of its
// forms, its exact written bytes, and the list and edit operations.
#include "plugin/frame.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace pd = policy_detail;

namespace {

constexpr std::string_view kJsonName = "blocked_proxies.json";
constexpr std::string_view kLegacyName = "blocked_proxies.txt";

std::mutex exeOverrideMu;
std::optional<std::string> exeOverride;

// Path of the running executable, or nullopt when it cannot be determined.
std::optional<std::string> executablePath() {
  {
    std::lock_guard lock(exeOverrideMu);
    if (exeOverride) {
      if (exeOverride->empty()) return std::nullopt;
      return *exeOverride;
    }
  }
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the JSON form: the whole content is one object whose "names" member
// (matched exactly or ignoring case; the last one counts) is an array of
// strings or null.
bool decodeBlockedDoc(std::string_view data, std::vector<std::string>& names) {
  std::size_t lead = 0;
  while (lead < data.size() && isJsonSpace(data[lead])) ++lead;
  json::Node doc;
  if (!json::parseWhole(data.substr(lead), doc)) return false;
  if (doc.kind == json::Kind::Null) return true;
  if (doc.kind != json::Kind::Object) return false;
  names.clear();
  for (const auto& [key, value] : doc.members) {
    if (!json::keyMatches(key, "names")) continue;
    names.clear();
    if (value.kind == json::Kind::Null) continue;
    if (value.kind != json::Kind::Array) return false;
    for (const json::Node& item : value.items) {
      std::string s;
      if (!json::readString(item, s)) return false;
      names.push_back(std::move(s));
    }
  }
  return true;
}

bool usableName(const std::string& name) { return !name.empty() && name[0] != '#'; }

// parseBlockedData, also telling whether the content looked like JSON (began
// with "{") but was not read in the JSON form.
std::set<std::string> parseBlocked(std::string_view data, bool* unreadJson) {
  std::set<std::string> out;
  std::string trimmed = trimSpace(data);
  bool brace = !trimmed.empty() && trimmed[0] == '{';
  std::vector<std::string> names;
  if (brace && decodeBlockedDoc(data, names)) {
    for (const std::string& raw : names) {
      std::string name = trimSpace(raw);
      if (usableName(name)) out.insert(std::move(name));
    }
    return out;
  }
  if (unreadJson) *unreadJson = brace;
  std::size_t pos = 0;
  while (pos <= data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string name = trimSpace(data.substr(pos, nl - pos));
    if (usableName(name)) out.insert(std::move(name));
    pos = nl + 1;
  }
  return out;
}

std::string namesFileBytes(const std::vector<std::string>& sorted) {
  std::string out = "{\n  \"names\": ";
  if (sorted.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      out += "    ";
      json::appendQuoted(out, sorted[i]);
      out += i + 1 < sorted.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

// Start-up load: search, remember where to write, read, parse, convert the
// older text file. Runs with blockedFile.mu held.
std::set<std::string> loadBlockedNames() {
  SearchResult sr = searchDataFile(kJsonName, kLegacyName);
  std::string path = jsonPathAfterLoad(sr.found, sr.legacy);
  {
    std::unique_lock lock(pd::blockedMu);
    pd::blockedPathValue = path;
  }
  pd::ReadResult r = pd::readWholeFile(sr.found);
  if (!r.ok) {
    if (!r.missing) {
      logLine("blocked list read " + sr.found + ": " + r.error);
      if (!sr.legacy) pd::blockedFile.keepPending = true;
    }
    return {};
  }
  bool unreadJson = false;
  std::set<std::string> names = parseBlocked(r.data, &unreadJson);
  if (unreadJson && !sr.legacy) pd::blockedFile.keepPending = true;
  if (sr.legacy) {
    std::string err = writeBlockedJSONFile(path, names);
    if (err.empty()) {
      ::unlink(sr.found.c_str());
    } else {
      logLine("migrate blocked list to " + path + ": " + err);
    }
  }
  return names;
}

}  // namespace

void setExecutablePathForTests(std::optional<std::string> path) {
  std::lock_guard lock(exeOverrideMu);
  exeOverride = std::move(path);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

SearchResult searchDataFile(std::string_view jsonName, std::string_view legacyName) {
  auto tryIn = [](std::string_view name, bool legacy, SearchResult& out) {
    if (auto p = pd::absPath(name); p && fileExists(*p)) {
      out = {*p, legacy};
      return true;
    }
    if (auto exe = executablePath()) {
      std::string dir = pd::dirName(*exe);
      std::string beside = pd::joinPath(dir, name);
      if (fileExists(beside)) {
        out = {beside, legacy};
        return true;
      }
      if (auto above = pd::absPath(pd::joinPath(pd::joinPath(dir, ".."), name));
          above && fileExists(*above)) {
        out = {*above, legacy};
        return true;
      }
    }
    return false;
  };
  SearchResult out;
  if (tryIn(jsonName, false, out) || tryIn(legacyName, true, out)) return out;
  out.found = pd::absPath(jsonName).value_or(std::string(jsonName));
  out.legacy = false;
  return out;
}

std::string jsonPathAfterLoad(const std::string& found, bool legacy) {
  if (!legacy) return found;
  std::size_t slash = found.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = found.rfind('.');
  std::string stem = (dot != std::string::npos && dot >= start) ? found.substr(0, dot) : found;
  return stem + ".json";
}

std::set<std::string> parseBlockedData(std::string_view data) { return parseBlocked(data, nullptr); }

std::string blockedFileBytes(const std::set<std::string>& m) {
  return namesFileBytes(std::vector<std::string>(m.begin(), m.end()));
}

std::string writeBlockedJSONFile(const std::string& path, const std::set<std::string>& m) {
  return pd::writeFileAtomic(path, blockedFileBytes(m));
}

void reloadBlocked() {
  std::lock_guard fileLock(pd::blockedFile.mu);
  pd::blockedFile.keepPending = false;
  std::set<std::string> names = loadBlockedNames();
  pd::NameSet fresh(names.begin(), names.end());
  std::unique_lock lock(pd::blockedMu);
  pd::blocked = std::move(fresh);
}

const std::string& blockedPath() { return pd::blockedPathValue; }

std::vector<std::string> getBlockedList() {
  std::vector<std::string> out;
  {
    std::shared_lock lock(pd::blockedMu);
    out.assign(pd::blocked.begin(), pd::blocked.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string saveBlockedToFile() {
  // The snapshot is taken inside the file's write serialisation, so the last
  // write always carries the newest list.
  std::lock_guard fileLock(pd::blockedFile.mu);
  std::string path;
  {
    std::shared_lock lock(pd::blockedMu);
    path = pd::blockedPathValue;
  }
  if (path.empty()) path = pd::absPath(kJsonName).value_or("");
  std::vector<std::string> names = getBlockedList();
  return pd::writeGuarded(pd::blockedFile, path, namesFileBytes(names));
}

bool addBlocked(std::string_view name) {
  std::string n = trimSpace(name);
  if (!usableName(n)) return false;
  {
    std::unique_lock lock(pd::blockedMu);
    pd::blocked.insert(std::move(n));
  }
  return saveBlockedToFile().empty();
}

bool removeBlocked(std::string_view name) {
  {
    std::unique_lock lock(pd::blockedMu);
    auto it = pd::blocked.find(name);
    if (it != pd::blocked.end()) pd::blocked.erase(it);
  }
  return saveBlockedToFile().empty();
}

bool renameBlocked(std::string_view oldName, std::string_view newName) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  if (from.empty() || !usableName(to)) return false;
  if (from == to) return true;
  {
    std::unique_lock lock(pd::blockedMu);
    auto it = pd::blocked.find(from);
    if (it == pd::blocked.end() || pd::blocked.contains(to)) return false;
    pd::blocked.erase(it);
    pd::blocked.insert(std::move(to));
  }
  return saveBlockedToFile().empty();
}

}  // namespace orvane
