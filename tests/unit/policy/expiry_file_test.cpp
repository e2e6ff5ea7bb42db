// The expiry file: both reading forms, the written bytes, the start-up load
// and the list and edit operations.
#include "plugin/base/settings.h"
#include "tests/unit/policy/policy_test_util.h"

#include <map>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Dates = std::map<std::string, std::string>;  // name -> "DD-MM-YYYY"

// Going through a map loses the order of the list and would hide a name listed twice, so the order
// is checked on getExpiryList itself, in LoadOutcomes.
Dates listed() {
  Dates out;
  for (const auto& e : getExpiryList()) out[e.name] = e.expiry;
  return out;
}

}  // namespace

// A bad entry is dropped alone and its neighbours stay. For a repeated name the later member wins,
// null included: a date followed by null leaves no entry. The same order matters for "expiry"
// itself: null before a filled object does no harm, but null after it means the content is no
// longer taken as the JSON form. In the line form a "#" starts a comment only as the first
// character after blanks, so "a#b" is a name, and text after the date, as in "01-02-2030: more",
// makes the line invalid.
TEST(ExpiryData, ReadingForms) {
  ZoneGuard zone("Europe/Berlin");
  struct Case {
    std::string data;
    Dates want;
  } cases[] = {
      // JSON form
      {R"({"expiry": {"web": "01-02-2030", " api ": " 15-06-2031 ", "": "01-01-2030", "x": "",
          "bad": "31-02-2030", "short": "1-2-2030", "#hash": "01-01-2030"}})",
       {{"web", "01-02-2030"}, {"api", "15-06-2031"}, {"#hash", "01-01-2030"}}},
      {R"({"EXPIRY": {"a": "01-01-2030"}})", {{"a", "01-01-2030"}}},
      {R"({"expiry": {"a": "01-01-2030"}, "Expiry": {"b": "02-01-2030"}})",  // merged
       {{"a", "01-01-2030"}, {"b", "02-01-2030"}}},
      {R"({"expiry": null, "expiry": {"b": "02-01-2030"}})", {{"b", "02-01-2030"}}},
      {R"({"expiry": {"a": null, "b": "01-01-2030"}})", {{"b", "01-01-2030"}}},
      {R"({"expiry": {"a": "01-01-2030", "a": "02-02-2030"}})", {{"a", "02-02-2030"}}},
      {R"({"expiry": {"a": "01-01-2030", "a": null}})", {}},
      {R"({"expiry": {}})", {}},
      {R"({"other": 1, "expiry": {"\u003cw\u003e": "29-02-2028"}})", {{"<w>", "29-02-2028"}}},
      // Not the JSON form: read line by line
      {R"({"expiry": {"a": "01-01-2030"}, "expiry": null})", {}},
      {"{}", {}},
      {"{\n\"note\":\n\"b: 01-02-2030\"\n}\n", {}},  // decodes, but has no "expiry"
      // Beginning with "{" but not decoding: only its lines of one member
      // ("name": "date", with an optional comma) are read
      {R"({"expiry": {"a": 5}})", {}},
      {"{\n  \"expiry\": {\n    \"a\": \"01-01-2030\"\n  },\n}\n", {{"a", "01-01-2030"}}},
      {"{\n  \"expiry\": {\n    \"a\": \"01-01-2030\",\n    \" b \" : \"02-02-2030\" ,\n    \"c\": \"03-0", {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"{\n  \"expiry\": {\n    \"a\\u003c\": \"01-01-2030\",\n    \"a\": \"31-02-2030\",\n    \"x\": 5,\n", {{"a<", "01-01-2030"}}},
      {"{\nweb: 01-02-2030\n", {}},
      {"{\"names\": [\"a\"]} x\nb: 01-02-2030\n", {}},
      // Line form
      {"web: 01-02-2030\n"
       "api:15-06-2031\r\n"
       "no colon 01-02-2030\n"
       "# c: 01-02-2030\n"
       "   #d: 01-02-2030\n"
       "x: 01-02-2030: more\n"
       ": 01-02-2030\n"
       "y:\n"
       "  my proxy  :  01-03-2030  \n"
       "a#b: 01-01-2030\n"
       "bad: 31-04-2030\n"
       "web: 03-03-2033\r\n",
       {{"web", "03-03-2033"}, {"api", "15-06-2031"}, {"my proxy", "01-03-2030"}, {"a#b", "01-01-2030"}}},
      {"", {}},
      {"\n\n", {}},
  };
  // The whole map is compared, so an entry that should have been refused fails the row just as a
  // missing one does.
  for (const auto& c : cases) {
    EXPECT_EQ(parseExpiryData(c.data), c.want) << c.data;
  }
}

