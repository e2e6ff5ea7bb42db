// Where events come from inside the room: the first refusals of a day (fed
// by the activity's drain, off the hook's path), the daily expiry reminders
// (on the sender thread, by the service's clock), and the test route.
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>

#include "plugin/base/clock.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_detail {

namespace {

// Raises notices by two paths. A refusal is raised as it is noted, once per name, kind and day,
// while expiry reminders are readied once a day into a waiting list that feedReminders empties
// into the queue as room appears. The atomic pointers here supply lists, dates and the clock; each
// is loaded where it is used, and a null one is skipped or replaced by local time. The seen names
// and the waiting reminders each have a mutex of their own. The two route handlers at the end
// report on the webhooks, and the test one posts to them directly.
std::atomic<std::string (*)()> expirySource{nullptr};
std::atomic<std::string (*)(std::string_view)> expiryDateSource{nullptr};
std::atomic<notify::ZoneTime (*)(std::time_t)> zoneClock{nullptr};
std::atomic<std::string (*)()> userExpirySource{nullptr};
std::atomic<std::string (*)(std::string_view)> userExpiryDateSource{nullptr};

SeenToday& seenToday() {
  static SeenToday* s = new SeenToday;  // never destroyed: fed from the drain until exit
  return *s;
}

// Puts the date into one number, 18 December 2026 becoming 20261218. The -1 that marks "no day
// yet" can therefore never equal a real day.
std::int64_t dayKey(const LocalDay& d) { return d.year * 10000LL + d.month * 100 + d.day; }

struct Reminders {
  // Guards both fields below; readyReminders takes no lock itself and expects its caller to hold
  // this one.
  std::mutex mu;
  std::int64_t doneDay = -1;  // the local day whose reminders were raised
  // The day's reminders not yet raised: a day may have more than the queue
  // holds, so they go in as it empties (feedReminders).
  std::deque<Notice> waiting;
};
Reminders& reminders() {
  static Reminders r;
  return r;
}

std::string expiringText(std::string_view name, std::string_view date, int days, bool user) {
  std::string text = (user ? "User " : "Proxy ") + std::string(name) + " expires ";
  // 0 days reads "today", 1 reads "in 1 day" and 7 reads "in 7 days".
  if (days == 0) return text + "today (" + std::string(date) + ")";
  return text + "on " + std::string(date) + ", in " + std::to_string(days) + (days == 1 ? " day" : " days");
}

// Readies one Expiring per listed name (a proxy's, or with `user` an frpc
// user's) whose date is one of the configured days after `today`.
void readyReminders(const std::string& list, bool user, const LocalDay& today, Reminders& r) {
  json::Node doc;
  // A list that does not parse readies nothing, and the day still counts as done.
  if (!json::parseWhole(list, doc)) return;
  for (const auto& [key, items] : doc.members) {
    if (key != "items" || items.kind != json::Kind::Array) continue;
    for (const json::Node& item : items.items) {
      // These point into `doc`, which outlives the loop. If a key is repeated in an item, its last
      // string value is used.
      const std::string* name = nullptr;
      const std::string* date = nullptr;
      for (const auto& [k, v] : item.members) {
        if (v.kind != json::Kind::String) continue;
        if (k == "Name") name = &v.text;
        if (k == "Expiry") date = &v.text;
      }
      int days = 0;
      if (!name || !date || !daysUntil(today, *date, days)) continue;
      // The match is exact: with 7 and 1 configured and today 18-12-2026, a date of 25-12-2026 or
      // 19-12-2026 is readied, but 20-12-2026, two days off, is not.
      for (int want : settings().expiryDays) {
        if (days != want) continue;
        r.waiting.push_back({Event::Expiring, *name, *date, days, expiringText(*name, *date, days, user), user});
      }
    }
  }
}

}  // namespace

LocalDay localDay(std::time_t t) {
  // Loaded once, so the pointer tested is the one called even if setZoneClock runs in between.
  if (auto at = zoneClock.load()) {
    const notify::ZoneTime z = at(t);
    return {z.year, z.month, z.day, z.hour};
  }
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // std::tm counts years from 1900 and months from 0.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour};
}

bool daysUntil(const LocalDay& from, std::string_view text, int& days) {
  using namespace std::chrono;
  unsigned d = 0, m = 0;
  int y = 0;
  // The length is checked first, which makes the fixed indexes up to 9 below valid.
  if (text.size() != 10 || text[2] != '-' || text[5] != '-') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  d = (text[0] - '0') * 10 + (text[1] - '0');
  m = (text[3] - '0') * 10 + (text[4] - '0');
  y = (text[6] - '0') * 1000 + (text[7] - '0') * 100 + (text[8] - '0') * 10 + (text[9] - '0');
  const year_month_day date{year{y}, month{m}, day{d}};
  const year_month_day today{year{from.year}, month{static_cast<unsigned>(from.month)},
                             day{static_cast<unsigned>(from.day)}};
  // Refuses digits that form no calendar date, such as 31-02-2026, before the conversion to days.
  // `days` is left as it was on every false answer.
  if (!date.ok() || !today.ok()) return false;
  // Counts calendar days, not hours, so a clock change between the dates has no effect: 18-12-2026
  // to 01-01-2027 is 14.
  days = static_cast<int>((sys_days(date) - sys_days(today)).count());
  return true;
}

