// Time zones read from the zone files: offsets and dates against the C
// library's own reading of the same files, the first instant of a day at
// clock changes (skipped midnights, a skipped day, a clock set back over
// midnight, dates past the files' last transition), the footer's rules, a
// reader that refuses damaged files, and the zone expiry dates follow.
#include "tests/unit/policy/policy_test_util.h"

#include <fstream>
#include <iterator>
#include <tuple>

using namespace orvane;
using namespace policy_test;
namespace pd = orvane::policy_detail;

namespace {

const char* kZoneDir = "/usr/share/zoneinfo";

pd::ZoneRules zoneNamed(const char* name) {
  std::string error;
  std::optional<pd::ZoneRules> z = pd::loadZone(name, kZoneDir, error);
  if (!z) ADD_FAILURE() << name << ": " << error;
  return z ? std::move(*z) : pd::ZoneRules{};
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t ymd(const pd::Date& d) { return static_cast<std::uint32_t>(d.year * 10000 + d.month * 100 + d.day); }

std::int64_t at(int y, int m, int d, int h = 0, int mi = 0) { return pd::daysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60; }

}  // namespace

TEST(Zones, CivilDaysRoundTrip) {
  for (std::int64_t n = -800000; n <= 800000; n += 997) {
    const pd::Date d = pd::civilFromDays(n);
    EXPECT_EQ(pd::daysFromCivil(d.year, d.month, d.day), n);
  }
  EXPECT_EQ(pd::daysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(pd::daysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(ymd(pd::civilFromDays(-1)), 19691231u);
  EXPECT_EQ(pd::ymdAfter(20240225, 7), 20240303u);
  EXPECT_EQ(pd::ymdAfter(20231231, 1), 20240101u);
}

// Every answer the rules give, against localtime_r with TZ set to the same
// zone: a spread of instants from 1901 to 2099 and both sides of every
// change from 1970 to 2070 (past 2037 the files' footer rules decide).
TEST(Zones, AgreeWithTheCLibrary) {
  const char* zones[] = {"Europe/Berlin",   "America/New_York", "America/Sao_Paulo", "Australia/Lord_Howe",
                         "America/Santiago", "Pacific/Apia",     "Asia/Kolkata",      "Africa/Casablanca",
                         "Europe/Dublin",    "America/Havana",   "Asia/Shanghai",     "Pacific/Chatham",
                         "America/St_Johns", "Antarctica/Troll", "Asia/Gaza",         "UTC"};
  for (const char* name : zones) {
    const pd::ZoneRules z = zoneNamed(name);
    ZoneGuard zone(name);
    int mismatches = 0;
    auto check = [&](std::int64_t t) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm lt{};
      ASSERT_NE(localtime_r(&tt, &lt), nullptr);
      const pd::Date want{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday};
      if (z.offsetAt(t) != lt.tm_gmtoff || !(z.dateAt(t) == want)) {
        if (++mismatches <= 5) {
          ADD_FAILURE() << name << " at " << t << ": offset " << z.offsetAt(t) << " want " << lt.tm_gmtoff
                        << ", date " << ymd(z.dateAt(t)) << " want " << ymd(want);
        }
      }
    };
    for (std::int64_t t = at(1901, 12, 20); t < at(2099, 1, 1); t += 3 * 86400 + 3607) check(t);
    std::int64_t t = at(1970, 1, 1);
    int changes = 0;
    while (auto next = z.nextChange(t)) {
      if (*next >= at(2070, 1, 1)) break;
      EXPECT_GT(*next, t) << name;
      check(*next - 1);
      check(*next);
      t = *next;
      ++changes;
    }
    if (std::string_view(name) != "UTC" && std::string_view(name) != "Asia/Kolkata" &&
        std::string_view(name) != "Asia/Shanghai") {
      EXPECT_GT(changes, 20) << name;
    }
    EXPECT_EQ(mismatches, 0) << name;
  }
}

TEST(Zones, FirstInstantOfADay) {
  struct Case {
    const char* zone;
    int y, m, d;
    std::int64_t first;
    std::uint32_t today = 0;  // at that instant, when not the date itself
  } cases[] = {
      {"Europe/Berlin", 2024, 3, 31, 1711839600},        // midnight exists on the day summer time starts
      {"America/Sao_Paulo", 2018, 11, 4, 1541300400},    // 00:00 skipped: the day begins at 01:00
      {"America/Sao_Paulo", 2019, 2, 17, 1550372400},    // 00:00 becomes 23:00 the evening before
      {"America/Havana", 2024, 3, 10, 1710046800},       // summer time starts at midnight
      {"Pacific/Apia", 2011, 12, 30, 1325239200, 20111231},  // the day that was skipped ...
      {"Pacific/Apia", 2011, 12, 31, 1325239200},            // ... begins with the next one
      {"America/Santiago", 2045, 9, 2, 2387937600},      // past the last transition of the file:
      {"America/Santiago", 2045, 9, 3, 2388024000},      // the footer's rule, a change at 24:00
      {"America/Havana", 2045, 3, 12, 2372907600},       //
      {"Australia/Lord_Howe", 2044, 10, 2, 2358941400},  // half an hour of summer time
      {"Asia/Shanghai", 2030, 7, 15, 1910275200},
  };
  for (const auto& c : cases) {
    const pd::ZoneRules z = zoneNamed(c.zone);
    EXPECT_EQ(z.firstInstantOf({c.y, c.m, c.d}), c.first) << c.zone << ' ' << c.d << '-' << c.m << '-' << c.y;
    const auto date = static_cast<std::uint32_t>(c.y * 10000 + c.m * 100 + c.d);
    EXPECT_EQ(pd::todayIn(z, c.first), c.today ? c.today : date) << c.zone;
    EXPECT_LT(pd::todayIn(z, c.first - 1), date) << c.zone;
  }
}

TEST(Zones, ClockSetBackOverMidnight) {
  // Summer time ends at 00:30: the clock reads 3 November for half an hour,
  // then 2 November 23:30 again. The 3rd has begun at its first midnight.
  pd::ZoneRules z;
  ASSERT_TRUE(pd::parsePosixRule("AAA3BBB,M3.2.0/0:30,M11.1.0/0:30", z));
  const std::int64_t midnight = at(2030, 11, 3, 2);  // 00:00 at UTC-2
  EXPECT_EQ(z.firstInstantOf({2030, 11, 3}), midnight);
  EXPECT_EQ(ymd(z.dateAt(midnight + 2700)), 20301102u);  // 23:45 of the 2nd again
  EXPECT_EQ(pd::todayIn(z, midnight - 1), 20301102u);
  EXPECT_EQ(pd::todayIn(z, midnight), 20301103u);
  EXPECT_EQ(pd::todayIn(z, midnight + 2700), 20301103u);
  EXPECT_EQ(pd::todayIn(z, midnight + 86400), 20301103u);  // 23:00 in winter time
  EXPECT_EQ(pd::todayIn(z, midnight + 86400 + 3600), 20301104u);
}

TEST(Zones, PosixRules) {
  struct Case {
    const char* rule;
    bool ok;
    std::int32_t stdOffset, dstOffset;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, 3600, 7200},
      {"<+0330>-3:30", true, 12600, 12600},
      {"EST5EDT", true, -18000, -14400},
      {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, -10800, -7200},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 3600, 0},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", true, -14400, -10800},
      {"EST5EDT,0/0,J365/25", true, -18000, -14400},
      {"", true, 0, 0},
      {"XX5", false, 0, 0},
      {"EST", false, 0, 0},
      {"EST5EDT,M13.1.0,M1.1.0", false, 0, 0},
      {"EST5EDT,M3.2.0", false, 0, 0},
      {"EST5EDT,M3.2.0,M11.1.0,", false, 0, 0},
      {"<+03", false, 0, 0},
      {"<+03>", false, 0, 0},
      {"EST99", false, 0, 0},
      {"EST5EDT,M3.6.0,M11.1.0", false, 0, 0},
      {"EST5EDT,M3.2.7,M11.1.0", false, 0, 0},
      {"EST5EDT,J0,J100", false, 0, 0},
      {"EST5EDT,M3.2.0/200,M11.1.0", false, 0, 0},
  };
  for (const auto& c : cases) {
    pd::ZoneRules z;
    EXPECT_EQ(pd::parsePosixRule(c.rule, z), c.ok) << '"' << c.rule << '"';
    if (c.ok && *c.rule) {
      EXPECT_EQ(z.stdOffset, c.stdOffset) << c.rule;
      EXPECT_EQ(z.dstOffset, c.dstOffset) << c.rule;
    }
  }
  // Dublin's winter time is its "summer" rule's negative one.
  pd::ZoneRules dublin;
  ASSERT_TRUE(pd::parsePosixRule("IST-1GMT0,M10.5.0,M3.5.0/1", dublin));
  EXPECT_EQ(dublin.offsetAt(at(2050, 1, 15)), 0);
  EXPECT_EQ(dublin.offsetAt(at(2050, 7, 15)), 3600);
}

