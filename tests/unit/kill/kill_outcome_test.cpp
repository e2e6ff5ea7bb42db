// The ways a kill ends: each failure has a reply text and a metrics label of
// its own, and the label is found again from the reply a client was sent.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "plugin/kill/kill.h"

namespace {

using orvane::KillResult;

TEST(KillOutcome, TextsAndLabelsTellFailuresApart) {
  const KillResult failures[] = {KillResult::NotFound,        KillResult::DashboardUnreachable,
                                 KillResult::DashboardTimeout, KillResult::DashboardAuth,
                                 KillResult::DashboardStatus, KillResult::DashboardReply,
                                 KillResult::KillFailed,      KillResult::RuleStayed};
  std::set<std::string> texts, labels;
  for (KillResult r : failures) {
    const std::string text(orvane::killReplyText(r)), label(orvane::killOutcomeLabel(r));
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_TRUE(labels.insert(label).second) << label;
    EXPECT_EQ(orvane::killOutcomeLabelOfReply(false, text), label) << text;
  }
  EXPECT_EQ(orvane::killOutcomeLabelOfReply(true, ""), "ok");
  // Refusals before the kill runs, and a stop that cuts it short.
  for (const char* refusal : {"Too many kills in progress", "Plugin is stopping", "Name is required", "Invalid JSON", ""})
    EXPECT_EQ(orvane::killOutcomeLabelOfReply(false, refusal), "refused") << refusal;
  EXPECT_EQ(orvane::killReplyText(KillResult::Stopping), "Plugin is stopping");
  // The credentials failure never reads as "not found".
  EXPECT_NE(orvane::killReplyText(KillResult::DashboardAuth).find("credentials"), std::string::npos);
}

}  // namespace
