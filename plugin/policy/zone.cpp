// Time zones by IANA name, read from the system's zone files (TZif, RFC 8536)
// without touching the process's own zone: the UTC offsets from each
// transition on, and the POSIX TZ rule of the file's footer for the times
// after the last transition. Everything past the read is arithmetic on the
// rules in memory, safe on any thread.
#include "plugin/policy/detail.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace orvane::policy_detail {

namespace {

constexpr std::int64_t kDay = 86400;
// RFC 8536 bounds a UT offset to (-25, +26) hours; the reader refuses more.
constexpr std::int32_t kMostOffset = 26 * 3600;
// Bounds of a zone file the reader takes: real ones are a few kilobytes.
constexpr std::size_t kMostFileBytes = 256 * 1024;
constexpr std::uint32_t kMostTransitions = 20000;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(std::int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Big-endian reads from a checked span.
struct Reader {
  std::string_view d;
  std::size_t at = 0;
  bool has(std::size_t n) const { return at <= d.size() && d.size() - at >= n; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(d[at++]);
    return v;
  }
  std::int64_t i64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(d[at++]);
    return static_cast<std::int64_t>(v);
  }
};

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool readHeader(Reader& r, Header& h, std::string& error) {
  if (!r.has(44) || r.d.compare(r.at, 4, "TZif") != 0) {
    error = "not a zone file (no TZif header)";
    return false;
  }
  h.version = r.d[r.at + 4];
  r.at += 20;
  h.isutcnt = r.u32();
  h.isstdcnt = r.u32();
  h.leapcnt = r.u32();
  h.timecnt = r.u32();
  h.typecnt = r.u32();
  h.charcnt = r.u32();
  if (h.typecnt == 0 || h.typecnt > 256 || h.timecnt > kMostTransitions || h.charcnt > 4096 ||
      h.leapcnt > 1000 || (h.isutcnt != 0 && h.isutcnt != h.typecnt) ||
      (h.isstdcnt != 0 && h.isstdcnt != h.typecnt)) {
    error = "a zone file with counts out of range";
    return false;
  }
  return true;
}

std::size_t blockSize(const Header& h, std::size_t timeBytes) {
  return h.timecnt * timeBytes + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (timeBytes + 4) + h.isstdcnt +
         h.isutcnt;
}

// ---- POSIX TZ rules ("CET-1CEST,M3.5.0,M10.5.0/3")

bool readNumber(std::string_view& s, int most, int& out) {
  std::size_t i = 0;
  int v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i < 4) v = v * 10 + (s[i++] - '0');
  if (i == 0 || v > most) return false;
  s.remove_prefix(i);
  out = v;
  return true;
}

// [+-]hh[:mm[:ss]] as seconds; hours up to `mostHours`.
bool readClock(std::string_view& s, int mostHours, std::int32_t& out) {
  int sign = 1;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  int h = 0, m = 0, sec = 0;
  if (!readNumber(s, mostHours, h)) return false;
  if (!s.empty() && s[0] == ':') {
    s.remove_prefix(1);
    if (!readNumber(s, 59, m)) return false;
    if (!s.empty() && s[0] == ':') {
      s.remove_prefix(1);
      if (!readNumber(s, 59, sec)) return false;
    }
  }
  out = sign * (h * 3600 + m * 60 + sec);
  return true;
}

