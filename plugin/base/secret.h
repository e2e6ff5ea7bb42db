// Comparing a presented secret (password, token) with the configured one.
#pragma once

#include <string_view>

namespace orvane {

// True when `presented` equals `secret`. The time taken depends only on the
// length of `presented` (which the sender knows), never on the content or the
// length of `secret`: it does not stop at the first difference nor at the end
// of the shorter text. An empty `secret` matches nothing.
bool secretMatches(std::string_view presented, std::string_view secret);

}  // namespace orvane
