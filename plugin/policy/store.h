// Where the policy is kept. The collections in memory commit every batch of
// edits to one store and load from it at start and at a reload; the JSON
// files in the plugin directory are the store unless another one is installed
// before the start-up load. The hook and the console never see which store is
// in use. Included through policy.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/policy/entries.h"

namespace orvane {

// Outcome of an edit.
enum class EditStatus : std::uint8_t {
  Done,         // in the store and in force
  Refused,      // does not apply: an empty or "#" name, a bad date, a rename
                // of an unlisted name or onto a listed one
  Failed,       // the store could not save it (full or read-only disk); nothing changed
  Unavailable,  // the store cannot be reached; nothing changed
  Saved,        // in the store but not yet in force (memory ran out after the
                // save): put in force before the next batch of the list and
                // by the next reload; no later save leaves it out
  Stale,        // the edit named the version of the entry it was made on, and
                // the entry has changed since; nothing changed
};

struct EditResult {
  EditResult(EditStatus s = EditStatus::Done, std::string e = {}, std::string p = {})
      : status(s), error(std::move(e)), previous(std::move(p)) {}
  EditStatus status = EditStatus::Done;
  std::string error;  // Failed and Unavailable: the reason, as logged; Stale:
                      // kChangedElsewhere when the store found it, else ""
  // The entry as the edit found it (an expiry date, "blocked"; "" for none):
  // what a Done edit replaced, or what a Stale one met.
  std::string previous;
  explicit operator bool() const { return status == EditStatus::Done; }
};

// The error of a Stale edit that the store refused: the entry was changed
// by another writer of a shared store, which this host may not hold yet.
inline constexpr std::string_view kChangedElsewhere = "changed elsewhere meanwhile";

enum class PolicyCollection : std::uint8_t { Blocked, Expiry, Settings, Users };
// "blocked", "expiry", "settings" or "users": the collection's label in the metrics.
inline const char* collectionLabel(PolicyCollection c) {
  return c == PolicyCollection::Blocked  ? "blocked"
         : c == PolicyCollection::Expiry ? "expiry"
         : c == PolicyCollection::Users  ? "users"
                                         : "settings";
}

// Changes of single entries, as a batch commits them and as they come from
// elsewhere (another instance sharing the store).
// `guarded` marks the two halves of a rename (or a date update): the change
// holds only while the name is as this host has it (the old name listed, the
// new one not), which a store shared with other writers checks. An add or a
// remove holds whatever the name was, as it does with files.
struct BlockedChange {
  std::string name;
  bool listed = false;  // on the list after the change
  bool guarded = false;
};
struct ExpiryChange {
  std::string name;
  std::string date;  // "DD-MM-YYYY"; "" removes the entry
  bool guarded = false;
  bool checked = false;  // with guarded: also the date as this host has it
};

// A user put (with its whole record) or removed (null).
struct UserChange {
  std::string name;
  UserPtr user;
};

// A user's record as a store keeps it: a JSON object holding the token's
// digest, never the token. The record from such a text, or null with the
// reason.
std::string userRecordText(const UserRecord& u);
UserPtr userRecordFrom(std::string_view text, std::string& why);
// Calls f for each user in force, in name order, under the users' read lock.
void forEachUser(const std::function<void(std::string_view name, const UserPtr& user)>& f);

// A list as it stands once a batch is in force, in ascending byte order of
// names, for a store that writes a list whole.
class BlockedView {
 public:
  virtual std::size_t size() const = 0;
  virtual std::size_t nameBytes() const = 0;
  virtual void forEach(const std::function<void(std::string_view name)>& f) const = 0;

 protected:
  ~BlockedView() = default;
};
class ExpiryView {
 public:
  virtual std::size_t size() const = 0;
  virtual std::size_t nameBytes() const = 0;
  virtual void forEach(const std::function<void(std::string_view name, std::string_view date)>& f) const = 0;

 protected:
  ~ExpiryView() = default;
};

class UsersView {
 public:
  virtual std::size_t size() const = 0;
  virtual void forEach(const std::function<void(std::string_view name, const UserRecord& user)>& f) const = 0;

 protected:
  ~UsersView() = default;
};

// What a load of one collection gave besides its entries.
struct LoadResult {
  bool kept = false;                  // a reload only: the collection in force stays
  std::string from;                   // where it was read, for the reload's log line
  std::string why;                    // when kept: the reason, for the reload's log line
  std::vector<std::string> warnings;  // logged in order when the load is put in place
  bool missing = false;               // kept: the store holds nothing there yet (no file)
};

class PolicyStore {
 public:
  virtual ~PolicyStore() = default;

