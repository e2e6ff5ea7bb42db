// Calendar dates of the expiry list: the strict "DD-MM-YYYY" text, the first
// instant of a date in the local time zone, and a per-thread cache of the
// current day so the hook does not convert times on every call.
#include "plugin/policy/detail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  auto start = dayStart(*d);
  if (!start) return std::nullopt;
  ExpiryValue v;
  v.start = *start;
  v.ymd = static_cast<std::uint32_t>(d->year * 10000 + d->month * 100 + d->day);
  return v;
}

namespace {

// Today's bounds for this thread, valid while the wall clock stays inside
// [start, end) and TZ is unchanged.
struct DayCache {
  bool valid = false;
  bool tzSet = false;
  std::string tz;
  std::time_t start = 0;
  std::time_t end = 0;
};
thread_local DayCache dayCache;

}  // namespace

std::time_t dayStartOf(std::time_t now) {
  DayCache& c = dayCache;
  const char* tz = std::getenv("TZ");
  bool sameZone = tz ? (c.tzSet && c.tz == tz) : !c.tzSet;
  if (c.valid && sameZone && now >= c.start && now < c.end) return c.start;

  tzset();
  std::tm lt{};
  if (!localtime_r(&now, &lt)) return now;
  Date today{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday};
  auto start = dayStart(today);
  if (!start) return now;
  auto end = dayStart(nextDay(today));
  if (end && now >= *start && now < *end) {
    c.valid = true;
    c.tzSet = tz != nullptr;
    c.tz = tz ? tz : "";
    c.start = *start;
    c.end = *end;
  } else {
    c.valid = false;
  }
  return *start;
}

}  // namespace orvane::policy_detail
