// Shared helpers of the console unit tests: request building, reply inspection,
// and a fixture that gives each test its own working and plugin directory, an
// empty policy, no sessions and a chosen sign-in configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/base/clock_testing.h"
#include "plugin/console/console.h"
#include "plugin/console/console_testing.h"
#include "plugin/http/http.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"
#include "plugin/base/settings.h"

namespace orvane::testing {

// The remote address is left unset; tests that depend on the client set it themselves.
inline Request makeRequest(std::string method, std::string path, std::string body = "",
                           std::string cookie = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  if (!cookie.empty()) r.headers.push_back({"Cookie", std::move(cookie)});
  return r;
}

inline std::vector<std::string> setCookies(const Response& w) {
  std::vector<std::string> out;
  for (const auto& h : w.headers) {
    // The length test is needed because strncasecmp stops after 10 characters and would also
    // accept a longer name such as Set-Cookie2.
    if (h.name.size() == 10 && strncasecmp(h.name.c_str(), "Set-Cookie", 10) == 0) {
      out.push_back(h.value);
    }
  }
  return out;
}

// The session id carried by a reply's session cookie, or "".
inline std::string sessionIdFrom(const Response& w) {
  for (const auto& c : setCookies(w)) {
    const std::string prefix = std::string(kSessionCookieName) + "=";
    if (c.rfind(prefix, 0) != 0) continue;
    auto end = c.find(';');
    // For a 4-character prefix and a semicolon at 7, this takes the 3 characters from index 4.
    // Without a semicolon, end is npos and substr stops at the end of the string.
    return c.substr(prefix.size(), end - prefix.size());
  }
  return "";
}

// A file that cannot be opened gives "", the same as an empty one.
inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Null removes the variable, while "" would set it to an empty value.
inline void setSignIn(const char* user, const char* pass) {
  if (user) setenv("PLUGIN_USER", user, 1); else unsetenv("PLUGIN_USER");
  if (pass) setenv("PLUGIN_PASSWORD", pass, 1); else unsetenv("PLUGIN_PASSWORD");
}

// The working directory, environment and clock belong to the whole process, so these tests cannot
// run in parallel threads. A derived fixture that overrides SetUp or TearDown must call the one
// here.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "console-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    pluginDir_ = dir_ / "plugin";
    std::filesystem::create_directory(pluginDir_);
    std::filesystem::current_path(dir_);
    usePluginDir(pluginDir_);
    resetPolicyForTests();
    resetSessionsForTests();
    resetLimitsForTests();
    setSignIn(nullptr, nullptr);
  }

  void TearDown() override {
    std::string error;
    configureExposure("", "", "", error);
    clock::setForTests(nullptr, nullptr);
    setRandomSourceForTests(nullptr);
    resetSessionsForTests();
    resetLimitsForTests();
    resetPolicyForTests();
    setSignIn(nullptr, nullptr);
    // Leaves the temporary directory before it is deleted.
    std::filesystem::current_path(oldCwd_);
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    unsetenv("PLUGIN_DIR");
    initSettings();
  }

  // The variable must be set before initSettings runs, or the settings would keep the previous
  // directory.
  static void usePluginDir(const std::filesystem::path& p) {
    setenv("PLUGIN_DIR", p.c_str(), 1);
    initSettings();
  }

  std::filesystem::path oldCwd_, dir_, pluginDir_;
};

}  // namespace orvane::testing
