// The ways a kill ends: each failure has a reply text of its own and a metrics
// label among those the route declares.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "plugin/kill/kill.h"

namespace {

using orvane::KillStatus;

TEST(KillOutcome, TextsAndLabelsTellFailuresApart) {
  const KillStatus failures[] = {KillStatus::NotFound,        KillStatus::DashboardUnreachable,
                                 KillStatus::DashboardTimeout, KillStatus::DashboardAuth,
                                 KillStatus::DashboardStatus, KillStatus::DashboardReply,
                                 KillStatus::BadAddress,      KillStatus::KillFailed,
                                 KillStatus::RuleStayed,      KillStatus::Stopping,
                                 KillStatus::ClaimantLost,    KillStatus::InstanceLost};
  const auto labels = orvane::killOutcomeLabels();
  std::set<std::string> texts;
  for (KillStatus s : failures) {
    const std::string text(orvane::killReplyText(s));
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_NE(std::find(labels.begin(), labels.end(), orvane::killOutcomeLabel(s)), labels.end()) << text;
  }
  EXPECT_EQ(std::set<std::string_view>(labels.begin(), labels.end()).size(), labels.size()) << "declared once";
  EXPECT_EQ(orvane::killOutcomeLabel(KillStatus::Ok), "ok");
  EXPECT_EQ(orvane::killOutcomeLabel(KillStatus::Stopping), "refused");
  // The lookup's failures each count under a label of their own.
  std::set<std::string_view> lookup;
  for (KillStatus s : {KillStatus::NotFound, KillStatus::DashboardUnreachable, KillStatus::DashboardTimeout,
                       KillStatus::DashboardAuth, KillStatus::DashboardStatus, KillStatus::DashboardReply})
    EXPECT_TRUE(lookup.insert(orvane::killOutcomeLabel(s)).second);
  // The credentials failure never reads as "not found".
  EXPECT_NE(orvane::killReplyText(KillStatus::DashboardAuth).find("credentials"), std::string::npos);
}

}  // namespace
