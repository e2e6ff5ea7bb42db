// What the hook has been deciding, kept in memory for the console: for each
// proxy name decided on, when it was first and last seen, its last operation
// and decision and its decisions of the last 24 hours; and, per minute of the
// last 24 hours, the decisions of the policed operations by result.
//
// Recording costs the hook no shared lock: each thread writes its own minute
// counters and its own ring of events; one drain thread (or a reader) moves the
// events into the bounded table of names.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/metrics.h"

namespace orvane::activity {

using metrics::HookOp;
using metrics::HookResult;

inline constexpr std::size_t kMaxNames = 100000;       // least recently seen dropped first
inline constexpr std::size_t kMinutes = 24 * 60;       // the per-minute series
inline constexpr std::size_t kMaxRecordedName = 256;   // longer names count but are not listed

// One decision of a policed operation. An empty name (or one longer than
// kMaxRecordedName) counts in the per-minute series only. The results of the
// user checks are not kept here.
void record(HookOp op, HookResult result, std::string_view name);
// A refusal of an frpc user as expired, whatever the operation: passed on to
// the notifications by the drain (the user's first of the day is news). No
// count and no name in the table: the operation's own record does that.
void recordUserExpired(std::string_view user);

// Names are listed a page at a time, most recently seen first (last seen
// time, then the order the table recorded them in: no two names tie).
inline constexpr std::size_t kPageNames = 200;      // a page when the caller names no size
inline constexpr std::size_t kMaxPageNames = 1000;  // the largest page
// Where a page ended: the last listed name's place in that order. The next
// page starts after it; a name seen again since then has moved ahead of it and
// is not listed twice.
struct Cursor {
  std::int64_t lastMs = 0;
  std::uint64_t seq = 0;
};
// "<lastMs>.<seq>", as the reply's "next" writes it; false for anything else.
bool parseCursor(std::string_view text, Cursor& out);

// What GET /api/activity answers: the per-minute series and one page of the
// names held whose name contains `query` (ASCII case ignored; empty: all):
// at most `limit` of them (at most kMaxPageNames), those after `after` when
// given. JSON text with its newline. A query longer than kMaxRecordedName
// matches no name; matching costs time linear in each name's length.
std::string activityJSON(std::string_view query, std::size_t limit, const Cursor* after = nullptr);

// Ends and joins the drain thread (at the stop, once no hook call runs);
// readers still move waiting events into the table themselves. With a seen
// file kept, writes it a last time.
void stopActivity();

// Keeps the table of seen names in the file at `path` across restarts: loads
// it now (before the hook records anything; a line that does not read costs
// its own name, and the file is kept as "<path>.bak" first), then writes it
// from the drain thread at most once every kSeenSaveEvery when the table
// changed. Returns the lines to log (warnings).
inline constexpr std::chrono::seconds kSeenSaveEvery{60};
std::vector<std::string> keepSeenNames(const std::string& path);

// The names last seen at most `withinMs` ago by this plugin or, in a fleet,
// by any instance (as each last published them), most recent first, with the
// time of the reading.
struct RecentName {
  std::string name;
  std::int64_t lastMs = 0;
};
std::vector<RecentName> recentNames(std::int64_t withinMs, std::int64_t& nowMs);

// ---- The fleet. The shared store installs a publisher; the drain thread
// hands it this instance's names of the last 24 hours (at most
// kMaxPublishedNames, the most recent) at most once every kSeenSaveEvery when
// they changed. publishSeen must not wait on anything slow.
inline constexpr std::size_t kMaxPublishedNames = 10000;
class SeenPublisher {
 public:
  virtual ~SeenPublisher() = default;
  virtual void publishSeen(const std::string& text) = 0;
};
// nullptr: nothing is published. Returns once no publish runs on the old one.
void useSeenPublisher(SeenPublisher* p);
// Another instance's names as the store's watch saw them; `present` false:
// its key went away (its lease ended), and so do its names.
void peerSeen(const std::string& instance, bool present, const std::string& value);
// A whole read of the store: every other instance's names, by instance.
void peerSeenAll(const std::map<std::string, std::string>& all);
// ---- The last Login of each frpc user, allowed or refused (at most
// kMaxLogins users; when full, a user not yet seen is not recorded). A Login
// that finds the table in use is not recorded rather than waited for; a
// user already recorded is updated without allocating. Texts longer than
// their room are cut.
inline constexpr std::size_t kMaxLogins = 100000;
struct UserLogin {
  std::int64_t lastMs = 0;  // Unix milliseconds
  HookResult result = HookResult::Allowed;
  std::string clientAddress;  // content.client_address
  std::string version;        // the frpc version
  std::string hostname;
};
void recordLogin(std::string_view user, HookResult result, std::string_view clientAddress, std::string_view version,
                 std::string_view hostname);
// The last Login of `user`, when one was recorded.
bool lastLogin(std::string_view user, UserLogin& out);

// The users whose last Login was at most `withinMs` ago, most recent first,
// with the time of the reading (Unix milliseconds).
struct SeenLogin {
  std::string user;
  UserLogin login;
};
std::vector<SeenLogin> recentLogins(std::int64_t withinMs, std::int64_t& nowMs);

// The clock the activity reads: the wall clock, or the tests' clock.
using Clock = std::chrono::system_clock;

}  // namespace orvane::activity