  // Where a collection is kept, for log lines ("save <where> failed ...").
  virtual std::string where(PolicyCollection c) const = 0;

  // A whole collection. `atStart`: the start-up load, which never keeps
  // (a collection that cannot be read starts from what could be salvaged);
  // else a reload. `out` may be filled in any order and form: the entries are
  // trimmed, empty and "#" names and entries without a usable date dropped,
  // and the last of equal names kept. May run on any thread; touches no
  // collection.
  virtual LoadResult loadBlocked(bool atStart, BlockedEntries& out) = 0;
  virtual LoadResult loadExpiry(bool atStart, ExpiryEntries& out) = 0;
  virtual LoadResult loadSettings(bool atStart, bool& allowlistOnly) = 0;

  // One batch of accepted edits (changes sorted by name, one per name), on
  // the collection's single writer. Done only once the change is durable in
  // the store; the collection then puts it in force. Failed or Unavailable
  // leave everything as it was; so does Refused, for a batch whose guarded
  // change no longer holds (the name was changed elsewhere first): its edits
  // are then tried one by one, and only those that conflict are refused. A commit must not wait for changes coming
  // back from elsewhere to be applied: those wait for the running batch.
  virtual EditResult commitBlocked(const std::vector<BlockedChange>& changes, const BlockedView& after) = 0;
  virtual EditResult commitExpiry(const std::vector<ExpiryChange>& changes, const ExpiryView& after) = 0;
  virtual EditResult commitAllowlistOnly(bool on) = 0;
  // The users and the users-only switch (one collection: a batch commits
  // its user changes and, when it changed, the switch together). A load
  // fills `out` in any order (names checked, the last of equal names kept,
  // null records left out) and sets `usersOnly`. A store that does not keep
  // users leaves them to the files (the default).
  virtual LoadResult loadUsers(bool atStart, UserEntries& out, bool& usersOnly);
  virtual EditResult commitUsers(const std::vector<UserChange>& changes, std::optional<bool> usersOnly,
                                 const UsersView& after, bool usersOnlyAfter);
  // The most changes one commit may hold (0: any number); a larger batch is
  // committed in parts, each answering its own edits.
  virtual std::size_t mostChangesAtOnce() const { return 0; }

  // The edits of a collection have stopped for now: buffers kept for a burst
  // of edits may go.
  virtual void idle(PolicyCollection) {}
};

// When the newest edit of the batch this thread commits was queued (the
// clock's epoch outside a batch). A store that has just found itself out of
// reach answers at once the edits that waited through that attempt, instead
// of giving each batch behind it its full time in turn.
namespace policy_detail {
inline thread_local std::chrono::steady_clock::time_point tBatchQueuedAt{};
}
inline std::chrono::steady_clock::time_point batchQueuedAt() { return policy_detail::tBatchQueuedAt; }

// Installs the store all collections use; nullptr puts the files back.
// Before loadPolicyAtStart. Waits for the batch, load or reload that runs on
// each collection, so none uses a store that goes; the one replaced is
// destroyed once none can.
void usePolicyStore(std::unique_ptr<PolicyStore> store);

// The text of an edit that a store cannot take because it cannot be reached
// (the error of an Unavailable result, and of the flag's save).
inline constexpr std::string_view kStoreUnavailable = "Policy store unavailable";

// A store shared by several hosts keeps the files as this host's snapshot:
// writes the collections as they are in memory to the files, whichever
// store is installed. Each file is replaced atomically. "" or the first error.
std::string writePolicySnapshot();

// Changes that reached the store from elsewhere, put in force in memory only
// (nothing is committed). Each waits for a running batch of its collection.
// Setting and removing are idempotent; keeping them in order is the store's
// part. An expiry change whose date does not parse is logged and skipped.
void applyBlockedChanges(const std::vector<BlockedChange>& changes);
void applyExpiryChanges(const std::vector<ExpiryChange>& changes);
void applyAllowlistOnly(bool on);
// Users put (with a record) or removed (null), and the users-only switch.
void applyUserChanges(const std::vector<UserChange>& changes);
void applyUsersOnly(bool on);

}  // namespace orvane
