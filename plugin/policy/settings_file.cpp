// The plugin settings file plugin_settings.json beside the expiry file: it
// keeps the allowlist-only flag across restarts. Read once at start, rewritten
// whole when the console changes the flag.
#include "plugin/frame.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

#include <mutex>

namespace orvane {

namespace pd = policy_detail;

namespace {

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

std::string settingsFileBytes(bool on) {
  return std::string("{\n  \"expiryAllowlistOnly\": ") + (on ? "true" : "false") + "\n}\n";
}

void setFlag(bool on) {
  std::unique_lock lock(pd::settingsMu);
  pd::expiryAllowlistOnly = on;
}

}  // namespace

std::string pluginSettingsPath() {
  return pd::joinPath(pd::dirName(expiryFilePath()), "plugin_settings.json");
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

void loadPluginSettings() {
  std::lock_guard fileLock(pd::settingsFile.mu);
  pd::settingsFile.keepPending = false;
  std::string path = pluginSettingsPath();
  pd::ReadResult r = pd::readWholeFile(path);
  if (!r.ok) {
    if (!r.missing) {
      logLine("plugin settings read " + path + ": " + r.error);
      pd::settingsFile.keepPending = true;
    }
    setFlag(false);
    return;
  }
  std::string err;
  std::optional<bool> on = parsePluginSettings(r.data, &err);
  if (!on) {
    logLine("plugin settings parse " + path + ": " + err);
    std::string trimmed = trimSpace(r.data);
    if (!trimmed.empty() && trimmed[0] == '{') pd::settingsFile.keepPending = true;
    setFlag(false);
    return;
  }
  setFlag(*on);
}

std::string savePluginSettings() {
  // The flag is read inside the file's write serialisation, so the last write
  // always carries the newest value.
  std::lock_guard fileLock(pd::settingsFile.mu);
  return pd::writeGuarded(pd::settingsFile, pluginSettingsPath(),
                          settingsFileBytes(getExpiryAllowlistOnly()));
}

}  // namespace orvane
