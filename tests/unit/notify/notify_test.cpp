// Notifications: the settings as read at start, the bodies byte for byte,
// the day's first refusals, and the daily expiry reminders by the service's
// clock.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "plugin/base/clock_testing.h"
#include "plugin/notify/detail.h"
#include "plugin/notify/notify_testing.h"
#include "plugin/policy/policy.h"

namespace orvane {
namespace {

using notify::Event;
using notify::Notice;
using namespace std::chrono_literals;

// A local time of December 2026 (the reminders go by the local hour).
std::time_t localTime(int day, int hour, int minute = 0) {
  // Value-initialised, so the seconds and the fields not set below are zero and the result falls
  // exactly on the minute.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 leaves it to mktime to work out whether summer time applies. A fixed 0 or 1 could shift the
  // result by an hour in some zones.
  tm.tm_isdst = -1;
  // mktime reads the fields in the process's zone, so the same call gives different instants under
  // different TZ values. The tests that change TZ use shanghai() instead.
  return std::mktime(&tm);
}

// The time fakeClock hands out. It is a global because the clock takes a plain function; a test
// must set it before the code under test looks at the time.
clock::Wall::time_point fakeNow;
clock::Wall::time_point fakeClock() { return fakeNow; }

// Gives each test a notify state of its own and keeps what is raised in memory, where takeRaised()
// fetches it. Webhooks are not set up here: a test that wants notices raised calls configure()
// first.
class Notify : public ::testing::Test {
 protected:
  // The reset comes first, so that the capture starts from a clean state and is not itself undone.
  void SetUp() override {
    notify_testing::reset();
    notify_testing::captureRaised();
  }
  // The clock hook and the notify state outlive the fixture object, so both are put back here.
  // Otherwise the next test in the process would start with this one's fake time and sources.
  void TearDown() override {
    clock::setForTests(nullptr, nullptr);
    notify_testing::reset();
  }
  // Empty days and hour stand for the defaults, which the reminder tests below show to be 7 and 1
  // day at 9. A failed ASSERT_TRUE returns from this helper only, so the calling test still runs
  // on after it.
  void configure(std::string_view hooks, std::string_view days = "", std::string_view hour = "") {
    std::string error;
    ASSERT_TRUE(notify_testing::configure(hooks, days, hour, error)) << error;
  }
};

// One text covers the separators: blanks around an entry are dropped, the empty entry between the
// two commas is skipped, and the format ends at the first equals sign, so the later ones stay in
// the URL.
TEST_F(Notify, WebhookEntriesAreReadWithTheirFormatsFiltersAndShownParts) {
  std::vector<notify_detail::Webhook> hooks;
  std::string error;
  ASSERT_TRUE(notify_detail::parseWebhooks(
      " json=https://hooks.example.com/T0/B1/secret ,slack=http://10.0.0.1:8080/hook?token=a=b,,"
      "slack:expiring+kill_failed=https://chat.example.org/p",
      hooks, error))
      << error;
  // An ASSERT, because the lines below index the vector and would read past its end if fewer
  // entries were parsed.
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].format, notify_detail::Format::Json);
  EXPECT_EQ(hooks[0].url, "https://hooks.example.com/T0/B1/secret");
  EXPECT_EQ(hooks[0].shown, "https://hooks.example.com");
  // The label is the entry's position, counted from 1, and the shown part. It identifies the
  // webhook without its path, which holds the secret.
  EXPECT_EQ(hooks[0].label, "1:https://hooks.example.com");
  EXPECT_FALSE(hooks[0].filtered);
  EXPECT_EQ(hooks[1].format, notify_detail::Format::Slack);
  EXPECT_EQ(hooks[1].url, "http://10.0.0.1:8080/hook?token=a=b");
  // The port belongs to the shown part; the path and the query with its token do not.
  EXPECT_EQ(hooks[1].shown, "http://10.0.0.1:8080");
  EXPECT_TRUE(hooks[2].filtered);
  EXPECT_TRUE(hooks[2].takes[static_cast<int>(Event::Expiring)]);
  EXPECT_TRUE(hooks[2].takes[static_cast<int>(Event::KillFailed)]);
  // With a filter, an event that is not listed stays off. The first entry has no filter and says
  // so through `filtered`, not through its flags.
  EXPECT_FALSE(hooks[2].takes[static_cast<int>(Event::KillDone)]);
}

