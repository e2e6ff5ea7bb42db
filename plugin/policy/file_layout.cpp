// Where the policy files are and what they hold: the search for the block
// list file (working directory, beside the executable, one directory above;
// the older .txt name after all the JSON candidates), the path a converted
// .txt is written to, the decoding of the settings document, and the written
// bytes of the settings file.
#include "plugin/policy/file_store.h"
#include "plugin/policy/policy.h"

#include <algorithm>
#include <mutex>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::policy_detail {

namespace {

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

const char* kindName(json::Kind k) {
  switch (k) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  return "value";
}

}  // namespace

void setExecutablePathOverride(std::optional<std::string> path) {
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
    if (auto p = absPath(name); p && fileExists(*p)) {
      out = {*p, legacy};
      return true;
    }
    if (auto exe = executablePath()) {
      std::string dir = dirName(*exe);
      std::string beside = joinPath(dir, name);
      if (fileExists(beside)) {
        out = {beside, legacy};
        return true;
      }
      if (auto above = absPath(joinPath(joinPath(dir, ".."), name));
          above && fileExists(*above)) {
        out = {*above, legacy};
        return true;
      }
    }
    return false;
  };
  SearchResult out;
  if (tryIn(jsonName, false, out) || tryIn(legacyName, true, out)) return out;
  out.found = absPath(jsonName).value_or(std::string(jsonName));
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

std::string settingsFileBytes(bool on) {
  return std::string("{\n  \"expiryAllowlistOnly\": ") + (on ? "true" : "false") + "\n}\n";
}

std::optional<bool> parsePluginSettings(std::string_view data, std::string* err) {
  json::Node doc;
  std::string parseErr;
  if (!json::parseWhole(data, doc, &parseErr)) {
    if (err) *err = parseErr.empty() ? "invalid JSON" : parseErr;
    return std::nullopt;
  }
  if (doc.kind == json::Kind::Null) return false;
  if (doc.kind != json::Kind::Object) {
    if (err) *err = std::string("json: cannot unmarshal ") + kindName(doc.kind) + " into the settings object";
    return std::nullopt;
  }
  bool on = false;
  for (const auto& [key, value] : doc.members) {
    if (!json::keyMatches(key, "expiryAllowlistOnly")) continue;
    if (!json::readBool(value, on)) {
      if (err) {
        *err = std::string("json: cannot unmarshal ") + kindName(value.kind) +
               " into field expiryAllowlistOnly of type bool";
      }
      return std::nullopt;
    }
  }
  return on;
}

namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Calls `f` with the text after the colon (and white space) of each
// "expiryAllowlistOnly" member, any case, in the order they come.
template <class F>
void forEachAllowlistValue(std::string_view data, F&& f) {
  constexpr std::string_view key = "\"expiryallowlistonly\"";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i + key.size() <= data.size(); ++i) {
    std::size_t k = 0;
    while (k < key.size() && lower(data[i + k]) == key[k]) ++k;
    if (k < key.size()) continue;
    std::size_t j = i + key.size();
    while (j < data.size() && jsonSpace(data[j])) ++j;
    if (j == data.size() || data[j] != ':') continue;
    ++j;
    while (j < data.size() && jsonSpace(data[j])) ++j;
    f(data.substr(j));
  }
}

}  // namespace

std::optional<std::string> unusableAllowlistOnly(std::string_view data) {
  std::string_view last;
  bool seen = false;
  forEachAllowlistValue(data, [&](std::string_view rest) {
    seen = true;
    std::size_t n = 0;
    if (!rest.empty() && rest[0] == '"') {
      // A string, to its closing quote (or the end of the text).
      n = 1;
      while (n < rest.size() && rest[n] != '"') n += rest[n] == '\\' ? 2 : 1;
      n = std::min(n + 1, rest.size());
    } else {
      while (n < rest.size() && !jsonSpace(rest[n]) && rest[n] != ',' && rest[n] != '}' && rest[n] != ']') ++n;
    }
    last = rest.substr(0, n);
  });
  if (!seen || last == "true" || last == "false" || last == "null") return std::nullopt;
  constexpr std::size_t kShown = 40;
  std::string shown(last.substr(0, kShown));
  if (last.size() > kShown) shown += "...";
  return shown;
}

std::optional<bool> salvageAllowlistOnly(std::string_view data) {
  auto space = jsonSpace;
  std::optional<bool> last;
  forEachAllowlistValue(data, [&](std::string_view rest) {
    // A whole value: the word and then a character that ends it.
    auto whole = [&](std::string_view word) {
      if (!rest.starts_with(word)) return false;
      if (rest.size() == word.size()) return true;  // cut right after the value
      const char next = rest[word.size()];
      return space(next) || next == ',' || next == '}';
    };
    if (whole("true")) last = true;
    if (whole("false")) last = false;
  });
  return last;
}

}  // namespace orvane::policy_detail
