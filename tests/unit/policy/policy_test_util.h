// Shared helpers of the policy tests: a temporary tree with its own plugin
// directory, working directory and stand-in executable path, small file
// helpers, a TZ switch, and running a step in a child process that cannot
// bypass file permissions.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"
#include "plugin/base/settings.h"

namespace policy_test {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Entries of a directory, to see that no temporary file was left behind.
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets TZ for the lifetime of the object.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Local time instant of a wall-clock reading in the current zone.
inline std::time_t localInstant(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// A temporary tree: <root>/plugin is PLUGIN_DIR, <root>/work the working
// directory, <root>/bin/orvane-plugin the path the file search takes as the
// executable (so its "beside" and "above" candidates are <root>/bin and
// <root>). Policy state is reset on both ends.
// The three policy files.
enum class Which { Blocked, Expiry, Settings };

class PolicyDirs : public ::testing::Test {
 protected:
  // Where each file lives: the block list in the working directory, the
  // other two in PLUGIN_DIR.
  std::string dirOf(Which w) const { return w == Which::Blocked ? work : plugin; }
  static std::string fileName(Which w) {
    switch (w) {
      case Which::Blocked: return "blocked_proxies.json";
      case Which::Expiry: return "expiry_proxies.json";
      case Which::Settings: return "plugin_settings.json";
    }
    return "";
  }
  std::string pathOf(Which w) const { return dirOf(w) + "/" + fileName(w); }
  // The start-up load of one file's collection.
  static void loadAtStart(Which w) {
    switch (w) {
      case Which::Blocked: orvane::loadBlockedAtStart(); break;
      case Which::Expiry: orvane::loadExpiryAtStart(); break;
      case Which::Settings: orvane::loadSettingsAtStart(); break;
    }
  }

  void SetUp() override {
    char tmpl[] = "/tmp/orvane-policy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);  // reachable by the unprivileged child
    plugin = root + "/plugin";
    work = root + "/work";
    bin = root + "/bin";
    for (const auto& d : {plugin, work, bin}) fs::create_directory(d);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    oldCwd = cwd;
    ASSERT_EQ(::chdir(work.c_str()), 0);
    if (const char* old = std::getenv("PLUGIN_DIR")) oldPluginDir = old;
    ::setenv("PLUGIN_DIR", plugin.c_str(), 1);
    orvane::initSettings();
    orvane::resetPolicyForTests();
    orvane::setExecutablePathForTests(bin + "/orvane-plugin");
    oldMask = ::umask(022);
  }

  void TearDown() override {
    ::umask(oldMask);
    orvane::resetPolicyForTests();
    if (oldPluginDir) {
      ::setenv("PLUGIN_DIR", oldPluginDir->c_str(), 1);
    } else {
      ::unsetenv("PLUGIN_DIR");
    }
    orvane::initSettings();
    if (::chdir(oldCwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldCwd;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(root.c_str(), 0755);
    fs::remove_all(root, ec);
  }

  std::string root, plugin, work, bin, oldCwd;
  std::optional<std::string> oldPluginDir;
  mode_t oldMask = 022;
};

// The instant an expiry date text stands for (00:00 local time of that date),
// as the service stores it; false when the text is not a date it accepts.
inline bool parseDate(std::string_view text, std::time_t& out) {
  auto v = orvane::policy_detail::expiryValueOf(text);
  if (!v) return false;
  auto start = orvane::policy_detail::dayStart(v->date());
  if (!start) return false;
  out = *start;
  return true;
}

// "DD-MM-YYYY" of the local date that holds `t`.
inline std::string formatDate(std::time_t t) {
  ::tzset();
  std::tm lt{};
  ::localtime_r(&t, &lt);
  return orvane::policy_detail::dateText({lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday});
}

using orvane::policy_detail::todayAt;

inline bool runningAsRoot() { return ::geteuid() == 0; }

// Runs `step` in a child process and returns the child's exit code; -1 when
// the child could not drop its rights or did not exit normally. With
// `dropRights` the child cannot bypass file permissions (it runs as the user
// nobody when the tests run as root).
inline int runInChild(const std::function<int()>& step, bool dropRights) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (dropRights && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
    }
    int rc = step();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  int rc = WEXITSTATUS(status);
  return rc == 120 ? -1 : rc;
}

inline int runUnprivileged(const std::function<int()>& step) { return runInChild(step, true); }

// Uid that the unprivileged child runs as.
inline uid_t unprivilegedUid() { return runningAsRoot() ? 65534 : ::geteuid(); }

}  // namespace policy_test
