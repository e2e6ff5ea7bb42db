// Internals shared by the .cpp files of the policy folder: calendar dates,
// the tables of the collections, reading the file forms, and the file helpers
// (whole-file read, atomic replace, keeping an unread file before it is
// overwritten). Only this folder and its tests include it; everyone else goes
// through policy.h.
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

#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/rights.h"
#include "plugin/policy/name_table.h"
#include "plugin/policy/store.h"

namespace orvane::policy_detail {

using files::absPath;
using files::dirName;
using files::joinPath;
using files::NextPiece;
using files::ReadResult;
using files::readWholeFile;
using files::removeLeftoverTemps;
using files::writeFileAtomic;

// ---- Dates (Date and ExpiryValue are in entries.h)

// Strict "DD-MM-YYYY" of a date that exists; no trimming.
std::optional<Date> parseDateText(std::string_view text);
std::string dateText(const Date& d);
// "DD-MM-YYYY" of an expiry value's date into out[0..9], without allocating.
void writeDateText(const ExpiryValue& v, char* out);
// First instant of the date in the process's local time zone (00:00, or the
// moment the clock jumps into the day when 00:00 does not exist). nullopt
// when the date cannot be represented.
std::optional<std::time_t> dayStart(const Date& d);
// Today's date (year * 10000 + month * 100 + day) at `now` in the zone expiry
// dates are reckoned in: the date D for which `now` lies between the first
// instant of D and the first instant of the day after. An entry is expired
// when its date is not after it. Reads memory only while the day and the
// zone stay the same (a per-thread cache).
std::uint32_t todayAt(std::time_t now);
// The date `days` after the date `ymd` (both year * 10000 + month * 100 + day).
std::uint32_t ymdAfter(std::uint32_t ymd, int days);

// Days since 1970-01-01 of a calendar date, and back (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, int m, int d);
Date civilFromDays(std::int64_t days);

// A time zone's rules as a zone file (TZif) gives them: the UT offset in
// force from each transition on, and the POSIX rule for the times after the
// last one. Read once; every question after is arithmetic on memory.
struct ZoneRules {
  struct RuleDate {
    enum class Kind : std::uint8_t { MonthWeekDay, JulianNoLeap, DayOfYear } kind = Kind::MonthWeekDay;
    int month = 0, week = 0, weekday = 0;  // Mm.w.d
    int n = 0;                             // Jn or n
    std::int32_t time = 7200;              // local time of the change, seconds (may pass 24 h)
  };
  std::string name;
  std::vector<std::int64_t> at;      // transition instants, ascending
  std::vector<std::int32_t> offset;  // UT offset (east positive) from at[i] on
  std::int32_t before = 0;           // before the first transition
  bool hasRule = false;              // the footer's rule after the last transition
  bool hasDst = false;
  std::int32_t stdOffset = 0, dstOffset = 0;
  RuleDate dstStart, dstEnd;

  std::int32_t offsetAt(std::int64_t t) const;
  // The first transition after t, if the rules have one within a year.
  std::optional<std::int64_t> nextChange(std::int64_t t) const;
  // The wall clock's date at t.
  Date dateAt(std::int64_t t) const;
  // The first instant whose wall clock reads `d` 00:00 or later.
  std::int64_t firstInstantOf(const Date& d) const;

