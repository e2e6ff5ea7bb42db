// The owner of one policy list in memory: its table, the read/write lock the
// queries take, and the edit queue through which every change passes. A batch
// of edits is checked against the list as the edits before it leave it,
// committed to the store once, and put in force only when the store took it.
// Loads, reloads and changes from elsewhere take the queue for themselves, so
// the thread that holds the queue is the list's only writer and reads the
// table without the lock. A batch the store took but memory could not take in
// (out of memory while planning the change) is kept as it stands and put in
// force before anything else changes the list. What differs between the block
// list and the expiry list is in their Traits (lists.cpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/edit_queue.h"
#include "plugin/policy/store.h"

namespace orvane::policy_detail {

// The store every collection uses (the files unless another was installed).
PolicyStore& store();

// Test hook: when set, called after each commit the store took, before the
// batch is put in force (a throw there stands for memory running out).
std::atomic<void (*)()>& afterCommitForTesting();

template <class Traits>
class ListOwner {
 public:
  using V = typename Traits::Value;
  using Table = NameTable<V>;
  using Entries = ListRead<V>;
  using Change = typename Traits::Change;

  // One edit, waiting for its batch: put `name` with `value`, remove it, or
  // move it to `to` with `value` (refused when `name` is not listed or `to`
  // is another listed name). With `version`, it holds only while `name` is
  // still that version of its entry (Traits::versionOf), else it is Stale.
  struct Edit {
    enum class Kind { Put, Remove, Move } kind;
    std::string name;
    std::string to;
    V value{};
    EditResult result;
    bool answered = false;
    bool done = false;
    std::optional<std::uint32_t> version;
    std::string found;  // `name`'s entry at the edit's turn (Traits::shownAs)
    void answer(EditResult r) {
      result = std::move(r);
      result.previous = found;
      answered = true;
    }
    // The batch threw before this edit's commit was done.
    void failed(const char* why) {
      if (!answered) answer({EditStatus::Failed, why});
    }
  };

  ListOwner() : queue_([this](std::vector<Edit*>& b) { runBatch(b); }, [] { store().idle(Traits::kCollection); }) {}

  // Calls f(table) under the read lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(table_);
  }

  [[nodiscard]] EditResult submit(Edit e) {
    queue_.submit(e);
    return e.result;
  }

  // The start-up load: read from the store and put in place.
  void loadAtStart() {
    Entries e;
    LoadResult r = Traits::load(store(), true, e);
    putInPlace(e, r);
  }

  // Puts a load's entries in force and logs its warnings.
  void putInPlace(Entries& e, LoadResult& r) {
    ExclusiveUse use(queue_);
    for (const std::string& w : r.warnings) logWarning(w);
    Table fresh = tableOf(e);
    swapIn(fresh);
    forgetUnapplied();  // the load holds it
  }

  // A reload: the line that says what it did.
  LoadReport reload() {
    ExclusiveUse use(queue_);
    const std::size_t had = table_.size();
    Entries e;
    LoadResult r = Traits::load(store(), false, e);
    for (const std::string& w : r.warnings) logWarning(w);
    if (r.kept && r.missing && had == 0) {
      // No file yet and nothing in force: as quiet as the start.
      return {std::string("reload: no ") + Traits::kNoun + " at " + r.from + "; the list stays empty"};
    }
    if (r.kept) {
      settleQuietly();
      return {std::string("reload: kept the ") + Traits::kNoun + " (" + std::to_string(had) + " " + Traits::kUnit +
                  "): " + r.why,
              false};
    }
    Table fresh = tableOf(e);
    e = Entries();
    const std::size_t now = fresh.size();
    swapIn(fresh);
    forgetUnapplied();  // the store held it, so the load did
    return {std::string("reload: ") + Traits::kNoun + " from " + r.from + ": " + std::to_string(now) + " " + Traits::kUnit};
  }

  // Changes from elsewhere, in force in memory only.
  void apply(const std::vector<Change>& changes) {
    std::map<std::string, std::optional<V>, std::less<>> after;
    for (const Change& c : changes) {
      std::optional<std::optional<V>> v = Traits::valueOf(c);
      if (v) after[c.name] = *v;
    }
    ExclusiveUse use(queue_);
    // What came later wins over a batch of this host not yet in force.
    std::erase_if(unapplied_, [&](const auto& n) { return after.contains(n.first); });
    settleQuietly();
    typename Table::Delta delta(after.begin(), after.end());
    applyDelta(delta);
  }