TEST_F(Notify, BadWebhookEntriesStopTheStartWithoutShowingTheSecret) {
  // Each bad text is paired with a piece of the message it must give. The last case has a good
  // first entry, so it also shows that entries are counted from 1 and that one bad entry fails the
  // whole text.
  const std::pair<const char*, const char*> cases[] = {
      {"xml=https://a.example/secret", "unknown format"},
      {"json=ftp://a.example/secret", "http:// or https://"},
      {"json=/relative/secret", "http:// or https://"},
      {"json=https:///secret", "http:// or https://"},
      {"https://a.example/secret", "format=url"},
      {"slack:bogus=https://a.example/secret", "unknown event"},
      {"slack:test=https://a.example/secret", "unknown event"},
      {"json=https://a.example/ok,slack=gopher://b.example/secret", "entry 2"},
  };
  for (const auto& [text, want] : cases) {
    std::vector<notify_detail::Webhook> hooks;
    std::string error;
    EXPECT_FALSE(notify_detail::parseWebhooks(text, hooks, error)) << text;
    EXPECT_NE(error.find(want), std::string::npos) << text << ": " << error;
    // Every text above with a bad URL, format or event carries the word secret in its URL, so
    // finding it in the message would mean that the URL was echoed into the error.
    EXPECT_EQ(error.find("secret"), std::string::npos) << text << ": " << error;
  }
}

TEST_F(Notify, ReminderDaysAndHourAreChecked) {
  std::vector<int> days;
  std::string error;
  // Blanks are skipped, the second 7 is dropped and the given order is kept: 7, 1, 0. Zero is a
  // valid choice and means the day of expiry itself.
  EXPECT_TRUE(notify_detail::parseExpiryDays("7, 1,7,0", days, error));
  EXPECT_EQ(days, (std::vector<int>{7, 1, 0}));
  for (const char* bad : {"x", "-1", "400", "1.5"}) EXPECT_FALSE(notify_detail::parseExpiryDays(bad, days, error)) << bad;
  // Starts at a value that is no hour, so the 0 expected below must have been written by
  // parseHour.
  int hour = -1;
  EXPECT_TRUE(notify_detail::parseHour("0", hour, error));
  EXPECT_EQ(hour, 0);
  // The hours run from 0 to 23. The empty text is refused here although configure() accepts an
  // empty hour, so the default is not parseHour's doing.
  for (const char* bad : {"24", "9am", "", "-3"}) EXPECT_FALSE(notify_detail::parseHour(bad, hour, error)) << bad;
}

TEST_F(Notify, BodiesAreExactlyTheDocumentedBytes) {
  const std::time_t when = 1'797'242'400;  // 14 Dec 2026 10:00:00 UTC
  const Notice expiring{Event::Expiring, "web", "19-12-2026", 1, "Proxy web expires on 19-12-2026, in 1 day"};
  // Compared as whole strings, so the order of the members and the absence of blanks are part of
  // what receivers get. Reordering the members in the code breaks this test even though the JSON
  // would mean the same.
  EXPECT_EQ(notify_detail::body(notify_detail::Format::Json, expiring, "edge-1", when),
            R"({"event":"expiring","name":"web","date":"19-12-2026","days":1,"instance":"edge-1",)"
            R"("time":"2026-12-14T10:00:00Z","text":"Proxy web expires on 19-12-2026, in 1 day"})");
  EXPECT_EQ(notify_detail::body(notify_detail::Format::Slack, expiring, "edge-1", when),
            R"({"text":"Proxy web expires on 19-12-2026, in 1 day"})");
  // No name, date or days: those members are left out; text is escaped.
  const Notice lost{Event::StoreLost, "", "", -1, "lost \"etcd\"\n<now>"};
  EXPECT_EQ(notify_detail::body(notify_detail::Format::Json, lost, "a", when),
            R"({"event":"store_lost","instance":"a","time":"2026-12-14T10:00:00Z","text":"lost \"etcd\"\n\u003cnow\u003e"})");
  EXPECT_EQ(notify_detail::body(notify_detail::Format::Slack, lost, "a", when),
            R"({"text":"lost \"etcd\"\n\u003cnow\u003e"})");
  // A user's event says so after its name; a proxy's has no such member.
  const Notice user{Event::Expiring, "alice", "19-12-2026", 1, "User alice expires on 19-12-2026, in 1 day", true};
  // The last field of the Notice, true here, adds the kind member between name and date. Notices
  // that leave it out get false and thus the shorter body above.
  EXPECT_EQ(notify_detail::body(notify_detail::Format::Json, user, "edge-1", when),
            R"({"event":"expiring","name":"alice","kind":"user","date":"19-12-2026","days":1,"instance":"edge-1",)"
            R"("time":"2026-12-14T10:00:00Z","text":"User alice expires on 19-12-2026, in 1 day"})");
}

