// The expiry file expiry_proxies.json in the plugin directory: loading and
// reloading it, its exact written bytes, the list reply, and the edits of the
// expiry list, saved in batches and put in force only once their save has
// reached the disk.
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/edit_queue.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"

#include <map>
#include <mutex>
#include <vector>

namespace orvane {

namespace pd = policy_detail;

namespace {

// The written form: two-space indentation, one member a line, sorted.
template <class ForEach>
void appendEntriesFile(std::string& out, std::size_t count, std::size_t bytes, ForEach&& forEach) {
  // Room for the whole text, so that a large list grows the buffer rarely. An entry costs 22 bytes
  // beside its name: indentation, four quotes, colon and blank, ten bytes of date, comma and line
  // end. The sixteenth is slack for escaped names. Two names of 10 bytes together reserve 32 + 10
  // + 0 + 48 = 90.
  out.reserve(out.size() + 32 + bytes + bytes / 16 + count * 24);
  out += "{\n  \"expiry\": ";
  // An empty list still writes the "expiry" member, because a reload refuses a document without
  // one.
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
      // The comma depends on `count` being exactly the number of entries emitted: too high leaves
      // a comma before the closing brace, too low drops one between entries.
      out += ++i < count ? ",\n" : "\n";
    });
    out += "  }";
  }
  out += "\n}\n";
}

template <class ForEach>
std::string entriesFileBytes(std::size_t count, std::size_t bytes, ForEach&& forEach) {
  std::string out;
  appendEntriesFile(out, count, bytes, std::forward<ForEach>(forEach));
  return out;
}

// The text of a save, kept while edits come in a burst (see the block list).
std::string saveText;
void releaseSaveText() { saveText = std::string(); }

// The table of what was read; the names stay where the reading put them.
pd::ExpiryTable tableOf(pd::ExpiryContent& c) {
  return pd::ExpiryTable::adopt(std::move(c.entries.text), std::move(c.entries.refs), std::move(c.entries.values));
}

// One edit waiting in the queue. `ok` starts false and turns true only after the batch is in
// force, so an edit dropped on the way reads as failed.
struct ExpiryEdit {
  enum class Kind { Add, Remove, Update } kind;
  std::string name;  // the name, or the old name of an update
  std::string to;    // the new name of an update
  pd::ExpiryValue value;
  bool ok = false;
  bool done = false;
  void failed() { ok = false; }
  std::string describe() const {
    switch (kind) {
      case Kind::Add: return "add " + quote(name) + " " + pd::dateText(value.date());
      case Kind::Remove: return "remove " + quote(name);
      case Kind::Update: return "update " + quote(name) + " to " + quote(to) + " " + pd::dateText(value.date());
    }
    return "";
  }
};

