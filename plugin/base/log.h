// The diagnostic log on standard error and the %q quoting of its lines.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Log: standard error, each line prefixed "YYYY/MM/DD HH:MM:SS " (local time).
// Lines from concurrent threads never interleave.
void logLine(std::string_view message);
// As logLine with "[DEBUG] " in front, only when debugLog is on.
void debugLine(std::string_view message);
// %q of the log templates: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters.
std::string quote(std::string_view s);
// Writes a banner line to standard error without the date prefix.
void bannerLine(std::string_view line);

}  // namespace orvane
