// The revisions of the collections in force and the one listener that hears
// of each change (see policy.h).
#include <array>
#include <atomic>

#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

namespace orvane {

namespace {

constexpr std::size_t kCollections = 4;
std::array<std::atomic<std::uint64_t>, kCollections> gRevisions{};
std::atomic<PolicyChangeListener> gListener{nullptr};

std::size_t indexOf(PolicyCollection c) { return static_cast<std::size_t>(c) % kCollections; }

}  // namespace

std::uint64_t policyRevision(PolicyCollection c) {
  return gRevisions[indexOf(c)].load(std::memory_order_acquire);
}

void onPolicyChange(PolicyChangeListener f) { gListener.store(f, std::memory_order_release); }

void policy_detail::changedInForce(PolicyCollection c) noexcept {
  const std::uint64_t revision = gRevisions[indexOf(c)].fetch_add(1, std::memory_order_acq_rel) + 1;
  PolicyChangeListener f = gListener.load(std::memory_order_acquire);
  if (!f) return;
  try {
    f(c, revision);
  } catch (...) {
    // A listener that failed misses this change; the collection is in force.
  }
}

}  // namespace orvane
