// The policy as a shared store hands it over: the store edits go to once it is
// installed, whole images swapped in at once, changes put in force in memory
// as the store reports them, and the files written from memory as the local
// snapshot the next start falls back on.
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"

#include <atomic>
#include <map>
#include <mutex>

namespace orvane {

namespace pd = policy_detail;

namespace {
// Null until usePolicyStore is called. The pointer is not owned: nothing here deletes the store.
// The release store pairs with the acquire load, so a thread that sees the pointer also sees the
// store as it was set up before the call.
std::atomic<PolicyStore*> store{nullptr};
}  // namespace

PolicyStore* pd::installedStore() { return store.load(std::memory_order_acquire); }
void usePolicyStore(PolicyStore* s) { store.store(s, std::memory_order_release); }

// Entries gathered in the order they were added, repeats included; replacePolicy settles the
// repeats.
struct PolicyImage::Data {
  pd::ListRead<pd::NoValue> blocked;
  pd::ListRead<pd::ExpiryValue> expiry;
};

PolicyImage::PolicyImage() : data(std::make_unique<Data>()) {}
// Defaulted here, where Data is a complete type, because destroying the owning pointer needs it.
PolicyImage::~PolicyImage() = default;
PolicyImage::PolicyImage(PolicyImage&&) noexcept = default;
PolicyImage& PolicyImage::operator=(PolicyImage&&) noexcept = default;

// A name with outer blanks is refused, not trimmed: " web" has 4 characters and trims to 3, so the
// sizes differ.
bool PolicyImage::addBlocked(std::string_view name) {
  if (!pd::usableName(name) || pd::trimmedView(name).size() != name.size()) return false;
  data->blocked.add(name);
  return true;
}

bool PolicyImage::addExpiry(std::string_view name, std::string_view date) {
  if (!pd::usableName(name) || pd::trimmedView(name).size() != name.size()) return false;
  // Parsed before anything is added, so a refused date leaves the image unchanged.
  auto v = pd::expiryValueOf(date);
  if (!v) return false;
  data->expiry.add(name, *v);
  return true;
}

std::size_t PolicyImage::blockedCount() const { return data->blocked.size(); }
std::size_t PolicyImage::expiryCount() const { return data->expiry.size(); }
std::string_view PolicyImage::blockedName(std::size_t i) const { return data->blocked.name(i); }
std::string_view PolicyImage::expiryName(std::size_t i) const { return data->expiry.name(i); }
std::string PolicyImage::expiryDate(std::size_t i) const { return pd::dateText(data->expiry.values[i].date()); }

// Consumes the image: its buffers move into the new tables, and the caller gets an empty image
// back.
void replacePolicy(PolicyImage& image) {
  pd::keepLastOfEachName(image.data->blocked);
  pd::keepLastOfEachName(image.data->expiry);
  auto& b = image.data->blocked;
  auto& e = image.data->expiry;
  pd::BlockedTable blocked = pd::BlockedTable::adopt(std::move(b.text), std::move(b.refs), std::move(b.values));
  pd::ExpiryTable expiry = pd::ExpiryTable::adopt(std::move(e.text), std::move(e.refs), std::move(e.values));
  {
    std::unique_lock lock(pd::blockedMu);
    // The tables are built before the lock, so queries wait only for the swap. The old table ends
    // up in the local and is freed on return, with the lock long released.
    std::swap(pd::blocked, blocked);
  }
  {
    // A query running between the two swaps can see the new block list beside the old expiry list.
    std::unique_lock lock(pd::expiryMu);
    std::swap(pd::expiry, expiry);
  }
  setExpiryAllowlistOnly(image.allowlistOnly);
  image = PolicyImage();
}

// Each list is copied under its own read lock, so a change landing between the copies may show in
// one part and not in another.
PolicyImage currentPolicy() {
  PolicyImage img;
  {
    std::shared_lock lock(pd::blockedMu);
    pd::blocked.forEachSorted([&](std::string_view n, const pd::NoValue&) { img.data->blocked.add(n); });
  }
  {
    std::shared_lock lock(pd::expiryMu);
    pd::expiry.forEachSorted([&](std::string_view n, const pd::ExpiryValue& v) { img.data->expiry.add(n, v); });
  }
  img.allowlistOnly = getExpiryAllowlistOnly();
  return img;
}

// False means at least one change was unusable; the others still take effect.
bool applyPolicyChanges(const std::vector<PolicyChange>& changes) {
  // The last change of a name counts; each collection changes under its lock
  // once for the whole list.
  std::map<std::string, std::optional<pd::NoValue>, std::less<>> blocked;
  // An empty optional removes the name, a value puts it.
  std::map<std::string, std::optional<pd::ExpiryValue>, std::less<>> expiry;
  std::optional<bool> flag;
  bool all = true;
  for (const PolicyChange& c : changes) {
    const bool usable = pd::usableName(c.name) && pd::trimmedView(c.name).size() == c.name.size();
    switch (c.kind) {
      case PolicyChange::Kind::Blocked:
        if (!usable) {
          all = false;
          break;
        }
        blocked[c.name] = c.present ? std::optional<pd::NoValue>(pd::NoValue{}) : std::nullopt;
        break;
      case PolicyChange::Kind::Expiry: {
        if (!usable) {
          all = false;
          break;
        }
        // Stays empty for a removal and for an unreadable date alike, so a bad date also drops an
        // entry already in force.
        std::optional<pd::ExpiryValue> v;
        if (c.present) {
          v = pd::expiryValueOf(c.value);
          if (!v) all = false;  // an unreadable date: the name has no entry
        }
        expiry[c.name] = v;
        break;
      }
      case PolicyChange::Kind::AllowlistOnly: flag = c.present; break;
    }
  }
  if (!blocked.empty()) {
    pd::BlockedTable::Delta delta(blocked.begin(), blocked.end());
    pd::BlockedTable::Plan plan = pd::blocked.plan(delta);
    std::unique_lock lock(pd::blockedMu);
    pd::blocked.apply(plan, delta);
  }
  if (!expiry.empty()) {
    pd::ExpiryTable::Delta delta(expiry.begin(), expiry.end());
    pd::ExpiryTable::Plan plan = pd::expiry.plan(delta);
    std::unique_lock lock(pd::expiryMu);
    pd::expiry.apply(plan, delta);
  }
  // Without an AllowlistOnly change in the list, the flag keeps its value.
  if (flag) setExpiryAllowlistOnly(*flag);
  return all;
}

// All three writes run even when an earlier one reports an error. The first non-empty text is
// returned: "", "x", "y" gives "x".
std::string writePolicySnapshot() {
  std::string a = pd::writeBlockedSnapshot();
  std::string b = pd::writeExpirySnapshot();
  std::string c = pd::writeSettingsSnapshot();
  return !a.empty() ? a : !b.empty() ? b : c;
}

}  // namespace orvane
