// The queue of deliveries and the one thread that sends them: a delivery is
// one event for one webhook. The thread takes the delivery due first, makes
// one attempt (at most the attempt time limit), and on failure puts it back
// with a doubled back-off until its retry time is used up. The queue is
// bounded; raising an event never waits for the thread.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>
#include <thread>

#include "plugin/base/clock.h"
#include "plugin/base/curl_init.h"
#include "plugin/base/log.h"
#include "plugin/base/log_limit.h"
#include "plugin/base/metrics.h"
#include "plugin/base/settings.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_detail {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// The reminders are looked at this often when nothing else wakes the thread.
constexpr milliseconds kReminderLook{20000};
// The largest reply body read (webhooks answer "ok" or a short JSON).
constexpr std::size_t kMaxReplyBody = 4096;

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Delivery> items;  // in the order raised; retries keep their place
  bool running = false;        // the thread runs and takes deliveries
  bool stopping = false;
  std::thread thread;
  std::chrono::steady_clock::time_point nextLook{};  // the reminders' (the thread's own)
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: raised from any thread until exit
  return *q;
}

std::atomic<bool> cancelAll{false};
std::atomic<std::size_t> cutShort{0};  // attempts the stop cut short

bool cancelled() { return cancelAll.load(std::memory_order_relaxed); }

void countDropped(const Delivery& d) {
  metrics::countNotify("dropped", d.hook->label, notify::eventLabel(d.notice->event));
}

struct Reply {
  std::string body;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* r = static_cast<Reply*>(user);
  const std::size_t len = size * n;
  if (r->body.size() < kMaxReplyBody) r->body.append(data, std::min(len, kMaxReplyBody - r->body.size()));
  return len;
}

int onProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto f = reinterpret_cast<bool (*)()>(cancel);
  return f && f() ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Takes the delivery due first, waiting for one (or for the reminders'
// next look). False once the thread should end.
bool takeDue(Delivery& out) {
  Queue& q = queue();
  auto& nextLook = q.nextLook;
  feedReminders();
  std::unique_lock lock(q.mu);
  for (;;) {
    if (q.stopping) return false;
    if (SteadyClock::now() >= nextLook) {
      nextLook = SteadyClock::now() + kReminderLook;
      lock.unlock();
      runRemindersIfDue(clock::wallSeconds());
      feedReminders();
      lock.lock();
      if (q.stopping) return false;
    }
    const auto now = SteadyClock::now();
    auto best = q.items.end();
    for (auto it = q.items.begin(); it != q.items.end(); ++it)
      if (best == q.items.end() || it->due < best->due) best = it;
    if (best != q.items.end() && best->due <= now) {
      out = std::move(*best);
      q.items.erase(best);
      return true;
    }
    auto until = nextLook;
    if (best != q.items.end()) until = std::min(until, best->due);
    q.cv.wait_until(lock, until);
  }
}

std::string describe(const Attempt& a) {
  return a.status ? "status " + std::to_string(a.status) : "error " + quote(a.error);
}

// The events every instance of a fleet sees; the others are this instance's own.
bool fleetWide(Event e) { return e == Event::Expiring || e == Event::Expired || e == Event::NotAllowed; }

std::shared_mutex claimMu;
bool (*claimer)(const std::string&) = nullptr;

// False when another instance of the fleet sends this delivery.
bool sendsHere(const Delivery& d) {
  if (!fleetWide(d.notice->event)) return true;
  std::shared_lock lock(claimMu);
  if (!claimer) return true;
  const LocalDay day = localDay(d.when);
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", day.year, day.month, day.day);
  // A user and a proxy of one name are two claims.
  return claimer(std::string(notify::eventLabel(d.notice->event)) + (d.notice->user ? ":user" : "") + "/" + date +
                 "/" + d.hook->id + "/" + d.notice->name);
}

void deliver(Delivery d) {
  const Webhook& w = *d.hook;
  const std::string_view event = notify::eventLabel(d.notice->event);
  if (d.attempts == 0 && fleetWide(d.notice->event) && sentBefore(d)) {
    debugLine("notification " + std::string(event) + " of " + quote(d.notice->name) + " to " + w.shown +
              ": sent today before the restart");
    return;
  }
  if (d.attempts == 0 && !sendsHere(d)) {
    debugLine("notification " + std::string(event) + " of " + quote(d.notice->name) + " to " + w.shown +
              ": sent by another instance");
    return;
  }
  const Attempt a = post(w, body(w.format, *d.notice, instanceName(), d.when), cancelled);
  const auto now = SteadyClock::now();
  ++d.attempts;
  if (!cancelled()) noteResult(w, event, a);
  if (a.ok) {
    metrics::countNotify("sent", w.label, event);
    if (fleetWide(d.notice->event)) markSent(d);
    return;
  }
  if (cancelled()) {
    countDropped(d);
    cutShort.fetch_add(1);
    return;
  }
  const Timing& t = timing();
  auto backoff = t.firstBackoff;
  for (int i = 1; i < d.attempts && backoff < t.maxBackoff; ++i) backoff *= 2;
  backoff = std::min(backoff, t.maxBackoff);
  if (now + backoff - d.first > t.retryFor) {
    metrics::countNotify("failed", w.label, event);
    logWarning("notification " + std::string(event) + " to " + w.shown + " failed after " +
               std::to_string(d.attempts) + " attempts (last: " + describe(a) + ")");
    return;
  }
  debugLine("notification " + std::string(event) + " to " + w.shown + ": " + describe(a) + ", retrying");
  d.due = now + backoff;
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  q.items.push_back(std::move(d));
}

// Nothing thrown leaves the thread: a delivery or a look at the reminders
// that runs out of memory is lost, the thread goes on.
void senderLoop() {
  for (;;) {
    try {
      Delivery d;
      if (!takeDue(d)) return;
      deliver(std::move(d));
      writeSent(queued() == 0);
    } catch (...) {
    }
  }
}

}  // namespace

