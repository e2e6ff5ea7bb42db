// The firewall side of a kill: which addresses may reach the rule program, the rule's
// argument lists, and the insert/pause/delete sequence run against a recording
// stand-in for iptables placed first on PATH: the journal around it, kills of
// one address sharing a rule, and the retried delete.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/http/http.h"
#include "plugin/kill/kill.h"
#include "plugin/kill/kill_testing.h"
#include "plugin/base/settings.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

namespace fs = std::filesystem;
using orvane::KillFailure;
using orvane::killClientConnections;
using orvane::kill_detail::firewallRuleArgs;
using orvane::kill_detail::firewallTargetFor;

TEST(FirewallAddress, OnlyLiteralAddressesChooseAProgram) {
  struct Case {
    std::string ip;
    std::string program;
    std::string address = ip;  // as the rule names it
  };
  const Case cases[] = {
      {"10.0.0.5", "iptables"},
      {"127.0.0.2", "iptables"},
      {"0.0.0.0", "iptables"},
      {"255.255.255.255", "iptables"},
      {"::1", "ip6tables"},
      {"2001:db8::5", "ip6tables"},
      {"2001:0db8:0000:0000:0000:0000:0000:0005", "ip6tables", "2001:db8::5"},
      {"2001:DB8::5", "ip6tables", "2001:db8::5"},
      // IPv4-mapped addresses reach the firewall as IPv4.
      {"::ffff:10.0.0.5", "iptables", "10.0.0.5"},
      {"::FFFF:203.0.113.9", "iptables", "203.0.113.9"},
      {"::ffff:a00:5", "iptables", "10.0.0.5"},
      {"0:0:0:0:0:ffff:10.0.0.5", "iptables", "10.0.0.5"},
      {"::10.0.0.5", "ip6tables", "::10.0.0.5"},  // IPv4-compatible: not mapped
      {"64:ff9b::10.0.0.5", "ip6tables", "64:ff9b::a00:5"},
      {"::ffff:010.0.0.5", ""},
      {"::ffff:10.0.0.5/128", ""},
      {"::ffff:10.0.0.5%eth0", ""},
      {"::ffff:10.0.0.256", ""},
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
  for (const auto& c : cases) {
    const auto target = firewallTargetFor(c.ip);
    EXPECT_EQ(target.program, c.program) << "address " << c.ip;
    EXPECT_EQ(target.address, c.program.empty() ? "" : c.address) << "address " << c.ip;
  }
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

using killtest::FirewallKick;
using killtest::readCalls;

// One kill with debug lines on, and what it wrote to standard error.
struct LoggedKick {
  orvane::KillResult result;
  std::string logged;
};
LoggedKick killWithDebugLog(std::string_view ip, std::int64_t port) {
  const bool oldDebug = orvane::debugLog;
  orvane::debugLog = true;
  testing::internal::CaptureStderr();
  LoggedKick k{killClientConnections(ip, port), ""};
  k.logged = testing::internal::GetCapturedStderr();
  orvane::debugLog = oldDebug;
  return k;
}

TEST_F(FirewallKick, InsertsPausesDeletesAndLogsWhenDebugIsOn) {
  const auto [result, logged] = killWithDebugLog("10.0.0.5", 7443);

  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.failure, KillFailure::None);
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "iptables");
  EXPECT_EQ(calls[0].args, firewallRuleArgs(true, "10.0.0.5", 7443));
  EXPECT_EQ(calls[1].program, "iptables");
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "10.0.0.5", 7443));
  EXPECT_GE(calls[1].time - calls[0].time, 2.0) << "the rule must be held for the pause";
  EXPECT_NE(logged.find("[DEBUG] killed connections from 10.0.0.5\n"), std::string::npos) << logged;
}

TEST_F(FirewallKick, IPv6AddressUsesIp6tables) {
  EXPECT_EQ(killClientConnections("2001:db8::5", -1).error, "");
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "ip6tables");
  EXPECT_EQ(calls[0].args, firewallRuleArgs(true, "2001:db8::5", -1));
  EXPECT_EQ(calls[1].program, "ip6tables");
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "2001:db8::5", -1));
}

TEST_F(FirewallKick, RuleIsJournalledFromBeforeTheInsertUntilAfterTheDelete) {
  killtest::ScopedEnv watch("FAKE_IPTABLES_WATCH", journal_.string());
  ASSERT_EQ(killClientConnections("10.0.0.5", 7443).error, "");
  const std::string held = R"({"rules":[{"program":"iptables","ip":"10.0.0.5","port":7443}]})";
  EXPECT_EQ(killtest::readFile(log_.string() + ".watch"), "-I\t" + held + "\n-D\t" + held + "\n");
  EXPECT_FALSE(fs::exists(journal_)) << "the record goes once the rule is deleted";
}

