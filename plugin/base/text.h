// Text helpers shared by the transport, the policy, the console and the kill.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

// Removes leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s);

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace orvane
