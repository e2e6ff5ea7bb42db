// Loading the policy at start, and reloading it while serving:
// reloadPolicy() re-reads the three collections and swaps in what decodes.
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/lists.h"
#include "plugin/policy/policy.h"

#include <future>
#include <mutex>
#include <system_error>

namespace orvane {

namespace pd = policy_detail;

void loadPolicyAtStart() {
  // The expiry list is read and decoded on a second thread while the block
  // list loads; its log lines still follow the block list's.
  struct ExpiryRead {
    ExpiryEntries entries;
    LoadResult result;
  };
  auto readExpiry = [] {
    ExpiryRead r;
    r.result = pd::store().loadExpiry(true, r.entries);
    return r;
  };
  std::future<ExpiryRead> expiry;
  try {
    expiry = std::async(std::launch::async, readExpiry);
  } catch (const std::system_error&) {
    // No thread to be had: read it after the block list.
  }
  pd::blockedList().loadAtStart();
  ExpiryRead r = expiry.valid() ? expiry.get() : readExpiry();
  pd::expiryList().putInPlace(r.entries, r.result);
  pd::settings().loadAtStart();
  pd::usersList().loadAtStart();
}

void reloadPolicy() {
  // One collection after the other, each under its own edit queue, so an edit
  // of one list never waits for the reading of another. Two reloads (a
  // hang-up and a store putting a new read in force) never interleave: a
  // store that serves the three loads from one image sees them in order,
  // one reload at a time.
  static std::mutex reloading;
  std::lock_guard lock(reloading);
  auto report = [](PolicyCollection c, const pd::LoadReport& r) {
    logAt(r.ok ? LogLevel::Info : LogLevel::Warning, r.line);
    metrics::countReload(collectionLabel(c), r.ok);
  };
  report(PolicyCollection::Blocked, pd::blockedList().reload());
  report(PolicyCollection::Expiry, pd::expiryList().reload());
  report(PolicyCollection::Settings, pd::settings().reload());
  report(PolicyCollection::Users, pd::usersList().reload());
}

}  // namespace orvane
