// The test hooks of the policy folder (policy_testing.h), built into the
// tests and fuzz targets only.
#include "plugin/policy/policy_testing.h"

#include "plugin/policy/file_store.h"
#include "plugin/policy/lists.h"

namespace orvane {

namespace pd = policy_detail;

// Lets tests and fuzz targets reach the policy collections in memory and the file codecs. The
// reset puts each collection and hook back, while the load functions run one start-up load at a
// time. The parse and file-bytes functions work on their argument alone, and the list getters copy
// what the collections hold.
void resetPolicyForTests() {
  pd::blockedList().reset();
  pd::expiryList().reset();
  pd::settings().apply(false);
  pd::usersList().reset();
  pd::theFileStore().reset();
  usePolicyStore(nullptr);
  setExecutablePathForTests(std::nullopt);
  afterEachCommitForTests(nullptr);
  resetApiTokensForTests();
}

void afterEachCommitForTests(void (*hook)()) { pd::afterCommitForTesting().store(hook); }

void loadBlockedAtStart() { pd::blockedList().loadAtStart(); }
void loadExpiryAtStart() { pd::expiryList().loadAtStart(); }
void loadSettingsAtStart() { pd::settings().loadAtStart(); }

void setExecutablePathForTests(std::optional<std::string> path) { pd::setExecutablePathOverride(std::move(path)); }

std::size_t blockedEditsWaitingForTests() { return pd::blockedList().waiting(); }

// Goes straight to the setter that batches and loads call while they hold the settings queue, so
// nothing is queued or committed.
void setExpiryAllowlistOnly(bool on) { pd::settings().set(on); }

bool isExpiredAt(std::string_view name, std::time_t now) { return pd::isExpiredAt(name, now); }

std::set<std::string> parseBlockedData(std::string_view data) {
  pd::BlockedContent c = pd::readBlockedContent(data);
  std::set<std::string> out;
  // Copies each name into the set, since c is gone once the function returns.
  for (std::size_t i = 0; i < c.names.size(); ++i) out.emplace(c.names.name(i));
  return out;
}

std::string blockedFileBytes(const std::set<std::string>& m) {
  // Counts name bytes only, without quotes or separators: {"ab", "cde"} passes 2 names and 5
  // bytes.
  std::size_t bytes = 0;
  for (const auto& n : m) bytes += n.size();
  return pd::namesFileBytes(m.size(), bytes, [&](auto&& emit) {
    for (const auto& n : m) emit(n);
  });
}

std::vector<std::string> getBlockedList() {
  std::vector<std::string> out;
  pd::blockedList().read([&](const pd::BlockedTable& t) {
    out.reserve(t.size());
    // Names are copied inside the read call, because the views belong to the table.
    t.forEachSorted([&](std::string_view n, const pd::NoValue&) { out.emplace_back(n); });
  });
  return out;
}

std::map<std::string, std::string> parseExpiryData(std::string_view data) {
  pd::ExpiryContent c = pd::readExpiryContent(data);
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    // The text is rebuilt from the decoded date, not taken from the input.
    out.emplace(c.entries.name(i), pd::dateText(c.entries.values[i].date()));
  }
  return out;
}

std::string expiryFileBytes(const std::map<std::string, std::string>& m) {
  std::size_t bytes = 0;
  // Dates are not counted here, only names.
  for (const auto& [n, d] : m) bytes += n.size();
  std::string out;
  pd::appendEntriesFile(out, m.size(), bytes, [&](auto&& emit) {
    for (const auto& [n, d] : m) emit(n, d);
  });
  return out;
}

std::vector<ExpiryEntry> getExpiryList() {
  std::vector<ExpiryEntry> out;
  pd::expiryList().read([&](const pd::ExpiryTable& t) {
    out.reserve(t.size());
    t.forEachSorted([&](std::string_view n, const pd::ExpiryValue& v) {
      out.push_back({std::string(n), pd::dateText(v.date())});
    });
  });
  return out;
}

}  // namespace orvane