// Runs a batch as the block list does: checked in order against the list as
// the edits before leave it, written once, put in force only after the write.
void runExpiryBatch(std::vector<ExpiryEdit*>& batch) {
  // The batch's changes laid over the table: a value is the new date, nullopt a removed name, and
  // an absent key means the table still decides. With "a" unlisted, a batch of add "a" then update
  // "a" to "b" succeeds, and a later update of "a" in that batch is refused.
  std::map<std::string, std::optional<pd::ExpiryValue>, std::less<>> after;
  auto listed = [&](const std::string& n) {
    auto it = after.find(n);
    return it != after.end() ? it->second.has_value() : pd::expiry.contains(n);
  };
  std::vector<ExpiryEdit*> accepted;
  for (ExpiryEdit* e : batch) {
    switch (e->kind) {
      // An add of a listed name replaces its date, and a remove of an unlisted name is accepted
      // too; only an update can be refused here.
      case ExpiryEdit::Kind::Add: after[e->name] = e->value; break;
      case ExpiryEdit::Kind::Remove: after[e->name] = std::nullopt; break;
      case ExpiryEdit::Kind::Update:
        if (!listed(e->name) || (e->to != e->name && listed(e->to))) {
          e->ok = false;
          continue;
        }
        // Removal comes first: when both names are equal, the next line puts the entry back with
        // its new date.
        after[e->name] = std::nullopt;
        after[e->to] = e->value;
        break;
    }
    accepted.push_back(e);
  }
  if (accepted.empty()) return;

  pd::ExpiryTable::Delta delta;
  delta.reserve(after.size());
  // The table is read without expiryMu here: it changes only under the queue, which this batch
  // holds.
  std::size_t count = pd::expiry.size(), bytes = pd::expiry.nameBytes();
  for (auto& [name, v] : after) {
    // Only names that appear or vanish move the totals. With 5 entries, one new name, one removed
    // and one changed date still give 5.
    bool was = pd::expiry.contains(name);
    if (v && !was) {
      ++count;
      bytes += name.size();
    } else if (!v && was) {
      --count;
      bytes -= name.size();
    }
    delta.emplace_back(name, v);
  }
  const std::string path = expiryFilePath();
  saveText.clear();
  appendEntriesFile(saveText, count, bytes, [&](auto&& emit) {
    pd::expiry.forEachMerged(delta, [&](std::string_view n, const pd::ExpiryValue& v) {
      char date[10];
      // The buffer gets ten characters and no terminating NUL, hence the explicit length below.
      pd::writeDateText(v, date);
      emit(n, std::string_view(date, sizeof date));
    });
  });
  std::string err = pd::writeGuarded(pd::expiryFile, path, saveText);
  // One write carried the whole batch, so its failure fails every accepted edit, and the table
  // stays as it was.
  if (!err.empty()) {
    std::vector<std::string> ops;
    for (ExpiryEdit* e : accepted) ops.push_back(e->describe());
    pd::logFailedSave(path, ops, err);
    for (ExpiryEdit* e : accepted) e->ok = false;
    return;
  }
  // Planned before the write lock is taken, so readers wait only for apply(). The plan stays valid
  // because nothing else changes the table while the batch holds the queue.
  pd::ExpiryTable::Plan plan = pd::expiry.plan(delta);
  {
    std::unique_lock lock(pd::expiryMu);
    pd::expiry.apply(plan, delta);
  }
  for (ExpiryEdit* e : accepted) e->ok = true;
}

pd::EditQueue<ExpiryEdit> expiryQueue(runExpiryBatch, releaseSaveText);

// The queue keeps a pointer to this parameter, which lives until submit() returns, after the batch
// is done.
bool submit(ExpiryEdit e) {
  expiryQueue.submit(e);
  return e.ok;
}

// The caller holds the queue. The old table leaves in `fresh`, so it is destroyed by the caller
// after the lock is released.
void swapIn(pd::ExpiryTable& fresh) {
  std::unique_lock lock(pd::expiryMu);
  std::swap(pd::expiry, fresh);
}

}  // namespace

std::string expiryFilePath() { return pd::joinPath(pluginDir(), "expiry_proxies.json"); }

std::map<std::string, std::string> parseExpiryData(std::string_view data) {
  pd::ExpiryContent c = pd::readExpiryContent(data);
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    out.emplace(c.entries.name(i), pd::dateText(c.entries.values[i].date()));
  }
  return out;
}

std::string expiryFileBytes(const std::map<std::string, std::string>& m) {
  std::size_t bytes = 0;
  for (const auto& [n, d] : m) bytes += n.size();
  return entriesFileBytes(m.size(), bytes, [&](auto&& emit) {
    for (const auto& [n, d] : m) emit(n, d);
  });
}

// Touches neither the table in force nor the queue; finishExpiryStart does both. After a failed
// read the table stays empty.
pd::ExpiryStart pd::readExpiryForStart() {
  ExpiryStart st;
  st.path = expiryFilePath();
  ReadResult r;
  ExpiryContent c = readExpiryFile(st.path, r);
  st.readOk = r.ok;
  st.missing = r.missing;
  st.readError = r.error;
  if (r.ok) {
    st.parseError = c.parseError;
    st.unreadJson = c.unreadJson;
    st.table = tableOf(c);
  }
  return st;
}

// Takes the queue first, so no save is under way when leftover temporary files are removed. A
// missing file simply starts an empty list, while an unreadable one also marks the file to be
// kept.
void pd::finishExpiryStart(ExpiryStart& st) {
  ExclusiveUse use(expiryQueue);
  removeLeftoverTemps(st.path);
  expiryFile.keepPending = false;
  if (!st.readOk) {
    if (!st.missing) {
      logWarning("expiry list read " + st.path + ": " + st.readError);
      expiryFile.keepPending = true;
    }
  } else {
    if (!st.parseError.empty()) logWarning("expiry list parse " + st.path + ": " + st.parseError);
    if (st.unreadJson) expiryFile.keepPending = true;
  }
  swapIn(st.table);
}

