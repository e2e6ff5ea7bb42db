// Secret comparison that tells nothing through its timing.
#include "plugin/base/secret.h"

#include <cstddef>

namespace orvane {

bool secretMatches(std::string_view presented, std::string_view secret) {
  const std::size_t n = secret.size();
  // Any difference in length or content leaves a bit set in `diff`.
  std::size_t diff = presented.size() ^ n;
  diff |= static_cast<std::size_t>(n == 0);
  // One pass over the presented text, reading the secret cyclically, so that
  // the loop's length and memory accesses never depend on the secret's length.
  const char* s = n == 0 ? "" : secret.data();
  const std::size_t wrap = n == 0 ? 1 : n;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(s[i % wrap]);
  }
  return diff == 0;
}

}  // namespace orvane
