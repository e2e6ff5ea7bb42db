// Internals shared by the .cpp files of the policy folder: the collections and
// their locks, calendar dates, and the file helpers (whole-file read, atomic
// replace, keeping an unread file before it is overwritten). Only this folder
// includes it; everyone else goes through policy.h.
#pragma once

#include <compare>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <sys/types.h>

namespace orvane::policy_detail {

// ---- Collections

// Hash that also accepts string_view, so lookups by a borrowed name do not
// allocate.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  auto operator<=>(const Date&) const = default;
};

// One expiry entry: the calendar date as given and the instant it begins.
struct ExpiryValue {
  std::time_t start = 0;
  Date date;
};

extern std::shared_mutex blockedMu;
extern NameSet blocked;
extern std::string blockedPathValue;  // set by the start-up load

extern std::shared_mutex expiryMu;
extern NameMap<ExpiryValue> expiry;

extern std::shared_mutex settingsMu;
extern bool expiryAllowlistOnly;

// ---- Dates

// Strict "DD-MM-YYYY" of a date that exists; no trimming.
std::optional<Date> parseDateText(std::string_view text);
std::string dateText(const Date& d);
// First instant of the date in the local time zone (00:00, or the moment the
// clock jumps into the day when 00:00 does not exist). nullopt when the date
// cannot be represented.
std::optional<std::time_t> dayStart(const Date& d);

// ---- Files

// Writes of one file are serialised by `mu`: a save takes its snapshot and
// writes while holding it, so the newest state is written last. `keepPending`
// says the file held content at start that was not understood; it is kept as
// "<file>.bak" once, before the first write replaces it.
struct FileGuard {
  std::mutex mu;
  bool keepPending = false;
};
extern FileGuard blockedFile;
extern FileGuard expiryFile;
extern FileGuard settingsFile;

// Error text of an errno value in the lower-case form used in messages
// ("permission denied").
std::string errnoText(int err);

// Lexical clean of a path: no ".", ".." resolved, no doubled or trailing "/".
std::string cleanPath(std::string_view path);
// The path joined to the working directory and cleaned; nullopt when the
// working directory cannot be determined.
std::optional<std::string> absPath(std::string_view path);
std::string dirName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

struct ReadResult {
  bool ok = false;
  bool missing = false;  // the file (or its directory) does not exist
  std::string data;
  int errnum = 0;
  std::string error;     // "open /p: permission denied"
};
ReadResult readWholeFile(const std::string& path);

// Replaces the file at `path` with `data`: written to a temporary file in the
// same directory, synced, then renamed over the target. A symbolic link is
// followed and the file it points to is replaced. The permission bits of an
// existing file are kept; a new file gets 0644 less the umask, or `mode` when
// given. Returns "" or an error such as "open /p: permission denied".
std::string writeFileAtomic(const std::string& path, std::string_view data,
                            std::optional<mode_t> mode = std::nullopt);

// Writes `data` to `path` for the file guarded by `g` (whose mutex the caller
// holds). The first write after an unread start keeps the old file as
// "<file>.bak" and logs it; if the old file cannot be kept, nothing is written
// and the error is returned.
std::string writeGuarded(FileGuard& g, const std::string& path, std::string_view data);

// Text of the log line written when an unread file is kept.
std::string keptLogLine(const std::string& original, const std::string& copy);

}  // namespace orvane::policy_detail
