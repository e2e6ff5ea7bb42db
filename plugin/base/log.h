// The diagnostic log on standard error, its levels, and the %q quoting of its
// lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace orvane {

// Levels as syslog numbers them; journald reads them from a "<N>" prefix.
enum class LogLevel { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// One line at the level, written whole (lines of concurrent threads never
// interleave). Under systemd's journal (JOURNAL_STREAM names standard error)
// a line is "<N>" plus the message: journald keeps the time and the level.
// Elsewhere it is "YYYY/MM/DD HH:MM:SS " (local time) plus the message.
// Errors, warnings and debug lines carry "[ERROR] ", "[WARN] " or "[DEBUG] "
// before the message in both forms; information lines carry nothing.
void logAt(LogLevel level, std::string_view message);
void logLine(std::string_view message);  // information
void logWarning(std::string_view message);
void logError(std::string_view message);
// Written only when debugLog is on.
void debugLine(std::string_view message);

// %q of the log templates: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters. Every text that comes from a
// request or a file goes through it, so no line break or control byte of its
// own reaches the log.
std::string quote(std::string_view s);

// The whole line (with its newline) as logAt writes it; `journal` picks the
// journald form, `now` is the time of the plain form.
std::string formatLogLine(LogLevel level, std::string_view message, bool journal, std::time_t now);
// True when `journalStream` (JOURNAL_STREAM's "device:inode") names the file
// open on `fd`, as systemd sets it for a service whose output goes to the journal.
bool journalStreamIs(const char* journalStream, int fd);

}  // namespace orvane
