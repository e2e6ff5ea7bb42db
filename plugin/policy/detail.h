// Internals shared by the .cpp files of the policy folder: the collections and
// their locks, the edit queues that save them, calendar dates, reading the
// file forms, and the file helpers (whole-file read, atomic replace, keeping an
// unread file before it is overwritten). Only this folder and its tests
// include it; everyone else goes through policy.h.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "plugin/policy/name_table.h"

namespace orvane::policy_detail {

// ---- Dates

struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  auto operator<=>(const Date&) const = default;
};

// One expiry entry: the instant its date begins and the date itself
// (year * 10000 + month * 100 + day), 16 bytes a name.
struct ExpiryValue {
  std::int64_t start = 0;
  std::uint32_t ymd = 0;
  Date date() const { return {static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100)}; }
};

// Strict "DD-MM-YYYY" of a date that exists; no trimming.
std::optional<Date> parseDateText(std::string_view text);
std::string dateText(const Date& d);
// "DD-MM-YYYY" of an expiry value's date into out[0..9], without allocating.
void writeDateText(const ExpiryValue& v, char* out);
// First instant of the date in the local time zone (00:00, or the moment the
// clock jumps into the day when 00:00 does not exist). nullopt when the date
// cannot be represented.
std::optional<std::time_t> dayStart(const Date& d);
// 00:00 local time of the day that holds `now`.
std::time_t dayStartOf(std::time_t now);
// A date text that parses and whose start can be represented.
std::optional<ExpiryValue> expiryValueOf(std::string_view text);

// ---- Collections

using BlockedTable = NameTable<NoValue>;
using ExpiryTable = NameTable<ExpiryValue>;

extern std::shared_mutex blockedMu;
extern BlockedTable blocked;
extern std::string blockedPathValue;  // set by the start-up load

extern std::shared_mutex expiryMu;
extern ExpiryTable expiry;

extern std::shared_mutex settingsMu;
extern bool expiryAllowlistOnly;

// ---- Reading the files

// The text with leading and trailing white space removed, as a part of it.
std::string_view trimmedView(std::string_view s);
bool usableName(std::string_view name);
bool beginsWithBrace(std::string_view data);

// A list as a file gives it: the names one after another in `text`, and for
// entry i the place of its name and its value. While reading, the entries
// are as they come (an expiry entry without a usable date has ymd 0); once
// read they are trimmed, checked, sorted by name and unique, ready to become
// a table without a copy (NameTable::adopt).
template <class V>
struct ListRead {
  std::vector<char> text;  // a vector, so a move keeps the buffer
  std::vector<NameRef> refs;
  std::vector<V> values;

  std::size_t size() const { return refs.size(); }
  std::string_view name(std::size_t i) const { return {text.data() + refs[i].off, refs[i].len}; }
  NamedValue<V> operator[](std::size_t i) const { return {name(i), values[i]}; }
  void add(std::string_view name, V value = {}) {
    refs.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(name.size())});
    text.insert(text.end(), name.begin(), name.end());
    values.push_back(value);
  }
  void clear() {
    text.clear();
    refs.clear();
    values.clear();
  }
};

// The block list from a file's content: the JSON form, the line form for
// other text, or the salvaged lines of a JSON file that does not decode.
// `parseError` is set when the content began with "{" and did not decode.
struct BlockedContent {
  ListRead<NoValue> names;
  bool unreadJson = false;  // began with "{" but was not read in the JSON form
  std::string parseError;
};
BlockedContent readBlockedContent(std::string_view data);

struct ExpiryContent {
  ListRead<ExpiryValue> entries;
  bool unreadJson = false;  // began with "{" but was not read in the JSON form
  std::string parseError;
};
ExpiryContent readExpiryContent(std::string_view data);

// A file's content handed out a piece at a time: `piece` is set to the next
// one, empty at the end. False when the file could not be read further.
using NextPiece = std::function<bool(std::string_view& piece)>;

