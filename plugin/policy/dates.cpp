// Calendar dates of the expiry list: the strict "DD-MM-YYYY" text, the first
// instant of a date in the local time zone, the zone dates are reckoned in
// (the process's local time, or a zone set by name), and a per-thread cache
// of the current day so the hook does not convert times on every call.
#include "plugin/policy/detail.h"

#include "plugin/policy/policy.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace orvane::policy_detail {

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int month, int year) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return days[month - 1];
}

bool digits(std::string_view s, int& out) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

Date nextDay(Date d) {
  if (d.day < daysIn(d.month, d.year)) {
    ++d.day;
  } else if (d.month < 12) {
    ++d.month;
    d.day = 1;
  } else {
    ++d.year;
    d.month = 1;
    d.day = 1;
  }
  return d;
}

}  // namespace

std::optional<Date> parseDateText(std::string_view text) {
  if (text.size() != 10 || text[2] != '-' || text[5] != '-') return std::nullopt;
  Date d;
  if (!digits(text.substr(0, 2), d.day) || !digits(text.substr(3, 2), d.month) ||
      !digits(text.substr(6, 4), d.year)) {
    return std::nullopt;
  }
  if (d.month < 1 || d.month > 12) return std::nullopt;
  if (d.day < 1 || d.day > daysIn(d.month, d.year)) return std::nullopt;
  return d;
}

std::string dateText(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.day, d.month, d.year);
  return buf;
}

void writeDateText(const ExpiryValue& v, char* out) {
  // Stored dates come from "DD-MM-YYYY" texts: two-digit day and month,
  // four-digit year.
  std::uint32_t y = v.ymd / 10000, m = v.ymd / 100 % 100, d = v.ymd % 100;
  out[0] = static_cast<char>('0' + d / 10);
  out[1] = static_cast<char>('0' + d % 10);
  out[2] = '-';
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  out[5] = '-';
  out[6] = static_cast<char>('0' + y / 1000);
  out[7] = static_cast<char>('0' + y / 100 % 10);
  out[8] = static_cast<char>('0' + y / 10 % 10);
  out[9] = static_cast<char>('0' + y % 10);
}