  // Writes the list as it stands, whole, to `s` (the files as the snapshot of
  // a shared store).
  EditResult writeWhole(PolicyStore& s) {
    ExclusiveUse use(queue_);
    settleQuietly();
    std::size_t count = table_.size(), bytes = table_.nameBytes();
    for (const auto& [name, v] : unapplied_) countChange(name, v.has_value(), count, bytes);
    return Traits::commit(s, {}, After(table_, unapplied_, count, bytes));
  }

  // Edits waiting behind the batch that runs.
  std::size_t waiting() { return queue_.waiting(); }

  // Calls f() with the queue held: no batch, reload or change from
  // elsewhere of this list runs meanwhile.
  template <class F>
  void whileIdle(F&& f) {
    ExclusiveUse use(queue_);
    f();
  }

  void reset() {
    ExclusiveUse use(queue_);
    Table empty;
    swapIn(empty);
    forgetUnapplied();
  }

 private:
  // The list once a batch is in force, as the store sees it.
  class After : public Traits::View {
   public:
    After(const Table& t, const typename Table::Delta& d, std::size_t count, std::size_t bytes)
        : t_(t), d_(d), count_(count), bytes_(bytes) {}
    std::size_t size() const override { return count_; }
    std::size_t nameBytes() const override { return bytes_; }
    void forEach(const typename Traits::Visit& f) const override {
      t_.forEachMerged(d_, [&](std::string_view n, const V& v) { Traits::visit(f, n, v); });
    }

   private:
    const Table& t_;
    const typename Table::Delta& d_;
    std::size_t count_, bytes_;
  };

  static Table tableOf(Entries& e) {
    if (!e.ready) Traits::finish(e);
    if (e.size() == 0) return Table();  // no index to probe: a lookup ends at once
    return Table::adopt(std::move(e.text), std::move(e.refs), std::move(e.values));
  }

  void swapIn(Table& fresh) {
    {
      std::unique_lock lock(mu_);
      std::swap(table_, fresh);
    }
    changedInForce(Traits::kCollection);
  }

  // Planning allocates and may throw, leaving the table as it was; applying
  // does not.
  void applyDelta(const typename Table::Delta& delta) {
    typename Table::Plan plan = table_.plan(delta);
    {
      std::unique_lock lock(mu_);
      table_.apply(plan, delta);
    }
    changedInForce(Traits::kCollection);
  }

  // The count and name bytes of the table as `name` is listed or not.
  void countChange(const std::string& name, bool listed, std::size_t& count, std::size_t& bytes) const {
    const bool was = table_.contains(name);
    if (listed && !was) {
      ++count;
      bytes += name.size();
    } else if (!listed && was) {
      --count;
      bytes -= name.size();
    }
  }

  // Puts in force the batch the store took and memory did not. Throws as
  // applyDelta does, keeping it.
  void settle() {
    if (unapplied_.empty()) return;
    applyDelta(unapplied_);
    forgetUnapplied();
    try {
      logLine(std::string("the last saved ") + Traits::kNoun + " edits are in force now");
    } catch (...) {
    }
  }
  // settle(), kept for a later turn when memory is still short.
  void settleQuietly() noexcept {
    try {
      settle();
    } catch (...) {
    }
  }
  void forgetUnapplied() noexcept { typename Table::Delta().swap(unapplied_); }

  void runBatch(std::vector<Edit*>& batch) {
    // Each edit changes at most two names.
    const std::size_t most = store().mostChangesAtOnce();
    if (most && batch.size() * 2 > most) {
      const std::size_t step = std::max<std::size_t>(1, most / 2);
      for (std::size_t i = 0; i < batch.size(); i += step) {
        std::vector<Edit*> part(batch.begin() + i, batch.begin() + std::min(batch.size(), i + step));
        commitBatch(part);
      }
      return;
    }
    commitBatch(batch);
  }

