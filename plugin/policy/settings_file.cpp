// The plugin settings file plugin_settings.json beside the expiry file: it
// keeps the allowlist-only flag across restarts. Read at start and at a
// reload, rewritten whole when the console changes the flag; a new value is
// put in force only once it is on disk.
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/edit_queue.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"

#include <mutex>
#include <vector>

namespace orvane {

namespace pd = policy_detail;

namespace {

// Keeps one boolean in a small JSON file and in step with the flag in memory. Saves pass through
// settingsQueue, whose batch function writes the file before it sets the flag. Load, reload and
// reset hold that queue exclusively, so no save falls between their steps. Load and reload share
// one parser but differ on failure: the start-up load falls back to false, a reload keeps the flag
// in force.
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

void setFlag(bool on) { setExpiryAllowlistOnly(on); }

// One caller's request, living on the stack of saveExpiryAllowlistOnly. The batch holds pointers
// to it and puts the outcome in error, where empty means saved.
struct SettingsEdit {
  bool on = false;
  std::string error;
  bool done = false;
  void failed() { error = "out of memory"; }
};

// A batch writes the value of its last edit; every edit of it gets the
// write's outcome.
void runSettingsBatch(std::vector<SettingsEdit*>& batch) {
  // Edits of true, false, true cause one write of true, and the two earlier values never reach the
  // disk.
  const bool on = batch.back()->on;
  const std::string path = pluginSettingsPath();
  std::string err = pd::writeGuarded(pd::settingsFile, path, settingsFileBytes(on));
  if (!err.empty()) {
    std::vector<std::string> ops;
    // The log names every edit of the batch, also those a later one overrode, as all of them
    // failed.
    for (SettingsEdit* e : batch) ops.push_back(std::string("set expiryAllowlistOnly ") + (e->on ? "true" : "false"));
    pd::logFailedSave(path, ops, err);
  } else {
    setFlag(on);
  }
  for (SettingsEdit* e : batch) e->error = err;
}

pd::EditQueue<SettingsEdit> settingsQueue(runSettingsBatch);

}  // namespace

std::string pluginSettingsPath() {
  return pd::joinPath(pd::dirName(expiryFilePath()), "plugin_settings.json");
}
// Returns nullopt for unusable content, with the reason in err unless err is null. Content that is
// valid but silent about the flag gives false.
std::optional<bool> parsePluginSettings(std::string_view data, std::string* err) {
  json::Node doc;
  std::string parseErr;
  if (!json::parseWhole(data, doc, &parseErr)) {
    if (err) *err = parseErr.empty() ? "invalid JSON" : parseErr;
    return std::nullopt;
  }
  // A bare null document counts as an empty object: flag off, no error.
  if (doc.kind == json::Kind::Null) return false;
  if (doc.kind != json::Kind::Object) {
    if (err) *err = std::string("json: cannot unmarshal ") + kindName(doc.kind) + " into the settings object";
    return std::nullopt;
  }
  bool on = false;
  // Other keys are skipped. Matching members are read in turn into the same variable, and one of
  // the wrong type rejects the whole document, even after a good one.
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
  pd::ExclusiveUse use(settingsQueue);
  // Cleared first, so that only what this load finds can set it again.
  pd::settingsFile.keepPending = false;
  std::string path = pluginSettingsPath();
  // Done while holding the queue, so no save of this file is under way as temporary files are
  // removed.
  pd::removeLeftoverTemps(path);
  pd::ReadResult r = pd::readWholeFile(path);
  if (!r.ok) {
    // A missing file is normal, so it gives false without a warning.
    if (!r.missing) {
      logWarning("plugin settings read " + path + ": " + r.error);
      pd::settingsFile.keepPending = true;
    }
    setFlag(false);
    return;
  }
  std::string err;
  std::optional<bool> on = parsePluginSettings(r.data, &err);
  if (!on) {
    logWarning("plugin settings parse " + path + ": " + err);
    // Only content that looks like an object sets this: a cut-off {"expiryAllowlistOnly": tr does,
    // while [] does not.
    if (pd::beginsWithBrace(r.data)) pd::settingsFile.keepPending = true;
    setFlag(false);
    return;
  }
  setFlag(*on);
}

pd::LoadReport pd::reloadSettingsFile() {
  ExclusiveUse use(settingsQueue);
  const std::string path = pluginSettingsPath();
  const bool had = getExpiryAllowlistOnly();
  auto kept = [&](const std::string& why) {
    return LoadReport{std::string("reload: kept plugin settings (expiryAllowlistOnly ") + (had ? "true" : "false") +
                      "): " + why, false};
  };
  ReadResult r = readWholeFile(path);
  if (!r.ok) {
    // A missing file still reports the flag as kept, but leaves keepPending as it was.
    if (!r.missing) settingsFile.keepPending = true;
    return kept(r.error);
  }
  std::string err;
  std::optional<bool> on = parsePluginSettings(r.data, &err);
  if (!on) {
    if (beginsWithBrace(r.data)) settingsFile.keepPending = true;
    return kept("plugin settings parse " + path + ": " + err);
  }
  setFlag(*on);
  // Cleared only after a good read, so a failed reload never drops a mark set earlier.
  settingsFile.keepPending = false;
  return {"reload: plugin settings from " + path + ": expiryAllowlistOnly " + (*on ? "true" : "false")};
}

std::string saveExpiryAllowlistOnly(bool on) {
  SettingsEdit e;
  e.on = on;
  // The edit is a local variable, so submit must not return before the batch has answered it.
  settingsQueue.submit(e);
  return e.error;
}

void pd::resetSettingsForTests() {
  ExclusiveUse use(settingsQueue);
  setFlag(false);
  settingsFile.keepPending = false;
}

}  // namespace orvane