bool runRemindersIfDue(std::time_t now) {
  const Settings& s = settings();
  const LocalDay today = localDay(now);
  // Any moment within the hour will do, so the caller need not hit it exactly. A day on which no
  // call falls within that hour gets no reminders.
  if (today.hour != s.hour || s.expiryDays.empty()) return false;
  Reminders& r = reminders();
  std::lock_guard lock(r.mu);
  if (r.doneDay == dayKey(today)) return false;
  // Marked before the sources are asked, so an empty or unreadable list is not tried again the
  // same day.
  r.doneDay = dayKey(today);
  // Leftovers state a number of days that was right only on the day they were readied, so they are
  // dropped rather than sent late.
  if (!r.waiting.empty()) {
    logWarning(std::to_string(r.waiting.size()) + " expiry reminders of the day before were not sent; dropped");
    r.waiting.clear();
  }
  for (const bool user : {false, true}) {
    // The sources run with r.mu held, so a source must not call forgetDays or feedReminders, which
    // lock the same mutex.
    if (auto source = (user ? userExpirySource : expirySource).load()) readyReminders(source(), user, today, r);
  }
  return true;
}

void feedReminders() {
  Reminders& r = reminders();
  // One notice may need a queue place for each webhook. With 3 webhooks and a limit of 1000,
  // feeding goes on while queued() + 3 is at most 500, which leaves the other half to other
  // events.
  const std::size_t perEvent = std::max<std::size_t>(1, hooks()->size());
  for (;;) {
    // Taken out under the lock but raised after its release, so r.mu is not held while
    // notify::raise runs.
    Notice n;
    {
      std::lock_guard lock(r.mu);
      if (r.waiting.empty() || queued() + perEvent > kMaxQueued / 2) return;
      n = std::move(r.waiting.front());
      r.waiting.pop_front();
    }
    notify::raise(std::move(n));
  }
}

bool SeenToday::first(Refusal kind, std::string_view name, std::int64_t day) {
  std::lock_guard lock(mu_);
  // Any other day empties the sets, an earlier one included; only one day is remembered at a time.
  if (day != day_) {
    day_ = day;
    for (auto& set : seen_) set.clear();
  }
  auto& set = seen_[static_cast<std::size_t>(kind)];
  // Once a kind's set is full, new and known names alike answer false until the day changes, which
  // bounds both the memory and the notices.
  if (set.size() >= notify::kMaxSeenPerDay) return false;
  return set.emplace(name).second;
}

void SeenToday::clear() {
  std::lock_guard lock(mu_);
  day_ = -1;
  for (auto& set : seen_) set.clear();
}

// After this, refusals already seen today are raised again, and reminders become due again if the
// hour still fits. The two mutexes are taken one after the other, never together.
void forgetDays() {
  seenToday().clear();
  std::lock_guard lock(reminders().mu);
  reminders().doneDay = -1;
  reminders().waiting.clear();
}

}  // namespace orvane::notify_detail

