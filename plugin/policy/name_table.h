// The compact layout of a policy collection: every name stored once in one
// character arena, an open-addressing hash index over them for the hook's
// lookups, and the ids in name order so lists and files are written without
// sorting. Readers hold the collection's read lock; the one writer of a
// collection (the thread that saves a batch of edits, or a load) plans a change
// without the lock and applies it under the write lock in a few small steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/policy/entries.h"

namespace orvane::policy_detail {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages, so filling a buffer of tens of megabytes takes a few page
// faults instead of thousands. Harmless where the kernel does not do it.
void adviseHugePages(const void* p, std::size_t bytes);

template <class T>
void reserveLarge(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

template <class V>
class NameTable {
 public:
  // A change of several names, sorted by name without duplicates: each name
  // gets the value given, or leaves the table when it has none.
  using Delta = std::vector<std::pair<std::string, std::optional<V>>>;

  std::size_t size() const { return order_.size(); }

  // The value of the name, or null when it is not listed.
  const V* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hashOf(name);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if (static_cast<std::uint32_t>(s >> 32) == tag) {
        const std::uint32_t id = static_cast<std::uint32_t>(s) - 1;
        if (nameOf(id) == name) return &values_[id];
      }
    }
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Calls f(name, value) for every entry in ascending byte order of names.
  template <class F>
  void forEachSorted(F&& f) const {
    for (std::uint32_t id : order_) f(nameOf(id), values_[id]);
  }

  // Calls f(name, value) for the entries of the table with `delta` applied,
  // in ascending byte order, without changing the table.
  template <class F>
  void forEachMerged(const Delta& delta, F&& f) const {
    std::size_t i = 0, j = 0;
    const std::size_t n = order_.size(), m = delta.size();
    while (i < n || j < m) {
      if (j == m) {
        f(nameOf(order_[i]), values_[order_[i]]);
        ++i;
        continue;
      }
      const std::string& dn = delta[j].first;
      if (i < n) {
        std::string_view tn = nameOf(order_[i]);
        if (tn < dn) {
          f(tn, values_[order_[i]]);
          ++i;
          continue;
        }
        if (tn == dn) ++i;  // replaced or removed by the delta
      }
      if (delta[j].second) f(std::string_view(dn), *delta[j].second);
      ++j;
    }
  }

  // Bytes of all names, for sizing the texts written from the table.
  std::size_t nameBytes() const { return liveBytes_; }

  // A table over names that lie in `text` (refs[i] says where), sorted by
  // name and unique, with values[i] the value of name i. The three buffers
  // become the table's own, so neither the names nor their places are copied;
  // their spare capacity is the room the table grows into.
  static NameTable adopt(std::vector<char>&& text, std::vector<NameRef>&& refs, std::vector<V>&& values) {
    NameTable t;
    const std::size_t n = refs.size();
    t.arena_ = std::move(text);
    t.refs_ = std::move(refs);
    t.values_ = std::move(values);
    t.values_.resize(n);
    // Room for additions without a rebuild, as build() leaves it; the
    // reader's estimate usually gives it already.
    const std::size_t room = n + n / 2 + 64;
    if (t.refs_.capacity() < room) t.refs_.reserve(room);
    if (t.values_.capacity() < t.refs_.capacity()) t.values_.reserve(t.refs_.capacity());
    reserveLarge(t.order_, n);
    for (std::size_t i = 0; i < n; ++i) {
      t.order_.push_back(static_cast<std::uint32_t>(i));
      t.liveBytes_ += t.refs_[i].len;
    }
    t.garbageBytes_ = t.arena_.size() - t.liveBytes_;
    t.buildSlots();
    return t;
  }

  // A table of entries that are sorted by name and unique.
  static NameTable build(const std::vector<NamedValue<V>>& sorted) {
    NameTable t;
    std::size_t bytes = 0;
    for (const auto& e : sorted) bytes += e.name.size();
    // Room to grow: pages never written are never resident.
    reserveLarge(t.arena_, bytes + bytes / 2 + 4096);
    reserveLarge(t.refs_, sorted.size() + sorted.size() / 2 + 64);
    reserveLarge(t.values_, sorted.size() + sorted.size() / 2 + 64);
    reserveLarge(t.order_, sorted.size());
    for (const auto& e : sorted) {
      t.refs_.push_back({static_cast<std::uint32_t>(t.arena_.size()), static_cast<std::uint32_t>(e.name.size())});
      t.arena_.insert(t.arena_.end(), e.name.begin(), e.name.end());
      t.values_.push_back(e.value);
      t.order_.push_back(static_cast<std::uint32_t>(t.order_.size()));
    }
    t.liveBytes_ = bytes;
    t.buildSlots();
    return t;
  }

  // What applying a delta takes: either a whole new table (when a buffer must
  // grow or the arena holds too many removed names), or a handful of small
  // steps and the new name order.
  struct Plan {
    std::optional<NameTable> replacement;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> removals;                  // ids
    std::vector<std::pair<std::uint32_t, V>> updates;     // id, new value
    std::vector<std::pair<std::uint32_t, std::size_t>> additions;  // new id, index in delta
    std::size_t reused = 0;  // ids taken from the free list
  };

  // Heavy part of a change, run by the only writer without the read lock.
  Plan plan(const Delta& delta) const {
    Plan p;
    std::size_t addBytes = 0, removedBytes = 0;
    std::vector<std::pair<std::size_t, std::size_t>> addAt;  // position in order_, delta index
    std::vector<std::size_t> removeAt;                      // positions in order_
    for (std::size_t k = 0; k < delta.size(); ++k) {
      const auto& [name, value] = delta[k];
      auto pos = lowerBound(name);
      bool present = pos < order_.size() && nameOf(order_[pos]) == name;
      if (present) {
        std::uint32_t id = order_[pos];
        if (value) {
          p.updates.emplace_back(id, *value);
        } else {
          p.removals.push_back(id);
          removeAt.push_back(pos);
          removedBytes += refs_[id].len;
        }
      } else if (value) {
        addAt.emplace_back(pos, k);
        addBytes += name.size();
      }
    }
    const std::size_t newCount = order_.size() - p.removals.size() + addAt.size();
    const std::size_t newIds = addAt.size() > free_.size() ? addAt.size() - free_.size() : 0;
    const std::size_t garbage = garbageBytes_ + removedBytes;
    const bool rebuild = arena_.size() + addBytes > arena_.capacity() ||
                         refs_.size() + newIds > refs_.capacity() ||
                         newCount * 4 > slots_.size() * 3 ||
                         garbage > (liveBytes_ - removedBytes + addBytes) + (1u << 20) ||
                         arena_.size() + addBytes > 0xFFFFFFFFu;
    if (rebuild) {
      std::vector<NamedValue<V>> merged;
      merged.reserve(newCount);
      forEachMerged(delta, [&](std::string_view n, const V& v) { merged.push_back({n, v}); });
      p.replacement = build(merged);
      p.updates.clear();
      p.removals.clear();
      return p;
    }
    // Ids for the additions: free ones first, then new ones at the end.
    std::vector<std::uint32_t> addIds;
    addIds.reserve(addAt.size());
    for (std::size_t k = 0; k < addAt.size(); ++k) {
      if (k < free_.size()) {
        addIds.push_back(free_[free_.size() - 1 - k]);
        ++p.reused;
      } else {
        addIds.push_back(static_cast<std::uint32_t>(refs_.size() + (k - free_.size())));
      }
      p.additions.emplace_back(addIds.back(), addAt[k].second);
    }
    // The new order: old ids without the removed ones, each addition put in
    // before the first name above it (both position lists are ascending).
    reserveLarge(p.order, newCount);
    std::size_t a = 0, r = 0;
    for (std::size_t pos = 0;; ++pos) {
      while (a < addAt.size() && addAt[a].first == pos) p.order.push_back(addIds[a++]);
      if (pos == order_.size()) break;
      if (r < removeAt.size() && removeAt[r] == pos) {
        ++r;
        continue;
      }
      p.order.push_back(order_[pos]);
    }
    return p;
  }

  // Light part of a change, under the write lock. What the table gives up
  // stays in the plan, to be freed after the lock is released.
  void apply(Plan& p, const Delta& delta) {
    if (p.replacement) {
      std::swap(*this, *p.replacement);
      return;
    }
    for (std::uint32_t id : p.removals) {
      eraseSlot(id);
      garbageBytes_ += refs_[id].len;
      liveBytes_ -= refs_[id].len;
      refs_[id] = {0, 0};
    }
    for (auto& [id, v] : p.updates) values_[id] = v;
    free_.resize(free_.size() - p.reused);
    for (auto& [id, k] : p.additions) {
      const std::string& name = delta[k].first;
      NameRef ref{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(name.size())};
      arena_.insert(arena_.end(), name.begin(), name.end());  // within capacity: no move
      if (id == refs_.size()) {
        refs_.push_back(ref);
        values_.push_back(*delta[k].second);
      } else {
        refs_[id] = ref;
        values_[id] = *delta[k].second;
      }
      liveBytes_ += name.size();
      insertSlot(id, hashOf(name));
    }
    for (std::uint32_t id : p.removals) free_.push_back(id);
    order_.swap(p.order);
  }

 private:
  static std::uint64_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

  std::string_view nameOf(std::uint32_t id) const {
    const NameRef& r = refs_[id];
    return {arena_.data() + r.off, r.len};
  }

  // First position in the name order whose name is not less than `name`.
  std::size_t lowerBound(std::string_view name) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), name,
                               [this](std::uint32_t id, std::string_view n) { return nameOf(id) < n; });
    return static_cast<std::size_t>(it - order_.begin());
  }

  void buildSlots() {
    std::size_t cap = 16;
    while (cap < order_.size() * 2) cap *= 2;
    std::vector<std::uint64_t>().swap(slots_);
    reserveLarge(slots_, cap);
    slots_.assign(cap, 0);
    // The slots of a large table lie far apart in memory: each one's cache
    // line is fetched a few names ahead of its insertion, so the waits for
    // memory overlap instead of adding up.
    constexpr std::size_t kAhead = 16;
    std::uint64_t ahead[kAhead];
    const std::size_t n = order_.size(), mask = cap - 1;
    for (std::size_t k = 0; k < n + kAhead; ++k) {
      if (k >= kAhead) insertSlot(order_[k - kAhead], ahead[(k - kAhead) % kAhead]);
      if (k < n) {
        const std::uint64_t h = hashOf(nameOf(order_[k]));
        ahead[k % kAhead] = h;
        __builtin_prefetch(&slots_[h & mask], 1);
      }
    }
  }

  void insertSlot(std::uint32_t id, std::uint64_t h) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (h & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(id) + 1);
  }

  // Removes the id's slot and shifts the rest of its cluster back, so lookups
  // never need tombstones.
  void eraseSlot(std::uint32_t id) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hashOf(nameOf(id)) & mask;
    while (static_cast<std::uint32_t>(slots_[i]) != id + 1) i = (i + 1) & mask;
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      std::size_t home = hashOf(nameOf(static_cast<std::uint32_t>(slots_[j]) - 1)) & mask;
      // Move j into the hole when its home is not in (hole, j].
      bool between = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!between) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = 0;
  }

  std::vector<char> arena_;
  std::vector<NameRef> refs_;       // by id; removed ids are {0, 0}
  std::vector<V> values_;           // by id
  std::vector<std::uint64_t> slots_;  // hash tag << 32 | (id + 1); 0 is empty
  std::vector<std::uint32_t> order_;  // live ids in ascending name order
  std::vector<std::uint32_t> free_;   // removed ids, reused by additions
  std::size_t liveBytes_ = 0;
  std::size_t garbageBytes_ = 0;
};

}  // namespace orvane::policy_detail
