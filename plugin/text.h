// Text helpers shared by the policy, the console and the kill.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

}  // namespace orvane