TEST(ExpiryData, StoredDateIsTheCalendarDate) {
  ZoneGuard zone("America/New_York");
  auto c = policy_detail::readExpiryContent("web: 15-07-2030\n");
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].name, "web");
  // The value is the packed date, 2030 * 10000 + 7 * 100 + 15 = 20300715, and not an instant. Only
  // dayStart brings in the zone, which is why a stored entry can follow a later change of zone.
  EXPECT_EQ(c.entries[0].value.ymd, 20300715u);
  EXPECT_EQ(policy_detail::dayStart(c.entries[0].value.date()), localInstant(2030, 7, 15, 0, 0, 0));
}

TEST(ExpiryData, WrittenBytes) {
  ZoneGuard zone("Europe/Berlin");
  EXPECT_EQ(expiryFileBytes({{"web", "01-02-2030"}, {"api", "15-06-2031"}}),
            "{\n"
            "  \"expiry\": {\n"
            "    \"api\": \"15-06-2031\",\n"
            "    \"web\": \"01-02-2030\"\n"
            "  }\n"
            "}\n");
  // No entries still give a complete document, with the empty object on one line, rather than an
  // empty file.
  EXPECT_EQ(expiryFileBytes({}), "{\n  \"expiry\": {}\n}\n");
  EXPECT_EQ(expiryFileBytes({{"b", "01-01-2030"}, {"a&<>", "02-01-2030"}, {"C", "03-01-2030"},
                             {"p\xE2\x80\xA9", "04-01-2030"}, {"x\xFE", "05-01-2030"}}),
            "{\n  \"expiry\": {\n"
            "    \"C\": \"03-01-2030\",\n"
            "    \"a\\u0026\\u003c\\u003e\": \"02-01-2030\",\n"
            "    \"b\": \"01-01-2030\",\n"
            "    \"p\\u2029\": \"04-01-2030\",\n"
            "    \"x\\ufffd\": \"05-01-2030\"\n"
            "  }\n}\n");
}

TEST(ExpiryData, WrittenEntriesReadBack) {
  ZoneGuard zone("Europe/Berlin");
  // These names would suffer if escapes were not decoded or if the text were split at its first
  // colon, as the line form would have to do with "with: colon".
  Dates d{{"<web>", "01-02-2030"}, {"a&b", "29-02-2032"}, {"with: colon", "31-12-2030"}};
  EXPECT_EQ(parseExpiryData(expiryFileBytes(d)), d);
}

// Thousands of distinct dates, each met several times and mixed with texts
// of the same length that are no date: every entry keeps its own date.
TEST(ExpiryData, ManyDistinctDates) {
  ZoneGuard zone("Europe/Berlin");
  std::vector<std::string> dates;
  for (int y = 2030; y < 2041; ++y) {
    for (int m = 1; m <= 12; ++m) {
      // Stopping at day 28 keeps each combination a real date in February too: 11 * 12 * 28 = 3696
      // dates.
      for (int d = 1; d <= 28; ++d) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d-%02d-%04d", d, m, y);
        dates.push_back(text);
      }
    }
  }
  const char* notDates[] = {"31-02-2030", "32-01-2030", "00-01-2030", "01-13-2030", "01-01-20x0"};
  Dates file, want;
  // 7919 shares no factor with 3696, so the step scatters the dates over the entries instead of
  // walking through them in order. The pattern repeats after 3696 entries: i = 1 and i = 3697 both
  // take dates[527], so a date that is used comes up three times.
  for (std::size_t i = 0; i < 3 * dates.size(); ++i) {
    std::string name = "p" + std::to_string(i);
    // One entry in seven gets a text that is no date. As 7 and 5 share no factor, i % 5 runs
    // through all five of them: i = 3 takes "01-13-2030", i = 10 takes "31-02-2030". These names
    // are left out of want.
    if (i % 7 == 3) {
      file[name] = notDates[i % 5];
    } else {
      file[name] = dates[(i * 7919) % dates.size()];
      want[name] = file[name];
    }
  }
  EXPECT_EQ(parseExpiryData(expiryFileBytes(file)), want);
}