// A zone abbreviation: three or more letters, or <...> of letters, digits, + and -.
bool readAbbreviation(std::string_view& s) {
  std::size_t i = 0;
  if (!s.empty() && s[0] == '<') {
    i = 1;
    while (i < s.size() && s[i] != '>') {
      const char c = s[i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-'))
        return false;
      ++i;
    }
    if (i >= s.size() || i < 4) return false;
    s.remove_prefix(i + 1);
    return true;
  }
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  if (i < 3) return false;
  s.remove_prefix(i);
  return true;
}

bool readRuleDate(std::string_view& s, ZoneRules::RuleDate& d) {
  int v = 0;
  if (!s.empty() && s[0] == 'M') {
    s.remove_prefix(1);
    int m = 0, w = 0, wd = 0;
    if (!readNumber(s, 12, m) || m < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!readNumber(s, 5, w) || w < 1 || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!readNumber(s, 6, wd)) return false;
    d = {ZoneRules::RuleDate::Kind::MonthWeekDay, m, w, wd, 0};
  } else if (!s.empty() && s[0] == 'J') {
    s.remove_prefix(1);
    if (!readNumber(s, 365, v) || v < 1) return false;
    d = {ZoneRules::RuleDate::Kind::JulianNoLeap, 0, 0, 0, v};
  } else {
    if (!readNumber(s, 365, v)) return false;
    d = {ZoneRules::RuleDate::Kind::DayOfYear, 0, 0, 0, v};
  }
  d.time = 7200;
  if (!s.empty() && s[0] == '/') {
    s.remove_prefix(1);
    if (!readClock(s, 167, d.time)) return false;
  }
  return true;
}

// Days since 1970-01-01 of the rule's date in year y.
std::int64_t ruleDay(const ZoneRules::RuleDate& d, std::int64_t y) {
  switch (d.kind) {
    case ZoneRules::RuleDate::Kind::JulianNoLeap: {
      // 1..365, February 29 never counted.
      std::int64_t n = d.n;
      if (isLeap(y) && n >= 60) ++n;
      return daysFromCivil(y, 1, 1) + n - 1;
    }
    case ZoneRules::RuleDate::Kind::DayOfYear: return daysFromCivil(y, 1, 1) + d.n;
    case ZoneRules::RuleDate::Kind::MonthWeekDay: {
      const std::int64_t first = daysFromCivil(y, d.month, 1);
      // 1970-01-01 was a Thursday (4).
      const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
      std::int64_t day = first + (d.weekday - firstWeekday + 7) % 7 + 7 * (d.week - 1);
      while (day >= first + daysInMonth(y, d.month)) day -= 7;  // week 5: the last one
      return day;
    }
  }
  return 0;
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Howard Hinnant's days_from_civil.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

bool parsePosixRule(std::string_view s, ZoneRules& z) {
  z.hasRule = false;
  if (s.empty()) return true;  // no rule: the last transition's offset holds
  if (!readAbbreviation(s)) return false;
  std::int32_t stdWest = 0;
  if (!readClock(s, 24, stdWest)) return false;
  z.stdOffset = -stdWest;  // POSIX counts west of Greenwich as positive
  if (s.empty()) {
    z.dstOffset = z.stdOffset;
    z.hasRule = true;
    z.hasDst = false;
    return true;
  }
  if (!readAbbreviation(s)) return false;
  z.dstOffset = z.stdOffset + 3600;
  if (!s.empty() && s[0] != ',') {
    std::int32_t dst = 0;
    if (!readClock(s, 24, dst)) return false;
    z.dstOffset = -dst;
  }
  if (s.empty()) {
    // No dates given: the rule POSIX systems commonly assume.
    z.dstStart = {ZoneRules::RuleDate::Kind::MonthWeekDay, 3, 2, 0, 0, 7200};
    z.dstEnd = {ZoneRules::RuleDate::Kind::MonthWeekDay, 11, 1, 0, 0, 7200};
  } else {
    if (s[0] != ',') return false;
    s.remove_prefix(1);
    if (!readRuleDate(s, z.dstStart) || s.empty() || s[0] != ',') return false;
    s.remove_prefix(1);
    if (!readRuleDate(s, z.dstEnd) || !s.empty()) return false;
  }
  if (z.stdOffset < -kMostOffset || z.stdOffset > kMostOffset || z.dstOffset < -kMostOffset ||
      z.dstOffset > kMostOffset)
    return false;
  z.hasRule = true;
  z.hasDst = true;
  return true;
}

std::optional<ZoneRules> parseZoneFile(std::string_view data, std::string& error) {
  if (data.size() > kMostFileBytes) {
    error = "the zone file is larger than " + std::to_string(kMostFileBytes) + " bytes";
    return std::nullopt;
  }
  Reader r{data};
  Header h;
  if (!readHeader(r, h, error)) return std::nullopt;
  std::size_t timeBytes = 4;
  if (h.version >= '2') {
    // The version 1 block is skipped: the 64-bit block after it says all.
    const std::size_t skip = blockSize(h, 4);
    if (!r.has(skip)) {
      error = "the zone file is cut short";
      return std::nullopt;
    }
    r.at += skip;
    if (!readHeader(r, h, error)) return std::nullopt;
    timeBytes = 8;
  }
  if (!r.has(blockSize(h, timeBytes))) {
    error = "the zone file is cut short";
    return std::nullopt;
  }
  if (h.leapcnt != 0) {
    error = "zone files with leap seconds are not supported";
    return std::nullopt;
  }
  ZoneRules z;
  z.at.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = timeBytes == 8 ? r.i64() : static_cast<std::int32_t>(r.u32());
    if (!z.at.empty() && t <= z.at.back()) {
      error = "the zone file's transitions are not in order";
      return std::nullopt;
    }
    z.at.push_back(t);
  }
  std::vector<std::uint8_t> typeOf(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    typeOf[i] = static_cast<std::uint8_t>(r.d[r.at++]);
    if (typeOf[i] >= h.typecnt) {
      error = "the zone file names a type it does not have";
      return std::nullopt;
    }
  }
  std::vector<std::int32_t> offsets(h.typecnt);
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    offsets[i] = static_cast<std::int32_t>(r.u32());
    r.at += 2;  // isdst and the abbreviation's index
    if (offsets[i] < -kMostOffset || offsets[i] > kMostOffset) {
      error = "the zone file holds an offset out of range";
      return std::nullopt;
    }
  }
  r.at += h.charcnt + h.isstdcnt + h.isutcnt;
  z.offset.reserve(h.timecnt);
  for (std::uint32_t i = 0; i < h.timecnt; ++i) z.offset.push_back(offsets[typeOf[i]]);
  z.before = offsets[0];
  if (timeBytes == 8) {
    // The footer: "\n" rule "\n".
    if (!r.has(1) || r.d[r.at] != '\n') {
      error = "the zone file has no footer";
      return std::nullopt;
    }
    const std::size_t end = r.d.find('\n', r.at + 1);
    if (end == std::string_view::npos) {
      error = "the zone file's footer is not ended";
      return std::nullopt;
    }
    if (!parsePosixRule(r.d.substr(r.at + 1, end - r.at - 1), z)) {
      error = "the zone file's rule does not read";
      return std::nullopt;
    }
  }
  return z;
}