// The same content as readBlockedContent / readExpiryContent of the whole
// text, decoded from its pieces as they come, so a large file is never held
// whole. `sizeHint` is the expected size of the whole. False, with `out`
// empty, when the whole text is needed: the content is not in the JSON form,
// does not decode, (for the expiry list) has no "expiry" member, or could not
// be read.
bool readBlockedPieces(const NextPiece& next, std::size_t sizeHint, BlockedContent& out);
bool readExpiryPieces(const NextPiece& next, std::size_t sizeHint, ExpiryContent& out);

// ---- Files

// `keepPending` says the file held content at start that was not understood;
// it is kept as "<file>.bak" once, before the first write replaces it. Only
// the thread that holds the collection's edit queue touches it.
struct FileGuard {
  bool keepPending = false;
  const char* kind = "";  // the file's label in the save metrics
};
extern FileGuard blockedFile;
extern FileGuard expiryFile;
extern FileGuard settingsFile;

// The path joined to the working directory and cleaned; nullopt when the
// working directory cannot be determined.
std::optional<std::string> absPath(std::string_view path);
std::string dirName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

struct ReadResult {
  bool ok = false;
  bool missing = false;  // the file (or its directory) does not exist
  std::string data;
  std::string error;     // "open /p: permission denied"
};
ReadResult readWholeFile(const std::string& path);

// Reads the file a piece at a time and hands the pieces to `decode` (with the
// file's size); when `decode` declines (false) and the file was read without
// error, the whole file is read into `data` after all. `decoded` tells whether
// `decode` took the file.
ReadResult readFileInPieces(const std::string& path,
                            const std::function<bool(const NextPiece& next, std::size_t size)>& decode,
                            bool& decoded, std::size_t pieceSize = 256 * 1024);

// A list file read: in pieces when it is in the JSON form, else whole and
// read as readBlockedContent / readExpiryContent read it. `r` tells whether
// the file could be read; its `data` is left empty.
BlockedContent readBlockedFile(const std::string& path, ReadResult& r);
ExpiryContent readExpiryFile(const std::string& path, ReadResult& r);

// Replaces the file at `path` with `data`: written to a temporary file in the
// same directory, synced, then renamed over the target. A symbolic link is
// followed and the file it points to is replaced. The permission bits of an
// existing file are kept; a new file gets 0644 less the umask, or `mode` when
// given. Returns "" or an error such as "open /p: permission denied".
[[nodiscard]] std::string writeFileAtomic(const std::string& path, std::string_view data,
                                          std::optional<mode_t> mode = std::nullopt);

// Writes `data` to `path` for the file guarded by `g` (whose edit queue the
// caller holds). The first write after an unread start keeps the old file as
// "<file>.bak" and logs it; if the old file cannot be kept, nothing is written
// and the error is returned.
[[nodiscard]] std::string writeGuarded(FileGuard& g, const std::string& path, std::string_view data);

// Removes temporary files that a save interrupted by a crash left beside the
// file `path` leads to (".<name>.tmp-<pid>-<n>" and the same for its .bak);
// those of a process that still runs are left alone. Logs each removal.
void removeLeftoverTemps(const std::string& path);

// The log line of a failed save: the file, the operations and the reason.
void logFailedSave(const std::string& path, const std::vector<std::string>& operations,
                   const std::string& reason);

// The start-up load of the expiry file in two steps: reading and decoding
// (touches nothing shared, so it may run on another thread while the block
// list loads), then logging and putting the list in place.
struct ExpiryStart {
  std::string path;
  bool readOk = false;
  bool missing = false;
  std::string readError;
  std::string parseError;
  bool unreadJson = false;
  ExpiryTable table;
};
ExpiryStart readExpiryForStart();
void finishExpiryStart(ExpiryStart& st);

// Start-up loads and reloads of the single files.
struct LoadReport {
  std::string line;  // what the reload log says
  bool ok = true;    // false: the file could not be read and the list was kept
};
LoadReport reloadBlockedFile();
LoadReport reloadExpiryFile();
LoadReport reloadSettingsFile();

// Empty collections and forgotten load state, for tests.
void resetBlockedForTests();
void resetExpiryForTests();
void resetSettingsForTests();

}  // namespace orvane::policy_detail