  void commitBatch(std::vector<Edit*>& batch) {
    // A save writes the list as memory has it: what an earlier save left out
    // of memory goes in first (a throw here fails the batch, nothing saved).
    settle();
    std::map<std::string, std::optional<V>, std::less<>> after;  // name -> value after the batch
    std::set<std::string, std::less<>> guarded;                  // names a rename needs as they are
    std::set<std::string, std::less<>> checked;                  // names an edit needs at its version
    auto listed = [&](const std::string& n) {
      auto it = after.find(n);
      return it != after.end() ? it->second.has_value() : table_.contains(n);
    };
    auto entryOf = [&](const std::string& n) -> const V* {
      auto it = after.find(n);
      if (it != after.end()) return it->second ? &*it->second : nullptr;
      return table_.find(n);
    };
    std::vector<Edit*> accepted;
    for (Edit* e : batch) {
      const V* now = entryOf(e->name);
      e->found = Traits::shownAs(now);
      if (e->version) {
        if (*e->version != Traits::versionOf(now)) {
          e->answer({EditStatus::Stale, {}});
          continue;
        }
        if (!after.contains(e->name)) {
          // Unchanged in this batch so far: the store checks it too.
          guarded.insert(e->name);
          checked.insert(e->name);
        }
      }
      switch (e->kind) {
        case Edit::Kind::Put: after[e->name] = e->value; break;
        case Edit::Kind::Remove: after[e->name] = std::nullopt; break;
        case Edit::Kind::Move:
          if (!listed(e->name) || (e->to != e->name && listed(e->to))) {
            e->answer({EditStatus::Refused, {}});
            continue;
          }
          after[e->name] = std::nullopt;
          after[e->to] = e->value;
          guarded.insert(e->name);
          guarded.insert(e->to);
          break;
      }
      accepted.push_back(e);
    }
    if (accepted.empty()) return;

    typename Table::Delta delta;
    std::vector<Change> changes;
    delta.reserve(after.size());
    changes.reserve(after.size());
    std::size_t count = table_.size(), bytes = table_.nameBytes();
    for (auto& [name, v] : after) {
      countChange(name, v.has_value(), count, bytes);
      changes.push_back(Traits::changeOf(name, v));
      changes.back().guarded = guarded.contains(name);
      if constexpr (requires { changes.back().checked; }) changes.back().checked = checked.contains(name);
      delta.emplace_back(name, v);
    }
    PolicyStore& s = store();
    const auto t0 = std::chrono::steady_clock::now();
    EditResult r = Traits::commit(s, changes, After(table_, delta, count, bytes));
    if (r.status == EditStatus::Refused && accepted.size() > 1) {
      // A rename of the batch lost to a change made elsewhere: each edit
      // alone, so that only the ones that conflict are refused.
      for (Edit* e : accepted) {
        std::vector<Edit*> one{e};
        commitBatch(one);
      }
      return;
    }
    if (r.status == EditStatus::Refused) {  // nothing failed: the rename no longer applies
      for (Edit* e : accepted) {
        // An edit made on a version the store no longer holds.
        if (e->version && checked.contains(e->name)) e->answer({EditStatus::Stale, std::string(kChangedElsewhere)});
        else e->answer(r);
      }
      return;
    }
    metrics::countSave(collectionLabel(Traits::kCollection), static_cast<bool>(r));
    if (!r) {
      std::vector<std::string> ops;
      for (Edit* e : accepted) ops.push_back(describe(*e));
      logFailedSave(s.where(Traits::kCollection), ops, r.error);
      for (Edit* e : accepted) e->answer(r);
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    try {
      if (auto hook = afterCommitForTesting().load()) hook();
      applyDelta(delta);
    } catch (...) {
      // Saved but not in force. Kept (unapplied_ is empty: settled above),
      // so that no later save writes the list without it.
      unapplied_.swap(delta);
      for (Edit* e : accepted) e->answer({EditStatus::Saved, {}});
      try {
        logError(std::string("saved ") + std::to_string(accepted.size()) + " " + Traits::kNoun + " edits to " +
                 s.where(Traits::kCollection) +
                 " but could not put them in force (out of memory); they are put in force at the next edit or reload");
      } catch (...) {
      }
      return;
    }
    for (Edit* e : accepted) e->answer({});
    if (debugLog) {
      auto ms = [](auto a, auto b) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
      };
      debugLine("saved " + std::to_string(accepted.size()) + " " + Traits::kNoun + " edits to " +
                s.where(Traits::kCollection) + " in " + ms(t0, t1) + " ms, put in force in " +
                ms(t1, std::chrono::steady_clock::now()) + " ms");
    }
  }

  static std::string describe(const Edit& e) {
    switch (e.kind) {
      case Edit::Kind::Put: return "add " + quote(e.name) + Traits::valueText(e.value);
      case Edit::Kind::Remove: return "remove " + quote(e.name);
      case Edit::Kind::Move:
        return std::string(Traits::kMoveWord) + " " + quote(e.name) + " to " + quote(e.to) + Traits::valueText(e.value);
    }
    return "";
  }

  mutable std::shared_mutex mu_;
  Table table_;
  // A batch in the store and not in memory (see commitBatch); written by
  // the queue's holder only.
  typename Table::Delta unapplied_;
  EditQueue<Edit> queue_;
};

}  // namespace orvane::policy_detail