TEST_F(Notify, DaysUntilCountsCalendarDays) {
  // The hour, 9, plays no part in the result: the distance is between dates, not instants.
  const notify_detail::LocalDay dec30{2026, 12, 30, 9};
  // The far case crosses a leap day: 365 days to 30-12-2027, 2 more to 1 January 2028, then 31 for
  // January and 29 for February make 427. A date already past gives a negative count and is still
  // a success.
  const std::pair<const char*, int> cases[] = {
      {"30-12-2026", 0}, {"31-12-2026", 1}, {"06-01-2027", 7}, {"29-12-2026", -1}, {"01-03-2028", 427}};
  for (const auto& [date, want] : cases) {
    // 999 is none of the wanted results, so a call that returned true without writing the count
    // would be noticed.
    int days = 999;
    EXPECT_TRUE(notify_detail::daysUntil(dec30, date, days)) << date;
    EXPECT_EQ(days, want) << date;
  }
  int days = 0;
  // Refused are a day the month does not have, a day and month without their leading zeros, the
  // year put first, letters and the empty text.
  for (const char* bad : {"31-02-2026", "1-1-2026", "2026-12-30", "xx-12-2026", ""})
    EXPECT_FALSE(notify_detail::daysUntil(dec30, bad, days)) << bad;
}

// What the expiry source returns: a JSON list of names and dates. Besides three dates close
// together it holds one that is no date and one already past; neither may raise a reminder or keep
// the others from theirs.
std::string expiryList() {
  return R"({"items":[{"Name":"alpha","Expiry":"19-12-2026"},{"Name":"beta","Expiry":"25-12-2026"},)"
         R"({"Name":"gamma","Expiry":"20-12-2026"},{"Name":"odd","Expiry":"not a date"},)"
         R"({"Name":"past","Expiry":"01-12-2026"}]})";
}

// Steps a fake clock through three days and counts what is raised. A reminder that came twice, on
// a wrong day or outside the hour would change the counts or the hours compared at the end.
TEST_F(Notify, AnExpiryDueTomorrowIsRemindedOncePerDayAtTheHour) {
  configure("json=http://127.0.0.1:9/hook");  // defaults: 7 and 1 day, at 9
  notify::setExpirySource(expiryList);
  clock::setForTests(fakeClock, nullptr);
  // Three days, looked at every five minutes (the sender looks more often).
  std::map<std::tuple<int, std::string, int>, int> seen;  // (day of month, name, days) -> events
  std::set<int> hours;
  // The end is exclusive, so the looks run from 00:00 on the 18th to 23:55 on the 20th. Twelve
  // steps fall within each day's reminder hour, which gives a repeat plenty of chances to show.
  for (std::time_t t = localTime(18, 0); t < localTime(21, 0); t += 300) {
    fakeNow = clock::Wall::from_time_t(t);
    notify_testing::lookAtReminders();
    notify_testing::lookAtReminders();  // a second look in the same minute changes nothing
    // takeRaised() also empties the capture, so what it returns here was raised at this step and
    // can be put down to the time t.
    for (const Notice& n : notify_testing::takeRaised()) {
      ASSERT_EQ(n.event, Event::Expiring);
      const notify_detail::LocalDay d = notify_detail::localDay(t);
      ++seen[{d.day, n.name, n.days}];
      hours.insert(d.hour);
    }
  }
  // With 7 and 1 day, the 18th matches alpha (19th) and beta (25th), and the 19th matches gamma
  // (20th). The 20th matches nothing: gamma is at 0 days and beta at 5, and neither number is
  // configured.
  const std::map<std::tuple<int, std::string, int>, int> want{
      {{18, "alpha", 1}, 1},  // due tomorrow
      {{18, "beta", 7}, 1},   // a week ahead
      {{19, "gamma", 1}, 1},
  };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(hours, std::set<int>{9});
}

