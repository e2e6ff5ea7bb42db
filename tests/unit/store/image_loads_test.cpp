// The hand-over of a whole policy read from etcd to the collections in
// memory: a reload takes an offered image whole, once, and the three
// collections always come from one image, also when a hang-up's reload and
// the store's own run at the same time. The settings key's values.
#include "plugin/store/detail.h"
#include "plugin/base/log.h"
#include "tests/unit/policy/policy_test_util.h"

#include <atomic>
#include <optional>
#include <thread>

namespace orvane::store_detail {
namespace {

struct Loads final : ImageLoads {
  Loads() : ImageLoads("test image") {}
  std::atomic<int> asked{0};
  EditResult commitBlocked(const std::vector<BlockedChange>&, const BlockedView&) override { return readOnly(); }
  EditResult commitExpiry(const std::vector<ExpiryChange>&, const ExpiryView&) override { return readOnly(); }
  EditResult commitAllowlistOnly(bool) override { return readOnly(); }
  static EditResult readOnly() { return {EditStatus::Failed, "read only"}; }

 protected:
  void noImage() override { ++asked; }
};

// Generation `gen` of a policy of `n` blocked names and `n` expiry entries.
PolicyImage imageOf(int gen, int n) {
  PolicyImage img;
  for (int i = 0; i < n; ++i) {
    const std::string name = "g" + std::to_string(gen) + "-" + std::to_string(i);
    img.addBlocked(name);
    img.addExpiry(name, "01-01-2030");
  }
  img.allowlistOnly = gen % 2 == 1;
  return img;
}

class ImageHandOver : public policy_test::PolicyDirs {
 protected:
  Loads* install() {
    auto owned = std::make_unique<Loads>();
    Loads* s = owned.get();
    usePolicyStore(std::move(owned));
    return s;
  }
  void TearDown() override {
    usePolicyStore(nullptr);
    PolicyDirs::TearDown();
  }
};

TEST_F(ImageHandOver, ReloadsRacingAnOfferedImageNeverEmptyAList) {
  constexpr int kNames = 200, kImages = 300;
  Loads* s = install();
  s->putInForce(imageOf(0, kNames));
  ASSERT_EQ(policyCounts().blocked, std::size_t(kNames));
  ASSERT_EQ(policyCounts().expiry, std::size_t(kNames));

  std::atomic<bool> done{false};
  std::atomic<int> wrongCounts{0};
  std::thread reader([&] {
    while (!done) {
      const PolicyCounts c = policyCounts();
      if (c.blocked != std::size_t(kNames) || c.expiry != std::size_t(kNames)) ++wrongCounts;
    }
  });
  std::thread hangUps([&] {
    while (!done) reloadPolicy();
  });
  std::thread store([&] {
    for (int gen = 1; gen <= kImages; ++gen) s->putInForce(imageOf(gen, kNames));
  });
  store.join();
  done = true;
  hangUps.join();
  reader.join();

  EXPECT_EQ(wrongCounts.load(), 0);
  // The last image is in force in all three collections, whichever reload
  // took it.
  const std::string last = "g" + std::to_string(kImages) + "-0";
  EXPECT_TRUE(isBlocked(last));
  EXPECT_TRUE(hasExpiryEntry(last));
  EXPECT_EQ(getExpiryAllowlistOnly(), kImages % 2 == 1);
  EXPECT_EQ(policyCounts().blocked, std::size_t(kNames));
}

TEST_F(ImageHandOver, AnImageIsPutInForceOnceAndAReloadWithoutOneAsksOnce) {
  Loads* s = install();
  s->putInForce(imageOf(1, 3));
  EXPECT_EQ(s->asked.load(), 0);  // the store's own reload asks for nothing
  ASSERT_TRUE(isBlocked("g1-2"));

  // A reload with no image waiting keeps every collection and asks for one
  // read, whatever it finds in the other two.
  reloadPolicy();
  EXPECT_EQ(s->asked.load(), 1);
  EXPECT_EQ(policyCounts().blocked, 3u);
  EXPECT_EQ(policyCounts().expiry, 3u);
  EXPECT_TRUE(getExpiryAllowlistOnly());

  // An offered image serves exactly one reload: the next one finds nothing.
  s->offer(imageOf(2, 5));
  reloadPolicy();
  EXPECT_EQ(policyCounts().blocked, 5u);
  EXPECT_FALSE(getExpiryAllowlistOnly());
  EXPECT_EQ(s->asked.load(), 1);
  reloadPolicy();
  EXPECT_EQ(policyCounts().blocked, 5u);
  EXPECT_EQ(policyCounts().expiry, 5u);
  EXPECT_EQ(s->asked.load(), 2);
}

// A store whose commits succeed at increasing revisions and are kept in an
// edit log while a read runs, as the etcd store's are.
struct LoggingLoads final : ImageLoads {
  LoggingLoads() : ImageLoads("test image") {}
  EditLog log;
  std::int64_t revision = 10;
  EditResult commitBlocked(const std::vector<BlockedChange>& changes, const BlockedView&) override {
    std::vector<PolicyChange> c;
    for (const auto& ch : changes) c.push_back({PolicyChange::Kind::Blocked, ch.name, ch.listed, {}});
    log.record(++revision, std::move(c));
    return {};
  }
  EditResult commitExpiry(const std::vector<ExpiryChange>& changes, const ExpiryView&) override {
    std::vector<PolicyChange> c;
    for (const auto& ch : changes) c.push_back({PolicyChange::Kind::Expiry, ch.name, !ch.date.empty(), ch.date});
    log.record(++revision, std::move(c));
    return {};
  }
  EditResult commitAllowlistOnly(bool on) override {
    log.record(++revision, {{PolicyChange::Kind::AllowlistOnly, {}, on, {}}});
    return {};
  }

