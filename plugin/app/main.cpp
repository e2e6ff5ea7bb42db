// Process start: the signals taken before anything else, settings (a listen
// address or TLS pair that cannot be used ends it with status 1), the firewall
// rules an earlier run left behind, the policy loads in their order, the route
// table, the banner, and serving until a stop signal (exit status 0) or a
// failed listen (exit status 1). A stop signal during the start ends it after
// the step in progress (exit status 0); a SIGHUP during it is a reload once
// the server listens.
#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/base/files.h"
#include "plugin/console/console.h"
#include "plugin/ctl/ctl.h"
#include "plugin/hook/hook.h"
#include "plugin/kill/kill.h"
#include "plugin/live/live.h"
#include "plugin/notify/notify.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/policy.h"
#include "plugin/http/routes.h"
#include "plugin/http/server.h"
#include "plugin/http/tls.h"
#include "plugin/base/settings.h"
#include "plugin/store/store.h"
#include "plugin/app/detail.h"

namespace {

constexpr const char* kUsageStart =
    "usage: orvane-plugin      serve (settings from the environment)\n"
    "       orvane-plugin import [--replace | --merge] [--allow-empty] [--env FILE]\n"
    "                          copy the local policy files into etcd\n"
    "       orvane-plugin export [--stdout | --out DIR] [--allow-empty] [--env FILE]\n"
    "                          write the local policy files from etcd\n";
constexpr const char* kUsageEnd =
    "       orvane-plugin --help | --version\n"
    "import and export need POLICY_STORE=etcd and ETCD_ENDPOINTS (from the environment or\n"
    "/etc/default/orvane-plugin); see orvane-plugin(8).\n";

// SIGHUP, on the reload thread (never an I/O thread; reloads never overlap):
// re-read the policy files, and the TLS certificate and key when the listener
// serves TLS.
void onReload() {
  orvane::logLine("SIGHUP: reloading the policy files");
  orvane::reloadPolicy();
  orvane::tls::reload();
}

// TLS_CERT_FILE and TLS_KEY_FILE: both unset for plain HTTP, both set for TLS.
// False with a log line when they are not usable.
bool setUpTls() {
  using namespace orvane;
  std::string cert = getEnv("TLS_CERT_FILE"), key = getEnv("TLS_KEY_FILE");
  if (cert.empty() && key.empty()) return true;
  if (cert.empty() || key.empty()) {
    logError("TLS_CERT_FILE and TLS_KEY_FILE must be set together (both for https, neither for http)");
    return false;
  }
  std::string error;
  if (tls::load(cert, key, error)) return true;
  logError("cannot serve TLS: " + error);
  return false;
}

// SIGTERM or SIGINT, as soon as the stop begins: kills in their pause delete
// their rule now, and no new kill starts.
void onStop() {
  orvane::app_detail::notifyManager("STOPPING=1");
  orvane::stopKills();
}

// The listen address ("0.0.0.0:7200", "[::]:7200"), read once at start.
std::string& listenAddress() {
  static std::string addr;
  return addr;
}

// The store chosen at start, for the banner.
orvane::StoreSettings& storeSettings() {
  static orvane::StoreSettings settings;
  return settings;
}

// The banner, once the address is bound: what is served where, from which files.
void onListening() {
  using namespace orvane;
  const std::string& addr = listenAddress();
  logLine("frp block-by-proxy-name plugin listening on " + addr);
  // Behind a proxy the operator's address is the public one.
  const std::string publicURL = consolePublicURL();
  logLine("Web UI: " + (!publicURL.empty() ? publicURL : (tls::enabled() ? "https://" : "http://") + addr));
  if (tls::enabled()) logLine("TLS certificate from: " + tls::certFile());
  if (authRequired()) {
    logLine("Web UI login: enabled (session cookie, PLUGIN_USER / PLUGIN_PASSWORD)");
  } else {
    logWarning("Web UI login: off (PLUGIN_USER and PLUGIN_PASSWORD are not both set); anyone who can reach " +
               addr + " can change the policy and kill connections");
  }
  if (const StoreSettings& store = storeSettings(); store.etcd) {
    std::string eps;
    for (const auto& e : store.endpoints) eps += (eps.empty() ? "" : ",") + e;
    logLine("Policy store: etcd " + eps + " prefix " + store.prefix + " as instance " + store.instance +
            " (local snapshot below)");
  }
  logLine("Blocked names from: " + blockedPath());
  logLine("Expiry dates from: " + expiryFilePath());
  logLine("Plugin settings: " + pluginSettingsPath());
  if (const std::string zone = expiryTimeZone(); !zone.empty()) logLine("Expiry dates in time zone: " + zone);
  if (getExpiryAllowlistOnly())
    logLine("Expiry allowlist mode: ON (unlisted proxies rejected with Proxy not allowed)");
  logLine("Version: orvane-plugin " ORVANE_VERSION);
  // Open pages hear of policy changes and new live data from now on.
  startPolicyEvents();
  live::onChange(pushLiveEvent);
  // The poller once the banner is written: its first line comes below it.
  live::start(storeSettings().instance);
  // After the banner: a reload kept from the start logs below it.
  app_detail::nowServing();
}

// The plugin directory is never created by the plugin; without it no edit of
// the expiry list or the settings can be saved and no kill can be journalled.
void checkPluginDir() {
  using namespace orvane;
  struct stat st {};
  if (::stat(pluginDir().c_str(), &st) != 0) {
    logWarning("PLUGIN_DIR " + quote(pluginDir()) +
               " does not exist: expiry and settings edits and kills will fail until it is created");
  } else if (!S_ISDIR(st.st_mode)) {
    logWarning("PLUGIN_DIR " + quote(pluginDir()) + " is not a directory");
  }
}

// The start and the serving, once the signals are taken: the exit status.
int run();

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane;
  // The command line client: no settings, no store, no server.
  if (argc > 1 && std::string_view(argv[1]) == "ctl") {
    std::signal(SIGPIPE, SIG_IGN);
    return ctl::run(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Big buffers (policy file texts, name tables, list replies) come and go in
  // tens of megabytes. Blocks of 1 MiB and more are mapped on their own and
  // given back when freed, instead of staying in the heap once the allocator's
  // moving threshold has grown past them; a heap top of 16 MiB free is trimmed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  std::signal(SIGPIPE, SIG_IGN);
  tzset();
  initSettings();
  if (argc > 1) {
    const std::string first = argv[1];
    if (first == "--version" || first == "-V") {
      std::printf("orvane-plugin %s\ncommands: serve import export ctl\n", ORVANE_VERSION);
      return 0;
    }
    if (first == "--help" || first == "-h") {
      std::fputs(kUsageStart, stdout);
      std::fputs(ctl::kUsageSummary, stdout);
      std::fputs(kUsageEnd, stdout);
      return 0;
    }
    return runStoreCommand(std::vector<std::string>(argv + 1, argv + argc));
  }
  // Before any other thread and anything slow: from here on no signal ends
  // the process by its default action.
  app_detail::takeSignals(onReload);
  const int status = run();
  // The stop, in order: the server has stopped accepting and answered what
  // it could; then the reload thread and every pool that may still call into
  // the store, then the store, then the rest.
  app_detail::endSignals();
  app_detail::joinPools();
  // The poller before the store: it may still be handing it a summary.
  live::stop();
  stopPolicyStore();
  activity::stopActivity();
  stopDashboardWatch();
  // Last: everything above may still raise an event.
  notify::stop();
  if (status == 0) logLine("stopped");
  return status;
}

namespace {

int run() {
  using namespace orvane;
  checkPluginDir();
  // Settings that stop the start come first, before anything changes.
  std::string error;
  if (!getListenAddr(listenAddress(), error)) {
    logError(error);
    return 1;
  }
  if (!setUpTls()) return 1;
  if (!initConsoleExposure(error) || !initHookAllowFrom(error)) {
    logError(error);
    return 1;
  }
  StoreSettings& store = storeSettings();
  if (std::string err; !readStoreSettings(store, err)) {
    logError(err);
    return 1;
  }
  if (!store.timeZone.empty()) {
    // A zone that does not read is a warning: expiry dates stay in local time.
    if (std::string err; !setExpiryTimeZone(store.timeZone, err))
      logWarning("EXPIRY_TIMEZONE " + quote(store.timeZone) + " not used (" + err +
                 "); expiry dates are reckoned in local time");
  }
  if (std::string err; !live::readSettings(err)) {
    logError(err);
    return 1;
  }
  if (std::string err; !notify::readSettings(err)) {
    logError(err);
    return 1;
  }
  clearJournalledRules();
  app_detail::holdStartForTesting();

  // The files first: with the etcd store they are the snapshot it starts
  // from when etcd cannot be reached.
  if (app_detail::stopWanted()) return 0;
  loadPolicyAtStart();
  // What the hook saw before the restart, and kept from now on.
  for (const std::string& w : activity::keepSeenNames(files::joinPath(pluginDir(), "seen_names.json"))) logWarning(w);
  if (app_detail::stopWanted()) return 0;
  // Before the store starts: its first loss of etcd is an event already.
  notify::setExpirySource([] { return expiryListJSON(false); });
  notify::setExpiryDateSource(getExpiryDateStr);
  // The users to remind: those with a date that are not disabled.
  notify::setUserExpirySource([] {
    json::Array items;
    for (const UserListing& u : listUsers())
      if (!u.expiry.empty() && !u.disabled) items.push_back(json::record({{"Name", u.name}, {"Expiry", u.expiry}}));
    return json::compact(json::record({{"items", std::move(items)}}));
  });
  notify::setUserExpiryDateSource(getUserExpiryDateStr);
  notify::setZoneClock([](std::time_t t) {
    const ZoneClock z = expiryZoneClockAt(t);
    return notify::ZoneTime{z.year, z.month, z.day, z.hour};
  });
  // The page's webhooks: from the file on a single host; the etcd store
  // reads them from etcd as it starts.
  if (!store.etcd) notify::loadPageWebhooks();
  // The API tokens likewise: in a fleet only etcd's hold (a file here could
  // hold a token revoked meanwhile).
  if (!store.etcd) loadApiTokens();
  loadOperators();
  // What was sent today: claimed in etcd in a fleet, kept in a file here.
  if (!store.etcd) notify::loadSentToday();
  notify::start(store.etcd ? store.instance : std::string());
  startDashboardWatch();
  startPolicyStore(store);
  if (app_detail::stopWanted()) return 0;
  registerRoutes();
  metrics::setOpenConnectionsSource(openConnections);
  metrics::setEventStreamsSource(openStreams);

  ServeHooks hooks;
  hooks.onStop = onStop;
  hooks.onListening = onListening;
  return serve(listenAddress(), hooks);
}

}  // namespace