bool ZoneRules::dstAt(std::int64_t t) const {
  // The year is taken in standard time; its own two changes and the
  // neighbours' decide.
  const std::int64_t y = civilFromDays(floorDiv(t + stdOffset, kDay)).year;
  std::int64_t s = 0, e = 0;
  changesIn(y, s, e);
  if (s < e) return t >= s && t < e;
  return !(t >= e && t < s);  // southern hemisphere: summer spans the new year
}

void ZoneRules::changesIn(std::int64_t y, std::int64_t& start, std::int64_t& end) const {
  start = ruleDay(dstStart, y) * kDay + dstStart.time - stdOffset;
  end = ruleDay(dstEnd, y) * kDay + dstEnd.time - dstOffset;
}

std::int32_t ZoneRules::offsetAt(std::int64_t t) const {
  if (at.empty() || t >= at.back()) {
    if (hasRule) {
      if (!hasDst) return stdOffset;
      return dstAt(t) ? dstOffset : stdOffset;
    }
    return at.empty() ? before : offset.back();
  }
  auto it = std::upper_bound(at.begin(), at.end(), t);
  if (it == at.begin()) return before;
  return offset[static_cast<std::size_t>(it - at.begin()) - 1];
}

std::optional<std::int64_t> ZoneRules::nextChange(std::int64_t t) const {
  auto it = std::upper_bound(at.begin(), at.end(), t);
  if (it != at.end()) return *it;
  if (!hasRule || !hasDst) return std::nullopt;
  const std::int64_t y = civilFromDays(floorDiv(t + stdOffset, kDay)).year;
  std::optional<std::int64_t> best;
  for (std::int64_t yy = y - 1; yy <= y + 1; ++yy) {
    std::int64_t s = 0, e = 0;
    changesIn(yy, s, e);
    for (std::int64_t c : {s, e}) {
      if (c > t && (!best || c < *best)) best = c;
    }
  }
  return best;
}

Date ZoneRules::dateAt(std::int64_t t) const { return civilFromDays(floorDiv(t + offsetAt(t), kDay)); }

std::int64_t ZoneRules::firstInstantOf(const Date& d) const {
  // The first instant whose wall clock reads d 00:00 or later: the stretches
  // of one offset around that midnight are looked at in order, and the first
  // one whose clock passes it gives the answer (its beginning, when the clock
  // jumps over midnight).
  const std::int64_t local = daysFromCivil(d.year, d.month, d.day) * kDay;
  std::int64_t a = local - kMostOffset - 3600;
  // Each turn passes one change; a file holds at most kMostTransitions.
  for (std::uint32_t i = 0; i < kMostTransitions + 8; ++i) {
    const std::int32_t o = offsetAt(a);
    const std::optional<std::int64_t> b = nextChange(a);
    const std::int64_t candidate = std::max(a, local - o);
    if (!b || candidate < *b) return candidate;
    a = *b;
  }
  return local - offsetAt(local);  // not reached: the clock passes midnight within the changes
}

bool zoneNameOK(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  std::size_t partStart = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(partStart, i - partStart);
      if (part.empty() || part == "." || part == "..") return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '+' || c == '.'))
      return false;
  }
  return true;
}

std::optional<ZoneRules> loadZone(std::string_view name, const std::string& dir, std::string& error) {
  if (!zoneNameOK(name)) {
    error = "not a time zone name";
    return std::nullopt;
  }
  files::ReadOptions opt;
  opt.limit = kMostFileBytes;
  const std::string path = joinPath(dir, name);
  ReadResult r = readWholeFile(path, opt);
  if (!r.ok) {
    error = r.missing ? "no such time zone in " + dir : "cannot read " + path + (r.error.empty() ? "" : ": " + r.error);
    return std::nullopt;
  }
  std::optional<ZoneRules> z = parseZoneFile(r.data, error);
  if (z) z->name = std::string(name);
  return z;
}

}  // namespace orvane::policy_detail
