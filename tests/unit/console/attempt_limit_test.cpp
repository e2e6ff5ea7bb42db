// The per-address attempt limits driven by a fake clock: five failures within a
// minute lock the address, each later failure doubles the lock-out up to 15
// minutes, other addresses are untouched, the failure line is written at most
// once a minute per address, IPv6 clients count per /64, a flood of failures
// locks each client at its first, the table stays bounded without refusing a
// client that has not failed or freeing long locks for a flood of short ones,
// and the metrics token is held back like the sign-in.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>
#include <string>

#include "plugin/base/clock_testing.h"
#include "plugin/console/console_testing.h"
#include "plugin/base/log.h"
#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

LimitClock::time_point fakeNow;
LimitClock::time_point fakeClock() { return fakeNow; }

const char* kUser = "operator";
const char* kPass = "s3cret-pass";

class SignInLimitTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    fakeNow = LimitClock::time_point{} + 1000h;
    clock::setForTests(nullptr, fakeClock);
    resetLimitsForTests();
    setSignIn(kUser, kPass);
  }
  void TearDown() override {
    clock::setForTests(nullptr, nullptr);
    resetLimitsForTests();
    ConsoleTest::TearDown();
  }

  static Response attempt(const std::string& from, const char* password) {
    Request r = makeRequest("POST", "/api/login",
                            std::string(R"({"username":"operator","password":")") + password + "\"}");
    r.remote = from;
    Response w;
    handleAPILogin(r, w);
    return w;
  }
  static int fail(const std::string& from) { return attempt(from, "wrong").status; }
};

const std::string kLimited = "{\"error\":\"Too many attempts, try again later\",\"ok\":false}\n";

TEST_F(SignInLimitTest, FiveFailuresWithinAMinuteLockTheAddress) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fail("192.0.2.1"), 401) << i;
    fakeNow += 10s;
  }
  Response w = attempt("192.0.2.1", kPass);  // even the right password waits
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, kLimited);
  EXPECT_EQ(w.get("Content-Type"), "application/json");
  EXPECT_EQ(w.get("Retry-After"), "50");  // locked at the fifth failure, 10 s ago
  EXPECT_TRUE(setCookies(w).empty());

  // Another address signs in at once.
  Response other = attempt("192.0.2.2", kPass);
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(sessionIdFrom(other).empty());
}

TEST_F(SignInLimitTest, FailuresSpreadOverMoreThanAMinuteDoNotLock) {
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(fail("192.0.2.1"), 401) << i;
    fakeNow += 16s;  // never five within 60 s
  }
  EXPECT_EQ(attempt("192.0.2.1", kPass).status, 200);
}

TEST_F(SignInLimitTest, LockOutDoublesPerFurtherFailureUpToFifteenMinutes) {
  for (int i = 0; i < 5; ++i) fail("198.51.100.9");
  // Refused attempts during a lock-out neither count nor extend it.
  const std::chrono::seconds expected[] = {60s, 120s, 240s, 480s, 900s, 900s};
  for (auto delay : expected) {
    fakeNow += delay - 1s;
    EXPECT_EQ(fail("198.51.100.9"), 429) << delay.count();
    fakeNow += 1s;
    EXPECT_EQ(fail("198.51.100.9"), 401) << delay.count();  // looked at again, fails, locks again
  }
  fakeNow += 900s;
  EXPECT_EQ(attempt("198.51.100.9", kPass).status, 200);
  // A correct sign-in clears the record: the next failure does not lock.
  EXPECT_EQ(fail("198.51.100.9"), 401);
  EXPECT_EQ(fail("198.51.100.9"), 401);
}

TEST_F(SignInLimitTest, QuietAddressIsForgotten) {
  for (int i = 0; i < 5; ++i) fail("203.0.113.5");
  fakeNow += 60s + kForgetAfter;
  EXPECT_EQ(fail("203.0.113.5"), 401);  // no doubled lock-out from the old record
  EXPECT_EQ(attempt("203.0.113.5", kPass).status, 200);
}

