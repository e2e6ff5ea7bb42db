// The store's life in the process: the one etcd store started at start and
// stopped at the end, its status for the console and the metrics.
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/json.h"
#include "plugin/base/metrics.h"
#include "plugin/notify/notify.h"
#include "plugin/policy/policy.h"

#include <atomic>
#include <memory>

namespace orvane {

namespace sd = store_detail;

namespace {

std::mutex storeMu;
std::unique_ptr<sd::EtcdStore> theStore;
// The store the notification claims go to: set while it runs (the sender
// asks without storeMu; unsetting the claimer waits for a claim in progress).
std::atomic<sd::EtcdStore*> claimStore{nullptr};

bool claimNotice(const std::string& id) {
  sd::EtcdStore* s = claimStore.load();
  return !s || s->claimNotice(id);
}

bool writeWebhooks(const std::string& was, const std::string& now, std::string& error) {
  sd::EtcdStore* s = claimStore.load();
  if (!s) {
    error = "The policy store is stopping";
    return false;
  }
  return s->writeWebhooks(was, now, error);
}

bool writeApiToken(const std::string& name, const std::string* record, bool mustBeNew, std::string& error) {
  sd::EtcdStore* s = claimStore.load();
  if (!s) {
    error = "The policy store is stopping";
    return false;
  }
  return s->writeApiToken(name, record, mustBeNew, error);
}

metrics::StoreFigures figures() {
  StoreStatus s = storeStatus();
  return {s.connected, s.revision, s.watchReconnects, s.editFailures};
}

}  // namespace

void startPolicyStore(const StoreSettings& s) {
  std::lock_guard lock(storeMu);
  if (!s.etcd || theStore) return;
  theStore = std::make_unique<sd::EtcdStore>(s);
  claimStore.store(theStore.get());
  // The page's webhooks live in etcd from now on, not in the file.
  notify::setWebhookWriter(writeWebhooks);
  // So are the API tokens: each edit is a transaction, the watch brings the
  // others' edits.
  setApiTokenWriter(writeApiToken);
  theStore->start();
  metrics::setStoreSource(figures);
  claimStore.store(theStore.get());
  notify::setClaimer(claimNotice);
}

void stopPolicyStore() {
  notify::setClaimer(nullptr);
  notify::setWebhookWriter(nullptr);
  setApiTokenWriter(nullptr);
  claimStore.store(nullptr);
  std::unique_ptr<sd::EtcdStore> s;
  {
    std::lock_guard lock(storeMu);
    s = std::move(theStore);
  }
  metrics::setStoreSource(nullptr);
  if (s) s->stop();
}

StoreStatus storeStatus() {
  std::lock_guard lock(storeMu);
  if (!theStore) return StoreStatus{};
  return theStore->status();
}

void handleAPIStore(const Request&, Response& w) {
  StoreStatus s = storeStatus();
  if (s.kind == "files") return send(w, json::map({{"store", "files"}}));
  json::Array instances;
  for (auto& i : s.instances) instances.emplace_back(i);
  send(w, json::map({{"store", "etcd"},
                     {"connected", s.connected},
                     {"revision", s.revision},
                     {"instance", s.instance},
                     {"instances", std::move(instances)}}));
}

}  // namespace orvane
