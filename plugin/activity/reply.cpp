// The reply of GET /api/activity: one page of names, picked from the table a
// slice at a time and copied out under its lock, then written outside it with
// the minute counters; keys in byte order, as every reply of the console.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/activity/detail.h"
#include "plugin/base/json.h"

namespace orvane::activity {

namespace {

using namespace activity_detail;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive substring search in time linear in the text's length
// (Knuth-Morris-Pratt over the folded bytes), whatever the needle: a crafted
// query costs no more than a plain one.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle), fail_(needle.size(), 0) {
    for (char& c : needle_) c = lowerASCII(c);
    for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
      while (k > 0 && needle_[i] != needle_[k]) k = fail_[k - 1];
      if (needle_[i] == needle_[k]) ++k;
      fail_[i] = k;
    }
  }
  bool in(std::string_view hay) const {
    if (needle_.empty()) return true;
    if (hay.size() < needle_.size()) return false;
    for (std::size_t i = 0, k = 0; i < hay.size(); ++i) {
      const char c = lowerASCII(hay[i]);
      while (k > 0 && c != needle_[k]) k = fail_[k - 1];
      if (c == needle_[k] && ++k == needle_.size()) return true;
    }
    return false;
  }

 private:
  std::string needle_;
  std::vector<std::size_t> fail_;
};

// A name's place in the listing order: larger is more recently seen.
struct Key {
  std::int64_t lastMs;
  std::uint64_t seq;
  friend bool operator<(const Key& a, const Key& b) {
    return a.lastMs != b.lastMs ? a.lastMs < b.lastMs : a.seq < b.seq;
  }
};

// A name picked for the page while walking the table: where it is and the
// state it was picked in.
struct Pick {
  Key key;
  std::uint32_t slot;
};

// What the page lists of a name, copied out under the lock.
struct Row {
  std::string name;
  std::int64_t firstMs;
  std::int64_t lastMs;
  HookOp lastOp;
  HookResult lastResult;
  std::array<std::uint64_t, kNameResults> counts;
};

// Table slots matched per hold of its lock.
constexpr std::size_t kSlice = 4096;

void appendNumber(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void appendNumber(std::string& out, std::int64_t v) { out += std::to_string(v); }

std::string_view resultKey(std::size_t r) { return metrics::hookResultLabel(static_cast<HookResult>(r)); }

// Result indexes in the byte order of their labels, for keys written sorted:
// allowed, blocked, expired, invalid_json, not_allowed.
constexpr std::size_t kSortedResults[] = {0, 1, 2, 4, 3};

void appendRow(std::string& out, const Row& e) {
  out += "{\"counts\":{";
  bool first = true;
  for (std::size_t r : kSortedResults) {
    if (r >= kNameResults) continue;
    if (!first) out += ',';
    first = false;
    json::appendQuoted(out, resultKey(r));
    out += ':';
    appendNumber(out, e.counts[r]);
  }
  out += "},\"firstSeen\":";
  appendNumber(out, e.firstMs);
  out += ",\"lastDecision\":";
  json::appendQuoted(out, resultKey(static_cast<std::size_t>(e.lastResult)));
  out += ",\"lastOp\":";
  json::appendQuoted(out, metrics::hookOpLabel(e.lastOp));
  out += ",\"lastSeen\":";
  appendNumber(out, e.lastMs);
  out += ",\"name\":";
  json::appendQuoted(out, e.name);
  out += '}';
}

}  // namespace

bool parseCursor(std::string_view text, Cursor& out) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ms = text.substr(0, dot), seq = text.substr(dot + 1);
  if (ms.empty() || seq.empty() || seq.front() == '-' || seq.front() == '+' || ms.front() == '+') return false;
  Cursor c;
  auto [msEnd, msErr] = std::from_chars(ms.data(), ms.data() + ms.size(), c.lastMs);
  auto [seqEnd, seqErr] = std::from_chars(seq.data(), seq.data() + seq.size(), c.seq);
  if (msErr != std::errc() || msEnd != ms.data() + ms.size() || seqErr != std::errc() ||
      seqEnd != seq.data() + seq.size())
    return false;
  out = c;
  return true;
}

