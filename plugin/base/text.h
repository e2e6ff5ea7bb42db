// Text helpers shared by the transport, the policy, the console and the kill.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// The same, as a view into `s`.
std::string_view trimmedView(std::string_view s);

// A proxy name as the policy may hold it: not empty, not beginning with "#",
// and without white space (as trimSpace removes it) at either end. The one
// rule for every way a name comes in: the console and the policy files trim
// first and then ask; an etcd key is asked as it is, since a key stands for
// exactly one name (a trimmed alias would outlive the removal of its name).
bool usableName(std::string_view name);

// Removes leading and trailing blanks and tabs (HTTP's optional white space).
std::string_view trimBlanks(std::string_view s);

// The items of a comma-separated setting ("a, b,,c"): each trimmed of
// Unicode white space, empty ones left out.
std::vector<std::string_view> listItems(std::string_view text);

// ASCII case-insensitive equality, as header names compare (every byte
// counts, a NUL too; no locale).
bool iequals(std::string_view a, std::string_view b);

// How percentDecode reads %XX escapes.
struct PercentRules {
  bool plusIsBlank = false;       // "+" is a blank (a form's query)
  bool keepEncodedSlash = false;  // "%2F" stays as sent (a path, whose routes split at "/")
  bool lenient = false;           // a malformed escape stays as sent instead of failing
};
// The one percent-decoder: %XX escapes of `in` decoded into `out` (replaced).
// False for a "%" not followed by two hex digits, unless `lenient`.
bool percentDecode(std::string_view in, std::string& out, PercentRules rules = {});

// The value of a hex digit, or -1 for any other character.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orvane
