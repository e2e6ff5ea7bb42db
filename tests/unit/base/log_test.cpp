// The log line forms: journald's "<N>" priority prefix without a time stamp
// when standard error is the journal, the dated form elsewhere, the level
// tags in both; and the test of JOURNAL_STREAM against the open descriptor.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "plugin/base/log.h"

namespace {

using orvane::formatLogLine;
using orvane::LogLevel;

TEST(LogLine, JournalAndPlainForms) {
  const char* oldTZ = getenv("TZ");
  const std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t t = 1769868131;  // 2026-01-31 14:02:11 UTC
  struct Case {
    LogLevel level;
    const char* journal;
    const char* plain;
  };
  const Case cases[] = {
      {LogLevel::Error, "<3>[ERROR] m\n", "2026/01/31 14:02:11 [ERROR] m\n"},
      {LogLevel::Warning, "<4>[WARN] m\n", "2026/01/31 14:02:11 [WARN] m\n"},
      {LogLevel::Info, "<6>m\n", "2026/01/31 14:02:11 m\n"},
      {LogLevel::Debug, "<7>[DEBUG] m\n", "2026/01/31 14:02:11 [DEBUG] m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLogLine(c.level, "m", true, t), c.journal);
    EXPECT_EQ(formatLogLine(c.level, "m", false, t), c.plain);
  }
  if (oldTZ) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(LogLine, JournalStreamMustNameTheDescriptor) {
  char path[] = "/tmp/orvane-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(orvane::journalStreamIs((dev + ":" + ino).c_str(), fd));
  // Another file (output redirected by hand), malformed or absent values.
  for (const std::string& v : {dev + ":" + std::to_string(st.st_ino + 1), dev + ":" + ino + "x", dev, ino + ":",
                               std::string(""), std::string("abc:def")})
    EXPECT_FALSE(orvane::journalStreamIs(v.c_str(), fd)) << v;
  EXPECT_FALSE(orvane::journalStreamIs(nullptr, fd));
  close(fd);
  unlink(path);
}

}  // namespace
