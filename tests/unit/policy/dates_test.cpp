// Expiry date texts: the strict "DD-MM-YYYY" form, the local midnight they
// stand for (with TZ honoured, also on days whose midnight is skipped), and
// the moment an entry starts to count as expired.
#include "tests/unit/policy/policy_test_util.h"

using namespace orvane;
using namespace policy_test;

// An accepted text is formatted back and must give the same characters, so parseDate and
// formatDate are checked as inverses. The refused rows cover wrong month lengths, fields of the
// wrong width, other separators or orders, signs, letters, and blanks at either end, which
// parseDate does not trim. The leap rows fix the Gregorian rule: 2000 divides by 400 and has a 29
// February, while 1900 divides by 100 but not by 400 and has none.
TEST(ExpiryDates, ParseTable) {
  ZoneGuard zone("UTC");
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"01-02-2030", true},   {"29-02-2024", true},   {"29-02-2000", true},
      {"29-02-2023", false},  {"29-02-1900", false},  {"30-04-2030", true},
      {"31-04-2030", false},  {"31-06-2030", false},  {"31-09-2030", false},
      {"31-11-2030", false},  {"31-12-2030", true},   {"31-01-2030", true},
      {"00-01-2030", false},  {"01-00-2030", false},  {"01-13-2030", false},
      {"32-01-2030", false},  {"1-02-2030", false},   {"01-2-2030", false},
      {"1-2-2030", false},    {"01-02-30", false},    {"01-02-20300", false},
      {"01/02/2030", false},  {"01.02.2030", false},  {"2030-02-01", false},
      {" 01-02-2030", false}, {"01-02-2030 ", false}, {"", false},
      {"+1-02-2030", false},  {"01-+2-2030", false},  {"01-02-+030", false},
      {"0a-02-2030", false},  {"01-02-2o30", false},  {"01-02-2030x", false},
  };
  for (const auto& c : cases) {
    // 12345 is 03:25:45 UTC on 1 January 1970 and so no midnight: a parse that reported success
    // without setting t would fail the checks below as well.
    std::time_t t = 12345;
    bool ok = parseDate(c.text, t);
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (ok) {
      EXPECT_EQ(formatDate(t), c.text);
      std::tm lt{};
      localtime_r(&t, &lt);
      EXPECT_EQ(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec, 0) << c.text;
    } else {
      EXPECT_EQ(t, 12345) << "a refused text must not set the result: " << c.text;
    }
  }
}

TEST(ExpiryDates, FormatPadsDayMonthAndYear) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(formatDate(localInstant(2030, 2, 1, 0, 0, 0)), "01-02-2030");
  EXPECT_EQ(formatDate(localInstant(2030, 2, 1, 23, 59, 59)), "01-02-2030");
  EXPECT_EQ(formatDate(localInstant(987, 7, 9, 12, 0, 0)), "09-07-0987");
}

TEST(ExpiryDates, MidnightFollowsTheZone) {
  std::time_t berlin = 0, utc = 0, tokyo = 0;
  {
    ZoneGuard zone("Europe/Berlin");
    ASSERT_TRUE(parseDate("31-03-2024", berlin));  // the day summer time starts
    EXPECT_EQ(berlin, localInstant(2024, 3, 31, 0, 0, 0));
    EXPECT_EQ(formatDate(berlin), "31-03-2024");
    // This day lasts 25 hours, but its midnight still falls in summer time; one second earlier
    // must already print as the 26th.
    std::time_t autumn = 0;
    ASSERT_TRUE(parseDate("27-10-2024", autumn));  // the day summer time ends
    EXPECT_EQ(formatDate(autumn), "27-10-2024");
    EXPECT_EQ(formatDate(autumn - 1), "26-10-2024");
  }
  {
    ZoneGuard zone("UTC");
    ASSERT_TRUE(parseDate("31-03-2024", utc));
  }
  {
    ZoneGuard zone("Asia/Tokyo");
    ASSERT_TRUE(parseDate("31-03-2024", tokyo));
  }
  EXPECT_EQ(utc - berlin, 3600);  // Berlin is UTC+1 at that midnight
  // Tokyo is UTC+9, so its midnight comes nine hours before the one in UTC and has the smaller
  // value.
  EXPECT_EQ(utc - tokyo, 9 * 3600);
}

TEST(ExpiryDates, SkippedMidnightStartsWhenTheClockEntersTheDay) {
  // Sao Paulo went from 00:00 straight to 01:00 on 4 November 2018.
  ZoneGuard zone("America/Sao_Paulo");
  std::time_t t = 0;
  ASSERT_TRUE(parseDate("04-11-2018", t));
  // The zone is UTC-3 up to the jump, so 00:00 would be 03:00 UTC. At that instant the clock shows
  // 01:00 on the 4th, and one second earlier 23:59:59 on the 3rd.
  EXPECT_EQ(t, 1541300400);  // 03:00 UTC, the moment of the jump
  EXPECT_EQ(formatDate(t), "04-11-2018");
  EXPECT_EQ(formatDate(t - 1), "03-11-2018");
  // todayAt packs a date as year * 10000 + month * 100 + day, so 4 November 2018 is 20181104. The
  // latest instant is asked first: a day remembered from it must not be handed out for t - 1.
  EXPECT_EQ(todayAt(t + 5 * 3600), 20181104u);
  EXPECT_EQ(todayAt(t), 20181104u);
  EXPECT_EQ(todayAt(t - 1), 20181103u);
}