TEST(Zones, DamagedFilesAreRefused) {
  const std::string good = fileBytes(std::string(kZoneDir) + "/Europe/Berlin");
  ASSERT_GT(good.size(), 100u);
  std::string error;
  ASSERT_TRUE(pd::parseZoneFile(good, error)) << error;
  // Every cut of the file reads or is refused with a reason; none reads
  // past its end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    error.clear();
    if (!pd::parseZoneFile(std::string_view(good).substr(0, n), error)) EXPECT_FALSE(error.empty()) << n;
  }
  struct Case {
    const char* what;
    std::size_t at;
    char byte;
  } cases[] = {
      {"magic", 0, 'X'},
      {"type count of the first block", 4 + 1 + 15 + 4 * 4 + 3, 0},
      {"time count of the first block", 4 + 1 + 15 + 3 * 4, 0x7f},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.at] = c.byte;
    error.clear();
    EXPECT_FALSE(pd::parseZoneFile(bad, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  error.clear();
  EXPECT_FALSE(pd::parseZoneFile(std::string(300 * 1024, 'T'), error));
}

TEST(Zones, VersionOneFile) {
  // A file of the first version: 32-bit times, no footer. One change to
  // UTC+2 at 2000-01-01.
  std::string f = "TZif";
  f += std::string(16, '\0');
  auto u32 = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(0), u32(0), u32(0), u32(1), u32(2), u32(4);  // isut, isstd, leap, time, type, char counts
  u32(946684800);
  f.push_back(1);
  u32(3600), f.push_back(0), f.push_back(0);
  u32(7200), f.push_back(1), f.push_back(0);
  f += std::string("AB\0", 3) + '\0';
  std::string error;
  std::optional<pd::ZoneRules> z = pd::parseZoneFile(f, error);
  ASSERT_TRUE(z) << error;
  EXPECT_EQ(z->offsetAt(946684799), 3600);
  EXPECT_EQ(z->offsetAt(946684800), 7200);
  EXPECT_EQ(z->offsetAt(4102444800), 7200);
  EXPECT_FALSE(z->nextChange(946684800));
}

TEST(Zones, Names) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"Asia/Shanghai", true},  {"UTC", true},       {"Etc/GMT+5", true},        {"America/Port-au-Prince", true},
      {"", false},              {"../etc/passwd", false}, {"/etc/localtime", false}, {"Asia//Tokyo", false},
      {"Asia/", false},         {"Asia/./Tokyo", false},  {"Asia Tokyo", false},    {"Asia/Tokyo\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pd::zoneNameOK(c.name), c.ok) << '"' << c.name << '"';
  std::string error;
  EXPECT_FALSE(pd::loadZone("Nowhere/Atall", kZoneDir, error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(pd::loadZone("Asia", kZoneDir, error)) << "a directory is no zone";
  EXPECT_FALSE(error.empty());
}

class ExpiryZone : public PolicyDirs {
 protected:
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(setExpiryTimeZone("", error));
    PolicyDirs::TearDown();
  }
};

TEST_F(ExpiryZone, TheZoneClockReadsTheDateAndHourOfTheZoneInForce) {
  const std::time_t midnight = 1910275200;  // 15 July 2030 00:00 in Shanghai (UTC+8)
  struct Case {
    const char* zone;     // EXPIRY_TIMEZONE ("" for the process's own)
    const char* process;  // TZ
    std::time_t t;
    ZoneClock want;
  } cases[] = {
      {"Asia/Shanghai", "America/New_York", midnight - 1, {2030, 7, 14, 23}},
      {"Asia/Shanghai", "America/New_York", midnight, {2030, 7, 15, 0}},
      {"Asia/Shanghai", "Pacific/Kiritimati", midnight + 9 * 3600, {2030, 7, 15, 9}},
      {"America/New_York", "Asia/Shanghai", midnight, {2030, 7, 14, 12}},  // EDT, UTC-4
      {"America/New_York", "UTC", 1922328000, {2030, 11, 30, 23}},        // EST, UTC-5
      {"", "America/New_York", midnight, {2030, 7, 14, 12}},
      {"", "UTC", midnight, {2030, 7, 14, 16}},
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(setExpiryTimeZone(c.zone, error)) << error;
    ZoneGuard process(c.process);
    const ZoneClock got = expiryZoneClockAt(c.t);
    EXPECT_EQ(std::tie(got.year, got.month, got.day, got.hour),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour))
        << c.zone << " in " << c.process << " at " << c.t;
  }
}