 protected:
  void beforeLoad(PolicyCollection c, PolicyImage& img) override { log.patch(c, img); }
};

TEST_F(ImageHandOver, EditsAnsweredDuringAReadOutliveItsImage) {
  auto owned = std::make_unique<LoggingLoads>();
  LoggingLoads* s = owned.get();
  usePolicyStore(std::move(owned));
  PolicyImage first = imageOf(1, 3);
  first.revision = 10;
  s->putInForce(std::move(first));

  // A read starts at revision 10; edits are answered meanwhile (11..).
  s->log.begin();
  PolicyImage read;
  read.revision = 10;
  read.addBlocked("kept");
  read.addBlocked("removed-meanwhile");
  read.addExpiry("dated", "01-01-2030");
  read.addExpiry("undated-meanwhile", "01-01-2030");
  ASSERT_TRUE(addBlocked("added-meanwhile"));
  ASSERT_TRUE(removeBlocked("removed-meanwhile"));
  ASSERT_TRUE(addExpiry("dated", "02-02-2031"));
  ASSERT_TRUE(removeExpiry("undated-meanwhile"));
  ASSERT_EQ(saveExpiryAllowlistOnly(true), "");
  // An edit older than the read is in it already (or gone from it): left alone.
  s->log.record(9, {{PolicyChange::Kind::Blocked, "older", true, {}}});

  s->putInForce(std::move(read));
  s->log.end();
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"added-meanwhile", "kept"}));
  EXPECT_EQ(getExpiryDateStr("dated"), "02-02-2031");
  EXPECT_FALSE(hasExpiryEntry("undated-meanwhile"));
  EXPECT_TRUE(getExpiryAllowlistOnly());

  // With no read running nothing is kept: a later image is taken as it is.
  ASSERT_TRUE(addBlocked("after"));
  PolicyImage later;
  later.revision = 20;
  later.addBlocked("only");
  s->putInForce(std::move(later));
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"only"}));
}

// Only "true" and "false" set the flag; any other value (a spelling an
// operator may try) keeps the flag in force, in a whole read and in a watch
// event alike, and a warning names the value.
TEST(SettingsKey, OnlyTrueAndFalseChangeTheFlag) {
  const std::string prefix = "/orvane/";
  struct Case {
    const char* value;
    bool present;
    std::optional<bool> sets;  // nullopt: the flag in force stays
  } cases[] = {
      {"true", true, true},   {"false", true, false}, {"", false, false},  // deleted: off
      {"yes", true, {}},      {"TRUE", true, {}},     {"False", true, {}},
      {"1", true, {}},        {"", true, {}},         {" true", true, {}},
  };
  for (const auto& c : cases) {
    for (bool held : {true, false}) {
      setExpiryAllowlistOnly(held);
      const bool want = c.sets.value_or(held);
      ::testing::internal::CaptureStderr();
      PolicyChange change;
      ASSERT_TRUE(keyChange(prefix + "settings", prefix, c.present, c.value, change));
      PolicyImage img;
      img.allowlistOnly = !want;
      std::size_t skipped = 0;
      if (c.present) addToImage(img, prefix, KeyValue{prefix + "settings", c.value}, skipped);
      const std::string log = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(change.kind, PolicyChange::Kind::AllowlistOnly);
      EXPECT_EQ(change.present, want) << c.value << " over " << held;
      if (c.present) EXPECT_EQ(img.allowlistOnly, want) << c.value << " over " << held;
      EXPECT_EQ(skipped, 0u);
      const std::string warning = "[WARN] policy store: \"/orvane/settings\" holds " + quote(c.value) +
                                  ", not true or false; expiryAllowlistOnly stays " + (held ? "true" : "false");
      if (c.sets)
        EXPECT_EQ(log, "") << c.value;
      else
        EXPECT_NE(log.find(warning), std::string::npos) << log;
    }
  }
  setExpiryAllowlistOnly(false);
}

}  // namespace
}  // namespace orvane::store_detail
