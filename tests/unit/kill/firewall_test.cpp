// The firewall kick: which addresses may reach the rule program, the rule's
// argument lists, and the insert/pause/delete sequence run against a recording
// stand-in for iptables placed first on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/frame.h"
#include "plugin/kill/kill.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

namespace fs = std::filesystem;
using orvane::firewallProgramFor;
using orvane::firewallRuleArgs;
using orvane::killClientConnections;

TEST(FirewallAddress, OnlyLiteralAddressesChooseAProgram) {
  struct Case {
    std::string ip;
    std::string program;
  };
  const Case cases[] = {
      {"10.0.0.5", "iptables"},
      {"127.0.0.2", "iptables"},
      {"0.0.0.0", "iptables"},
      {"255.255.255.255", "iptables"},
      {"::1", "ip6tables"},
      {"2001:db8::5", "ip6tables"},
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "ip6tables"},
      {"::ffff:10.0.0.5", "ip6tables"},
      {"", ""},
      {"010.0.0.5", ""},
      {"10.0.0.05", ""},
      {"10.0.0", ""},
      {"10.0.0.256", ""},
      {"10.0.0.5.1", ""},
      {" 10.0.0.5", ""},
      {"10.0.0.5 ", ""},
      {"10.0.0.5\n", ""},
      {std::string("10.0.0.5\0-F", 11), ""},
      {std::string("::1\0-F", 6), ""},
      {"10.0.0.0/8", ""},
      {"10.0.0.5:7000", ""},
      {"0x0a.0.0.5", ""},
      {"167772165", ""},
      {"example.com", ""},
      {"localhost", ""},
      {"-F", ""},
      {"--flush", ""},
      {"-j", ""},
      {"[::1]", ""},
      {"fe80::1%eth0", ""},
      {"2001:db8::/64", ""},
      {"10.0.0.5,10.0.0.6", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firewallProgramFor(c.ip), c.program) << "address " << c.ip;
}

TEST(FirewallRule, TwelveArgumentsDifferOnlyInTheFirst) {
  const std::vector<std::string> insert = {"-I", "INPUT", "-s", "10.0.0.5", "-p", "tcp", "--dport",
                                           "7000", "-j", "REJECT", "--reject-with", "tcp-reset"};
  EXPECT_EQ(firewallRuleArgs(true, "10.0.0.5", 7000), insert);
  std::vector<std::string> del = insert;
  del[0] = "-D";
  EXPECT_EQ(firewallRuleArgs(false, "10.0.0.5", 7000), del);
  EXPECT_EQ(firewallRuleArgs(true, "::1", -1)[3], "::1");
  EXPECT_EQ(firewallRuleArgs(true, "::1", -1)[7], "-1");
  EXPECT_EQ(firewallRuleArgs(true, "::1", 9223372036854775807)[7], "9223372036854775807");
}

// One recorded call of the stand-in: time, program name, arguments.
struct Call {
  double time = 0;
  std::string program;
  std::vector<std::string> args;
};

std::vector<Call> readCalls(const fs::path& log) {
  std::vector<Call> calls;
  std::istringstream in(killtest::readFile(log));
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
// file they record to.
class FirewallKick : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    bin_ = tmp_.path() / "bin";
    fs::create_directory(bin_);
    const fs::path standIn = fs::absolute(killtest::fixturesDir() / "fake-iptables.sh");
    ASSERT_TRUE(fs::exists(standIn)) << standIn;
    fs::create_symlink(standIn, bin_ / "iptables");
    fs::create_symlink(standIn, bin_ / "ip6tables");
    // Never fall through to the real program on a broken link.
    ASSERT_TRUE(fs::exists(bin_ / "iptables") && fs::exists(bin_ / "ip6tables"));
    log_ = tmp_.path() / "calls.log";
    const char* oldPath = getenv("PATH");
    path_.emplace("PATH", bin_.string() + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));
    logEnv_.emplace("FAKE_IPTABLES_LOG", log_.string());
  }

  killtest::TempDir tmp_;
  fs::path bin_;
  fs::path log_;
  std::optional<killtest::ScopedEnv> path_;
  std::optional<killtest::ScopedEnv> logEnv_;
  killtest::ScopedEnv status_{"FAKE_IPTABLES_STATUS", std::nullopt};
  killtest::ScopedEnv deleteStatus_{"FAKE_IPTABLES_DELETE_STATUS", std::nullopt};
};