TEST_F(SignInLimitTest, InvalidJSONIsNotAFailureButLockedAddressesGet429First) {
  Request bad = makeRequest("POST", "/api/login", "not json");
  bad.remote = "192.0.2.1";
  for (int i = 0; i < 10; ++i) {
    Response w;
    handleAPILogin(bad, w);
    EXPECT_EQ(w.status, 400);
  }
  for (int i = 0; i < 5; ++i) fail("192.0.2.1");
  Response w;
  handleAPILogin(bad, w);
  EXPECT_EQ(w.status, 429);
}

TEST_F(SignInLimitTest, FailedLineAtMostOncePerMinutePerAddress) {
  EXPECT_TRUE(noteFailure(Limit::SignIn, "192.0.2.1"));
  EXPECT_TRUE(noteFailure(Limit::SignIn, "192.0.2.2"));
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(noteFailure(Limit::SignIn, "192.0.2.1"));
    EXPECT_FALSE(checkAttempt(Limit::SignIn, "192.0.2.1").logDue);
  }
  fakeNow += 30s;
  LimitCheck c = checkAttempt(Limit::SignIn, "192.0.2.1");
  EXPECT_FALSE(c.allowed);
  EXPECT_FALSE(c.logDue);
  fakeNow += 30s;
  c = checkAttempt(Limit::SignIn, "192.0.2.1");  // still locked, and a minute has passed
  EXPECT_FALSE(c.allowed);
  EXPECT_TRUE(c.logDue);
  EXPECT_FALSE(checkAttempt(Limit::SignIn, "192.0.2.1").logDue);
}