TEST_F(Notify, RemindersFollowTheConfiguredDaysAndHour) {
  configure("json=http://127.0.0.1:9/hook", "2,0", "23");
  notify::setExpirySource(expiryList);
  clock::setForTests(fakeClock, nullptr);
  fakeNow = clock::Wall::from_time_t(localTime(18, 22, 59));
  // The result tells whether the look did the day's reminders: false a minute before the hour,
  // true once it has come.
  EXPECT_FALSE(notify_testing::lookAtReminders());
  fakeNow = clock::Wall::from_time_t(localTime(18, 23, 0));
  EXPECT_TRUE(notify_testing::lookAtReminders());
  std::vector<Notice> raised = notify_testing::takeRaised();
  // On the 18th gamma, due on the 20th, is the one entry 2 days away. Alpha is at 1 and beta at 7,
  // which would match the defaults but not the days set here.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].name, "gamma");
  EXPECT_EQ(raised[0].date, "20-12-2026");
  EXPECT_EQ(raised[0].days, 2);
  // Half past the hour and not its first minute: a first look that comes late within the hour
  // still reminds.
  fakeNow = clock::Wall::from_time_t(localTime(19, 23, 30));
  EXPECT_TRUE(notify_testing::lookAtReminders());
  raised = notify_testing::takeRaised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].name, "alpha");
  EXPECT_EQ(raised[0].days, 0);
  // A count of 0 changes the wording to "today", with the date in brackets, instead of "in 0
  // days".
  EXPECT_EQ(raised[0].text, "Proxy alpha expires today (19-12-2026)");
}