 private:
  bool dstAt(std::int64_t t) const;
  void changesIn(std::int64_t year, std::int64_t& start, std::int64_t& end) const;
};
// The rule of a zone file's footer into `z` ("" leaves none); false when it
// does not read.
bool parsePosixRule(std::string_view rule, ZoneRules& z);
// A zone file's content (versions 1 to 4; files with leap seconds are
// refused). nullopt and the reason when it does not read; bounded in size
// and counts.
std::optional<ZoneRules> parseZoneFile(std::string_view data, std::string& error);
// The day that holds `now` in the zone: from the first instant of its date
// to the first instant of the next (see todayAt).
struct ZoneDay {
  std::int64_t start = 0, end = 0;
  std::uint32_t ymd = 0;
};
ZoneDay zoneDayAt(const ZoneRules& z, std::int64_t now);
inline std::uint32_t todayIn(const ZoneRules& z, std::int64_t now) { return zoneDayAt(z, now).ymd; }
// An IANA-style name: parts of letters, digits, "_", "-", "+" and "."
// separated by "/", none of them "." or "..".
bool zoneNameOK(std::string_view name);
// The zone `name` read from the zone files under `dir`.
std::optional<ZoneRules> loadZone(std::string_view name, const std::string& dir, std::string& error);

// ---- Collections

using BlockedTable = NameTable<NoValue>;
using ExpiryTable = NameTable<ExpiryValue>;

// ---- Reading the files

// True when the trimmed text begins with "{".
bool beginsWithBrace(std::string_view data);

// The checks after reading, the same for every form and store: names
// trimmed, empty and "#" names (and expiry entries without a usable date)
// dropped, sorted by name, the last of equal names kept (for the JSON form
// of the expiry list, the last of equal names before trimming). Sets `ready`.
void finishBlockedEntries(ListRead<NoValue>& names);
void finishExpiryEntries(ListRead<ExpiryValue>& entries, bool jsonForm);

// What bad bytes cost a reading: a name (or line) that holds a NUL or
// another control byte is skipped alone; bytes that are not UTF-8 are read
// as U+FFFD, as frps reads such a name. `lines` says which, for the log (the
// first few; `more` counts the rest). `lossy`: the file is not read back as
// it is written, so it is kept as .bak before a save replaces it.
struct ReadNotes {
  static constexpr std::size_t kShown = 5;
  std::vector<std::string> lines;  // "line 3: holds a NUL byte; skipped it"
  std::size_t more = 0;
  std::size_t skipped = 0;  // names or entries dropped for a bad byte
  bool lossy = false;
  void add(std::string line) {
    lossy = true;
    if (lines.size() < kShown) {
      lines.push_back(std::move(line));
    } else {
      ++more;
    }
  }
};

// The block list from a file's content: the JSON form, the line form for
// other text, or the salvaged lines of a JSON file that does not decode.
// `parseError` is set when the content began with "{" and did not decode.
// `notDocument` says why the content is not the list's document (an empty or
// blank file, a JSON object without the list); such content that gives no
// entry is damaged, never an empty list.
struct BlockedContent {
  ListRead<NoValue> names;
  bool unreadJson = false;  // began with "{" but was not read in the JSON form
  std::string parseError;
  std::string notDocument;
  ReadNotes notes;
};
BlockedContent readBlockedContent(std::string_view data);

struct ExpiryContent {
  ListRead<ExpiryValue> entries;
  bool unreadJson = false;  // began with "{" but was not read in the JSON form
  std::string parseError;
  std::string notDocument;
  ReadNotes notes;
};
ExpiryContent readExpiryContent(std::string_view data);

// The same content as readBlockedContent / readExpiryContent of the whole
// text, decoded from its pieces as they come, so a large file is never held
// whole. `sizeHint` is the expected size of the whole. False, with `out`
// empty, when the whole text is needed: the content is not in the JSON form,
// does not decode, (for the expiry list) has no "expiry" member, or could not
// be read.
bool readBlockedPieces(const NextPiece& next, std::size_t sizeHint, BlockedContent& out);
bool readExpiryPieces(const NextPiece& next, std::size_t sizeHint, ExpiryContent& out);

// ---- Files

// The block list file found at start: the path, and whether it is the older
// line form (.txt) that is converted to JSON once.
struct SearchResult {
  std::string found;
  bool legacy = false;
};
// Looks for `jsonName` in the working directory, beside the executable and
// one directory above it, then for `legacyName` in the same places; the
// fallback is `jsonName` in the working directory.
SearchResult searchDataFile(std::string_view jsonName, std::string_view legacyName);
// Exists and is not a directory (following links).
bool fileExists(const std::string& path);
// Where the list found at `found` is written: a .txt becomes .json beside it.
std::string jsonPathAfterLoad(const std::string& found, bool legacy);
// The path searchDataFile takes as the running executable: nullopt asks the
// system, "" acts as if the system cannot tell.
void setExecutablePathOverride(std::optional<std::string> path);

// Decodes the settings document; nullopt and an error text when it does not decode.
std::optional<bool> parsePluginSettings(std::string_view data, std::string* err);
// Of a settings text that does not decode: the value of the last
// "expiryAllowlistOnly" member that is whole (true or false, ended by white
// space, ",", "}" or the end of the text), or nullopt.
std::optional<bool> salvageAllowlistOnly(std::string_view data);
// Of a settings text: the last "expiryAllowlistOnly" member's value as
// written (at most 40 bytes and "..."), when it is not true, false or null;
// nullopt when it is, or when there is no such member.
std::optional<std::string> unusableAllowlistOnly(std::string_view data);

// `keepPending` says the file held content at start that was not understood;
// it is kept as "<file>.bak" once, before the first write replaces it. Only
// the thread that holds the collection's edit queue touches it.
struct FileGuard {
  bool keepPending = false;
};

// A list file read: in pieces when it is in the JSON form, else whole and
// read as readBlockedContent / readExpiryContent read it. `r` tells whether
// the file could be read; its `data` is left empty.
BlockedContent readBlockedFile(const std::string& path, ReadResult& r);
ExpiryContent readExpiryFile(const std::string& path, ReadResult& r);

// Writes `data` to `path` for the file guarded by `g` (whose edit queue the
// caller holds). The first write after an unread start keeps the old file as
// "<file>.bak" and logs it; if the old file cannot be kept, nothing is written
// and the error is returned.
// `mode`: the permission bits of a new file (see writeFileAtomic).
[[nodiscard]] std::string writeGuarded(FileGuard& g, const std::string& path, std::string_view data,
                                       std::optional<mode_t> mode = std::nullopt);

// The log line of a failed save: the file, the operations and the reason.
void logFailedSave(const std::string& path, const std::vector<std::string>& operations,
                   const std::string& reason);

// ---- Users (users_forms.cpp)

// "6000-6010,7000": items of a port or a range of ports (1 to 65535, blanks
// around items allowed), sorted and merged into `out`. "" is no limit. False
// for any other text.
bool parsePorts(std::string_view text, std::vector<PortRange>& out);
std::string portsText(const std::vector<PortRange>& ports);
// A domain name (labels of a-z 0-9 and "-", at most 253 bytes) in lower
// case; false for anything else.
bool normalDomain(std::string_view in, std::string& out);
// One label (a-z 0-9 "-", at most 63 bytes) in lower case.
bool normalSubdomain(std::string_view in, std::string& out);
inline constexpr std::size_t kMaxUserNote = 256;

// The JSON object of one record, compact, as the file and another store keep
// it: {"tokenSha256":..,"disabled":..,"expiry":..,"ports":..,"domains":[..],
// "subdomains":[..],"note":..}. Never the token.
void appendUserRecord(std::string& out, const UserRecord& u);
// A record from that text; null (with the reason) when it is not one.
UserPtr userFromText(std::string_view text, std::string& why);

// The users file read: the entries that are whole, the switch, and what was
// left out. A file that does not decode is salvaged line by line, each line
// that holds one whole entry (as the file is written) giving it.
struct UsersContent {
  UserEntries users;
  bool usersOnly = false;
  std::string parseError;  // the file did not decode (salvaged)
  std::string notDocument;
  ReadNotes notes;          // entries left out
};
UsersContent readUsersContent(std::string_view data);
// The same, a piece at a time, so that a large file is never held whole;
// false (and `out` empty) when the text does not decode as a whole
// document: it is then read whole with readUsersContent.
bool readUsersPieces(const NextPiece& next, std::size_t sizeHint, UsersContent& out);
// Sorts by name, keeps the last of equal names, drops null records and
// unusable names. Sets `ready`.
void finishUserEntries(UserEntries& users);
// The written form: two-space indentation, one user a line.
std::string usersFileBytes(bool usersOnly, std::size_t count,
                           const std::function<void(const std::function<void(std::string_view, const UserRecord&)>&)>& forEach);

// What a reload did: the line the log gets, and whether the list in force was
// kept because its file could not be read.
struct LoadReport {
  std::string line;
  bool ok = true;  // false: kept
};

// What a collection holds in force has just changed (an edit put in force, a
// load or reload swapped in, a change from elsewhere applied): its revision
// goes up and the change listener, when one is set, hears of it. Called by the
// collection's owner after its write lock is released.
void changedInForce(PolicyCollection c) noexcept;
// ---- API tokens (api_tokens.cpp)

// 32 bytes of the kernel's random source as base64url without padding (43
// characters): a user's token and an API token. False when the source fails.
bool newToken(std::string& token);

// One API token as the file and the shared store keep it:
// {"tokenSha256":..,"scope":..,"expiry":..,"created":..}. Never the token.
struct ApiTokenRecordView {
  std::string digestHex;  // 64 lower-case hex digits
  Right scope = Right::Read;
  std::string expiry;     // "DD-MM-YYYY" or ""
  std::string created;    // "YYYY-MM-DDTHH:MM:SSZ" or ""
};
std::string apiTokenRecordText(const ApiTokenRecordView& r);
// The record of a decoded object; false with the reason otherwise.
bool apiTokenRecordFrom(const json::Node& n, ApiTokenRecordView& out, std::string& why);
// The file read: its whole entries in the order written, and what was left
// out. A file that does not decode is salvaged line by line, each line that
// holds one whole entry (as the file is written) giving it.
struct ApiTokensContent {
  std::vector<std::pair<std::string, ApiTokenRecordView>> entries;
  std::string parseError;  // the file did not decode, or is not of this form
  ReadNotes notes;
};
ApiTokensContent readApiTokensContent(std::string_view data);
// The written form: one token a line.
std::string apiTokensFileBytes(const std::vector<std::pair<std::string, ApiTokenRecordView>>& entries);

}  // namespace orvane::policy_detail