std::atomic<void (*)(const Notice&)> raisedObserver{nullptr};

namespace {
std::mutex lastMu;
std::map<std::string, LastResult> lastSeen;  // by webhook id

std::mutex hooksMu;
std::shared_ptr<const HookList> hooksInForce = std::make_shared<const HookList>();
std::atomic<bool> hooksSet{false};
}  // namespace

void noteResult(const Webhook& w, std::string_view event, const Attempt& a) {
  std::lock_guard lock(lastMu);
  lastSeen[w.id] = {std::string(event), a, clock::wallSeconds()};
}

LastResult lastResult(const std::string& id) {
  std::lock_guard lock(lastMu);
  auto it = lastSeen.find(id);
  return it == lastSeen.end() ? LastResult{} : it->second;
}

std::shared_ptr<const HookList> hooks() {
  std::lock_guard lock(hooksMu);
  return hooksInForce;
}

bool anyHooks() { return hooksSet.load(std::memory_order_acquire); }

void publishHooks(HookList page) {
  auto all = std::make_shared<HookList>();
  for (const Webhook& w : settings().webhooks) all->push_back(std::make_shared<const Webhook>(w));
  for (HookPtr& p : page) all->push_back(std::move(p));
  std::set<std::string> ids;
  for (const HookPtr& h : *all) ids.insert(h->id);
  {
    std::lock_guard lock(hooksMu);
    hooksSet.store(!all->empty(), std::memory_order_release);
    hooksInForce = std::move(all);
  }
  // A removed webhook's last result goes with it.
  std::lock_guard lock(lastMu);
  std::erase_if(lastSeen, [&](const auto& kv) { return !ids.count(kv.first); });
}

Timing& timing() {
  static Timing t;
  return t;
}

void loadTestTiming() {
  const char* text = std::getenv("ORVANE_TEST_NOTIFY_TIMES");
  if (!text) return;
  Timing& t = timing();
  const auto v = testNumbers("ORVANE_TEST_NOTIFY_TIMES", 3);
  milliseconds* fields[] = {&t.firstBackoff, &t.retryFor, &t.attemptTimeout};
  for (std::size_t k = 0; k < 3; ++k)
    if (v[k] > 0 && milliseconds(v[k]) < *fields[k]) *fields[k] = milliseconds(v[k]);
  if (t.maxBackoff > t.retryFor) t.maxBackoff = t.retryFor;
}

