// The expiry file expiry_proxies.json in the plugin directory: reading both of
// its forms at start, its exact written bytes, and the list and edit
// operations of the expiry list.
#include "plugin/frame.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace orvane {

namespace pd = policy_detail;

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A date text that parses and has a representable start.
std::optional<pd::ExpiryValue> expiryValueOf(std::string_view text) {
  auto d = pd::parseDateText(text);
  if (!d) return std::nullopt;
  auto start = pd::dayStart(*d);
  if (!start) return std::nullopt;
  return pd::ExpiryValue{*start, *d};
}

// Decodes the JSON form. `dates` stays nullopt when no "expiry" member was
// given or the last one given was null; a later object member merges into the
// map, a null one resets it. False when the content does not decode.
bool decodeExpiryDoc(std::string_view data,
                     std::optional<std::map<std::string, std::string>>& dates) {
  std::size_t lead = 0;
  while (lead < data.size() && isJsonSpace(data[lead])) ++lead;
  json::Node doc;
  if (!json::parseWhole(data.substr(lead), doc)) return false;
  if (doc.kind == json::Kind::Null) return true;
  if (doc.kind != json::Kind::Object) return false;
  for (const auto& [key, value] : doc.members) {
    if (!json::keyMatches(key, "expiry")) continue;
    if (value.kind == json::Kind::Null) {
      dates.reset();
      continue;
    }
    if (value.kind != json::Kind::Object) return false;
    if (!dates) dates.emplace();
    for (const auto& [name, date] : value.members) {
      std::string text;
      if (!json::readString(date, text)) return false;
      (*dates)[name] = std::move(text);
    }
  }
  return true;
}

using DateMap = std::map<std::string, pd::ExpiryValue>;

// parseExpiryData, also telling whether the content looked like JSON (began
// with "{") but was not read in the JSON form.
DateMap parseExpiry(std::string_view data, bool* unreadJson) {
  DateMap out;
  std::string trimmed = trimSpace(data);
  bool brace = !trimmed.empty() && trimmed[0] == '{';
  std::optional<std::map<std::string, std::string>> dates;
  if (brace && decodeExpiryDoc(data, dates) && dates) {
    for (const auto& [rawName, rawDate] : *dates) {
      std::string name = trimSpace(rawName);
      std::string date = trimSpace(rawDate);
      if (name.empty() || date.empty()) continue;
      if (auto v = expiryValueOf(date)) out[name] = *v;
    }
    return out;
  }
  if (unreadJson) *unreadJson = brace;
  std::size_t pos = 0;
  while (pos <= data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    std::string line = trimSpace(data.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trimSpace(std::string_view(line).substr(0, colon));
    std::string date = trimSpace(std::string_view(line).substr(colon + 1));
    if (name.empty() || date.empty()) continue;
    if (auto v = expiryValueOf(date)) out[name] = *v;
  }
  return out;
}

std::string entriesFileBytes(const std::vector<expiryEntry>& sorted) {
  std::string out = "{\n  \"expiry\": ";
  if (sorted.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      out += "    ";
      json::appendQuoted(out, sorted[i].Name);
      out += ": ";
      json::appendQuoted(out, sorted[i].Expiry);
      out += i + 1 < sorted.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}\n";
  return out;
}

// Start-up load of the fixed path. Runs with expiryFile.mu held.
DateMap loadExpiryDates() {
  std::string path = expiryFilePath();
  pd::ReadResult r = pd::readWholeFile(path);
  if (!r.ok) {
    if (!r.missing) {
      logLine("expiry list read " + path + ": " + r.error);
      pd::expiryFile.keepPending = true;
    }
    return {};
  }
  bool unreadJson = false;
  DateMap dates = parseExpiry(r.data, &unreadJson);
  if (unreadJson) pd::expiryFile.keepPending = true;
  return dates;
}

bool usableName(const std::string& name) { return !name.empty() && name[0] != '#'; }

}  // namespace

std::string expiryFilePath() { return pd::joinPath(pluginDir(), "expiry_proxies.json"); }

std::unordered_map<std::string, std::time_t> parseExpiryData(std::string_view data) {
  std::unordered_map<std::string, std::time_t> out;
  for (auto& [name, v] : parseExpiry(data, nullptr)) out.emplace(name, v.start);
  return out;
}

std::string expiryFileBytes(const std::unordered_map<std::string, std::time_t>& m) {
  std::vector<expiryEntry> entries;
  entries.reserve(m.size());
  for (const auto& [name, t] : m) entries.push_back({name, formatDate(t)});
  std::sort(entries.begin(), entries.end(),
            [](const expiryEntry& a, const expiryEntry& b) { return a.Name < b.Name; });
  return entriesFileBytes(entries);
}

std::string writeExpiryJSONFile(const std::string& path,
                                const std::unordered_map<std::string, std::time_t>& m) {
  return pd::writeFileAtomic(path, expiryFileBytes(m));
}

void reloadExpiry() {
  std::lock_guard fileLock(pd::expiryFile.mu);
  pd::expiryFile.keepPending = false;
  DateMap dates = loadExpiryDates();
  pd::NameMap<pd::ExpiryValue> fresh(dates.begin(), dates.end());
  std::unique_lock lock(pd::expiryMu);
  pd::expiry = std::move(fresh);
}

std::vector<expiryEntry> getExpiryList() {
  std::vector<std::pair<std::string, pd::Date>> pairs;
  {
    std::shared_lock lock(pd::expiryMu);
    pairs.reserve(pd::expiry.size());
    for (const auto& [name, v] : pd::expiry) pairs.emplace_back(name, v.date);
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<expiryEntry> out;
  out.reserve(pairs.size());
  for (auto& [name, date] : pairs) out.push_back({std::move(name), pd::dateText(date)});
  return out;
}

std::string saveExpiryToFile() {
  // The snapshot is taken inside the file's write serialisation, so the last
  // write always carries the newest list.
  std::lock_guard fileLock(pd::expiryFile.mu);
  std::vector<expiryEntry> entries = getExpiryList();
  return pd::writeGuarded(pd::expiryFile, expiryFilePath(), entriesFileBytes(entries));
}

bool addExpiry(std::string_view name, std::string_view dateStr) {
  std::string n = trimSpace(name);
  if (!usableName(n)) return false;
  auto v = expiryValueOf(trimSpace(dateStr));
  if (!v) return false;
  {
    std::unique_lock lock(pd::expiryMu);
    pd::expiry.insert_or_assign(std::move(n), *v);
  }
  return saveExpiryToFile().empty();
}

bool removeExpiry(std::string_view name) {
  {
    std::unique_lock lock(pd::expiryMu);
    auto it = pd::expiry.find(name);
    if (it != pd::expiry.end()) pd::expiry.erase(it);
  }
  return saveExpiryToFile().empty();
}

bool updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  std::string date = trimSpace(dateStr);
  if (from.empty() || !usableName(to) || date.empty()) return false;
  auto v = expiryValueOf(date);
  if (!v) return false;
  {
    std::unique_lock lock(pd::expiryMu);
    auto it = pd::expiry.find(from);
    if (it == pd::expiry.end()) return false;
    if (to != from && pd::expiry.contains(to)) return false;
    pd::expiry.erase(it);
    pd::expiry.insert_or_assign(std::move(to), *v);
  }
  return saveExpiryToFile().empty();
}

}  // namespace orvane
