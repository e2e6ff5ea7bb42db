// Internals of the notifications: the webhooks as configured, the bodies,
// one delivery attempt, the queue and its sender thread, the expiry
// reminders' schedule and the per-day seen-set of refusals.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "plugin/notify/notify.h"

namespace orvane::notify_detail {

using notify::Event;
using notify::Notice;

enum class Format : std::uint8_t { Json, Slack };

struct Webhook {
  Format format = Format::Json;
  std::string url;    // whole, with its secret path; never logged
  std::string shown;  // "https://host[:port]": what the log and the metrics name
  // Its position in NOTIFY_WEBHOOKS ("1"), or "p" and 8 hex digits for one
  // set on the page: the fleet's claims and the page's remove name it.
  std::string id;
  bool fromPage = false;
  std::string label;  // the metrics label: "<id>:<shown>"
  // Events it takes; all when `filtered` is false.
  bool filtered = false;
  bool takes[static_cast<std::size_t>(Event::Count)] = {};
};
using HookPtr = std::shared_ptr<const Webhook>;
using HookList = std::vector<HookPtr>;

// The webhooks in force: those of NOTIFY_WEBHOOKS, then the page's. A list
// is replaced whole, never changed; a delivery holds its webhook.
std::shared_ptr<const HookList> hooks();
// True while any webhook is in force (one atomic read).
bool anyHooks();
// Puts the environment's (settings().webhooks) and `page` in force.
void publishHooks(HookList page);

struct Settings {
  std::vector<Webhook> webhooks;
  std::vector<int> expiryDays{7, 1};  // reminders this many days ahead
  int hour = 9;                        // local hour of the reminders
};

// Parses NOTIFY_WEBHOOKS ("format=url" or "format:event+event=url", comma
// separated; blanks around entries ignored), NOTIFY_EXPIRY_DAYS ("7,1") and
// NOTIFY_HOUR ("9"). False with a message naming the bad entry (never the
// URL's path or query).
bool parseWebhooks(std::string_view text, std::vector<Webhook>& out, std::string& error);
bool parseExpiryDays(std::string_view text, std::vector<int>& out, std::string& error);
bool parseHour(std::string_view text, int& out, std::string& error);
// The event of that label ("kill_failed"); false for none.
bool eventNamed(std::string_view name, Event& out);
// "scheme://host[:port]" of an http(s) URL; false when it is not one.
bool shownPart(std::string_view url, std::string& shown);

// The settings in force (read at start; tests replace them, then publishHooks).
Settings& settings();
std::string& instanceName();

// Parses one webhook as the page gives it: format "json" or "slack", an
// http(s) URL with a host, event names (none: `all`). False with a message
// that never shows the URL's path, query or credentials.
bool pageWebhook(std::string_view format, std::string_view url, bool all, const std::vector<std::string>& events,
                 Webhook& out, std::string& error);
// The page's webhooks as they are stored ({"webhooks":[{"id","format","url","events"}]})
// and back. Reading keeps every whole, usable entry of a damaged text
// (`damaged` then true) and leaves out the rest.
std::string pageHooksText(const HookList& page);
HookList readPageHooks(std::string_view text, bool& damaged);

// The body of one event for a webhook of that format, compact JSON.
// `when` is the event's time, written as RFC 3339 in UTC.
std::string body(Format f, const Notice& n, const std::string& instance, std::time_t when);
// RFC 3339, UTC, whole seconds ("2026-12-18T09:00:00Z").
std::string rfc3339(std::time_t t);

// Time limits and retries. A delivery is tried again after kFirstBackoff,
// doubling up to kMaxBackoff, while less than kRetryFor has passed since its
// first attempt; each attempt takes at most kAttemptTimeout.
struct Timing {
  std::chrono::milliseconds firstBackoff{5000};
  std::chrono::milliseconds maxBackoff{120000};
  std::chrono::milliseconds retryFor{600000};
  std::chrono::milliseconds attemptTimeout{5000};
};
Timing& timing();
// ORVANE_TEST_NOTIFY_TIMES="firstBackoffMs,retryForMs,attemptTimeoutMs":
// shorter values for tests; one not shorter than the default is ignored.
void loadTestTiming();

// At most this many deliveries wait (queued or between retries).
inline constexpr std::size_t kMaxQueued = 1000;

// One attempt's result.
struct Attempt {
  bool ok = false;   // a 2xx reply
  long status = 0;   // the HTTP status when a reply came
  std::string error; // the client's error when none came
};
// One POST of `body` to the webhook, within timing().attemptTimeout; `cancel`
// (when given) is asked while it runs and cuts it short when true.
Attempt post(const Webhook& w, const std::string& body, bool (*cancel)() = nullptr);

// The queue and its sender thread.
struct Delivery {
  std::shared_ptr<const Notice> notice;
  std::time_t when = 0;
  HookPtr hook;
  int attempts = 0;
  std::chrono::steady_clock::time_point first{};
  std::chrono::steady_clock::time_point due{};
};
// False (and the delivery counted as dropped) when the queue is full or the
// sender has stopped.
bool enqueue(Delivery d);
std::size_t queued();

// The last attempt per webhook (GET /api/notify): its event, result and
// time; `event` empty while none was made.
struct LastResult {
  std::string event;
  Attempt attempt;
  std::time_t when = 0;
};
void noteResult(const Webhook& w, std::string_view event, const Attempt& a);
// The last result of the webhook of that id (`event` empty: none yet).
LastResult lastResult(const std::string& id);

// The expiry reminders: the date and hour of `now` (in the zone
// setZoneClock gives, else local time), and whether the day's
// reminders are due (within the hour NOTIFY_HOUR, not yet raised today).
// runRemindersIfDue readies one Expiring per listed name whose date is one of the configured
// days away and marks the day done; false when nothing was due.
struct LocalDay {
  int year = 0, month = 0, day = 0, hour = 0;
};
LocalDay localDay(std::time_t t);
bool runRemindersIfDue(std::time_t now);
// Raises the day's waiting reminders while the queue is less than half full
// (on the sender thread, before it takes a delivery).
void feedReminders();
// Days from `from` to the date "DD-MM-YYYY" (negative when past); false for
// a text that is no date.
bool daysUntil(const LocalDay& from, std::string_view ddmmyyyy, int& days);

// The refusals seen today (name per kind), emptied when the day changes.
enum class Refusal : std::uint8_t { NotAllowed, Expired, UserExpired, Count };
class SeenToday {
 public:
  // True when (kind, name) is new for the day `dayKey` and there was room to
  // remember it.
  bool first(Refusal kind, std::string_view name, std::int64_t dayKey);
  void clear();

