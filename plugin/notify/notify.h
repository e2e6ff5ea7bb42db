// Notifications: events that an operator should hear of (a name about to
// expire, an expired name refused, a kill's end, the policy store lost and
// back, a sign-in lock-out, a damaged policy file kept aside) sent to the
// webhooks of NOTIFY_WEBHOOKS by one background sender. Raising an event only
// puts it on a bounded queue (never blocks, never does I/O); the sender thread
// delivers it with short time limits and bounded retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/http/http.h"

namespace orvane::notify {

enum class Event : std::uint8_t {
  Test,           // POST /api/notify/test
  Expiring,       // a name's expiry date is NOTIFY_EXPIRY_DAYS away
  Expired,        // the first refusal of an expired name (per name and day)
  NotAllowed,     // the first "Proxy not allowed" of a name (per name and day)
  KillDone,
  KillFailed,
  StoreLost,      // the shared policy store became unreachable
  StoreBack,
  SignInLocked,   // an address was locked out of the sign-in
  PolicyKept,     // a damaged policy file was kept as .bak before a rewrite
  DashboardDown,  // the frps dashboard gave no reply for more than a minute
  DashboardBack,  // and replies again
  Count,
};
// The event's name in bodies and metric labels ("expiring", "kill_failed").
std::string_view eventLabel(Event e);

// One event. `name` (a proxy name, an address, a file), `date`
// ("DD-MM-YYYY") and `days` are left out of the body when empty / negative.
struct Notice {
  Event event = Event::Test;
  std::string name;
  std::string date;
  int days = -1;
  std::string text;  // one line for people; the slack body's whole text
  bool user = false;  // `name` is an frpc user (the json body says "kind":"user")
};

// NOTIFY_WEBHOOKS, NOTIFY_EXPIRY_DAYS and NOTIFY_HOUR, read once at start.
// False with a message for a value that cannot be used.
bool readSettings(std::string& error);
// Starts the sender thread (after readSettings; webhooks may be added on the
// page later). The instance name goes into every json body.
void start(const std::string& instance);
// Ends the sender: an attempt in flight is cut short, what still waits is
// counted as dropped and logged. Joins the thread. Once, at the stop.
void stop();

// Puts the event on the queue for every webhook whose filter takes it; never
// blocks. When the queue is full the delivery is dropped and counted. A no-op
// without webhooks.
void raise(Notice n);
// A refusal the hook made, as the activity drain sees it (never on the
// hook's path): the first of each name and kind on a local day raises
// Expired or NotAllowed. Bounded: past kMaxSeenPerDay names a day, further
// names raise nothing that day.
inline constexpr std::size_t kMaxSeenPerDay = 10000;
void noteRefusal(bool expired, std::string_view name, std::int64_t ms);
// The same for an frpc user refused as expired: the first of each user on a
// day raises Expired for the user.
void noteUserExpired(std::string_view user, std::int64_t ms);
// True when a webhook's filter takes the event (false without webhooks).
bool wants(Event e);

// Where the expiry reminders read the expiry list: a function answering
// {"items":[{"Name":..,"Expiry":"DD-MM-YYYY"},...]}. Set once at start.
void setExpirySource(std::string (*source)());
// The same for the frpc users: {"items":[{"Name":..,"Expiry":..}]} of the
// users to remind, and one user's date. Set once at start.
void setUserExpirySource(std::string (*source)());
void setUserExpiryDateSource(std::string (*source)(std::string_view user));
// Where an expired name's date is looked up ("DD-MM-YYYY" or ""), for the
// `expired` event. Set once at start; asked off the hook's path.
void setExpiryDateSource(std::string (*source)(std::string_view name));

// The date and hour of an instant in the zone expiry dates are reckoned in:
// the reminders' day and hour, and the day of the first refusals and of the
// fleet's claims, follow it. Set once at start; nullptr (the default): the
// process's local time. Asked on the sender and drain threads.
struct ZoneTime {
  int year = 0, month = 0, day = 0, hour = 0;
};
void setZoneClock(ZoneTime (*at)(std::time_t));

// In a fleet sharing one policy store, the events every instance sees (the
// reminders, the day's first refusals) are sent by the one instance that
// claims them: `claim(id)` answers false when another instance did. Asked on
// the sender thread before a delivery's first attempt; it may wait on the
// network. nullptr: every event is sent here. Unsetting it waits for a claim
// in progress.
void setClaimer(bool (*claim)(const std::string& id));
// On a single host (no claims) the same events are remembered instead in
// notify_sent.json in PLUGIN_DIR once delivered, for the day of the expiry
// zone, so that a restart does not send them again that day. Reads the file
// (a damaged one costs only the entries that do not read, with a warning;
// one of another day is dropped) and keeps it from now on. Once, before
// start and after setZoneClock.
void loadSentToday();

// ---- Webhooks set on the page, beside those of NOTIFY_WEBHOOKS (which stay
// and cannot be removed there). They are kept as one JSON text: by default
// the file notify_webhooks.json in PLUGIN_DIR (written whole, mode 0600); with
// the shared store, a writer that replaces the stored text `was` by `now` (and
// fails when it is no longer `was`).
using WebhookWriter = bool (*)(const std::string& was, const std::string& now, std::string& error);
void setWebhookWriter(WebhookWriter w);
// Reads the file at start (without the shared store). A damaged file is kept
// as notify_webhooks.json.bak; its whole, usable entries are put in force.
void loadPageWebhooks();
// The shared store's text as a read or the watch found it (`present` false:
// no key, no webhooks from the page).
void applyStoredWebhooks(bool present, const std::string& text);
struct WebhookEdit {
  bool ok = false;
  std::string error;  // for the operator; never shows the URL
  std::string id;     // the webhook's id
  std::string shown;  // its URL with the path and query masked
};
// `all`: every event; else the events named (labels as in the bodies).
WebhookEdit addPageWebhook(std::string_view format, std::string_view url, bool all,
                           const std::vector<std::string>& events);
WebhookEdit removePageWebhook(std::string_view id);
// A webhook URL as it may be shown or logged: "https://host[:port]/***" when
// it has a path or query (often the secret), its credentials never.
std::string maskedURL(std::string_view url);

// POST /api/notify/test: one `test` event to every webhook, at once (one
// attempt each, on the calling worker thread); answers what each returned.
void handleTest(const Request& r, Response& w);

// GET /api/notify: each webhook as the log names it (scheme, host, port),
// its format, its event filter (null: every event) and its last attempt
// (null: none yet), and how many deliveries wait.
void handleStatus(const Request& r, Response& w);

}  // namespace orvane::notify