std::optional<std::time_t> dayStart(const Date& d) {
  std::tm t{};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  t.tm_isdst = -1;
  errno = 0;
  std::time_t r = std::mktime(&t);  // mktime re-reads TZ itself
  if (r == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  // mktime leaves `t` holding the local time of `r`. When 00:00 falls into a
  // clock jump it may land in the evening before: move on to the moment the
  // clock enters the date.
  Date got{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
  if (got < d) {
    r += 86400 - (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec);
  }
  return r;
}

std::optional<ExpiryValue> expiryValueOf(std::string_view text) {
  auto d = parseDateText(text);
  if (!d) return std::nullopt;
  ExpiryValue v;
  v.ymd = static_cast<std::uint32_t>(d->year * 10000 + d->month * 100 + d->day);
  return v;
}

namespace {

// The zone expiry dates are reckoned in; null: the process's local time.
// Replaced whole (never changed in place) under the lock; a thread reads it
// only when its cached day runs out or the generation moves on.
std::shared_mutex zoneMu;
std::shared_ptr<const ZoneRules> zoneInForce;
std::atomic<std::uint64_t> zoneGeneration{1};

// Today for this thread: `ymd`, valid while the wall clock stays inside
// [start, end), the generation is the same and (in local time) TZ is
// unchanged.
struct DayCache {
  std::uint64_t generation = 0;
  bool zoned = false;
  bool tzSet = false;
  std::string tz;
  std::time_t start = 0;
  std::time_t end = 0;
  std::uint32_t ymd = 0;
};
thread_local DayCache dayCache;

std::uint32_t ymdOf(const Date& d) { return static_cast<std::uint32_t>(d.year * 10000 + d.month * 100 + d.day); }

std::uint32_t todayInZone(const ZoneRules& z, std::time_t now, DayCache& c) {
  const ZoneDay day = zoneDayAt(z, now);
  c.zoned = true;
  c.start = static_cast<std::time_t>(day.start);
  c.end = static_cast<std::time_t>(day.end);
  c.ymd = day.ymd;
  return c.ymd;
}

std::uint32_t todayInLocalTime(std::time_t now, DayCache& c, const char* tz) {
  c.zoned = false;
  c.end = c.start;  // invalid until it is known
  tzset();
  std::tm lt{};
  if (!localtime_r(&now, &lt)) return 0;
  Date today{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday};
  auto start = dayStart(today);
  auto end = dayStart(nextDay(today));
  if (start && end && now >= *start && now < *end) {
    c.tzSet = tz != nullptr;
    c.tz = tz ? tz : "";
    c.start = *start;
    c.end = *end;
  }
  c.ymd = ymdOf(today);
  return c.ymd;
}

}  // namespace

ZoneDay zoneDayAt(const ZoneRules& z, std::int64_t now) {
  Date d = z.dateAt(now);
  std::int64_t start = z.firstInstantOf(d), end = z.firstInstantOf(nextDay(d));
  // A clock set back over midnight reads the day before again: that day
  // has already begun.
  for (int i = 0; i < 8 && now >= end; ++i) {
    d = nextDay(d);
    start = end;
    end = z.firstInstantOf(nextDay(d));
  }
  // Rules no real zone has (a clock set back by hours twice within days)
  // can leave `now` outside the bounds found: the date stays, and the bounds
  // shrink to hold `now`, so they are asked again at the next call.
  if (now < start) start = now;
  if (now >= end) end = now + 1;
  return {start, end, ymdOf(d)};
}

std::uint32_t ymdAfter(std::uint32_t ymd, int days) {
  const std::int64_t n = daysFromCivil(ymd / 10000, static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100));
  return ymdOf(civilFromDays(n + days));
}

std::uint32_t todayAt(std::time_t now) {
  DayCache& c = dayCache;
  const std::uint64_t gen = zoneGeneration.load(std::memory_order_acquire);
  const char* tz = nullptr;
  if (c.generation == gen && now >= c.start && now < c.end) {
    if (c.zoned) return c.ymd;
    tz = std::getenv("TZ");
    if (tz ? (c.tzSet && c.tz == tz) : !c.tzSet) return c.ymd;
  } else {
    tz = std::getenv("TZ");
  }
  std::shared_ptr<const ZoneRules> z;
  {
    std::shared_lock lock(zoneMu);
    z = zoneInForce;
  }
  c.generation = gen;
  return z ? todayInZone(*z, now, c) : todayInLocalTime(now, c, tz);
}

}  // namespace orvane::policy_detail

namespace orvane {

bool setExpiryTimeZone(std::string_view name, std::string& error) {
  namespace pd = policy_detail;
  std::shared_ptr<const pd::ZoneRules> z;
  if (!name.empty()) {
    const char* dir = std::getenv("TZDIR");
    std::optional<pd::ZoneRules> rules = pd::loadZone(name, dir && *dir ? dir : "/usr/share/zoneinfo", error);
    if (!rules) return false;
    z = std::make_shared<const pd::ZoneRules>(std::move(*rules));
  }
  {
    std::unique_lock lock(pd::zoneMu);
    pd::zoneInForce = std::move(z);
  }
  pd::zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

std::string expiryTimeZone() {
  std::shared_lock lock(policy_detail::zoneMu);
  return policy_detail::zoneInForce ? policy_detail::zoneInForce->name : std::string();
}

ZoneClock expiryZoneClockAt(std::time_t t) {
  namespace pd = policy_detail;
  const std::uint32_t ymd = pd::todayAt(t);
  std::shared_ptr<const pd::ZoneRules> z;
  {
    std::shared_lock lock(pd::zoneMu);
    z = pd::zoneInForce;
  }
  int hour = 0;
  if (z) {
    const std::int64_t local = static_cast<std::int64_t>(t) + z->offsetAt(t);
    hour = static_cast<int>(((local % 86400) + 86400) % 86400 / 3600);
  } else {
    std::tm lt{};
    if (localtime_r(&t, &lt)) hour = lt.tm_hour;
  }
  return {static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100), hour};
}

}  // namespace orvane