TEST_F(FirewallKick, FailedDeleteIsRetriedLoggedReportedAndLeftInTheJournal) {
  killtest::ScopedEnv delStatus("FAKE_IPTABLES_DELETE_STATUS", "1");
  const auto [result, logged] = killWithDebugLog("10.0.0.5", 7000);
  EXPECT_NE(result.error, "");
  EXPECT_EQ(result.failure, KillFailure::RuleStayed);
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 5u) << "one insert, then the delete tried four times";
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, firewallRuleArgs(false, "10.0.0.5", 7000));
  EXPECT_GE(calls[4].time - calls[1].time, 0.7) << "a short pause between the attempts";
  EXPECT_NE(logged.find("could not remove firewall rule after 4 attempts: iptables -D INPUT -s 10.0.0.5 -p tcp "
                        "--dport 7000 -j REJECT --reject-with tcp-reset: iptables exited with status 1\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("killed connections"), std::string::npos) << logged;
  EXPECT_NE(killtest::readFile(journal_).find(R"("ip": "10.0.0.5")"), std::string::npos)
      << "the next start deletes it";

  // The next start: the delete works again and the journal empties.
  fs::remove(log_);
  killtest::ScopedEnv delOK("FAKE_IPTABLES_DELETE_STATUS", std::nullopt);
  testing::internal::CaptureStderr();
  orvane::clearJournalledRules();
  const std::string startLog = testing::internal::GetCapturedStderr();
  EXPECT_NE(startLog.find("removed firewall rule left by an earlier run: iptables -D INPUT -s 10.0.0.5 -p tcp "
                          "--dport 7000 -j REJECT --reject-with tcp-reset\n"),
            std::string::npos)
      << startLog;
  ASSERT_EQ(readCalls(log_).size(), 1u);
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(FirewallKick, UnwritableJournalRefusesTheKillBeforeAnyRule) {
  fs::remove_all(pluginDir_);  // even root cannot write into a missing directory
  testing::internal::CaptureStderr();
  const auto result = killClientConnections("10.0.0.5", 7000);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(result.error, "");
  EXPECT_EQ(result.failure, KillFailure::Firewall);
  EXPECT_FALSE(fs::exists(log_)) << "no rule without a record";
  EXPECT_NE(logged.find("kill journal: cannot record the rule for 10.0.0.5"), std::string::npos) << logged;
}

TEST_F(FirewallKick, KillsOfOneAddressShareOneRuleAndAllAnswerAfterItsDelete) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto first = std::async(std::launch::async, [] { return killClientConnections("10.0.0.5", 7000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto second = std::async(std::launch::async, [] { return killClientConnections("10.0.0.5", 7000); });
  auto otherPort = std::async(std::launch::async, [] { return killClientConnections("10.0.0.5", 7001); });
  const auto a = first.get();
  const auto firstDone = clock::now();
  const auto b = second.get();
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(b.error, "");
  EXPECT_EQ(otherPort.get().error, "");
  // The rule stays until the later kill has held it for its own pause, and the
  // earlier kill answers only once it is gone.
  EXPECT_GE(firstDone - started, std::chrono::milliseconds(2700));

  std::vector<std::vector<std::string>> forPort7000;
  for (const auto& c : readCalls(log_))
    if (c.args[7] == "7000") forPort7000.push_back(c.args);
  EXPECT_EQ(forPort7000, (std::vector<std::vector<std::string>>{firewallRuleArgs(true, "10.0.0.5", 7000),
                                                                firewallRuleArgs(false, "10.0.0.5", 7000)}));
  EXPECT_EQ(readCalls(log_).size(), 4u) << "the other port has a rule of its own";
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(FirewallKick, KillAfterTheSharedRuleIsGoneInsertsAgain) {
  EXPECT_EQ(killClientConnections("10.0.0.5", 7000).error, "");
  EXPECT_EQ(killClientConnections("10.0.0.5", 7000).error, "");
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].args[0], "-I");
}

TEST_F(FirewallKick, KillsJoiningAFailedInsertFailToo) {
  killtest::ScopedEnv st("FAKE_IPTABLES_STATUS", "1");
  auto a = std::async(std::launch::async, [] { return killClientConnections("10.0.0.5", 7000); });
  auto b = std::async(std::launch::async, [] { return killClientConnections("10.0.0.5", 7000); });
  EXPECT_NE(a.get().error, "");
  EXPECT_NE(b.get().error, "");
  EXPECT_FALSE(fs::exists(journal_)) << "a refused insert leaves no record";
}

TEST_F(FirewallKick, FailedInsertReturnsAtOnceWithoutDeleteOrLog) {
  for (const char* status : {"1", "4", "255"}) {
    fs::remove(log_);
    killtest::ScopedEnv st("FAKE_IPTABLES_STATUS", status);
    const auto started = std::chrono::steady_clock::now();
    const auto [result, logged] = killWithDebugLog("10.0.0.5", 7000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(result.error, "") << "exit status " << status;
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "no pause after a refused insert";
    const auto calls = readCalls(log_);
    ASSERT_EQ(calls.size(), 1u) << "exit status " << status;
    EXPECT_EQ(calls[0].args[0], "-I");
    EXPECT_EQ(logged.find("killed connections"), std::string::npos) << logged;
  }
}

TEST_F(FirewallKick, HangingRuleProgramIsStoppedAtItsTimeLimit) {
  orvane::setProgramTimeLimitForTests(300);
  killtest::ScopedEnv hang("FAKE_IPTABLES_HANG", "30");
  const auto started = std::chrono::steady_clock::now();
  const auto result = killClientConnections("10.0.0.5", 7000);
  const auto took = std::chrono::steady_clock::now() - started;
  orvane::setProgramTimeLimitForTests(10000);
  EXPECT_NE(result.error.find("did not finish within 300 ms"), std::string::npos) << result.error;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(readCalls(log_).size(), 1u) << "a failed insert: no pause, no delete";
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(FirewallKick, ProgramMissingFromPathFails) {
  killtest::ScopedEnv path("PATH", (tmp_.path() / "empty").string());
  fs::create_directory(tmp_.path() / "empty");
  EXPECT_NE(killClientConnections("10.0.0.5", 7000).error, "");
  EXPECT_NE(killClientConnections("::1", 7000).error, "");
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(FirewallKick, NonLiteralAddressesRunNothing) {
  for (const char* ip : {"example.com", "-F", "--flush", "10.0.0.0/8", "010.0.0.5", "10.0.0.5 ", "10.0.0.5 -j ACCEPT",
                         "[::1]", "fe80::1%eth0", "::ffff:10.0.0.5 -j ACCEPT"}) {
    const auto result = killClientConnections(ip, 7000);
    EXPECT_EQ(result.failure, KillFailure::BadAddress) << ip;
    EXPECT_NE(result.error, "") << ip;
  }
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(FirewallKick, MappedAddressIsKilledThroughIptables) {
  EXPECT_EQ(killClientConnections("::ffff:203.0.113.9", 7000).failure, KillFailure::None);
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "iptables");
  EXPECT_EQ(calls[0].args, firewallRuleArgs(true, "203.0.113.9", 7000));
  EXPECT_EQ(calls[1].program, "iptables");
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "203.0.113.9", 7000));
}

TEST_F(FirewallKick, EmptyAddressSucceedsWithoutRunning) {
  killtest::ScopedEnv st("FAKE_IPTABLES_STATUS", "1");
  EXPECT_EQ(killClientConnections("", 7000).error, "");
  EXPECT_FALSE(fs::exists(log_));
}

// An orderly stop while one kill holds its rule and others wait for the lane:
// the pause ends early, the rule is deleted before stopKills returns, the
// waiting kills and any new one are answered at once, and nothing runs after.
TEST_F(FirewallKick, StopKillsEndsThePauseAndDeletesTheRuleBeforeReturning) {
  using clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::string> answers;
  std::atomic<int> running{0};
  std::promise<orvane::KillResult> kicked;
  auto answer = [&](orvane::Response&& r) {
    std::lock_guard lock(mu);
    answers.push_back(r.body);
  };
  orvane::submitKill({[&] { kicked.set_value(killClientConnections("10.0.0.5", 7000)); }, {}, answer});
  // Fill the rest of the lane with kills that wait on a slow dashboard.
  std::promise<void> never;
  std::shared_future<void> blocked = never.get_future().share();
  for (std::size_t i = 1; i < orvane::kKillsRunning + 3; ++i)
    orvane::submitKill({[&, blocked] {
                          ++running;
                          blocked.wait_for(std::chrono::milliseconds(500));
                          --running;
                        },
                        {}, answer});

  // Wait for the insert, and for every place on the lane to be taken, so that
  // exactly the three beyond it are waiting when the stop comes.
  for (int i = 0; i < 200 && readCalls(log_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(readCalls(log_).size(), 1u);
  const int othersRunning = static_cast<int>(orvane::kKillsRunning) - 1;
  for (int i = 0; i < 200 && running.load() < othersRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(running.load(), othersRunning);

  const auto started = clock::now();
  orvane::stopKills();
  const auto took = clock::now() - started;
  const auto calls = readCalls(log_);
  ASSERT_EQ(calls.size(), 2u) << "the delete ran before stopKills returned";
  EXPECT_EQ(calls[1].args, firewallRuleArgs(false, "10.0.0.5", 7000));
  EXPECT_LT(calls[1].time - calls[0].time, 1.5) << "the pause was ended early";
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(running.load(), 0);
  EXPECT_FALSE(fs::exists(journal_));
  const auto result = kicked.get_future().get();
  EXPECT_EQ(result.error, "");

  orvane::submitKill({[] { ADD_FAILURE() << "ran after the stop"; }, {}, answer});
  {
    std::lock_guard lock(mu);
    // Three waited for the lane, one came after the stop.
    EXPECT_EQ(answers, std::vector<std::string>(4, "{\"error\":\"Plugin is stopping\",\"ok\":false}\n"));
  }
  EXPECT_NE(killClientConnections("10.0.0.6", 7000).error, "") << "no new rule once stopping";
  EXPECT_EQ(readCalls(log_).size(), 2u);
  orvane::resetKillsForTests();
}

}  // namespace