TEST_F(FirewallKick, InsertsPausesDeletesAndLogsWhenDebugIsOn) {
  const bool oldDebug = orvane::debugLog;
  orvane::debugLog = true;
  testing::internal::CaptureStderr();
  const std::string err = killClientConnections("10.0.0.5", 7443);
  const std::string logged = testing::internal::GetCapturedStderr();
  orvane::debugLog = oldDebug;

  EXPECT_EQ(err, "");
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "iptables");
  EXPECT_EQ(calls[0].args, firewallRuleArgs(true, "10.0.0.5", 7443));
  EXPECT_EQ(calls[1].program, "iptables");
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "10.0.0.5", 7443));
  EXPECT_GE(calls[1].time - calls[0].time, 2.0) << "the rule must be held for the pause";
  EXPECT_NE(logged.find("[DEBUG] killed connections from 10.0.0.5\n"), std::string::npos) << logged;
}

TEST_F(FirewallKick, IPv6AddressUsesIp6tablesAndFailedDeleteIsIgnored) {
  killtest::ScopedEnv delStatus("FAKE_IPTABLES_DELETE_STATUS", "1");
  EXPECT_EQ(killClientConnections("2001:db8::5", -1), "");
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "ip6tables");
  EXPECT_EQ(calls[0].args, firewallRuleArgs(true, "2001:db8::5", -1));
  EXPECT_EQ(calls[1].program, "ip6tables");
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "2001:db8::5", -1));
}

TEST_F(FirewallKick, FailedInsertReturnsErrorWithoutDeleteOrLog) {
  for (const char* status : {"1", "4", "255"}) {
    fs::remove(log_);
    killtest::ScopedEnv st("FAKE_IPTABLES_STATUS", status);
    const bool oldDebug = orvane::debugLog;
    orvane::debugLog = true;
    testing::internal::CaptureStderr();
    const std::string err = killClientConnections("10.0.0.5", 7000);
    const std::string logged = testing::internal::GetCapturedStderr();
    orvane::debugLog = oldDebug;
    EXPECT_NE(err, "") << "exit status " << status;
    const auto calls = readCalls(log_);
    ASSERT_EQ(calls.size(), 1u) << "exit status " << status;
    EXPECT_EQ(calls[0].args[0], "-I");
    EXPECT_EQ(logged.find("killed connections"), std::string::npos) << logged;
  }
}

TEST_F(FirewallKick, ProgramMissingFromPathFails) {
  killtest::ScopedEnv path("PATH", (tmp_.path() / "empty").string());
  fs::create_directory(tmp_.path() / "empty");
  EXPECT_NE(killClientConnections("10.0.0.5", 7000), "");
  EXPECT_NE(killClientConnections("::1", 7000), "");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(FirewallKick, NonLiteralAddressesRunNothing) {
  for (const char* ip : {"example.com", "-F", "--flush", "10.0.0.0/8", "010.0.0.5", "10.0.0.5 -j ACCEPT"})
    EXPECT_NE(killClientConnections(ip, 7000), "") << ip;
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(FirewallKick, EmptyAddressSucceedsWithoutRunning) {
  killtest::ScopedEnv st("FAKE_IPTABLES_STATUS", "1");
  EXPECT_EQ(killClientConnections("", 7000), "");
  EXPECT_FALSE(fs::exists(log_));
}

}  // namespace