class ExpiryFile : public PolicyDirs {
 protected:
  std::string path() const { return plugin + "/expiry_proxies.json"; }
};

TEST_F(ExpiryFile, PathFollowsPluginDir) {
  EXPECT_EQ(expiryFilePath(), plugin + "/expiry_proxies.json");
  ::setenv("PLUGIN_DIR", (plugin + "/").c_str(), 1);
  // Settings are read again after each change of PLUGIN_DIR, as the path is expected to follow the
  // new value. The trailing slash must not be doubled in it.
  initSettings();
  EXPECT_EQ(expiryFilePath(), plugin + "/expiry_proxies.json");
}

TEST_F(ExpiryFile, LoadOutcomes) {
  CaptureStderr();
  loadExpiryAtStart();  // no file
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(getExpiryList().empty());

  ::setenv("PLUGIN_DIR", (root + "/missing").c_str(), 1);  // no directory
  initSettings();
  CaptureStderr();
  loadExpiryAtStart();
  EXPECT_EQ(GetCapturedStderr(), "");
  ::setenv("PLUGIN_DIR", plugin.c_str(), 1);
  initSettings();

  // A missing file or directory is a normal first start and stays silent. A directory in the place
  // of the file is a read error, so it has to be logged.
  fs::create_directory(path());
  CaptureStderr();
  loadExpiryAtStart();
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find(" expiry list read " + path() + ": read " + path() + ": is a directory\n"),
            std::string::npos)
      << log;
  fs::remove(path());

  writeFile(path(), "{\"expiry\": {\"b\": \"01-01-2030\", \"a\": \"02-01-2030\", \"C\": \"03-01-2030\"}}");
  CaptureStderr();
  loadExpiryAtStart();
  EXPECT_EQ(GetCapturedStderr(), "");
  // The file lists b, a, C; the list comes back in byte order, the same order in which the file is
  // written.
  auto list = getExpiryList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "C");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list[2].name, "b");
  EXPECT_EQ(list[1].expiry, "02-01-2030");

  writeFile(path(), "x: 01-01-2031\n");  // a later load replaces the whole list
  loadExpiryAtStart();
  EXPECT_EQ(listed(), (Dates{{"x", "01-01-2031"}}));
}

TEST_F(ExpiryFile, AddAndRemove) {
  loadExpiryAtStart();
  struct Refused {
    const char* name;
    const char* date;
  } refused[] = {{"", "01-02-2030"}, {"  ", "01-02-2030"}, {"#web", "01-02-2030"}, {" #web", "01-02-2030"},
                 {"web", ""},        {"web", "  "},        {"web", "31-02-2030"},  {"web", "1-2-2030"},
                 {"web", "2030-02-01"}};
  // The refusals run before the first successful add, so the checks after the loop can expect no
  // file and an empty list.
  for (const auto& r : refused) {
    EXPECT_FALSE(addExpiry(r.name, r.date)) << r.name << ' ' << r.date;
  }
  EXPECT_FALSE(exists(path())) << "a refused add writes nothing";
  EXPECT_TRUE(getExpiryList().empty());

  EXPECT_TRUE(addExpiry("  web ", " 01-02-2030 \t"));
  EXPECT_TRUE(addExpiry("api", "15-06-2031"));
  EXPECT_EQ(listed(), (Dates{{"web", "01-02-2030"}, {"api", "15-06-2031"}}));
  EXPECT_EQ(readFile(path()), expiryFileBytes(listed()));

  EXPECT_TRUE(addExpiry("web", "09-09-2039"));  // add replaces
  EXPECT_EQ(getExpiryDateStr("web"), "09-09-2039");
  EXPECT_EQ(readFile(path()), expiryFileBytes(listed()));

  EXPECT_TRUE(removeExpiry(" web"));  // not trimmed: nothing removed
  EXPECT_TRUE(hasExpiryEntry("web"));
  // With the file deleted first, its return shows that removing an unlisted name saves the list
  // all the same.
  fs::remove(path());
  EXPECT_TRUE(removeExpiry("nope"));  // unlisted: still rewrites
  EXPECT_EQ(readFile(path()), expiryFileBytes(listed()));

  EXPECT_TRUE(removeExpiry("web"));
  EXPECT_TRUE(removeExpiry("api"));
  EXPECT_EQ(readFile(path()), "{\n  \"expiry\": {}\n}\n");
}

