// The diagnostic log: standard error, one write per line so that lines of
// concurrent requests never interleave, each with its level, and with the local
// date and time unless the journal keeps them. Also the %q quoting of the log
// templates.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/utf8.h"

namespace orvane {

namespace {

// Builds diagnostic lines and writes them to standard error. The functions for the single levels
// all lead to logAt, which picks the journal or the plain form once per process, has formatLogLine
// build the whole line and passes it to writeAll. writeAll carries on after a short write and
// gives up silently on an error other than an interruption, so a failing log is not reported to
// the caller. quote stands apart: logAt does not apply it, so callers quote foreign text before
// they build the message.
void writeAll(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // An interrupted call has written nothing, so p and left still fit and the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Printable in the sense of the quoting: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Formatting and separator characters, controls,
// noncharacters and private use are escaped.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Catches the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under
  // the mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    size_t n = utf8SequenceAt(s, i, &r);
    // A byte that starts no valid sequence is shown by its value, such as \xff. A genuine U+FFFD
    // in the text is printable and copied, so the two can be told apart.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    // Tested before printable, which accepts both characters and would let them through without
    // their backslash.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (printable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            out.push_back(hex[(r >> 4) & 0xF]);
            out.push_back(hex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(r >> shift) & 0xF]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

bool journalStreamIs(const char* journalStream, int fd) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  std::uintmax_t dev = 0, ino = 0;
  char end = 0;
  // The trailing %c must find nothing: "8:1234" converts two values and passes, "8:1234x" converts
  // three and "8:" one, and both are refused.
  if (std::sscanf(journalStream, "%ju:%ju%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // The variable alone proves nothing, since child processes inherit it even when their standard
  // error is redirected; only a match of both numbers does.
  return static_cast<std::uintmax_t>(st.st_dev) == dev && static_cast<std::uintmax_t>(st.st_ino) == ino;
}

std::string formatLogLine(LogLevel level, std::string_view message, bool journal, std::time_t now) {
  std::string line;
  // The 32 spare bytes cover the longest additions: 20 for the date and time, 8 for "[ERROR] " and
  // 1 for the newline.
  line.reserve(message.size() + 32);
  if (journal) {
    line.push_back('<');
    // Works for one-digit levels only: Warning is 4 and gives "<4>".
    line.push_back(static_cast<char>('0' + static_cast<int>(level)));
    line.push_back('>');
  } else {
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    line += prefix;
  }
  switch (level) {
    case LogLevel::Error: line += "[ERROR] "; break;
    case LogLevel::Warning: line += "[WARN] "; break;
    case LogLevel::Debug: line += "[DEBUG] "; break;
    case LogLevel::Info: break;
  }
  line.append(message);
  line.push_back('\n');
  return line;
}

void logAt(LogLevel level, std::string_view message) {
  // Decided once: systemd sets JOURNAL_STREAM before the process starts.
  static const bool journal = journalStreamIs(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  writeAll(formatLogLine(level, message, journal, std::time(nullptr)));
}

void logLine(std::string_view message) { logAt(LogLevel::Info, message); }
void logWarning(std::string_view message) { logAt(LogLevel::Warning, message); }
void logError(std::string_view message) { logAt(LogLevel::Error, message); }

void debugLine(std::string_view message) {
  if (debugLog) logAt(LogLevel::Debug, message);
}

}  // namespace orvane