std::string activityJSON(std::string_view query, std::size_t limit, const Cursor* after) {
  limit = std::min(limit, kMaxPageNames);
  // A listed name is at most kMaxRecordedName bytes: a longer query matches none.
  const bool none = query.size() > kMaxRecordedName;
  const Finder finder(none ? std::string_view{} : query);
  const Key below = after ? Key{after->lastMs, after->seq} : Key{std::numeric_limits<std::int64_t>::max(),
                                                                 std::numeric_limits<std::uint64_t>::max()};
  // The page: the `limit` most recent matches below the cursor, in a heap whose
  // top is the least recent of them.
  std::vector<Pick> picks;
  picks.reserve(limit + 1);
  auto laterFirst = [](const Pick& a, const Pick& b) { return b.key < a.key; };
  std::size_t matched = 0, following = 0, held = 0, slots = 0;
  std::int64_t now = 0;

  // The table is walked a slice of slots per hold of its lock, picking by
  // place and key only; the names picked are copied out at the end. A name
  // recorded meanwhile may be counted in its old state or its new one, but
  // is listed only as it is at the end.
  auto walk = [&](const SeenTable& table, std::size_t from) {
    const std::size_t to = std::min(table.slots(), from + kSlice);
    for (std::size_t i = from; i < to; ++i) {
      const Seen& e = table.at(i);
      if (none || !finder.in(e.name)) continue;
      ++matched;
      const Key k{e.lastMs, e.seq};
      if (!(k < below)) continue;
      ++following;
      if (limit == 0) continue;
      if (picks.size() == limit) {
        if (k < picks.front().key) continue;
        std::pop_heap(picks.begin(), picks.end(), laterFirst);
        picks.pop_back();
      }
      picks.push_back({k, static_cast<std::uint32_t>(i)});
      std::push_heap(picks.begin(), picks.end(), laterFirst);
    }
  };
  withDrainedTable([&](const SeenTable& table, std::int64_t nowMs) {
    now = nowMs;
    held = table.size();
    slots = table.slots();
    walk(table, 0);
  });
  for (std::size_t from = kSlice; from < slots; from += kSlice)
    withTable([&](const SeenTable& table) { walk(table, from); });

  std::sort(picks.begin(), picks.end(), laterFirst);
  std::vector<Row> rows;
  rows.reserve(picks.size());
  const std::int64_t nowStep = floorDiv(now, kStepMs);
  withTable([&](const SeenTable& table) {
    for (const Pick& p : picks) {
      if (p.slot >= table.slots()) continue;
      const Seen& e = table.at(p.slot);
      if (e.seq != p.key.seq) continue;  // seen again since (it moved ahead of the cursor) or dropped
      rows.push_back({e.name, e.firstMs, e.lastMs, e.lastOp, e.lastResult, e.countsAt(nowStep)});
    }
  });
  std::string names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) names += ',';
    appendRow(names, rows[i]);
  }
  std::string next = "null";
  if (limit > 0 && following > limit) {
    const Key& last = picks.back().key;
    next = '"' + std::to_string(last.lastMs) + '.' + std::to_string(last.seq) + '"';
  }

  std::string out = "{\"matched\":";
  const std::int64_t newest = floorDiv(now, kMinuteMs);
  MinuteShard::Series series{};
  std::uint64_t unrecorded = 0;
  readSeries(newest, series, unrecorded);

  appendNumber(out, static_cast<std::uint64_t>(matched));
  out += ",\"names\":[";
  out += names;
  out += "],\"next\":";
  out += next;
  out += ",\"now\":";
  appendNumber(out, now);
  out += ",\"seen\":";
  appendNumber(out, static_cast<std::uint64_t>(held));
  out += ",\"series\":{";
  for (std::size_t r : kSortedResults) {
    json::appendQuoted(out, resultKey(r));
    out += ":[";
    for (std::size_t m = 0; m < kMinutes; ++m) {
      if (m > 0) out += ',';
      appendNumber(out, series[m][r]);
    }
    out += "],";
  }
  out += "\"start\":";
  appendNumber(out, (newest - static_cast<std::int64_t>(kMinutes) + 1) * kMinuteMs);
  out += ",\"step\":60000},\"unrecorded\":";
  appendNumber(out, unrecorded);
  out += "}\n";
  return out;
}

}  // namespace orvane::activity