TEST(ExpiryDates, TodayFollowsTheLocalClock) {
  ZoneGuard zone("Europe/Berlin");
  EXPECT_EQ(todayAt(localInstant(2024, 7, 15, 13, 45, 10)), 20240715u);
  EXPECT_EQ(todayAt(localInstant(2024, 7, 15, 0, 0, 0)), 20240715u);
  EXPECT_EQ(todayAt(localInstant(2024, 7, 14, 23, 59, 59)), 20240714u);
  // The clock is read once, so the checks below agree with each other even if midnight passes
  // while they run.
  std::time_t now = std::time(nullptr);
  std::time_t today = 0;
  ASSERT_TRUE(parseDate(formatDate(now), today));
  EXPECT_EQ(policy_detail::dateText(policy_detail::ExpiryValue{todayAt(now)}.date()), formatDate(now));
  EXPECT_LE(today, now);
  EXPECT_NE(formatDate(today - 1), formatDate(now));
}

class ExpiryMoment : public PolicyDirs {};

TEST_F(ExpiryMoment, ExpiresAtLocalMidnightOfTheDate) {
  struct Case {
    const char* zone;
    const char* date;
    int y, m, d;  // the date again, for building wall-clock readings
  } cases[] = {
      {"Europe/Berlin", "31-03-2024", 2024, 3, 31},
      {"Europe/Berlin", "27-10-2024", 2024, 10, 27},
      {"America/New_York", "01-01-2030", 2030, 1, 1},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    // The same name is used in each pass, since adding a listed name replaces its date. The rows
    // take a day of 23 hours, one of 25 and an ordinary one.
    ASSERT_TRUE(addExpiry("web", c.date)) << c.date;
    std::time_t midnight = localInstant(c.y, c.m, c.d, 0, 0, 0);
    // Asked in this order so that the cached day is left in both directions.
    EXPECT_FALSE(isExpiredAt("web", midnight - 1)) << c.zone << ' ' << c.date;
    EXPECT_TRUE(isExpiredAt("web", midnight)) << c.zone << ' ' << c.date;
    EXPECT_FALSE(isExpiredAt("web", midnight - 3600)) << c.zone << ' ' << c.date;
    EXPECT_TRUE(isExpiredAt("web", midnight + 20 * 3600)) << c.zone << ' ' << c.date;
    EXPECT_TRUE(isExpiredAt("web", midnight + 400 * 86400)) << c.zone << ' ' << c.date;
    EXPECT_FALSE(isExpiredAt("web", midnight - 40 * 86400)) << c.zone << ' ' << c.date;
    EXPECT_FALSE(isExpiredAt("other", midnight + 86400));
  }
}

TEST_F(ExpiryMoment, SkippedMidnight) {
  ZoneGuard zone("America/Sao_Paulo");
  ASSERT_TRUE(addExpiry("web", "04-11-2018"));
  EXPECT_FALSE(isExpiredAt("web", 1541300400 - 1));
  EXPECT_TRUE(isExpiredAt("web", 1541300400));
  EXPECT_EQ(getExpiryDateStr("web"), "04-11-2018");
}

TEST_F(ExpiryMoment, TodayIsRecomputedWhenTheZoneChanges) {
  const std::time_t now = 1907265600;  // 2030-06-09 20:00 UTC, 10 June 05:00 in Tokyo
  {
    ZoneGuard zone("Asia/Tokyo");
    ASSERT_TRUE(addExpiry("web", "10-06-2030"));  // starts 2030-06-09 15:00 UTC
    EXPECT_TRUE(isExpiredAt("web", now));
  }
  {
    // The same instant is still 9 June in UTC: the date lies ahead of today
    // there.
    ZoneGuard zone("UTC");
    // The entry is not added again: the one stored calendar date is compared with a new today. In
    // Tokyo the 10th had begun five hours before this instant.
    EXPECT_FALSE(isExpiredAt("web", now));
  }
}

TEST_F(ExpiryMoment, RealClock) {
  ZoneGuard zone("Europe/Berlin");
  std::time_t now = std::time(nullptr);
  // The verdicts do not depend on the test staying within one day: if midnight passes after now is
  // read, "today" is still expired, and three days keep "future" ahead.
  ASSERT_TRUE(addExpiry("today", formatDate(now)));
  ASSERT_TRUE(addExpiry("past", "01-01-2000"));
  ASSERT_TRUE(addExpiry("future", formatDate(now + 3 * 86400)));
  EXPECT_TRUE(isExpired("today"));
  EXPECT_TRUE(isExpired("past"));
  EXPECT_FALSE(isExpired("future"));
  EXPECT_FALSE(isExpired("none"));
}