TEST_F(SignInLimitTest, TableIsBounded) {
  for (std::size_t i = 0; i < kMaxAddresses + 5000; ++i) {
    fakeNow += 1ms;
    noteFailure(Limit::SignIn, "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255));
  }
  EXPECT_LE(limitAddressesForTests(Limit::SignIn), kMaxAddresses);
  // The newest addresses are kept; one of them still counts toward its lock.
  for (int i = 0; i < 4; ++i) noteFailure(Limit::SignIn, "10.0.0.1");
  const std::string newest = "10." + std::to_string((kMaxAddresses + 4999) >> 16) + "." +
                             std::to_string(((kMaxAddresses + 4999) >> 8) & 255) + "." +
                             std::to_string((kMaxAddresses + 4999) & 255);
  for (int i = 0; i < 4; ++i) noteFailure(Limit::SignIn, newest);
  EXPECT_FALSE(checkAttempt(Limit::SignIn, newest).allowed);
}

std::string addressNo(std::size_t i) {
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

TEST_F(SignInLimitTest, AFloodOfNewAddressesFreesNoLongLock) {
  // A lock grown to its longest.
  for (int i = 0; i < 5; ++i) fail("203.0.113.9");
  for (int k = 0; k < 5; ++k) {
    fakeNow += kMaxLockout;
    EXPECT_EQ(fail("203.0.113.9"), 401);
  }
  // More one-shot guessers than the table holds: they lock at once (a flood)
  // and, when the table is full of locks, the shortest go first.
  for (std::size_t i = 0; i < kMaxAddresses + 500; ++i) {
    fakeNow += 1ms;
    EXPECT_EQ(fail(addressNo(i)), 401) << i;
  }
  EXPECT_LE(limitAddressesForTests(Limit::SignIn), kMaxAddresses);
  EXPECT_EQ(fail("203.0.113.9"), 429);
  EXPECT_EQ(fail(addressNo(kMaxAddresses + 499)), 429);  // the newest keep their locks too
}

// The table full of locked addresses: a client that has not failed is judged
// on what it sends, and signs in with the right password.
TEST_F(SignInLimitTest, TableFullOfLocksNeverLocksOutAnAddressThatHasNotFailed) {
  for (std::size_t i = 0; i < kMaxAddresses; ++i)
    for (int k = 0; k < 5; ++k) noteFailure(Limit::SignIn, addressNo(i));
  ASSERT_EQ(limitAddressesForTests(Limit::SignIn), kMaxAddresses);
  ASSERT_FALSE(checkAttempt(Limit::SignIn, addressNo(0)).allowed);
  // More guessers than the table holds keep failing.
  for (std::size_t i = kMaxAddresses; i < kMaxAddresses + 20; ++i)
    for (int k = 0; k < 5; ++k) noteFailure(Limit::SignIn, addressNo(i));
  for (const char* fresh : {"198.51.100.1", "198.51.100.2", "2001:db8:7::1", "::ffff:198.51.100.3"}) {
    EXPECT_TRUE(checkAttempt(Limit::SignIn, fresh).allowed) << fresh;
    EXPECT_EQ(attempt(fresh, kPass).status, 200) << fresh;
  }
  // A new guesser during the flood: its own first failure locks it, and no one else.
  EXPECT_EQ(fail("198.51.100.4"), 401);
  EXPECT_EQ(fail("198.51.100.4"), 429);
  EXPECT_EQ(attempt("198.51.100.5", kPass).status, 200);
  EXPECT_LE(limitAddressesForTests(Limit::SignIn), kMaxAddresses);
}

// An IPv6 client counts per /64: its other addresses are the same guesser.
// IPv4 addresses, also in their mapped form, count one by one.
TEST_F(SignInLimitTest, IPv6AddressesCountPerSlash64) {
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(fail("2001:db8:1:2::" + std::to_string(i)), 401) << i;
  EXPECT_EQ(fail("2001:db8:1:2:ffff:ffff:ffff:ffff"), 429);
  EXPECT_EQ(fail("[2001:db8:1:2::99]"), 429);
  EXPECT_EQ(attempt("2001:db8:1:3::1", kPass).status, 200);  // the next /64
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("::ffff:192.0.2.10"), 401) << i;
  EXPECT_EQ(fail("192.0.2.10"), 429);
  EXPECT_EQ(attempt("192.0.2.11", kPass).status, 200);
  EXPECT_EQ(limitGroup("2001:DB8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(limitGroup("::ffff:192.0.2.10"), "192.0.2.10");
  EXPECT_EQ(limitGroup("-"), "-");
}

// More than kAttackFailures failures a minute from all clients together: each
// client is locked at its first failure, so a guesser with many addresses
// gets one guess per address per lock. Below that rate, the usual five.
TEST_F(SignInLimitTest, AFloodOfFailuresLocksEachClientAtItsFirst) {
  for (std::size_t i = 0; i < kAttackFailures; ++i) {
    fakeNow += 500ms;
    EXPECT_EQ(fail(addressNo(i)), 401);
    EXPECT_TRUE(checkAttempt(Limit::SignIn, addressNo(i)).allowed) << "below the rate: " << i;
  }
  fakeNow += 500ms;  // the 101st failure within the minute
  EXPECT_EQ(fail("192.0.2.50"), 401);
  EXPECT_EQ(fail("192.0.2.50"), 429);
  EXPECT_EQ(attempt("192.0.2.51", kPass).status, 200);  // not failed: not refused
  fakeNow += kFailureWindow;  // the rate is back down
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail("192.0.2.52"), 401) << i;
  EXPECT_EQ(fail("192.0.2.52"), 429);
}

// Against a model of the rules kept in plain maps, over a few addresses and
// random steps of time.
TEST_F(SignInLimitTest, FollowsTheModel) {
  struct Model {
    std::vector<LimitClock::time_point> failures;
    LimitClock::time_point lockedUntil{};
    int lockouts = 0;
  };
  std::map<std::string, Model> model;
  unsigned seed = 12345;
  auto next = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  const std::chrono::seconds steps[] = {0s, 1s, 9s, 30s, 61s, 200s, 901s};
  for (int step = 0; step < 4000; ++step) {
    fakeNow += steps[next(7)];
    const std::string addr = "192.0.2." + std::to_string(next(4));
    Model& m = model[addr];
    const bool lockedNow = m.lockouts > 0 && fakeNow < m.lockedUntil;
    const auto last = m.failures.empty() ? LimitClock::time_point{} : m.failures.back();
    if (!lockedNow && !m.failures.empty() && fakeNow - std::max(last, m.lockedUntil) >= kForgetAfter) m = Model{};
    SCOPED_TRACE(addr + " step " + std::to_string(step));
    if (next(10) == 0) {
      EXPECT_EQ(attempt(addr, kPass).status, lockedNow ? 429 : 200);
      if (!lockedNow) m = Model{};
      continue;
    }
    const int status = fail(addr);
    if (lockedNow) {
      EXPECT_EQ(status, 429);
      continue;
    }
    EXPECT_EQ(status, 401);
    m.failures.push_back(fakeNow);
    const std::size_t n = m.failures.size();
    const bool burst = n >= kMaxFailures && fakeNow - m.failures[n - kMaxFailures] < kFailureWindow;
    if (m.lockouts > 0 || burst) {
      const auto delay = std::min<LimitClock::duration>(kFirstLockout * (1LL << std::min(m.lockouts, 10)), kMaxLockout);
      m.lockedUntil = fakeNow + delay;
      ++m.lockouts;
    }
  }
}

class MetricsTokenLimitTest : public SignInLimitTest {
 protected:
  void SetUp() override {
    SignInLimitTest::SetUp();
    setenv("METRICS_TOKEN", "scrape-token-1", 1);
  }
  void TearDown() override {
    unsetenv("METRICS_TOKEN");
    SignInLimitTest::TearDown();
  }
  static Response scrape(const std::string& from, const std::string& authorization) {
    Request r = makeRequest("GET", "/metrics");
    r.remote = from;
    r.headers.push_back({"Authorization", authorization});
    Response w;
    handleMetrics(r, w);
    return w;
  }
};

TEST_F(MetricsTokenLimitTest, WrongTokensAreHeldBackAndLoggedOncePerMinute) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scrape("192.0.2.1", "Bearer guess-" + std::to_string(i)).status, 401) << i;
  Response w = scrape("192.0.2.1", "Bearer scrape-token-1");  // even the right token waits
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, "Too many attempts, try again later\n");
  EXPECT_EQ(w.get("Retry-After"), "60");
  for (int i = 0; i < 50; ++i) scrape("192.0.2.1", "Bearer more");
  EXPECT_EQ(scrape("192.0.2.2", "Bearer scrape-token-1").status, 200);  // another address is not held
  // The sign-in limit is a table of its own.
  EXPECT_EQ(attempt("192.0.2.1", kPass).status, 200);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("audit action=metrics-token-failed client=192.0.2.1\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  fakeNow += 61s;
  EXPECT_EQ(scrape("192.0.2.1", "Bearer scrape-token-1").status, 200);
}

TEST(BearerMatches, SchemesAndTokens) {
  struct Case {
    const char* header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer tok-1", true},     {"bearer tok-1", true},    {"BEARER   tok-1  ", true},
      {"Bearer tok-2", false},    {"Bearer tok-", false},    {"Bearer tok-11", false},
      {"Bearer tok-1\t", false},  {"Bearer ", false},        {"Bearer", false},
      {"Basic tok-1", false},     {"tok-1", false},          {"Bearertok-1", false},
      {"Bearer TOK-1", false},    {"", false},               {"Bearer tok-1 tok-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerMatches(c.header, "tok-1"), c.ok) << c.header;
}

}  // namespace
}  // namespace orvane::testing
