// The rights a console route asks for and an API token holds, in ascending
// order: each includes every right below it.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane {

enum class Right : std::uint8_t {
  Read = 1,   // the lists, the status, the activity, the live data
  Edit = 2,   // the policy and the frpc users
  Kill = 3,   // cutting off a proxy's or a user's clients
  Admin = 4,  // who may reach the console: the API tokens, the webhooks
};

// "read", "edit", "kill" or "admin".
inline std::string_view rightName(Right r) {
  switch (r) {
    case Right::Read: return "read";
    case Right::Edit: return "edit";
    case Right::Kill: return "kill";
    case Right::Admin: return "admin";
  }
  return "read";
}

// The right of one of those words (exactly); false for any other text.
inline bool rightFrom(std::string_view word, Right& out) {
  for (Right r : {Right::Read, Right::Edit, Right::Kill, Right::Admin}) {
    if (word == rightName(r)) {
      out = r;
      return true;
    }
  }
  return false;
}

// True when holding `held` allows what asks for `needed`.
inline bool rightCovers(Right held, Right needed) { return held >= needed; }

}  // namespace orvane
