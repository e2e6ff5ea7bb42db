// The poller: one thread that asks this host's frps dashboard for its server
// info, every proxy type's list and the client list every LIVE_INTERVAL
// seconds, keeps the last good result with the time it was read, and hands a
// summary to the fleet's publisher. The peers' summaries kept as the store
// hands them over.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/base/dashboard.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/settings.h"
#include "plugin/live/detail.h"
#include "plugin/live/live.h"

namespace orvane {

using namespace live_detail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDefaultInterval = 10;
constexpr int kMaxInterval = 86400;

// Read once by start() and passed to the thread by value, so readSettings has to run before
// start(); a later store does not change the pace of a running poller.
std::atomic<int> intervalSetting{kDefaultInterval};
// The last poll's time in microseconds, and the polls done.
std::atomic<std::int64_t> lastPollMicros{0};
// Counts failed polls too, but not one cut short by the stop.
std::atomic<std::uint64_t> pollsDone{0};
// Kept apart from State::stopping so that a request in flight can look at it without taking the
// mutex.
std::atomic<bool> stopFlag{false};

// `mu` guards stopping, instance, local and peers; `pubMu` guards the publisher and what it was
// last given. They are separate so that a slow publish does not hold up the routes, which need
// `mu` for their snapshot.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread thread;
  std::string instance;
  // Never null, even before start(): readers dereference it without a check.
  std::shared_ptr<const View> local = std::make_shared<View>();
  std::map<std::string, Peer> peers;
  // The publisher, and what was last handed to it.
  std::mutex pubMu;
  live::Publisher* publisher = nullptr;
  // Compared with the next summary to tell whether anything but the age has changed.
  std::string published;  // without its age
  Clock::time_point publishedAt{};
};

// Never destroyed: a route may still read it while the process ends.
State& state() {
  static auto* s = new State;
  return *s;
}

// Relaxed order is enough, as the flag carries no other data with it.
bool abortRequest() { return stopFlag.load(std::memory_order_relaxed); }

// One poll. `previous` is the view before it: a failure keeps its data.
View pollOnce(const View& previous, int interval) {
  // Works on a copy: a failure overwrites only state, reason and error, so the old rows, totals
  // and goodAt go on being shown.
  View next = previous;
  next.interval = interval;
  const std::string base = getDashboardURL();
  const dashboard::Credentials credentials = dashboard::credentials();
  dashboard::GetOptions options;
  options.maxBody = kMaxReplyBytes;
  // An interval of 1 gives 2000 ms, 5 gives 5000 ms and 60 gives 10000 ms; connecting gets at most
  // 5000 ms of it. The limit is for each request, not for the whole poll.
  options.timeoutMs = std::clamp(interval, 2, 10) * 1000L;
  options.connectTimeoutMs = std::min(options.timeoutMs, 5000L);
  options.abort = abortRequest;

  auto fail = [&](const std::string& url, const Failed& f, const std::string& why) {
    next.state = f.state;
    next.reason = f.reason;
    next.error = "GET " + dashboard::urlForLog(url) + ": " + why;
    return next;
  };
  // The reply to `url`, or the failure it stands for. `missingIsEmpty`: a 404
  // means the dashboard does not know this list (an older frps).
  auto ask = [&](const std::string& path, std::string& body, bool missingIsEmpty) -> std::optional<View> {
    const std::string url = base + path;
    dashboard::Reply r = dashboard::get(url, credentials, options);
    // The empty body tells the callers to skip the reader. It has to be cleared, as the same
    // string still holds the reply of the type asked before.
    if (missingIsEmpty && r.failure == dashboard::Failure::None && r.status == 404) {
      body.clear();
      return std::nullopt;
    }
    const Failed f = failureOf(r.failure, r.status);
    if (!f.state.empty())
      return fail(url, f, r.error.empty() ? "status " + std::to_string(r.status) : r.error);
    body = std::move(r.body);
    return std::nullopt;
  };
  // The reply came with status 200 but could not be read; it is reported with the state and reason
  // of a bad reply.
  auto unreadable = [&](const std::string& path, const std::string& why) {
    return fail(base + path, failureOf(dashboard::Failure::Reply, 200), why);
  };

  std::string body, why;
  ServerTotals server;
  if (auto failed = ask("/api/serverinfo", body, false)) return *failed;
  if (!readServerInfo(body, server, why)) return unreadable("/api/serverinfo", why);
  // Gathered in locals and moved into `next` only when every request has succeeded, so a view
  // never mixes rows of two polls.
  std::vector<ProxyRow> rows;
  std::size_t dropped = 0;
  for (std::string_view type : kProxyTypes) {
    const std::string path = "/api/proxy/" + std::string(type);
    if (auto failed = ask(path, body, true)) return *failed;
    // `rows` is shared by all types, so kMaxProxies bounds their sum and not each type; `dropped`
    // adds up over the types and then the clients.
    if (!body.empty() && !readProxies(body, type, rows, kMaxProxies, dropped, why)) return unreadable(path, why);
  }
  std::vector<ClientRow> clients;
  if (auto failed = ask("/api/clients", body, true)) return *failed;
  if (!body.empty() && !readClients(body, clients, kMaxClients, dropped, why)) return unreadable("/api/clients", why);
  joinClients(rows, clients);
  next.state = "ok";
  next.reason.clear();
  next.error.clear();
  next.haveData = true;
  // Set once the last reply is in; the ages shown and published count from here.
  next.goodAt = Clock::now();
  next.server = std::move(server);
  next.rows = std::move(rows);
  next.clients = clients.size();
  next.dropped = dropped;
  return next;
}

