// Internals of the activity record: the bounded table of seen names (a hash
// index over a fixed array of entries kept in least-recently-seen order) and
// one thread's per-minute counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/activity/activity.h"

namespace orvane::activity_detail {

using activity::HookOp;
using activity::HookResult;

inline constexpr std::int64_t kMinuteMs = 60 * 1000;
// A name's decisions are counted in 3-hour steps: the last 8 steps make the
// 24 hours shown, so a decision leaves a name's counts 21 to 24 hours after it.
inline constexpr std::int64_t kStepMs = 3 * 60 * kMinuteMs;
inline constexpr std::size_t kSteps = 8;
// Results a name can have (every one but InvalidJSON, which has no name).
inline constexpr std::size_t kNameResults = static_cast<std::size_t>(HookResult::InvalidJSON);
// Results the per-minute series keeps: those of the name checks (the users'
// results are counted by the metrics only).
inline constexpr std::size_t kResults = static_cast<std::size_t>(HookResult::InvalidJSON) + 1;

// Floor division, so that times before 1970 still fall into their minute.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// One name as the table holds it.
struct Seen {
  std::string name;
  std::int64_t firstMs = 0;
  std::int64_t lastMs = 0;
  std::int64_t step = 0;  // the 3-hour step of counts[0]; counts[k] is step - k
  std::array<std::array<std::uint32_t, kNameResults>, kSteps> counts{};
  HookOp lastOp = HookOp::NewProxy;
  HookResult lastResult = HookResult::Allowed;
  // Numbers the table's records in order: unique, so (lastMs, seq) orders the
  // names without ties, and a changed seq tells that the entry changed.
  std::uint64_t seq = 0;
  std::uint32_t newer = kNone;  // toward the most recently seen
  std::uint32_t older = kNone;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  // Decisions of each result within the 8 steps up to and including `nowStep`.
  std::array<std::uint64_t, kNameResults> countsAt(std::int64_t nowStep) const;
};

// At most `capacity` names; recording a new name when full drops the least
// recently seen one. Not thread-safe: the recorder holds it under one lock.
class SeenTable {
 public:
  explicit SeenTable(std::size_t capacity);

  void record(std::string_view name, HookOp op, HookResult result, std::int64_t ms);
  // Puts back an entry as a file kept it, as the most recently seen, unless
  // the name is held already or the table is full.
  void restore(const Seen& from);
  std::size_t size() const { return index_.size(); }
  // Changes with every record and restore.
  std::uint64_t changes() const { return seq_; }
  const Seen* find(std::string_view name) const;
  // The places entries are kept in, in no order: 0 .. slots() - 1. A slot
  // keeps its entry until the entry is dropped for a new name.
  std::size_t slots() const { return entries_.size(); }
  const Seen& at(std::size_t slot) const { return entries_[slot]; }

  // f(const Seen&) from the most recently seen to the least; stops when f
  // answers false.
  template <class F>
  void forEachRecent(F&& f) const {
    for (std::uint32_t i = newest_; i != Seen::kNone; i = entries_[i].older)
      if (!f(entries_[i])) return;
  }

 private:
  void unlink(std::uint32_t i);
  void pushNewest(std::uint32_t i);

  std::size_t capacity_;
  std::vector<Seen> entries_;  // reserved once: the index holds views of the names
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::uint32_t newest_ = Seen::kNone;
  std::uint32_t oldest_ = Seen::kNone;
  std::uint64_t seq_ = 0;
};

// The seen-names file: the table's text, and what a file's text gives back
// (its entries oldest first, and how many lines did not read as one).
std::string seenFileText(const SeenTable& table);
struct SeenFileRead {
  std::vector<Seen> entries;
  std::size_t damaged = 0;
  std::size_t firstDamagedLine = 0;  // 1-based; 0 when none
};
SeenFileRead readSeenFileText(std::string_view text);

// One thread's decisions per minute of the last day: bucket minute % kMinutes
// holds the minute it counts (its stamp). Only the owning thread writes: the
// counts relaxed, the stamp released after the counts of its new minute are
// zeroed; readers acquire the stamp, read the counts and take them when the
// stamp is still the minute asked.
struct MinuteShard {
  static constexpr std::int64_t kNoMinute = std::numeric_limits<std::int64_t>::min();
  std::array<std::atomic<std::int64_t>, activity::kMinutes> stamp;
  std::array<std::array<std::atomic<std::uint64_t>, kResults>, activity::kMinutes> counts{};
  std::int64_t last = std::numeric_limits<std::int64_t>::min();  // owner only

  MinuteShard();
  void add(std::int64_t minute, HookResult result) {
    if (minute != last) roll(minute);
    auto& c = counts[bucketOf(minute)][static_cast<std::size_t>(result)];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Adds this shard's counts for the minutes newest - kMinutes + 1 .. newest
  // into `out` (oldest first).
  using Series = std::array<std::array<std::uint64_t, kResults>, activity::kMinutes>;
  void addInto(std::int64_t newest, Series& out) const;
  // Adds `other`'s buckets into this one (a thread that ends leaves its counts).
  void absorb(const MinuteShard& other);
  // Empties every bucket (tests).
  void reset();

  static std::size_t bucketOf(std::int64_t minute) {
    const auto n = static_cast<std::int64_t>(activity::kMinutes);
    return static_cast<std::size_t>(((minute % n) + n) % n);
  }

 private:
  void roll(std::int64_t minute);
  void clear(std::size_t bucket, std::int64_t minute);
};

// The clock the recorder reads instead of the wall clock, when set (tests).
// Empties the table, the rings and every minute counter (tests).
void forgetEverything();
// Forgets the recorded Logins (tests).
void forgetLogins();

// Runs f(table, now in Unix milliseconds) under the table's lock, once every
// event waiting in the threads' rings is in the table.
void withDrainedTable(const std::function<void(const SeenTable&, std::int64_t)>& f);
// Runs f(table) under the table's lock, without draining first. A reader that
// walks the whole table takes the lock once per slice of it, so that the drain
// and other readers wait at most one slice.
void withTable(const std::function<void(const SeenTable&)>& f);
// The minutes up to `newest` added up over every thread, and how many
// decisions were not listed under their name.
void readSeries(std::int64_t newest, MinuteShard::Series& series, std::uint64_t& unrecorded);

}  // namespace orvane::activity_detail
