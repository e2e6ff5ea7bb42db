// The secret compare used for passwords and the metrics token: whole-byte
// equality, every length mismatch refused, and an empty secret matching nothing.
#include <gtest/gtest.h>

#include <string>

#include "plugin/base/secret.h"

namespace {

TEST(SecretMatches, WholeBytesOnly) {
  struct Case {
    std::string presented, secret;
    bool ok;
  };
  const Case cases[] = {
      {"tok-1", "tok-1", true},
      {"tok-2", "tok-1", false},
      {"Tok-1", "tok-1", false},
      {"tok-", "tok-1", false},         // prefix of the secret
      {"tok-1tok-1", "tok-1", false},   // the secret repeated (it is read cyclically)
      {"tok-1t", "tok-1", false},
      {"", "tok-1", false},
      {"", "", false},                  // nothing matches an empty secret
      {"x", "", false},
      {std::string("tok-1\0", 6), "tok-1", false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"\xff\xfe", "\xff\xfe", true},
      {"\xff\xfe", "\xff\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvane::secretMatches(c.presented, c.secret), c.ok) << c.presented;
}

}  // namespace
