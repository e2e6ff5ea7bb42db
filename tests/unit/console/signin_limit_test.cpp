// The per-address sign-in limit driven by a fake clock: five failures within a
// minute lock the address, each later failure doubles the lock-out up to 15
// minutes, other addresses are untouched, the failed sign-in line is written at
// most once a minute per address, and the table stays bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "plugin/console/console_testing.h"
#include "plugin/http/http.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

SignInClock::time_point fakeNow;
SignInClock::time_point fakeClock() { return fakeNow; }

const char* kUser = "operator";
const char* kPass = "s3cret-pass";

class SignInLimitTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    fakeNow = SignInClock::time_point{} + 1000h;
    setSignInClockForTests(fakeClock);
    resetSignInLimitForTests();
    setSignIn(kUser, kPass);
  }
  void TearDown() override {
    setSignInClockForTests(nullptr);
    resetSignInLimitForTests();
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
  fakeNow += 60s + kSignInForget;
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
  EXPECT_TRUE(noteSignInFailure("192.0.2.1"));
  EXPECT_TRUE(noteSignInFailure("192.0.2.2"));
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(noteSignInFailure("192.0.2.1"));
    EXPECT_FALSE(checkSignInAllowed("192.0.2.1").logDue);
  }
  fakeNow += 30s;
  SignInCheck c = checkSignInAllowed("192.0.2.1");
  EXPECT_FALSE(c.allowed);
  EXPECT_FALSE(c.logDue);
  fakeNow += 30s;
  c = checkSignInAllowed("192.0.2.1");  // still locked, and a minute has passed
  EXPECT_FALSE(c.allowed);
  EXPECT_TRUE(c.logDue);
  EXPECT_FALSE(checkSignInAllowed("192.0.2.1").logDue);
}

TEST_F(SignInLimitTest, TableIsBounded) {
  for (std::size_t i = 0; i < kMaxSignInAddresses + 5000; ++i) {
    fakeNow += 1ms;
    noteSignInFailure("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                      std::to_string(i & 255));
  }
  EXPECT_LE(signInAddressesForTests(), kMaxSignInAddresses);
  // The newest addresses are kept; one of them still counts toward its lock.
  for (int i = 0; i < 4; ++i) noteSignInFailure("10.0.0.1");
  const std::string newest = "10." + std::to_string((kMaxSignInAddresses + 4999) >> 16) + "." +
                             std::to_string(((kMaxSignInAddresses + 4999) >> 8) & 255) + "." +
                             std::to_string((kMaxSignInAddresses + 4999) & 255);
  for (int i = 0; i < 4; ++i) noteSignInFailure(newest);
  EXPECT_FALSE(checkSignInAllowed(newest).allowed);
}

}  // namespace
}  // namespace orvane::testing