TEST_F(ExpiryZone, DatesFollowTheZoneWhateverTheProcessZone) {
  std::string error;
  ASSERT_TRUE(setExpiryTimeZone("Asia/Shanghai", error)) << error;
  EXPECT_EQ(expiryTimeZone(), "Asia/Shanghai");
  ASSERT_TRUE(addExpiry("web", "15-07-2030"));
  const std::time_t midnight = 1910275200;  // 15 July 2030 00:00 in Shanghai
  for (const char* tz : {"America/New_York", "Pacific/Kiritimati", "UTC"}) {
    ZoneGuard zone(tz);
    EXPECT_FALSE(isExpiredAt("web", midnight - 1)) << tz;
    EXPECT_TRUE(isExpiredAt("web", midnight)) << tz;
  }
  // A zone that does not read leaves the one in force.
  EXPECT_FALSE(setExpiryTimeZone("Nowhere/Atall", error));
  EXPECT_EQ(expiryTimeZone(), "Asia/Shanghai");
  ZoneGuard zone("America/New_York");
  EXPECT_TRUE(isExpiredAt("web", midnight));
  // Back to local time: New York's midnight is 12 hours later.
  ASSERT_TRUE(setExpiryTimeZone("", error));
  EXPECT_EQ(expiryTimeZone(), "");
  EXPECT_FALSE(isExpiredAt("web", midnight));
  EXPECT_TRUE(isExpiredAt("web", midnight + 12 * 3600));
}
