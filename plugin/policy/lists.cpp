// The policy collections in memory and the face over them: the hook's
// verdict and queries, the list replies, the edits, and the changes a store
// brings from elsewhere.
#include "plugin/policy/lists.h"

#include "plugin/base/clock.h"
#include "plugin/base/json.h"
#include "plugin/base/text.h"
#include "plugin/policy/policy.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace orvane {

namespace pd = policy_detail;

namespace policy_detail {

namespace {

// The installed store, owned here; read through `current`, which changes
// only while every collection's queue is held (usePolicyStore), so that no
// batch or load uses a store that goes.
std::unique_ptr<PolicyStore> installed;
// Null until a store is installed, and null again after usePolicyStore is given an empty pointer;
// store() then falls back to the file store.
std::atomic<PolicyStore*> current{nullptr};

}  // namespace

// The acquire pairs with the release in usePolicyStore, so a thread that sees a new pointer also
// sees the finished store behind it. The reference is good only while the caller holds a
// collection's queue, since an installed store can be destroyed once all the queues are free.
PolicyStore& store() {
  PolicyStore* s = current.load(std::memory_order_acquire);
  return s ? *s : fileStore();
}

std::atomic<void (*)()>& afterCommitForTesting() {
  static std::atomic<void (*)()> hook{nullptr};
  return hook;
}

// Built on first use, so other static objects can call it whatever order they are initialised in.
BlockedOwner& blockedList() {
  static BlockedOwner o;
  return o;
}

ExpiryOwner& expiryList() {
  static ExpiryOwner o;
  return o;
}

void BlockedTraits::finish(ListRead<NoValue>& e) { finishBlockedEntries(e); }
void ExpiryTraits::finish(ListRead<ExpiryValue>& e) { finishExpiryEntries(e, false); }

// The two optionals say different things: an empty outer one skips the change, an empty inner one
// removes the entry, and a filled inner one sets the date.
std::optional<std::optional<ExpiryValue>> ExpiryTraits::valueOf(const ExpiryChange& c) {
  // Without in_place the nullopt would empty the outer optional, and a removal would turn into a
  // skip.
  if (c.date.empty()) return std::optional<std::optional<ExpiryValue>>(std::in_place, std::nullopt);
  std::optional<ExpiryValue> v = expiryValueOf(c.date);
  if (!v) {
    logWarning("expiry change of " + quote(c.name) + " skipped: unusable date " + quote(c.date));
    return std::nullopt;
  }
  return std::optional<std::optional<ExpiryValue>>(std::in_place, v);
}

// Copies the value out under the read lock: the pointer from find() leads into the table, which a
// later change may overwrite or replace.
std::optional<ExpiryValue> expiryOf(std::string_view name) {
  return expiryList().read([&](const ExpiryTable& t) {
    const ExpiryValue* v = t.find(name);
    return v ? std::optional<ExpiryValue>(*v) : std::nullopt;
  });
}

// An entry expires at the start of its own day. The dates compare as numbers, year first: an entry
// of 20250310 is still good on 20250309 and expired on 20250310. A name without an entry is not
// expired.
bool isExpiredAt(std::string_view name, std::time_t now) {
  std::optional<ExpiryValue> v = expiryOf(name);
  return v && todayAt(now) >= v->ymd;
}

}  // namespace policy_detail

// Only the store is exchanged; nothing here reloads the collections from the new one.
void usePolicyStore(std::unique_ptr<PolicyStore> s) {
  std::unique_ptr<PolicyStore> old;
  pd::blockedList().whileIdle([&] {
    pd::expiryList().whileIdle([&] {
      pd::settings().whileIdle([&] {
        pd::usersList().whileIdle([&] {
          // The old store moves out first, so the next assignment destroys nothing while the
          // queues are held, and `current` still points to a live object until it is changed.
          old = std::move(pd::installed);
          pd::installed = std::move(s);
          pd::current.store(pd::installed.get(), std::memory_order_release);
        });
      });
    });
  });
  // Destroyed outside the queues: its end may wait on its own threads.
}

// ---- Queries