// Both names and the date are trimmed here, whereas removeExpiry takes its name as given. Keeping
// the name and even the date is a valid update and is saved; renaming onto another listed name is
// refused, so no entry is swallowed.
TEST_F(ExpiryFile, Update) {
  struct Case {
    const char* from;
    const char* to;
    const char* date;
    bool ok;
    Dates after;
  } cases[] = {
      {"a", "c", "03-03-2030", true, {{"b", "02-02-2030"}, {"c", "03-03-2030"}}},
      {" a ", " a ", " 05-05-2030 ", true, {{"a", "05-05-2030"}, {"b", "02-02-2030"}}},
      {"a", "a", "01-01-2030", true, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"a", "b", "03-03-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"x", "c", "03-03-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"a", "#c", "03-03-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"", "c", "03-03-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"a", " ", "03-03-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"a", "c", "", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
      {"a", "c", "31-02-2030", false, {{"a", "01-01-2030"}, {"b", "02-02-2030"}}},
  };
  for (const auto& c : cases) {
    writeFile(path(), expiryFileBytes({{"a", "01-01-2030"}, {"b", "02-02-2030"}}));
    loadExpiryAtStart();
    // The file is deleted after the load, so whether it exists afterwards tells if the update
    // saved: a refused one must write nothing, an accepted one must write the full list.
    fs::remove(path());
    EXPECT_EQ(bool(updateExpiry(c.from, c.to, c.date)), c.ok) << c.from << " -> " << c.to << ' ' << c.date;
    EXPECT_EQ(listed(), c.after) << c.from << " -> " << c.to;
    EXPECT_EQ(exists(path()), c.ok) << c.from << " -> " << c.to;
    if (c.ok) EXPECT_EQ(readFile(path()), expiryFileBytes(c.after));
  }
}

TEST_F(ExpiryFile, HashNamesOnlyFromTheJsonForm) {
  writeFile(path(), R"({"expiry": {"#hash": "01-01-2030"}})");
  loadExpiryAtStart();
  EXPECT_TRUE(hasExpiryEntry("#hash"));
  // A JSON file can bring in a name starting with "#", but add and update do not take one as the
  // new name. As the old name it is accepted, so such an entry can still be renamed.
  EXPECT_FALSE(addExpiry("#hash", "02-02-2030"));
  EXPECT_FALSE(updateExpiry("#hash", "#hash", "02-02-2030"));
  EXPECT_EQ(getExpiryDateStr("#hash"), "01-01-2030");
  EXPECT_TRUE(updateExpiry("#hash", "plain", "02-02-2030"));
  EXPECT_EQ(listed(), (Dates{{"plain", "02-02-2030"}}));
}

TEST_F(ExpiryFile, SaveFailsWithoutTheDirectory) {
  ::setenv("PLUGIN_DIR", (root + "/missing").c_str(), 1);
  initSettings();
  CaptureStderr();
  // The name and date are valid, so only the save can fail. The change is saved before it counts,
  // which is why the entry must be absent from memory afterwards.
  EXPECT_FALSE(addExpiry("web", "01-02-2030"));
  std::string log = GetCapturedStderr();
  EXPECT_FALSE(hasExpiryEntry("web")) << "a change that is not on disk is not in force";
  // This local hides the fixture's path(), which still points into the existing plugin directory.
  const std::string path = root + "/missing/expiry_proxies.json";
  EXPECT_NE(log.find(" save " + path + " failed (add \"web\" 01-02-2030): open " + path +
                     ": no such file or directory; the change is not in force\n"),
            std::string::npos)
      << log;
  // Saving must not create the directory it lacks.
  EXPECT_FALSE(exists(root + "/missing"));
}