// Hands the summary over when it differs from the last one, or when enough time has passed to show
// that this instance is alive. pubMu stays held during the hand-over, which is what lets
// usePublisher promise that the old publisher is no longer in use.
void publish(State& s, const View& view) {
  std::lock_guard lock(s.pubMu);
  if (s.publisher == nullptr) return;
  // Without the age, which moves on by itself and would make each summary look changed.
  const std::string same = summaryText(view, false);
  const auto now = Clock::now();
  // With an interval of 10 an unchanged summary goes out again after 19.8 s. Without the 200 ms of
  // slack, a poll ending slightly early at 19.9 s would put it off to about 30 s, where the others
  // begin to call a peer stale.
  if (same == s.published && now - s.publishedAt < std::chrono::seconds(kRepublishIntervals * view.interval) -
                                                         std::chrono::milliseconds(200))
    return;
  View aged = view;
  aged.ageSeconds = view.haveData ? std::chrono::duration_cast<std::chrono::seconds>(now - view.goodAt).count() : -1;
  s.publisher->publish(summaryText(aged, true));
  s.published = same;
  s.publishedAt = now;
}

std::atomic<live::ChangeListener> gChangeListener{nullptr};
std::atomic<std::uint64_t> gVersion{0};

// New data is in place: the listener hears of it.
void changed() {
  // fetch_add returns the old value, so the first change is version 1.
  const std::uint64_t version = gVersion.fetch_add(1, std::memory_order_relaxed) + 1;
  if (live::ChangeListener f = gChangeListener.load(std::memory_order_acquire)) f(version);
}