AdmitVerdict admit(std::string_view name) {
  // The block list comes first, so a blocked name gets that verdict whatever its date. Each list
  // is read under its own lock, so an edit in force between the two reads may show in one and not
  // the other.
  AdmitVerdict v;
  if (isBlocked(name)) {
    v.decision = AdmitDecision::Blocked;
    return v;
  }
  const bool allowlistOnly = pd::settings().on();
  std::optional<pd::ExpiryValue> entry = pd::expiryOf(name);
  if (!entry) {
    // With the flag on, having an expiry entry is what lets a name in. A name whose entry has run
    // out is still reported as expired, not as not allowed.
    if (allowlistOnly) v.decision = AdmitDecision::NotAllowed;
    return v;
  }
  // Uses the copy already read instead of isExpired(), so the date reported is the one that was
  // compared.
  if (pd::todayAt(clock::wallSeconds()) >= entry->ymd) {
    v.decision = AdmitDecision::Expired;
    v.expiredOn = entry->ymd;
  }
  return v;
}

// The text is not null-terminated; `size` gives its length. The longest is 17 bytes of "Proxy
// Expired on " and 10 of date, so `text` must hold at least 27.
AdmitVerdict::Reason AdmitVerdict::reason() const {
  Reason r;
  auto put = [&r](std::string_view t) {
    std::memcpy(r.text, t.data(), t.size());
    r.size = static_cast<std::uint8_t>(t.size());
  };
  switch (decision) {
    case AdmitDecision::Allow: break;
    case AdmitDecision::Blocked: put("Proxy Blocked"); break;
    case AdmitDecision::NotAllowed: put("Proxy not allowed"); break;
    case AdmitDecision::Expired: {
      put("Proxy Expired on ");
      pd::ExpiryValue e;
      e.ymd = expiredOn;
      pd::writeDateText(e, r.text + r.size);
      r.size += 10;
      break;
    }
  }
  return r;
}

// Matches byte for byte: unlike addBlocked, it does not trim the name.
bool isBlocked(std::string_view name) {
  return pd::blockedList().read([&](const pd::BlockedTable& t) { return t.contains(name); });
}

bool hasExpiryEntry(std::string_view name) {
  return pd::expiryList().read([&](const pd::ExpiryTable& t) { return t.contains(name); });
}

bool isExpired(std::string_view name) { return pd::isExpiredAt(name, clock::wallSeconds()); }

std::string getExpiryDateStr(std::string_view name) {
  std::optional<pd::ExpiryValue> v = pd::expiryOf(name);
  return v ? pd::dateText(v->date()) : "";
}

bool getExpiryAllowlistOnly() { return pd::settings().on(); }

// The two lists are read one after the other, so the counts may belong to slightly different
// moments.
PolicyCounts policyCounts() {
  PolicyCounts c;
  c.blocked = pd::blockedList().read([](const pd::BlockedTable& t) { return t.size(); });
  const std::uint32_t today = pd::todayAt(clock::wallSeconds());
  const std::uint32_t weekOut = pd::ymdAfter(today, 7);
  pd::expiryList().read([&](const pd::ExpiryTable& t) {
    c.expiry = t.size();
    t.forEachSorted([&](std::string_view, const pd::ExpiryValue& v) {
      // With today 20250310 and weekOut 20250317, an entry of the 10th counts as expired, the 11th
      // to the 17th as expiring soon, and the 18th as neither.
      if (today >= v.ymd) ++c.expired;
      else if (v.ymd <= weekOut) ++c.expiringSoon;
    });
  });
  return c;
}

// ---- Lists

std::string blockedListJSON() {
  std::string out;
  pd::blockedList().read([&](const pd::BlockedTable& t) {
    // Three bytes a name cover its quotes and comma, and the sixteenth is slack for escapes. For
    // 1000 names of 20000 bytes this gives 16 + 20000 + 1250 + 3000 = 24266; a longer text just
    // makes the string grow.
    out.reserve(16 + t.nameBytes() + t.nameBytes() / 16 + t.size() * 3);
    out += "{\"names\":[";
    bool first = true;
    t.forEachSorted([&](std::string_view n, const pd::NoValue&) {
      if (!first) out.push_back(',');
      first = false;
      json::appendQuoted(out, n);
    });
  });
  out += "]}\n";
  return out;
}

