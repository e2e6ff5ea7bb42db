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

// The value of a hex digit, or -1 for any other character.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvane
