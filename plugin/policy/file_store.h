// The store of the policy files (file_store.cpp) and the written forms of
// the files (file_layout.cpp). Internal to the policy folder.
#pragma once

#include <string>
#include <string_view>

#include "plugin/base/json.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/store.h"

namespace orvane::policy_detail {

// The written form of the block list: two-space indentation, one name a
// line, in the order forEach gives them.
template <class ForEach>
void appendNamesFile(std::string& out, std::size_t count, std::size_t bytes, ForEach&& forEach) {
  out.reserve(out.size() + 32 + bytes + bytes / 16 + count * 8);
  out += "{\n  \"names\": ";
  if (count == 0) {
    out += "[]";
  } else {
    out += "[\n";
    std::size_t i = 0;
    forEach([&](std::string_view name) {
      out += "    ";
      json::appendQuoted(out, name);
      out += ++i < count ? ",\n" : "\n";
    });
    out += "  ]";
  }
  out += "\n}\n";
}

template <class ForEach>
std::string namesFileBytes(std::size_t count, std::size_t bytes, ForEach&& forEach) {
  std::string out;
  appendNamesFile(out, count, bytes, std::forward<ForEach>(forEach));
  return out;
}

// The written form of the expiry list: two-space indentation, one member a
// line.
template <class ForEach>
void appendEntriesFile(std::string& out, std::size_t count, std::size_t bytes, ForEach&& forEach) {
  out.reserve(out.size() + 32 + bytes + bytes / 16 + count * 24);
  out += "{\n  \"expiry\": ";
  if (count == 0) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t i = 0;
    forEach([&](std::string_view name, std::string_view date) {
      out += "    ";
      json::appendQuoted(out, name);
      out += ": ";
      json::appendQuoted(out, date);
      out += ++i < count ? ",\n" : "\n";
    });
    out += "  }";
  }
  out += "\n}\n";
}

std::string settingsFileBytes(bool on);

class FileStore final : public PolicyStore {
 public:
  std::string where(PolicyCollection c) const override;
  LoadResult loadBlocked(bool atStart, BlockedEntries& out) override;
  LoadResult loadExpiry(bool atStart, ExpiryEntries& out) override;
  LoadResult loadSettings(bool atStart, bool& allowlistOnly) override;
  EditResult commitBlocked(const std::vector<BlockedChange>& changes, const BlockedView& after) override;
  EditResult commitExpiry(const std::vector<ExpiryChange>& changes, const ExpiryView& after) override;
  EditResult commitAllowlistOnly(bool on) override;
  LoadResult loadUsers(bool atStart, UserEntries& out, bool& usersOnly) override;
  EditResult commitUsers(const std::vector<UserChange>& changes, std::optional<bool> usersOnly, const UsersView& after,
                         bool usersOnlyAfter) override;
  void idle(PolicyCollection c) override;

  // Where the block list is written; empty before the start-up load.
  const std::string& blockedPath() const { return blockedPath_; }
  void reset();

 private:
  std::string blockedSavePath() const;

  std::string blockedPath_;  // set once by the start-up load
  FileGuard blocked_, expiry_, settings_, users_;
  // The text of a save, kept from one batch to the next while edits come in
  // a burst (a large list's text is tens of megabytes: allocating it afresh
  // for every save costs page faults), let go once the edits stop.
  std::string blockedText_, expiryText_;
};

FileStore& theFileStore();

}  // namespace orvane::policy_detail