// The reminders and the day's first refusals go by the zone expiry dates are
// reckoned in, as the service wires them, not by the process's own zone.
class NotifyInZone : public Notify {
 protected:
  // The base goes first because it resets the notify state, which would otherwise take away what
  // is wired up here. Then the process's zone and the expiry zone are set far apart, so a use of
  // the wrong one shows.
  void SetUp() override {
    Notify::SetUp();
    // Copied into a string at once, since the pointer getenv returns may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) savedTz_ = old;
    ::setenv("TZ", "America/New_York", 1);  // 13 hours behind Shanghai in December
    ::tzset();
    std::string error;
    ASSERT_TRUE(setExpiryTimeZone("Asia/Shanghai", error)) << error;
    // notify has a time type of its own, so the policy side's zone clock is copied over field by
    // field. This lambda is the one link between the two.
    notify::setZoneClock([](std::time_t t) {
      const ZoneClock z = expiryZoneClockAt(t);
      return notify::ZoneTime{z.year, z.month, z.day, z.hour};
    });
  }
  // Undoes SetUp in reverse and ends with the base. The zone is process-wide, so leaving it
  // changed would shift localTime() in tests that run later.
  void TearDown() override {
    std::string error;
    // An EXPECT and not an ASSERT: a failure here must not return before TZ is restored.
    EXPECT_TRUE(setExpiryTimeZone("", error));
    if (savedTz_) {
      ::setenv("TZ", savedTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    Notify::TearDown();
  }
  // An instant given as Shanghai's wall clock (UTC+8, no summer time).
  static std::time_t shanghai(int day, int hour, int minute = 0) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // timegm reads the fields as UTC whatever TZ says, and 8 hours less gives the instant. 09:00
    // on the 18th in Shanghai is 01:00 UTC, which is 20:00 on the 17th in New York.
    return ::timegm(&tm) - 8 * 3600;
  }

 private:
  // Empty means that TZ was not set at all, which TearDown restores with unsetenv. A TZ set to an
  // empty text is a different state and is put back as such.
  std::optional<std::string> savedTz_;
};

TEST_F(NotifyInZone, RemindersComeAtTheHourAndDayOfTheExpiryZone) {
  configure("json=http://127.0.0.1:9/hook");  // 7 and 1 day, at 9
  notify::setExpirySource(expiryList);
  clock::setForTests(fakeClock, nullptr);
  std::vector<std::tuple<std::time_t, std::string, int>> got;
  // Starts a day early, on the 17th, to show that nothing comes before its day in Shanghai. By the
  // process's zone the hour 9 would fall at 22:00 Shanghai time.
  for (std::time_t t = shanghai(17, 0); t < shanghai(21, 0); t += 300) {
    fakeNow = clock::Wall::from_time_t(t);
    notify_testing::lookAtReminders();
    // Keeps the instant itself and not a day and an hour, so the check needs no conversion that
    // could repeat a zone mistake.
    for (const Notice& n : notify_testing::takeRaised()) got.emplace_back(t, n.name, n.days);
  }
  // At 09:00 in Shanghai, which is 20:00 of the day before in the process's zone.
  const std::vector<std::tuple<std::time_t, std::string, int>> want{
      {shanghai(18, 9), "alpha", 1}, {shanghai(18, 9), "beta", 7}, {shanghai(19, 9), "gamma", 1}};
  EXPECT_EQ(got, want);
}

TEST_F(NotifyInZone, TheRefusalsDayEndsAtTheZonesMidnight) {
  configure("json=http://127.0.0.1:9/hook");
  // 23:59 and 00:00 in Shanghai are two days there, one afternoon in New York.
  notify::noteRefusal(false, "web", shanghai(18, 23, 59) * 1000LL);
  // 59,999 ms after 23:59:00 is the last millisecond of the 18th, so this refusal is a repeat. The
  // next one, a millisecond later, opens the 19th.
  notify::noteRefusal(false, "web", shanghai(18, 23, 59) * 1000LL + 59'999);
  notify::noteRefusal(false, "web", shanghai(19, 0, 0) * 1000LL);
  notify::noteRefusal(false, "web", shanghai(19, 23, 59) * 1000LL);
  EXPECT_EQ(notify_testing::takeRaised().size(), 2u);
}

// Alpha has the same name and date as the proxy alpha in expiryList(), so any mixing up of the two
// lists would lose one of them.
std::string userList() {
  return R"({"items":[{"Name":"alpha","Expiry":"19-12-2026"},{"Name":"carol","Expiry":"25-12-2026"}]})";
}

TEST_F(Notify, UsersAreRemindedBesideProxiesAndApartFromThem) {
  configure("json=http://127.0.0.1:9/hook");
  notify::setExpirySource(expiryList);
  notify::setUserExpirySource(userList);
  clock::setForTests(fakeClock, nullptr);
  fakeNow = clock::Wall::from_time_t(localTime(18, 9, 5));
  ASSERT_TRUE(notify_testing::lookAtReminders());
  // A set, because the order between proxies and users is not something this test fixes. The user
  // flag is part of the entry, so the two alphas remain two entries.
  std::set<std::tuple<std::string, bool, int, std::string>> got;
  for (const Notice& n : notify_testing::takeRaised()) got.emplace(n.name, n.user, n.days, n.text);
  const std::set<std::tuple<std::string, bool, int, std::string>> want{
      {"alpha", false, 1, "Proxy alpha expires on 19-12-2026, in 1 day"},
      {"beta", false, 7, "Proxy beta expires on 25-12-2026, in 7 days"},
      {"alpha", true, 1, "User alpha expires on 19-12-2026, in 1 day"},  // a user of the same name as a proxy
      {"carol", true, 7, "User carol expires on 25-12-2026, in 7 days"},
  };
  EXPECT_EQ(got, want);
}

// The empty text stands for a user without a known date.
std::string userDateOf(std::string_view name) { return name == "alice" ? "01-12-2026" : ""; }

TEST_F(Notify, TheFirstExpiredRefusalOfAUserEachDayIsRaisedApartFromAProxyOfThatName) {
  configure("json=http://127.0.0.1:9/hook");
  notify::setUserExpiryDateSource(userDateOf);
  // Refusal times are in milliseconds, hence the factor. The second time is 00:01 on the next day:
  // 14 hours later, yet a new day, because days are counted by date and not by 24 hours passed.
  const std::int64_t day1 = localTime(18, 10) * 1000LL, day2 = localTime(19, 0, 1) * 1000LL;
  notify::noteUserExpired("alice", day1);
  notify::noteUserExpired("alice", day1 + 60'000);
  notify::noteRefusal(true, "alice", day1 + 60'000);  // a proxy of that name: its own news
  notify::noteUserExpired("gone", day1);
  notify::noteUserExpired("alice", day2);
  std::vector<std::tuple<Event, std::string, bool, std::string, std::string>> got;
  // Kept in a vector, as here the order counts: notices come out in the order the refusals were
  // noted.
  for (const Notice& n : notify_testing::takeRaised()) got.emplace_back(n.event, n.name, n.user, n.date, n.text);
  // Five refusals give four notices, since alice's second one on day one is a repeat. The proxy
  // alice has no date because only the users' date source is set, so its text falls back to the
  // wording without one.
  const std::vector<std::tuple<Event, std::string, bool, std::string, std::string>> want{
      {Event::Expired, "alice", true, "01-12-2026", "User alice was refused: expired on 01-12-2026"},
      {Event::Expired, "alice", false, "", "Proxy alice was refused: its expiry date has passed"},
      {Event::Expired, "gone", true, "", "User gone was refused: its expiry date has passed"},
      {Event::Expired, "alice", true, "01-12-2026", "User alice was refused: expired on 01-12-2026"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(Notify, TheFirstRefusalOfANameAndKindEachDayIsRaised) {
  configure("json=http://127.0.0.1:9/hook");
  const std::int64_t day1 = localTime(18, 10) * 1000LL, day2 = localTime(19, 0, 1) * 1000LL;
  // The flag picks the kind: true gives Expired, false gives NotAllowed. Name and kind together
  // make the key, so web is raised once for each kind on the first day and the second call is
  // dropped.
  notify::noteRefusal(true, "web", day1);
  notify::noteRefusal(true, "web", day1 + 60'000);
  notify::noteRefusal(false, "web", day1 + 120'000);
  notify::noteRefusal(false, "other", day1 + 180'000);
  notify::noteRefusal(true, "web", day2);
  std::vector<std::pair<Event, std::string>> got;
  for (const Notice& n : notify_testing::takeRaised()) got.emplace_back(n.event, n.name);
  const std::vector<std::pair<Event, std::string>> want{
      {Event::Expired, "web"}, {Event::NotAllowed, "web"}, {Event::NotAllowed, "other"}, {Event::Expired, "web"}};
  EXPECT_EQ(got, want);
}

std::string dateOf(std::string_view name) { return name == "web" ? "17-12-2026" : ""; }

TEST_F(Notify, AnExpiredRefusalCarriesItsDate) {
  configure("json=http://127.0.0.1:9/hook");
  // The refusal itself carries only a name and a time; the date in the notice comes from this
  // source. Where it returns an empty text the notice is still raised, with the more general
  // wording.
  notify::setExpiryDateSource(dateOf);
  const std::int64_t ms = localTime(18, 10) * 1000LL;
  notify::noteRefusal(true, "web", ms);
  notify::noteRefusal(true, "gone", ms);  // its entry removed meanwhile
  const std::vector<Notice> raised = notify_testing::takeRaised();
  ASSERT_EQ(raised.size(), 2u);
  EXPECT_EQ(raised[0].date, "17-12-2026");
  EXPECT_EQ(raised[0].text, "Proxy web was refused: expired on 17-12-2026");
  EXPECT_EQ(raised[1].date, "");
  EXPECT_EQ(raised[1].text, "Proxy gone was refused: its expiry date has passed");
}

TEST_F(Notify, TheDaysSeenSetIsBounded) {
  configure("json=http://127.0.0.1:9/hook");
  const std::int64_t ms = localTime(18, 10) * 1000LL;
  // 50 names more than the day's limit, all different, so none is dropped as a repeat.
  for (std::size_t i = 0; i < notify::kMaxSeenPerDay + 50; ++i) notify::noteRefusal(false, "n" + std::to_string(i), ms);
  // Past the limit a new name is neither remembered nor raised. This bounds the memory and also
  // the notices that a flood of made-up names can cause.
  EXPECT_EQ(notify_testing::takeRaised().size(), notify::kMaxSeenPerDay);
  notify::noteRefusal(false, "late", localTime(19, 10) * 1000LL);  // a new day starts empty
  EXPECT_EQ(notify_testing::takeRaised().size(), 1u);
}

TEST_F(Notify, WithoutWebhooksRefusalsCostNothing) {
  // There is no configure() call before this, so no webhook exists and the refusal must leave
  // nothing behind.
  notify::noteRefusal(true, "web", localTime(18, 10) * 1000LL);
  EXPECT_TRUE(notify_testing::takeRaised().empty());
}

TEST_F(Notify, WebhookURLsAreShownWithTheirSecretPartsMasked) {
  // A path, query or fragment becomes three stars, even when no slash comes before the query. User
  // and password are dropped, the port and an IPv6 address's brackets stay, and a bare host gains
  // a slash.
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.slack.com/services/T0/B1/secret", "https://hooks.slack.com/***"},
      {"http://10.0.0.1:8080/hook?token=abc", "http://10.0.0.1:8080/***"},
      {"https://ops.example.com?token=abc", "https://ops.example.com/***"},
      {"https://user:pw@ops.example.com/", "https://ops.example.com/"},
      {"https://ops.example.com", "https://ops.example.com/"},
      {"http://[::1]:9000/x#frag", "http://[::1]:9000/***"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(notify::maskedURL(url), want) << url;
}

TEST_F(Notify, AStoredWebhooksTextKeepsEveryWholeUsableEntry) {
  // Null events mean no filter, while the list in b makes it a filtered webhook, as checked after
  // the round trip below.
  const std::string a = R"({"id":"p00000001","format":"json","url":"https://a.example/x","events":null})";
  const std::string b = R"({"id":"p00000002","format":"slack","url":"https://b.example/y","events":["kill_failed"]})";
  // The ids that must survive, in their order, and whether the reader must report a loss. An empty
  // text is a store with nothing in it yet and not damage; an object without the webhooks member
  // is damage.
  struct Case {
    std::string text;
    std::vector<std::string> ids;
    bool damaged;
  } cases[] = {
      {"", {}, false},
      {R"({"webhooks":[)" + a + "," + b + "]}", {"p00000001", "p00000002"}, false},
      // Cut short inside the second entry: the first stays.
      {R"({"webhooks":[)" + a + "," + b.substr(0, 40), {"p00000001"}, true},
      // An entry that is whole but unusable costs that entry alone.
      {R"({"webhooks":[{"id":"p00000003","format":"json","url":"ftp://c.example/"},)" + b + "]}", {"p00000002"}, true},
      {R"({"webhooks":[{"id":"bad id","format":"json","url":"https://c.example/"},)" + a + "]}", {"p00000001"}, true},
      {R"({"webhooks":[)" + a + "," + a + "]}", {"p00000001"}, true},  // one id twice
      {R"({"hooks":[]})", {}, true},
  };
  for (const Case& c : cases) {
    bool damaged = false;
    const notify_detail::HookList got = notify_detail::readPageHooks(c.text, damaged);
    std::vector<std::string> ids;
    for (const auto& h : got) ids.push_back(h->id);
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(damaged, c.damaged) << c.text;
  }
  // What is written reads back the same.
  bool damaged = true;
  // `damaged` goes in as true, so the reader has to clear it itself for a good text and cannot
  // rely on the caller's start value.
  const notify_detail::HookList two = notify_detail::readPageHooks(R"({"webhooks":[)" + a + "," + b + "]}", damaged);
  const notify_detail::HookList again = notify_detail::readPageHooks(notify_detail::pageHooksText(two), damaged);
  EXPECT_FALSE(damaged);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]->url, "https://b.example/y");
  EXPECT_TRUE(again[1]->filtered);
  EXPECT_TRUE(again[1]->takes[static_cast<std::size_t>(Event::KillFailed)]);
  // A stored webhook is labelled by its id, where one from the settings text is labelled by its
  // position. The URL's path stays out of both.
  EXPECT_EQ(again[1]->label, "p00000002:https://b.example");
}

// A delivery of `event` for `name` raised at `when`, to a webhook of that id and URL.
notify_detail::Delivery delivery(Event event, std::string name, std::time_t when, bool user = false,
                                 std::string id = "1", std::string url = "http://127.0.0.1:9/hook") {
  notify_detail::Webhook w;
  w.id = std::move(id);
  w.url = std::move(url);
  Notice n{event, std::move(name), {}, -1, "text", user};
  // Each call builds a new Notice and Webhook, so two deliveries never share pointers. The sent
  // set can match them only by what they hold.
  return {std::make_shared<const Notice>(std::move(n)), when, std::make_shared<const notify_detail::Webhook>(w)};
}

TEST_F(Notify, TheSentSetHoldsOneDayPerEventWebhookAndName) {
  using notify_detail::markSent;
  using notify_detail::sentBefore;
  const std::time_t morning = localTime(18, 9), evening = localTime(18, 23, 59), tomorrow = localTime(19, 0, 1);
  // Starts the keeping for 18 December 2026, the day written as one number (year, month, day),
  // with no keys carried over. The marks below count only once this has been called.
  notify_detail::keepSent(20261218, {});
  markSent(delivery(Event::Expiring, "web", morning));
  EXPECT_TRUE(sentBefore(delivery(Event::Expiring, "web", evening)));
  // Another event, a user of that name, another webhook or the same id with
  // another URL (NOTIFY_WEBHOOKS reordered) is another delivery.
  EXPECT_FALSE(sentBefore(delivery(Event::Expired, "web", evening)));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", evening, true)));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", evening, false, "2")));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", evening, false, "1", "http://127.0.0.1:9/other")));
  // The next day nothing was sent; its first mark replaces the day kept, and
  // a late delivery of the day before no longer counts.
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", tomorrow)));
  markSent(delivery(Event::Expiring, "api", tomorrow));
  // A delivery of the 18th that finishes after the 19th has begun. It must not turn the kept day
  // back, or the 19th's marks would be lost.
  markSent(delivery(Event::Expiring, "late", evening));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", evening)));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "late", evening)));
  EXPECT_TRUE(sentBefore(delivery(Event::Expiring, "api", tomorrow)));
  // Bounded: past the limit a delivery is not remembered (it may be sent again).
  for (std::size_t i = 1; i < notify_detail::kMaxSentKeys + 10; ++i)
    markSent(delivery(Event::NotAllowed, "n" + std::to_string(i), tomorrow));
  EXPECT_TRUE(sentBefore(delivery(Event::NotAllowed, "n1", tomorrow)));
  // The key for api already takes one of the kMaxSentKeys places, so n1 up to this name fill the
  // rest and the next one no longer fits.
  EXPECT_TRUE(sentBefore(delivery(Event::NotAllowed, "n" + std::to_string(notify_detail::kMaxSentKeys - 1), tomorrow)));
  EXPECT_FALSE(sentBefore(delivery(Event::NotAllowed, "n" + std::to_string(notify_detail::kMaxSentKeys), tomorrow)));
  // Not kept (a fleet): nothing is remembered here.
  notify_detail::forgetSent();
  markSent(delivery(Event::Expiring, "web", morning));
  EXPECT_FALSE(sentBefore(delivery(Event::Expiring, "web", morning)));
}

TEST_F(Notify, TheSentFileReadsBackAndADamagedOneCostsOnlyItsDamagedLines) {
  // The keys hold a quote, a newline and a non-ASCII letter. The newline matters most: written raw
  // it would split a key over two lines of a file that is salvaged line by line.
  const std::vector<std::string> keys{"expiring/1@00/web", "expired:user/p0000000a@11/a \"quoted\"\nname", "x/1@2/é"};
  const std::string text = notify_detail::sentText(20261218, keys);
  std::int64_t day = 0;
  std::vector<std::string> got;
  EXPECT_TRUE(notify_detail::readSentText(text, day, got));
  EXPECT_EQ(day, 20261218);
  EXPECT_EQ(got, keys);
  struct Case {
    std::string text;
    std::int64_t day;
    std::vector<std::string> keys;
  };
  // The end of the file's second line, which holds the first key; the line before it opens the
  // object with the day. Cutting or inserting from here on leaves that key whole.
  const std::size_t second = text.find('\n', text.find('\n') + 1);
  const Case cases[] = {
      {text.substr(0, second + 6), 20261218, {keys[0]}},  // cut inside the second key
      // A line that is no key costs that line.
      {text.substr(0, second) + "\n\"bad\\q\",\n" + text.substr(second + 1), 20261218, keys},
      {R"({"day":"2026-12-18","sent":["a",7,"b"]})", 20261218, {"a", "b"}},  // whole, one entry unusable
      {R"({"day":"2026-13-18","sent":["a"]})", -1, {}},                       // no day: nothing
      {R"({"sent":["a"]})", -1, {}},
      {"{\"day\":\"2026-12-18\",\"sent\":[\n\"a\",\n", 20261218, {"a"}},
      {"garbage", -1, {}},
      {"", -1, {}},
  };
  for (const Case& c : cases) {
    // False reports that something was lost, not that nothing was read: day and keys are still
    // filled with what could be saved.
    EXPECT_FALSE(notify_detail::readSentText(c.text, day, got)) << c.text;
    EXPECT_EQ(day, c.day) << c.text;
    // `got` and `day` are reused from case to case, so the reader must replace what they held and
    // not add to it. A text without a valid day gives -1 and no keys, as keys mean nothing without
    // their day.
    EXPECT_EQ(got, c.keys) << c.text;
  }
}

}  // namespace
}  // namespace orvane