// Unlike reloadExpiryFile, this replaces the list even when the file cannot be read, leaving it
// empty.
void reloadExpiry() {
  pd::ExpiryStart st = pd::readExpiryForStart();
  pd::finishExpiryStart(st);
}

// Holds the queue from the read to the swap, so no edit can be saved between them and then be lost
// from memory.
pd::LoadReport pd::reloadExpiryFile() {
  ExclusiveUse use(expiryQueue);
  const std::string path = expiryFilePath();
  std::size_t had = expiry.size();
  auto kept = [&](const std::string& why) {
    return LoadReport{"reload: kept the expiry list (" + std::to_string(had) + " entries): " + why, false};
  };
  ReadResult r;
  ExpiryContent c = readExpiryFile(path, r);
  if (!r.ok) {
    if (!r.missing) expiryFile.keepPending = true;
    return kept(r.error);
  }
  // Entries salvaged from a damaged file are not used here: the complete list in memory is
  // preferred.
  if (c.unreadJson) {
    expiryFile.keepPending = true;
    return kept(c.parseError.empty() ? "no \"expiry\" member in " + path
                                     : "expiry list parse " + path + ": " + c.parseError);
  }
  ExpiryTable fresh = tableOf(c);
  c = ExpiryContent();
  const std::size_t now = fresh.size();
  swapIn(fresh);
  expiryFile.keepPending = false;
  return {"reload: expiry list from " + path + ": " + std::to_string(now) + " entries"};
}

std::vector<ExpiryEntry> getExpiryList() {
  std::vector<ExpiryEntry> out;
  std::shared_lock lock(pd::expiryMu);
  out.reserve(pd::expiry.size());
  pd::expiry.forEachSorted([&](std::string_view n, const pd::ExpiryValue& v) {
    out.push_back({std::string(n), pd::dateText(v.date())});
  });
  return out;
}

std::string expiryListJSON() {
  std::shared_lock lock(pd::expiryMu);
  std::string out;
  // Each item takes 34 bytes beside its name, and the frame 13.
  out.reserve(16 + pd::expiry.nameBytes() + pd::expiry.nameBytes() / 16 + pd::expiry.size() * 36);
  out += "{\"items\":[";
  bool first = true;
  pd::expiry.forEachSorted([&](std::string_view n, const pd::ExpiryValue& v) {
    out += first ? "{\"Name\":" : ",{\"Name\":";
    first = false;
    json::appendQuoted(out, n);
    char date[10];
    pd::writeDateText(v, date);
    out += ",\"Expiry\":\"";
    // Appended without escaping, since a date holds only digits and "-".
    out.append(date, sizeof date);
    out += "\"}";
  });
  out += "]}\n";
  return out;
}

// False means an unusable name or date, or a failed save. Blocks until the save is done.
bool addExpiry(std::string_view name, std::string_view dateStr) {
  std::string n = trimSpace(name);
  if (!pd::usableName(n)) return false;
  auto v = pd::expiryValueOf(trimSpace(dateStr));
  if (!v) return false;
  return submit({ExpiryEdit::Kind::Add, std::move(n), {}, *v});
}

// The name is not trimmed, so it must match the stored one exactly. Removing an unlisted name
// still saves and returns true.
bool removeExpiry(std::string_view name) {
  return submit({ExpiryEdit::Kind::Remove, std::string(name), {}, {}});
}

// Refused when the old name is not listed or the new one belongs to another entry. Equal names
// change just the date.
bool updateExpiry(std::string_view oldName, std::string_view newName, std::string_view dateStr) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  std::string date = trimSpace(dateStr);
  if (from.empty() || !pd::usableName(to) || date.empty()) return false;
  auto v = pd::expiryValueOf(date);
  if (!v) return false;
  return submit({ExpiryEdit::Kind::Update, std::move(from), std::move(to), *v});
}

// Clears memory only; the file on disk stays.
void pd::resetExpiryForTests() {
  ExclusiveUse use(expiryQueue);
  ExpiryTable empty;
  swapIn(empty);
  expiryFile.keepPending = false;
}

}  // namespace orvane
