// Loading the policy at start, and reloading the files while serving:
// reloadPolicy() re-reads the three files and swaps in what decodes.
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"

#include <future>
#include <system_error>

namespace orvane {

namespace pd = policy_detail;

void loadPolicyAtStart() {
  // The expiry file is read and decoded on a second thread while the block
  // list loads; its log lines still follow the block list's.
  std::future<pd::ExpiryStart> expiry;
  try {
    expiry = std::async(std::launch::async, pd::readExpiryForStart);
  } catch (const std::system_error&) {
    // No thread to be had: read it after the block list.
  }
  reloadBlocked();
  pd::ExpiryStart st = expiry.valid() ? expiry.get() : pd::readExpiryForStart();
  pd::finishExpiryStart(st);
  loadPluginSettings();
}

void reloadPolicy() {
  // One collection after the other, each under its own edit queue, so an edit
  // of one list never waits for the reading of another.
  auto report = [](const char* file, const pd::LoadReport& r) {
    logAt(r.ok ? LogLevel::Info : LogLevel::Warning, r.line);
    metrics::countReload(file, r.ok);
  };
  report("blocked", pd::reloadBlockedFile());
  report("expiry", pd::reloadExpiryFile());
  report("settings", pd::reloadSettingsFile());
}

void resetPolicyForTests() {
  pd::resetBlockedForTests();
  pd::resetExpiryForTests();
  pd::resetSettingsForTests();
  setExecutablePathForTests(std::nullopt);
}

}  // namespace orvane
