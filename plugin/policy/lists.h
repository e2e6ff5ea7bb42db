// The three owners of the policy in memory: the block list, the expiry list
// (each a ListOwner with what sets it apart in its Traits) and the
// allowlist-only flag. Internal to the policy folder.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/policy/owner.h"

namespace orvane::policy_detail {

struct BlockedTraits {
  using Value = NoValue;
  using Change = BlockedChange;
  using View = BlockedView;
  using Visit = std::function<void(std::string_view)>;
  static constexpr PolicyCollection kCollection = PolicyCollection::Blocked;
  static constexpr const char* kNoun = "block list";
  static constexpr const char* kUnit = "names";
  static constexpr const char* kMoveWord = "rename";

  static LoadResult load(PolicyStore& s, bool atStart, ListRead<NoValue>& out) { return s.loadBlocked(atStart, out); }
  static EditResult commit(PolicyStore& s, const std::vector<Change>& c, const View& after) {
    return s.commitBlocked(c, after);
  }
  static void finish(ListRead<NoValue>& e);
  static std::string valueText(const NoValue&) { return ""; }
  static void visit(const Visit& f, std::string_view name, const NoValue&) { f(name); }
  static Change changeOf(const std::string& name, const std::optional<NoValue>& v) { return {name, v.has_value()}; }
  // A name's version: 1 while it is listed, 0 when it is not.
  static std::uint32_t versionOf(const NoValue* v) { return v ? 1 : 0; }
  static std::string shownAs(const NoValue* v) { return v ? "blocked" : ""; }
  static std::optional<std::optional<NoValue>> valueOf(const Change& c) {
    std::optional<NoValue> v;
    if (c.listed) v.emplace();
    return std::optional<std::optional<NoValue>>(std::in_place, v);
  }
};

struct ExpiryTraits {
  using Value = ExpiryValue;
  using Change = ExpiryChange;
  using View = ExpiryView;
  using Visit = std::function<void(std::string_view, std::string_view)>;
  static constexpr PolicyCollection kCollection = PolicyCollection::Expiry;
  static constexpr const char* kNoun = "expiry list";
  static constexpr const char* kUnit = "entries";
  static constexpr const char* kMoveWord = "update";

  static LoadResult load(PolicyStore& s, bool atStart, ListRead<ExpiryValue>& out) {
    return s.loadExpiry(atStart, out);
  }
  static EditResult commit(PolicyStore& s, const std::vector<Change>& c, const View& after) {
    return s.commitExpiry(c, after);
  }
  static void finish(ListRead<ExpiryValue>& e);
  static std::string valueText(const ExpiryValue& v) { return " " + dateText(v.date()); }
  static void visit(const Visit& f, std::string_view name, const ExpiryValue& v) {
    char date[10];
    writeDateText(v, date);
    f(name, std::string_view(date, sizeof date));
  }
  static Change changeOf(const std::string& name, const std::optional<ExpiryValue>& v) {
    return {name, v ? dateText(v->date()) : std::string()};
  }
  // An entry's version: its date as year * 10000 + month * 100 + day, 0
  // without an entry. The same on every host that holds the entry, and
  // after a restart.
  static std::uint32_t versionOf(const ExpiryValue* v) { return v ? v->ymd : 0; }
  static std::string shownAs(const ExpiryValue* v) { return v ? dateText(v->date()) : ""; }
  // Nothing (skip) for a date that does not parse.
  static std::optional<std::optional<ExpiryValue>> valueOf(const Change& c);
};

using BlockedOwner = ListOwner<BlockedTraits>;
using ExpiryOwner = ListOwner<ExpiryTraits>;

// The allowlist-only flag: read without a lock, changed through its own
// edit queue, in force once the store took it.
class SettingsOwner {
 public:
  struct Edit {
    bool on = false;
    std::string error;
    bool done = false;
    bool answered = false;
    void failed(const char* why) {
      if (!answered) error = why;
    }
  };
  SettingsOwner();
  bool on() const { return on_.load(std::memory_order_acquire); }
  void set(bool on) {
    on_.store(on, std::memory_order_release);
    changedInForce(PolicyCollection::Settings);
  }
  // The error of the commit, or "".
  std::string submit(bool on);
  void loadAtStart();
  LoadReport reload();
  void apply(bool on);
  // Calls f() with the queue held (see ListOwner::whileIdle).
  template <class F>
  void whileIdle(F&& f) {
    ExclusiveUse use(queue_);
    f();
  }

