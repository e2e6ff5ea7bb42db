// The shared policy store: with POLICY_STORE=etcd the policy lives in an etcd
// cluster shared by a fleet of plugins. Each plugin keeps the whole policy in
// memory (the hook never waits on the network), follows every change through
// a watch, turns console edits into etcd transactions, and keeps the usual
// files as a local snapshot to start from when etcd cannot be reached. Also
// the import and export commands and the store's status for the console.
#pragma once

#include <cstdint>
#include <chrono>
#include <string>
#include <vector>

#include "plugin/http/http.h"

namespace orvane {

struct StoreSettings {
  bool etcd = false;                    // POLICY_STORE=etcd; false: the files
  std::vector<std::string> endpoints;   // ETCD_ENDPOINTS
  std::string prefix = "/orvane/";      // ETCD_PREFIX
  std::string user, password;           // ETCD_USER, ETCD_PASSWORD
  std::string cacert, cert, key;        // ETCD_CACERT, ETCD_CERT, ETCD_KEY
  std::string instance;                 // PLUGIN_INSTANCE, default the host name
  std::string timeZone;                 // EXPIRY_TIMEZONE (also with the files), "" for local time
  // ETCD_WATCH_RENEW: a watch silent this long is set up again (resuming
  // where it was), before a proxy in front of etcd cuts it as idle; 0: never.
  std::chrono::seconds watchRenew{45};
};

// Reads the settings from the environment. False with a message fit for the
// operator when a value is bad.
bool readStoreSettings(StoreSettings& out, std::string& error);

// Starts the etcd store, after the files were loaded (they are the snapshot):
// reads the whole prefix, puts it in force, installs the store for edits and
// follows the changes. With etcd unreachable it serves the snapshot, says so
// in the log, and keeps trying in the background. Not for the files setting.
void startPolicyStore(const StoreSettings& s);
// Ends the watch and the background work (the instance leaves the fleet).
void stopPolicyStore();

struct StoreStatus {
  std::string kind = "files";  // "files" or "etcd"
  bool connected = false;
  std::int64_t revision = 0;   // last revision put in force
  std::uint64_t watchReconnects = 0;
  std::uint64_t editFailures = 0;
  std::string instance;
  std::vector<std::string> instances;  // live instances of the fleet
};
StoreStatus storeStatus();

// GET /api/store: the store's status as JSON.
void handleAPIStore(const Request& r, Response& w);

// `orvane-plugin import [--replace | --merge] [--env FILE]` and `orvane-plugin export
// [--stdout | --out DIR] [--env FILE]`: copy the local files into etcd or
// write them from it (or print them), with the settings of the environment
// and then of /etc/default/orvane-plugin (or FILE). Prints what was done; the
// exit status of the process.
int runStoreCommand(const std::vector<std::string>& args);

}  // namespace orvane