std::string expiryListJSON(bool detailed) {
  std::string out;
  pd::expiryList().read([&](const pd::ExpiryTable& t) {
    out.reserve(64 + t.nameBytes() + t.nameBytes() / 16 + t.size() * (detailed ? 50 : 36));
    out += "{\"items\":[";
    bool first = true;
    t.forEachSorted([&](std::string_view n, const pd::ExpiryValue& v) {
      out += first ? "{\"Name\":" : ",{\"Name\":";
      first = false;
      json::appendQuoted(out, n);
      char date[10];
      pd::writeDateText(v, date);
      out += ",\"Expiry\":\"";
      out.append(date, sizeof date);
      if (detailed) {
        out += "\",\"Version\":";
        // The same number as ExpiryTraits::versionOf gives for the entry.
        out += std::to_string(v.ymd);
        out += '}';
      } else {
        out += "\"}";
      }
    });
  });
  if (!detailed) {
    out += "]}\n";
    return out;
  }
  // Taken from the same clock and todayAt() as the verdicts, so a reader can tell expired items by
  // the day the hook goes by.
  out += "],\"today\":\"";
  pd::ExpiryValue today;
  today.ymd = pd::todayAt(clock::wallSeconds());
  char date[10];
  pd::writeDateText(today, date);
  out.append(date, sizeof date);
  out += '"';
  if (std::string zone = expiryTimeZone(); !zone.empty()) {
    out += ",\"timeZone\":";
    json::appendQuoted(out, zone);
  }
  out += "}\n";
  return out;
}

// ---- Edits

namespace {

using BlockedEdit = pd::BlockedOwner::Edit;
using ExpiryEdit = pd::ExpiryOwner::Edit;

EditResult refused() { return {EditStatus::Refused, {}}; }

}  // namespace

EditResult addBlocked(std::string_view name, EditVersion version) {
  std::string n = trimSpace(name);
  if (!usableName(n)) return refused();
  // The fields are filled by position: kind, name, new name, value and so on, so a change to the
  // order in Edit must be carried to every submit here.
  return pd::blockedList().submit({BlockedEdit::Kind::Put, std::move(n), {}, {}, {}, false, false, version, {}});
}

// The name is neither trimmed nor checked, so a listed name that addBlocked would refuse can still
// be removed.
EditResult removeBlocked(std::string_view name, EditVersion version) {
  return pd::blockedList().submit({BlockedEdit::Kind::Remove, std::string(name), {}, {}, {}, false, false, version, {}});
}

EditResult renameBlocked(std::string_view oldName, std::string_view newName, EditVersion version) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  if (from.empty() || !usableName(to)) return refused();
  if (from == to && !version) return {};
  if (from == to) {
    // Nothing to save; still told when the name is no longer as it was shown.
    const bool listed = isBlocked(from);
    // Versions as in BlockedTraits::versionOf: if the caller saw the name listed (1) and it has
    // since been removed (0), the answer is Stale with an empty shown value.
    if (*version != (listed ? 1u : 0u)) return {EditStatus::Stale, {}, listed ? "blocked" : ""};
    return {EditStatus::Done, {}, listed ? "blocked" : ""};
  }
  return pd::blockedList().submit(
      {BlockedEdit::Kind::Move, std::move(from), std::move(to), {}, {}, false, false, version, {}});
}

EditResult addExpiry(std::string_view name, std::string_view dateStr, EditVersion version) {
  std::string n = trimSpace(name);
  if (!usableName(n)) return refused();
  auto v = pd::expiryValueOf(trimSpace(dateStr));
  if (!v) return refused();
  return pd::expiryList().submit({ExpiryEdit::Kind::Put, std::move(n), {}, *v, {}, false, false, version, {}});
}

EditResult removeExpiry(std::string_view name, EditVersion version) {
  return pd::expiryList().submit({ExpiryEdit::Kind::Remove, std::string(name), {}, {}, {}, false, false, version, {}});
}

// Equal names get no shortcut as in renameBlocked, because the date may still differ; the edit
// then moves the name onto itself with the new date.
EditResult updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr,
                        EditVersion version) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  std::string date = trimSpace(dateStr);
  if (from.empty() || !usableName(to) || date.empty()) return refused();
  auto v = pd::expiryValueOf(date);
  if (!v) return refused();
  return pd::expiryList().submit(
      {ExpiryEdit::Kind::Move, std::move(from), std::move(to), *v, {}, false, false, version, {}});
}

// Returns the commit's error text, empty on success, instead of an EditResult.
std::string saveExpiryAllowlistOnly(bool on) { return pd::settings().submit(on); }

// ---- Changes from elsewhere

void applyBlockedChanges(const std::vector<BlockedChange>& changes) { pd::blockedList().apply(changes); }
// An empty date in a change stands for a removed entry, the form ExpiryTraits::changeOf writes.
void applyExpiryChanges(const std::vector<ExpiryChange>& changes) { pd::expiryList().apply(changes); }
void applyAllowlistOnly(bool on) { pd::settings().apply(on); }

}  // namespace orvane