 private:
  void runBatch(std::vector<Edit*>& batch);
  std::atomic<bool> on_{false};
  EditQueue<Edit> queue_;
};

// Whether the users take part in the hook's decisions (usersInForce): kept
// by the one UsersOwner, at a fixed place so the hook reads it without going
// through usersList().
inline constinit std::atomic<bool> usersActive{false};

// The users and the users-only switch: one table of records under one
// read/write lock, one edit queue for both, a batch committed at once and put
// in force only when the store took it (users.cpp).
class UsersOwner {
 public:
  using Table = NameTable<UserPtr>;
  // Checked values of an add or an update: what the edit sets.
  struct Patch {
    std::optional<bool> disabled;
    std::optional<ExpiryValue> expiry;  // ymd 0 removes the date
    std::optional<std::vector<PortRange>> ports;
    std::optional<std::vector<std::string>> domains, subdomains;
    std::optional<std::string> note;
    void applyTo(UserRecord& u) const;
  };
  struct Edit {
    enum class Kind { Add, Update, Rotate, Remove, Switch } kind = Kind::Add;
    std::string name;
    Patch patch;
    std::array<unsigned char, 32> digest{};  // Add, Rotate
    bool on = false;                         // Switch
    EditResult result;
    std::string refusal;  // Refused: the operator's text
    bool answered = false;
    bool done = false;
    void answer(EditResult r, std::string why = {}) {
      result = std::move(r);
      refusal = std::move(why);
      answered = true;
    }
    void failed(const char* why) {
      if (!answered) answer({EditStatus::Failed, why});
    }
  };

  UsersOwner();

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(table_);
  }
  bool on() const { return on_.load(std::memory_order_acquire); }
  bool active() const { return usersActive.load(std::memory_order_acquire); }

  void submit(Edit& e) { queue_.submit(e); }
  void loadAtStart();
  LoadReport reload();
  void apply(const std::vector<UserChange>& changes);
  void applyOnly(bool on);
  EditResult writeWhole(PolicyStore& s);
  template <class F>
  void whileIdle(F&& f) {
    ExclusiveUse use(queue_);
    f();
  }
  void reset();

 private:
  class After;
  void runBatch(std::vector<Edit*>& batch);
  void commitBatch(std::vector<Edit*>& batch);
  void putInPlace(UserEntries& e, bool on);
  void applyDelta(const Table::Delta& delta);
  void settle();
  void setOn(bool on);
  void refreshActive() { usersActive.store(on_.load() || table_.size() > 0, std::memory_order_release); }

  mutable std::shared_mutex mu_;
  Table table_;
  Table::Delta unapplied_;  // saved and not yet in force (memory ran out)
  std::optional<bool> unappliedOn_;
  std::atomic<bool> on_{false};
  EditQueue<Edit> queue_;
};

UsersOwner& usersList();

BlockedOwner& blockedList();
ExpiryOwner& expiryList();
SettingsOwner& settings();

// The store of the policy files, in use when no other was installed.
PolicyStore& fileStore();

// The expiry entry of a name, read under the lock.
std::optional<ExpiryValue> expiryOf(std::string_view name);
// Whether the name's date has begun at `now`.
bool isExpiredAt(std::string_view name, std::time_t now);

}  // namespace orvane::policy_detail