// Holds s.mu only to read or swap shared state, and lets it go for the poll, the publish and the
// listener.
void pollLoop(State& s, int interval) {
  std::unique_lock lock(s.mu);
  std::string lastState;
  while (!s.stopping) {
    // Keeps the old view alive while the lock is released.
    const std::shared_ptr<const View> previous = s.local;
    // The next poll is timed from the start of this one: with an interval of 10, a poll of 3 s is
    // followed by a wait of 7 s, and one longer than the interval by no wait.
    const auto started = Clock::now();
    lock.unlock();
    auto next = std::make_shared<View>(pollOnce(*previous, interval));
    // The stop may have cut the requests short, so this result could be a false failure; it is
    // neither logged, published nor stored.
    if (abortRequest()) return;
    lastPollMicros.store(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
    pollsDone.fetch_add(1);
    // A change of state is logged once the dashboard has answered once; before
    // that (no dashboard on this host, or not yet) only with DEBUG, as the
    // console shows the state either way.
    if (next->state != lastState) {
      const std::string line =
          next->state == "ok"
              ? "live data: the frps dashboard answers (" + std::to_string(next->rows.size()) + " proxies)"
              : "live data: " + next->state + " (" + next->reason + "): " + next->error +
                    (next->haveData ? "; the last good data is kept" : "");
      if (!next->haveData) debugLine(line);
      else if (next->state == "ok") logLine(line);
      else logWarning(line);
      lastState = next->state;
    }
    if (next->dropped) {
      // Static, so the warning comes once in the life of the process and not at every poll.
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        logWarning("live data: more than " + std::to_string(kMaxProxies) + " proxies or " +
                   std::to_string(kMaxClients) + " clients; " + std::to_string(next->dropped) + " left out");
    }
    publish(s, *next);
    lock.lock();
    // Only the pointer is swapped; a route holding an earlier snapshot keeps reading the old view.
    s.local = std::move(next);
    // Released before the listener runs: one that called snapshot() would otherwise lock the same
    // mutex twice on this thread.
    lock.unlock();
    changed();
    lock.lock();
    // The predicate covers spurious wakeups and a stop that was set before the wait began.
    s.cv.wait_until(lock, started + std::chrono::seconds(interval), [&] { return s.stopping; });
  }
}

std::int64_t secondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

metrics::LiveFigures figures() {
  const Snapshot snap = snapshot();
  metrics::LiveFigures f;
  f.pollSeconds = static_cast<double>(lastPollMicros.load()) / 1e6;
  f.polls = pollsDone.load();
  const Shown local = shownLocal(*snap.local);
  f.instances.push_back({snap.instance, local.state, static_cast<double>(local.age)});
  for (const auto& [name, peer] : snap.peers) {
    const Shown shown = shownPeer(peer);
    f.instances.push_back({name, shown.state, static_cast<double>(shown.age)});
  }
  return f;
}

}  // namespace

namespace live_detail {

// The local view never turns "stale"; a failing dashboard shows in its state while the age keeps
// growing.
Shown shownLocal(const View& local) {
  return {local.state, local.haveData ? secondsSince(local.goodAt) : -1};
}

// Adds the time since arrival to the age the peer sent, so the clocks of two hosts are never
// compared: data published at 4 s old and received 6 s ago shows as 10. With an interval of 10 the
// peer is stale after more than 30 s of silence; with an interval of 0 it never is.
Shown shownPeer(const Peer& peer) {
  const View& v = *peer.view;
  const std::int64_t since = secondsSince(peer.received);
  Shown s{v.state, v.ageSeconds >= 0 ? v.ageSeconds + since : -1};
  if (v.interval > 0 && since > std::int64_t{kStaleIntervals} * v.interval) s.state = "stale";
  return s;
}

// Copies pointers and names under the lock, not rows, so it holds up the poller only briefly. The
// peers come out in name order, as the map keeps them.
Snapshot snapshot() {
  State& s = state();
  Snapshot snap;
  std::lock_guard lock(s.mu);
  snap.instance = s.instance;
  snap.local = s.local;
  snap.peers.assign(s.peers.begin(), s.peers.end());
  return snap;
}

int interval() { return intervalSetting.load(); }
bool stopping() { return abortRequest(); }

}  // namespace live_detail

