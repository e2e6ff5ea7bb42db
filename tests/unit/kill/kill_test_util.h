// Helpers shared by the kill unit tests: scoped environment changes, temporary
// directories, the path of the test fixtures, and a test fixture with the
// recording iptables stand-in first on PATH and a plugin directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/base/settings.h"

namespace killtest {

// Sets (or with nullopt unsets) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Re-reads the settings from the environment when it goes out of scope; declare
// it before the ScopedEnv of PLUGIN_DIR or DEBUG so that it runs after them.
class SettingsRestore {
 public:
  SettingsRestore() = default;
  ~SettingsRestore() { orvane::initSettings(); }
  SettingsRestore(const SettingsRestore&) = delete;
  SettingsRestore& operator=(const SettingsRestore&) = delete;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-kill-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::filesystem::path fixturesDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures";
}

// One recorded call of the stand-in: time, program name, arguments.
struct Call {
  double time = 0;
  std::string program;
  std::vector<std::string> args;
};

inline std::vector<Call> readCalls(const std::filesystem::path& log) {
  std::vector<Call> calls;
  std::istringstream in(readFile(log));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    Call c;
    c.time = std::stod(fields.at(0));
    c.program = fields.at(1);
    c.args.assign(fields.begin() + 2, fields.end());
    calls.push_back(std::move(c));
  }
  return calls;
}

// A directory holding iptables and ip6tables stand-ins, first on PATH, and the
// file they record to; a plugin directory for the journal.
class FirewallKick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    pluginDir_ = tmp_.path() / "plugin";
    std::filesystem::create_directory(pluginDir_);
    pluginEnv_.emplace("PLUGIN_DIR", pluginDir_.string());
    orvane::initSettings();
    journal_ = pluginDir_ / "kill_journal.json";
    bin_ = tmp_.path() / "bin";
    std::filesystem::create_directory(bin_);
    const std::filesystem::path standIn = std::filesystem::absolute(fixturesDir() / "fake-iptables.sh");
    ASSERT_TRUE(std::filesystem::exists(standIn)) << standIn;
    std::filesystem::create_symlink(standIn, bin_ / "iptables");
    std::filesystem::create_symlink(standIn, bin_ / "ip6tables");
    // Never fall through to the real program on a broken link.
    ASSERT_TRUE(std::filesystem::exists(bin_ / "iptables") && std::filesystem::exists(bin_ / "ip6tables"));
    log_ = tmp_.path() / "calls.log";
    const char* oldPath = getenv("PATH");
    path_.emplace("PATH", bin_.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    logEnv_.emplace("FAKE_IPTABLES_LOG", log_.string());
  }

  // Declared first so that it runs last, once PLUGIN_DIR is restored.
  SettingsRestore restore_;
  TempDir tmp_;
  std::filesystem::path bin_;
  std::filesystem::path log_;
  std::filesystem::path pluginDir_;
  std::filesystem::path journal_;
  std::optional<ScopedEnv> pluginEnv_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> logEnv_;
  ScopedEnv status_{"FAKE_IPTABLES_STATUS", std::nullopt};
  ScopedEnv deleteStatus_{"FAKE_IPTABLES_DELETE_STATUS", std::nullopt};
};

}  // namespace killtest
