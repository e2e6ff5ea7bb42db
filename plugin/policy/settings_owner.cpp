// The allowlist-only flag in memory: read by the hook without a lock, loaded
// from the store at start and at a reload, and changed through its own edit
// queue (a batch commits the value of its last edit) and put in force only
// once the store took it.
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/lists.h"

namespace orvane::policy_detail {

namespace {

std::string flagText(bool on) { return on ? "true" : "false"; }

}  // namespace

SettingsOwner& settings() {
  static SettingsOwner o;
  return o;
}

SettingsOwner::SettingsOwner() : queue_([this](std::vector<Edit*>& b) { runBatch(b); }) {}

void SettingsOwner::runBatch(std::vector<Edit*>& batch) {
  const bool on = batch.back()->on;
  PolicyStore& s = store();
  EditResult r = s.commitAllowlistOnly(on);
  metrics::countSave(collectionLabel(PolicyCollection::Settings), static_cast<bool>(r));
  if (!r) {
    std::vector<std::string> ops;
    for (Edit* e : batch) ops.push_back("set expiryAllowlistOnly " + flagText(e->on));
    logFailedSave(s.where(PolicyCollection::Settings), ops, r.error);
  } else {
    set(on);
  }
  for (Edit* e : batch) {
    e->error = r.error;
    e->answered = true;
  }
}

std::string SettingsOwner::submit(bool on) {
  Edit e;
  e.on = on;
  queue_.submit(e);
  return e.error;
}

void SettingsOwner::loadAtStart() {
  ExclusiveUse use(queue_);
  bool on = false;
  LoadResult r = store().loadSettings(true, on);
  for (const std::string& w : r.warnings) logWarning(w);
  set(on);
}

LoadReport SettingsOwner::reload() {
  ExclusiveUse use(queue_);
  const bool had = on();
  bool on = had;
  LoadResult r = store().loadSettings(false, on);
  for (const std::string& w : r.warnings) logWarning(w);
  if (r.kept && r.missing && !had) {
    return {"reload: no plugin settings at " + r.from + "; expiryAllowlistOnly stays false"};
  }
  if (r.kept) return {"reload: kept plugin settings (expiryAllowlistOnly " + flagText(had) + "): " + r.why, false};
  set(on);
  return {"reload: plugin settings from " + r.from + ": expiryAllowlistOnly " + flagText(on)};
}

void SettingsOwner::apply(bool on) {
  ExclusiveUse use(queue_);
  set(on);
}

}  // namespace orvane::policy_detail