Attempt post(const Webhook& w, const std::string& body, bool (*cancel)()) {
  Attempt a;
  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) {
    a.error = "cannot make a request";
    return a;
  }
  CURL* c = handle.get();
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  Reply reply;
  const long limit = static_cast<long>(timing().attemptTimeout.count());
  curl_easy_setopt(c, CURLOPT_URL, w.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "orvane-plugin");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min(limit, 3000L));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(cancel));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    a.error = rc == CURLE_OPERATION_TIMEDOUT ? "timed out" : curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.ok = a.status >= 200 && a.status < 300;
  return a;
}

bool enqueue(Delivery d) {
  Queue& q = queue();
  bool full = false;
  {
    std::lock_guard lock(q.mu);
    full = q.items.size() >= kMaxQueued;
    if (q.running && !q.stopping && !full) {
      q.items.push_back(std::move(d));
      q.cv.notify_one();
      return true;
    }
  }
  countDropped(d);
  const Webhook& w = *d.hook;
  logOncePerMinute("notify-dropped", w.label,
                   "notification " + std::string(notify::eventLabel(d.notice->event)) + " to " + w.shown +
                       (full ? " dropped: the queue is full" : " dropped: the sender is not running"),
                   LogLevel::Warning);
  return false;
}

std::size_t queued() {
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  return q.items.size();
}

}  // namespace orvane::notify_detail

namespace orvane::notify {

void start(const std::string& instance) {
  using namespace notify_detail;
  instanceName() = instance;
  if (instanceName().empty()) instanceName() = getEnv("PLUGIN_INSTANCE");
  if (instanceName().empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) instanceName() = host;
  }
  Queue& q = queue();
  std::lock_guard lock(q.mu);
  if (q.running) return;
  q.running = true;
  q.thread = std::thread(senderLoop);
}

void stop() {
  using namespace notify_detail;
  Queue& q = queue();
  std::thread t;
  {
    std::lock_guard lock(q.mu);
    q.stopping = true;
    t = std::move(q.thread);
  }
  cancelAll.store(true);
  q.cv.notify_all();
  if (t.joinable()) t.join();
  // Taken once the thread has ended: a retry it put back is among them.
  std::deque<Delivery> left;
  {
    std::lock_guard lock(q.mu);
    left.swap(q.items);
  }
  for (const Delivery& d : left) countDropped(d);
  writeSent(true);
  if (const std::size_t n = left.size() + cutShort.load(); n > 0)
    logWarning(std::to_string(n) + " notifications not sent at the stop");
}

namespace {
// Lock-outs come in floods when many addresses guess at once: at most
// kLockoutsPerHour of them are told an hour, so that they cannot crowd the
// other events out of the queue.
constexpr int kLockoutsPerHour = 20;
bool lockoutTold() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point windowStart{};
  static int told = 0;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (told == 0 || now - windowStart >= std::chrono::hours(1)) {
    windowStart = now;
    told = 0;
  }
  if (told >= kLockoutsPerHour) return false;
  ++told;
  return true;
}
}  // namespace

void setClaimer(bool (*claim)(const std::string& id)) {
  std::unique_lock lock(notify_detail::claimMu);
  notify_detail::claimer = claim;
}

void raise(Notice n) {
  using namespace notify_detail;
  if (auto observe = raisedObserver.load(std::memory_order_acquire)) observe(n);
  if (!anyHooks()) return;
  const std::shared_ptr<const HookList> list = hooks();
  if (n.event == Event::SignInLocked && !lockoutTold()) return;
  // Raised from requests, threads and callbacks: nothing thrown leaves here
  // (only allocation can throw; the event is then lost).
  try {
  auto shared = std::make_shared<const Notice>(std::move(n));
  const std::time_t when = clock::wallSeconds();
  const auto now = std::chrono::steady_clock::now();
  for (const HookPtr& h : *list) {
    if (h->filtered && !h->takes[static_cast<std::size_t>(shared->event)]) continue;
    enqueue(Delivery{shared, when, h, 0, now, now});
  }
  } catch (...) {
  }
}

}  // namespace orvane::notify
