// The bounded table of seen names and the per-minute counters of one thread.
#include <algorithm>

#include "plugin/activity/detail.h"

namespace orvane::activity_detail {

std::array<std::uint64_t, kNameResults> Seen::countsAt(std::int64_t nowStep) const {
  std::array<std::uint64_t, kNameResults> out{};
  for (std::size_t k = 0; k < kSteps; ++k) {
    const std::int64_t s = step - static_cast<std::int64_t>(k);
    if (s > nowStep || s <= nowStep - static_cast<std::int64_t>(kSteps)) continue;
    for (std::size_t r = 0; r < kNameResults; ++r) out[r] += counts[k][r];
  }
  return out;
}

SeenTable::SeenTable(std::size_t capacity) : capacity_(capacity) {
  entries_.reserve(capacity);
  index_.reserve(capacity);
}

const Seen* SeenTable::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void SeenTable::unlink(std::uint32_t i) {
  Seen& e = entries_[i];
  if (e.newer != Seen::kNone) entries_[e.newer].older = e.older; else newest_ = e.older;
  if (e.older != Seen::kNone) entries_[e.older].newer = e.newer; else oldest_ = e.newer;
  e.newer = e.older = Seen::kNone;
}

void SeenTable::pushNewest(std::uint32_t i) {
  Seen& e = entries_[i];
  e.newer = Seen::kNone;
  e.older = newest_;
  if (newest_ != Seen::kNone) entries_[newest_].newer = i;
  newest_ = i;
  if (oldest_ == Seen::kNone) oldest_ = i;
}

void SeenTable::record(std::string_view name, HookOp op, HookResult result, std::int64_t ms) {
  if (capacity_ == 0) return;
  std::uint32_t i;
  auto it = index_.find(name);
  if (it != index_.end()) {
    i = it->second;
    unlink(i);
  } else {
    if (entries_.size() < capacity_) {
      i = static_cast<std::uint32_t>(entries_.size());
      entries_.emplace_back();
    } else {
      i = oldest_;  // the least recently seen makes room
      unlink(i);
      index_.erase(entries_[i].name);
    }
    Seen& e = entries_[i];
    e.name.assign(name);
    e.firstMs = ms;
    e.lastMs = ms;
    e.step = floorDiv(ms, kStepMs);
    e.counts = {};
    index_.emplace(e.name, i);
  }
  pushNewest(i);

  Seen& e = entries_[i];
  // Records of several threads arrive out of order: the newest decision
  // stays the last one seen, the oldest the first.
  if (ms >= e.lastMs) {
    e.lastMs = ms;
    e.lastOp = op;
    e.lastResult = result;
  }
  e.firstMs = std::min(e.firstMs, ms);
  e.seq = ++seq_;
  const auto r = static_cast<std::size_t>(result);
  if (r >= kNameResults) return;
  const std::int64_t step = floorDiv(ms, kStepMs);
  if (step > e.step) {
    // Move the counts on by the steps that passed; those older than the
    // window fall off.
    const auto by = static_cast<std::size_t>(std::min<std::int64_t>(step - e.step, kSteps));
    std::move_backward(e.counts.begin(), e.counts.end() - static_cast<std::ptrdiff_t>(by), e.counts.end());
    std::fill(e.counts.begin(), e.counts.begin() + static_cast<std::ptrdiff_t>(by), std::array<std::uint32_t, kNameResults>{});
    e.step = step;
  }
  // A clock that stepped back puts the decision into the earlier step, while
  // that step is still held.
  const std::int64_t back = e.step - step;
  if (back < static_cast<std::int64_t>(kSteps)) ++e.counts[static_cast<std::size_t>(back)][r];
}

void SeenTable::restore(const Seen& from) {
  if (capacity_ == 0 || entries_.size() >= capacity_ || from.name.empty() || index_.count(from.name)) return;
  const auto i = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(from);
  Seen& e = entries_[i];
  e.newer = e.older = Seen::kNone;
  e.seq = ++seq_;
  index_.emplace(e.name, i);
  pushNewest(i);
}

MinuteShard::MinuteShard() { reset(); }

void MinuteShard::reset() {
  for (std::size_t b = 0; b < activity::kMinutes; ++b) clear(b, kNoMinute);
  last = std::numeric_limits<std::int64_t>::min();
}

void MinuteShard::clear(std::size_t bucket, std::int64_t minute) {
  // No minute while the counts change, so a reader that saw the old stamp
  // before and after its reads read the old counts; the new stamp is
  // published after the zeroed counts.
  stamp[bucket].store(kNoMinute, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (auto& c : counts[bucket]) c.store(0, std::memory_order_relaxed);
  stamp[bucket].store(minute, std::memory_order_release);
}

void MinuteShard::roll(std::int64_t minute) {
  if (minute < last) {
    // The clock stepped back: the minutes after this one are to come again,
    // so what was counted for them goes.
    for (std::size_t b = 0; b < activity::kMinutes; ++b)
      if (stamp[b].load(std::memory_order_relaxed) > minute) clear(b, kNoMinute);
  }
  const std::size_t b = bucketOf(minute);
  if (stamp[b].load(std::memory_order_relaxed) != minute) clear(b, minute);
  last = minute;
}

void MinuteShard::addInto(std::int64_t newest, Series& out) const {
  const auto n = static_cast<std::int64_t>(activity::kMinutes);
  for (std::int64_t k = 0; k < n; ++k) {
    const std::int64_t minute = newest - n + 1 + k;
    const std::size_t b = bucketOf(minute);
    if (stamp[b].load(std::memory_order_acquire) != minute) continue;
    std::array<std::uint64_t, kResults> read{};
    for (std::size_t r = 0; r < kResults; ++r) read[r] = counts[b][r].load(std::memory_order_relaxed);
    // The owner moved the bucket on to another minute meanwhile: its counts
    // are no longer this minute's.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (stamp[b].load(std::memory_order_relaxed) != minute) continue;
    for (std::size_t r = 0; r < kResults; ++r) out[static_cast<std::size_t>(k)][r] += read[r];
  }
}

void MinuteShard::absorb(const MinuteShard& other) {
  for (std::size_t b = 0; b < activity::kMinutes; ++b) {
    const std::int64_t theirs = other.stamp[b].load(std::memory_order_relaxed);
    if (theirs == kNoMinute) continue;
    const std::int64_t mine = stamp[b].load(std::memory_order_relaxed);
    if (theirs < mine) continue;
    if (theirs > mine) clear(b, theirs);
    for (std::size_t r = 0; r < kResults; ++r) {
      auto& c = counts[b][r];
      c.store(c.load(std::memory_order_relaxed) + other.counts[b][r].load(std::memory_order_relaxed),
              std::memory_order_relaxed);
    }
  }
}

}  // namespace orvane::activity_detail