namespace orvane::notify {

// Each setter swaps one atomic pointer, so it may run while another thread reads it. Null turns a
// source off; for the zone clock it brings back local time.
void setExpirySource(std::string (*source)()) { notify_detail::expirySource.store(source); }
void setExpiryDateSource(std::string (*source)(std::string_view)) { notify_detail::expiryDateSource.store(source); }
void setZoneClock(ZoneTime (*at)(std::time_t)) { notify_detail::zoneClock.store(at); }
void setUserExpirySource(std::string (*source)()) { notify_detail::userExpirySource.store(source); }
void setUserExpiryDateSource(std::string (*source)(std::string_view)) {
  notify_detail::userExpiryDateSource.store(source);
}

bool wants(Event e) {
  // The list is held for the loop: a temporary behind a range-for would be
  // gone before the loop begins, and a page edit may replace the list.
  const auto list = notify_detail::hooks();
  // An unfiltered webhook takes every event, so its `takes` flags are not consulted. With no
  // webhooks the answer is false.
  for (const notify_detail::HookPtr& w : *list)
    if (!w->filtered || w->takes[static_cast<std::size_t>(e)]) return true;
  return false;
}

void noteRefusal(bool expired, std::string_view name, std::int64_t ms) {
  using namespace notify_detail;
  // Returns before the name is marked as seen, so refusals met while no webhook is set do not use
  // up the day's first notice.
  if (!anyHooks() || name.empty()) return;
  try {
    // The day comes from the refusal's own time in milliseconds, not from when it is handled here.
    const LocalDay d = localDay(static_cast<std::time_t>(ms / 1000));
    if (!seenToday().first(expired ? Refusal::Expired : Refusal::NotAllowed, name, dayKey(d))) return;
    std::string date;
    // The date is looked up only for an expired proxy that is new today; without a source or a
    // date the text falls back to general wording.
    if (auto source = expiryDateSource.load(); expired && source) date = source(name);
    std::string text = "Proxy " + std::string(name) + " was refused: " +
                       (!expired        ? std::string("not allowed (no expiry entry, allowlist-only on)")
                        : date.empty() ? std::string("its expiry date has passed")
                                       : "expired on " + date);
    // The text is complete before `date` is moved from. Days of -1 make body() leave that field
    // out.
    raise({expired ? Event::Expired : Event::NotAllowed, std::string(name), std::move(date), -1, std::move(text)});
  } catch (...) {
    // Out of memory: this refusal goes unnoticed, the drain goes on.
  }
}

void noteUserExpired(std::string_view user, std::int64_t ms) {
  using namespace notify_detail;
  if (!anyHooks() || user.empty()) return;
  try {
    const LocalDay d = localDay(static_cast<std::time_t>(ms / 1000));
    // Users have a set of their own, so a proxy and a user of the same name are each raised once.
    if (!seenToday().first(Refusal::UserExpired, user, dayKey(d))) return;
    std::string date;
    if (auto source = userExpiryDateSource.load()) date = source(user);
    std::string text = "User " + std::string(user) + " was refused: " +
                       (date.empty() ? std::string("its expiry date has passed") : "expired on " + date);
    // The last field marks the name as a user's, which body() writes as "kind":"user".
    raise({Event::Expired, std::string(user), std::move(date), -1, std::move(text), true});
  } catch (...) {
  }
}

void handleTest(const Request&, Response& w) {
  using namespace notify_detail;
  const std::shared_ptr<const HookList> list = notify_detail::hooks();
  const HookList& hooks = *list;
  if (hooks.empty())
    return send(w, json::map({{"ok", false}, {"error", "No webhooks are set (NOTIFY_WEBHOOKS or the page)"}}));
  const Notice n{Event::Test, {}, {}, -1, "Test notification from orvane-plugin instance " + instanceName()};
  const std::time_t when = clock::wallSeconds();
  json::Array results;
  bool all = true;
  // Posts one after another on the calling thread, past the queue, the event filters and the
  // retries. The reply therefore waits for every webhook, each for up to its attempt timeout.
  for (const HookPtr& h : hooks) {
    const Webhook& hook = *h;
    const Attempt a = post(hook, body(hook.format, n, instanceName(), when));
    noteResult(hook, eventLabel(Event::Test), a);
    metrics::countNotify(a.ok ? "sent" : "failed", hook.label, eventLabel(Event::Test));
    all = all && a.ok;
    std::vector<json::Member> m{{"webhook", hook.shown}, {"ok", a.ok}};
    // A status of 0 means no HTTP reply came, so the field is left out.
    if (a.status) m.push_back({"status", static_cast<std::int64_t>(a.status)});
    if (!a.error.empty()) m.push_back({"error", a.error});
    results.push_back(json::record(std::move(m)));
  }
  send(w, json::record({{"ok", all}, {"results", std::move(results)}}));
}

void handleStatus(const Request&, Response& w) {
  using namespace notify_detail;
  const std::shared_ptr<const HookList> all = notify_detail::hooks();
  json::Array list;
  for (const HookPtr& h : *all) {
    const Webhook& hook = *h;
    const LastResult last = lastResult(hook.id);
    // Null means the webhook takes every event; a filtered one lists its labels instead.
    json::Value events = nullptr;
    if (hook.filtered) {
      json::Array names;
      for (std::size_t e = 0; e < static_cast<std::size_t>(Event::Count); ++e)
        if (hook.takes[e]) names.push_back(eventLabel(static_cast<Event>(e)));
      events = std::move(names);
    }
    json::Value lastValue = nullptr;
    // An empty event means nothing has been attempted yet, and "last" then stays null.
    if (!last.event.empty()) {
      const Attempt& a = last.attempt;
      std::vector<json::Member> m{{"event", last.event}, {"time", rfc3339(last.when)}, {"ok", a.ok}};
      if (a.status) m.push_back({"status", static_cast<std::int64_t>(a.status)});
      if (!a.error.empty()) m.push_back({"error", a.error});
      lastValue = json::record(std::move(m));
    }
    // The stored URL holds its secret path, so it goes through maskedURL before it is answered.
    list.push_back(json::record({{"webhook", hook.shown},
                                 {"id", hook.id},
                                 {"source", hook.fromPage ? "page" : "env"},
                                 {"url", maskedURL(hook.url)},
                                 {"format", hook.format == Format::Json ? "json" : "slack"},
                                 {"events", std::move(events)},
                                 {"last", std::move(lastValue)}}));
  }
  json::Array events;
  // Starts at 1, so the enum's value 0 is not offered here, though a webhook's own list above can
  // show it.
  for (std::size_t e = 1; e < static_cast<std::size_t>(Event::Count); ++e)
    events.push_back(eventLabel(static_cast<Event>(e)));
  send(w, json::record({{"webhooks", std::move(list)},
                        {"queued", static_cast<std::int64_t>(queued())},
                        {"events", std::move(events)}}));
}

}  // namespace orvane::notify