namespace live {

bool readSettings(std::string& error) {
  const std::string text = getEnv("LIVE_INTERVAL");
  int v = kDefaultInterval;
  if (!text.empty()) {
    auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Text left after the digits, as in "10s", is refused like a number out of range, and the
    // setting in force stays as it was.
    if (ec != std::errc() || at != text.data() + text.size() || v < 0 || v > kMaxInterval) {
      error = "LIVE_INTERVAL must be a whole number of seconds from 0 (off) to " + std::to_string(kMaxInterval) +
              ", not " + quote(text);
      return false;
    }
  }
  intervalSetting.store(v);
  return true;
}

// Call it once: assigning to a thread that is still joinable ends the process.
void start(const std::string& instance) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.instance = instance;
  // On a single host: PLUGIN_INSTANCE, or the host name, as in a fleet.
  if (s.instance.empty()) s.instance = getEnv("PLUGIN_INSTANCE");
  if (s.instance.empty()) {
    // Zero-filled and read one byte short, so the name is terminated even if gethostname cuts it.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) s.instance = host;
  }
  const int every = intervalSetting.load();
  auto view = std::make_shared<View>();
  view->interval = every;
  // No thread and no metrics source when off, but the instance name is set, so the routes still
  // list this instance.
  if (every == 0) {
    view->state = "off";
    s.local = std::move(view);
    return;
  }
  // Shown until the first poll is done; haveData is still false, so the age is -1.
  view->state = "unreachable";
  view->reason = "";
  view->error = "not asked yet";
  s.local = std::move(view);
  // The thread's first act is to lock s.mu, so it waits until start() has returned.
  s.thread = std::thread([&s, every] { pollLoop(s, every); });
  metrics::setLiveSource(figures);
}

// The flag comes first, to cut a request in flight short; then `stopping` is set under the mutex,
// so the loop cannot miss it between its check and its wait.
void stop() {
  State& s = state();
  metrics::setLiveSource(nullptr);
  stopFlag.store(true);
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    s.cv.notify_all();
  }
  // Joined without the lock, which the loop may need once more to finish. With the poller off
  // there is no thread to join.
  if (s.thread.joinable()) s.thread.join();
}

void onChange(ChangeListener f) { gChangeListener.store(f, std::memory_order_release); }

// Waits on pubMu for a publish in progress, so a publisher must not call this from its own
// publish(). Clearing the last text makes the next poll send its summary to the new publisher even
// if nothing changed.
void usePublisher(Publisher* p) {
  State& s = state();
  std::lock_guard lock(s.pubMu);
  s.publisher = p;
  s.published.clear();
}

void peerSummary(const std::string& instance, bool present, const std::string& value) {
  State& s = state();
  std::shared_ptr<View> view;
  if (present) {
    view = std::make_shared<View>();
    std::string why;
    // An instance whose summary cannot be read stays listed, with state "error", rather than
    // vanishing. The parsing is done before the lock is taken.
    if (!readSummary(value, *view, why)) {
      view->state = "error";
      view->reason = "summary";
      view->error = why;
    }
  }
  {
    std::lock_guard lock(s.mu);
    // The store also hands back what this instance published; its own rows are already in `local`
    // and would show twice.
    if (instance == s.instance) return;
    if (!present)
      s.peers.erase(instance);
    else
      s.peers[instance] = Peer{std::move(view), Clock::now()};
  }
  changed();
}

// Replaces the whole set: a peer that is not in `all` is gone afterwards.
void peerSummaries(const std::map<std::string, std::string>& all) {
  State& s = state();
  std::map<std::string, Peer> peers;
  for (const auto& [instance, value] : all) {
    auto view = std::make_shared<View>();
    std::string why;
    if (!readSummary(value, *view, why)) {
      view->state = "error";
      view->reason = "summary";
      view->error = why;
    }
    peers[instance] = Peer{std::move(view), Clock::now()};
  }
  std::unique_lock lock(s.mu);
  // A peer whose summary did not change keeps the time it was last received.
  for (auto& [instance, peer] : peers) {
    auto old = s.peers.find(instance);
    // The text is compared with its age, so a peer that published again normally differs and
    // counts as heard from. Equal text is the same summary read once more; taking the new time
    // would start its age over and keep a silent peer from ever turning stale.
    if (old != s.peers.end() && summaryText(*old->second.view, true) == summaryText(*peer.view, true))
      peer.received = old->second.received;
  }
  peers.erase(s.instance);
  s.peers = std::move(peers);
  // Released first, for the same reason as in pollLoop: the listener may ask for a snapshot.
  lock.unlock();
  changed();
}

}  // namespace live
}  // namespace orvane