 private:
  std::mutex mu_;
  std::int64_t day_ = -1;
  std::unordered_set<std::string> seen_[static_cast<std::size_t>(Refusal::Count)];
};

// Forgets the refusals seen today and the day whose reminders were raised.
void forgetDays();

// The fleet-wide events delivered today on a single host (loadSentToday):
// one key per event, webhook and name, for one day of the expiry zone, at
// most kMaxSentKeys. sentBefore asks it before a delivery's first attempt,
// markSent notes a delivery its webhook took; writeSent writes the file
// (mode 0600) when something was marked, at most every 2 s unless `now`.
// All three on the sender thread (writeSent also at the stop).
inline constexpr std::size_t kMaxSentKeys = 100000;
std::string sentKey(const Delivery& d);
bool sentBefore(const Delivery& d);
void markSent(const Delivery& d);
void writeSent(bool now);
// The file's text: {"day":"YYYY-MM-DD","sent":[...]}, one key a line. Reading
// answers false for a text that is not whole, with the day and the keys that
// still read (day -1: none; then no key is kept).
std::string sentText(std::int64_t day, const std::vector<std::string>& keys);
bool readSentText(std::string_view text, std::int64_t& day, std::vector<std::string>& keys);
// Keeps the file from now on, with what was sent on `day` (the start's read).
void keepSent(std::int64_t day, std::vector<std::string> keys);
// Stops keeping the file and forgets what was marked (tests).
void forgetSent();

// Sees every event raised, before the webhooks' filters (tests); null: none.
extern std::atomic<void (*)(const Notice&)> raisedObserver;

}  // namespace orvane::notify_detail
