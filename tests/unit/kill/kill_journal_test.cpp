// The start-up pass over the firewall journal: which records turn into deletes,
// what is logged, and what the journal holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/kill/kill.h"
#include "plugin/kill/kill_testing.h"
#include "tests/unit/kill/kill_test_util.h"

namespace {

namespace fs = std::filesystem;
using orvane::kill_detail::firewallRuleArgs;
using killtest::readCalls;

class KillJournal : public killtest::FirewallKick {
 protected:
  // Runs the start-up pass and returns what it logged.
  std::string clearAtStart() {
    testing::internal::CaptureStderr();
    orvane::clearJournalledRules();
    return testing::internal::GetCapturedStderr();
  }
  // A missing log reads as empty text and gives an empty list. The recorded times are left out, so
  // comparisons depend on program, arguments and order alone.
  std::vector<std::vector<std::string>> callArgs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : readCalls(log_)) {
      auto args = c.args;
      args.insert(args.begin(), c.program);
      out.push_back(std::move(args));
    }
    return out;
  }
  // The expected arguments come from the same firewallRuleArgs that the plugin offers, with false
  // selecting the delete form. The log text spelled out in the first test is what pins the actual
  // options.
  static std::vector<std::string> del(const char* program, const char* ip, std::int64_t port) {
    auto args = firewallRuleArgs(false, ip, port);
    args.insert(args.begin(), program);
    return args;
  }
};

TEST_F(KillJournal, DeletesEveryJournalledRuleLogsItAndEmptiesTheJournal) {
  // The first and third records are equal on purpose: duplicates are not merged, so three records
  // mean three deletes, in journal order.
  killtest::writeFile(journal_, R"({"rules":[
    {"program":"iptables","ip":"10.0.0.5","port":7000},
    {"program":"ip6tables","ip":"2001:db8::7","port":7443},
    {"program":"iptables","ip":"10.0.0.5","port":7000}]})");
  const std::string logged = clearAtStart();
  EXPECT_EQ(callArgs(), (std::vector<std::vector<std::string>>{del("iptables", "10.0.0.5", 7000),
                                                                 del("ip6tables", "2001:db8::7", 7443),
                                                                 del("iptables", "10.0.0.5", 7000)}));
  EXPECT_NE(logged.find("removed firewall rule left by an earlier run: ip6tables -D INPUT -s 2001:db8::7 -p tcp "
                        "--dport 7443 -j REJECT --reject-with tcp-reset\n"),
            std::string::npos)
      << logged;
  // Emptying the journal means removing the file, not leaving an empty rules list.
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(KillJournal, RecordsThatNameNoRuleOfOursRunNothing) {
  // The journal is a file on disk: whatever it says, only our own rule with a
  // literal address ever reaches a program.
  killtest::writeFile(journal_, R"({"rules":[
    {"program":"sh","ip":"10.0.0.5","port":7000},
    {"program":"iptables","ip":"-F","port":7000},
    {"program":"iptables","ip":"2001:db8::7","port":7000},
    {"program":"/tmp/x/iptables","ip":"10.0.0.5","port":7000},
    {"program":"iptables","ip":"10.0.0.6","port":7000}]})");
  const std::string logged = clearAtStart();
  // The first four records fail for a foreign program, an option in place of an address, an IPv6
  // address with iptables, and a program given by path. The fifth still runs, so a refused record
  // does not stop those after it.
  EXPECT_EQ(callArgs(), (std::vector<std::vector<std::string>>{del("iptables", "10.0.0.6", 7000)}));
  EXPECT_NE(logged.find(R"(ignored a record that names no rule of ours: "sh" "10.0.0.5")"), std::string::npos)
      << logged;
  // Refused records are not kept for another start.
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(KillJournal, FailedDeleteAtStartIsLoggedAndKeptForTheNextStart) {
  killtest::writeFile(journal_, R"({"rules":[{"program":"iptables","ip":"10.0.0.5","port":7000}]})");
  killtest::ScopedEnv delStatus("FAKE_IPTABLES_DELETE_STATUS", "1");
  const std::string logged = clearAtStart();
  EXPECT_NE(logged.find("could not remove firewall rule left by an earlier run: iptables -D INPUT -s 10.0.0.5"),
            std::string::npos)
      << logged;
  EXPECT_GE(readCalls(log_).size(), 2u) << "retried";
  // The space after the colon matters: the input had none, so this matches only a journal that was
  // written anew.
  EXPECT_NE(killtest::readFile(journal_).find(R"("ip": "10.0.0.5")"), std::string::npos);

  // Without this the calls of the failed pass would be counted with those of the second one.
  fs::remove(log_);
  killtest::ScopedEnv delOK("FAKE_IPTABLES_DELETE_STATUS", std::nullopt);
  clearAtStart();
  EXPECT_EQ(callArgs().size(), 1u);
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(KillJournal, UnreadableJournalIsLoggedAndLeftInPlace) {
  // One malformed record, here a missing port or a port given as text, makes the whole journal
  // unreadable, whereas a well-formed record naming a foreign rule is merely skipped.
  for (const char* text : {"{", "[]", R"({"rules":[{"program":"iptables","ip":"10.0.0.5"}]})",
                           R"({"rules":[{"program":"iptables","ip":"10.0.0.5","port":"7000"}]})"}) {
    killtest::writeFile(journal_, text);
    const std::string logged = clearAtStart();
    EXPECT_NE(logged.find("kill journal " + journal_.string() + " unreadable"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(log_)) << text;
    EXPECT_EQ(killtest::readFile(journal_), text) << "kept for the operator";
  }
}

TEST_F(KillJournal, MissingJournalIsSilentAndLeftoverTemporaryFilesGo) {
  killtest::writeFile(pluginDir_ / ".kill_journal.json.tmp-123-4", "{");
  killtest::writeFile(pluginDir_ / ".blocked_proxies.json.tmp-123-4", "[]");
  const std::string logged = clearAtStart();
  EXPECT_EQ(logged, "");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(pluginDir_ / ".kill_journal.json.tmp-123-4"));
  EXPECT_TRUE(fs::exists(pluginDir_ / ".blocked_proxies.json.tmp-123-4")) << "not ours to remove";
}

}  // namespace
