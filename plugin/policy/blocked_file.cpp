// The block list file blocked_proxies.json: finding it at start (with the
// older blocked_proxies.txt and its one-way conversion), loading and reloading
// it, its exact written bytes, the list reply, and the edits, which are saved
// in batches and put in force only once their save has reached the disk.
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/edit_queue.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace pd = policy_detail;

namespace {

constexpr std::string_view kJsonName = "blocked_proxies.json";
constexpr std::string_view kLegacyName = "blocked_proxies.txt";

std::mutex exeOverrideMu;
std::optional<std::string> exeOverride;

// Path of the running executable, or nullopt when it cannot be determined.
std::optional<std::string> executablePath() {
  {
    std::lock_guard lock(exeOverrideMu);
    if (exeOverride) {
      if (exeOverride->empty()) return std::nullopt;
      return *exeOverride;
    }
  }
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

// The written form: two-space indentation, one name a line, sorted.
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

// The text of a save, kept from one batch to the next while edits come in a
// burst (a large list's text is tens of megabytes: allocating it afresh for
// every save costs page faults), given back once the queue is idle.
std::string saveText;
void releaseSaveText() { saveText = std::string(); }

// The table of what was read; the names stay where the reading put them.
pd::BlockedTable tableOf(pd::BlockedContent& c) {
  return pd::BlockedTable::adopt(std::move(c.names.text), std::move(c.names.refs), std::move(c.names.values));
}

// One edit of the block list, waiting for its batch.
struct BlockedEdit {
  enum class Kind { Add, Remove, Rename } kind;
  std::string name;  // the name, or the old name of a rename
  std::string to;    // the new name of a rename
  bool ok = false;
  bool done = false;
  void failed() { ok = false; }
  std::string describe() const {
    switch (kind) {
      case Kind::Add: return "add " + quote(name);
      case Kind::Remove: return "remove " + quote(name);
      case Kind::Rename: return "rename " + quote(name) + " to " + quote(to);
    }
    return "";
  }
};

std::string savePath() {
  std::string path = pd::blockedPathValue;  // read by the queue's holder only
  if (path.empty()) path = pd::absPath(kJsonName).value_or("");
  return path;
}

// Runs a batch: each edit is checked against the list as the edits before it
// in the batch leave it, the result is written once, and only a successful
// write puts the batch in force. The queue makes this thread the list's only
// writer, so it reads the list without the lock.
void runBlockedBatch(std::vector<BlockedEdit*>& batch) {
  std::map<std::string, bool, std::less<>> after;  // name -> listed after the batch
  auto listed = [&](const std::string& n) {
    auto it = after.find(n);
    return it != after.end() ? it->second : pd::blocked.contains(n);
  };
  std::vector<BlockedEdit*> accepted;
  for (BlockedEdit* e : batch) {
    switch (e->kind) {
      case BlockedEdit::Kind::Add: after[e->name] = true; break;
      case BlockedEdit::Kind::Remove: after[e->name] = false; break;
      case BlockedEdit::Kind::Rename:
        if (!listed(e->name) || listed(e->to)) {
          e->ok = false;
          continue;
        }
        after[e->name] = false;
        after[e->to] = true;
        break;
    }
    accepted.push_back(e);
  }
  if (accepted.empty()) return;

  pd::BlockedTable::Delta delta;
  delta.reserve(after.size());
  std::size_t count = pd::blocked.size(), bytes = pd::blocked.nameBytes();
  for (auto& [name, on] : after) {
    bool was = pd::blocked.contains(name);
    if (on && !was) {
      ++count;
      bytes += name.size();
    } else if (!on && was) {
      --count;
      bytes -= name.size();
    }
    delta.emplace_back(name, on ? std::optional<pd::NoValue>(pd::NoValue{}) : std::nullopt);
  }
  const std::string path = savePath();
  const auto t0 = std::chrono::steady_clock::now();
  saveText.clear();
  appendNamesFile(saveText, count, bytes, [&](auto&& emit) {
    pd::blocked.forEachMerged(delta, [&](std::string_view n, const pd::NoValue&) { emit(n); });
  });
  std::string err = pd::writeGuarded(pd::blockedFile, path, saveText);
  if (!err.empty()) {
    std::vector<std::string> ops;
    for (BlockedEdit* e : accepted) ops.push_back(e->describe());
    pd::logFailedSave(path, ops, err);
    for (BlockedEdit* e : accepted) e->ok = false;
    return;
  }
  const auto t1 = std::chrono::steady_clock::now();
  pd::BlockedTable::Plan plan = pd::blocked.plan(delta);
  {
    std::unique_lock lock(pd::blockedMu);
    pd::blocked.apply(plan, delta);
  }
  for (BlockedEdit* e : accepted) e->ok = true;
  if (debugLog) {
    auto ms = [](auto a, auto b) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count()); };
    debugLine("saved " + std::to_string(accepted.size()) + " block list edits to " + path + " in " +
              ms(t0, t1) + " ms, put in force in " + ms(t1, std::chrono::steady_clock::now()) + " ms");
  }
}

pd::EditQueue<BlockedEdit> blockedQueue(runBlockedBatch, releaseSaveText);

bool submit(BlockedEdit e) {
  blockedQueue.submit(e);
  return e.ok;
}

void swapIn(pd::BlockedTable& fresh) {
  std::unique_lock lock(pd::blockedMu);
  std::swap(pd::blocked, fresh);
}

}  // namespace

void setExecutablePathForTests(std::optional<std::string> path) {
  std::lock_guard lock(exeOverrideMu);
  exeOverride = std::move(path);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

SearchResult searchDataFile(std::string_view jsonName, std::string_view legacyName) {
  auto tryIn = [](std::string_view name, bool legacy, SearchResult& out) {
    if (auto p = pd::absPath(name); p && fileExists(*p)) {
      out = {*p, legacy};
      return true;
    }
    if (auto exe = executablePath()) {
      std::string dir = pd::dirName(*exe);
      std::string beside = pd::joinPath(dir, name);
      if (fileExists(beside)) {
        out = {beside, legacy};
        return true;
      }
      if (auto above = pd::absPath(pd::joinPath(pd::joinPath(dir, ".."), name));
          above && fileExists(*above)) {
        out = {*above, legacy};
        return true;
      }
    }
    return false;
  };
  SearchResult out;
  if (tryIn(jsonName, false, out) || tryIn(legacyName, true, out)) return out;
  out.found = pd::absPath(jsonName).value_or(std::string(jsonName));
  out.legacy = false;
  return out;
}

std::string jsonPathAfterLoad(const std::string& found, bool legacy) {
  if (!legacy) return found;
  std::size_t slash = found.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = found.rfind('.');
  std::string stem = (dot != std::string::npos && dot >= start) ? found.substr(0, dot) : found;
  return stem + ".json";
}

std::set<std::string> parseBlockedData(std::string_view data) {
  pd::BlockedContent c = pd::readBlockedContent(data);
  std::set<std::string> out;
  for (std::size_t i = 0; i < c.names.size(); ++i) out.emplace(c.names.name(i));
  return out;
}

std::string blockedFileBytes(const std::set<std::string>& m) {
  std::size_t bytes = 0;
  for (const auto& n : m) bytes += n.size();
  return namesFileBytes(m.size(), bytes, [&](auto&& emit) {
    for (const auto& n : m) emit(n);
  });
}

void reloadBlocked() {
  pd::ExclusiveUse use(blockedQueue);
  pd::blockedFile.keepPending = false;
  SearchResult sr = searchDataFile(kJsonName, kLegacyName);
  std::string path = jsonPathAfterLoad(sr.found, sr.legacy);
  pd::blockedPathValue = path;  // no request runs yet
  pd::removeLeftoverTemps(path);
  pd::BlockedTable fresh;
  pd::ReadResult r;
  pd::BlockedContent c = pd::readBlockedFile(sr.found, r);
  if (!r.ok) {
    if (!r.missing) {
      logWarning("blocked list read " + sr.found + ": " + r.error);
      if (!sr.legacy) pd::blockedFile.keepPending = true;
    }
  } else {
    if (c.unreadJson) {
      logWarning("blocked list parse " + sr.found + ": " + c.parseError);
      if (!sr.legacy) pd::blockedFile.keepPending = true;
    }
    fresh = tableOf(c);
    if (sr.legacy) {
      std::string err = pd::writeFileAtomic(path, namesFileBytes(fresh.size(), fresh.nameBytes(), [&](auto&& emit) {
        fresh.forEachSorted([&](std::string_view n, const pd::NoValue&) { emit(n); });
      }));
      if (err.empty()) {
        ::unlink(sr.found.c_str());
      } else {
        logError("migrate blocked list to " + path + ": " + err);
      }
    }
  }
  swapIn(fresh);
}

pd::LoadReport pd::reloadBlockedFile() {
  ExclusiveUse use(blockedQueue);
  const std::string path = blockedPathValue.empty() ? savePath() : blockedPathValue;
  std::size_t had = blocked.size();
  auto kept = [&](const std::string& why) {
    return LoadReport{"reload: kept the block list (" + std::to_string(had) + " names): " + why, false};
  };
  ReadResult r;
  BlockedContent c = readBlockedFile(path, r);
  if (!r.ok) {
    if (!r.missing) blockedFile.keepPending = true;
    return kept(r.error);
  }
  if (c.unreadJson) {
    blockedFile.keepPending = true;
    return kept("blocked list parse " + path + ": " + c.parseError);
  }
  BlockedTable fresh = tableOf(c);
  c = BlockedContent();
  const std::size_t now = fresh.size();
  swapIn(fresh);
  blockedFile.keepPending = false;
  return {"reload: block list from " + path + ": " + std::to_string(now) + " names"};
}

const std::string& blockedPath() { return pd::blockedPathValue; }

std::vector<std::string> getBlockedList() {
  std::vector<std::string> out;
  std::shared_lock lock(pd::blockedMu);
  out.reserve(pd::blocked.size());
  pd::blocked.forEachSorted([&](std::string_view n, const pd::NoValue&) { out.emplace_back(n); });
  return out;
}

std::string blockedListJSON() {
  std::shared_lock lock(pd::blockedMu);
  std::string out;
  out.reserve(16 + pd::blocked.nameBytes() + pd::blocked.nameBytes() / 16 + pd::blocked.size() * 3);
  out += "{\"names\":[";
  bool first = true;
  pd::blocked.forEachSorted([&](std::string_view n, const pd::NoValue&) {
    if (!first) out.push_back(',');
    first = false;
    json::appendQuoted(out, n);
  });
  out += "]}\n";
  return out;
}

bool addBlocked(std::string_view name) {
  std::string n = trimSpace(name);
  if (!pd::usableName(n)) return false;
  return submit({BlockedEdit::Kind::Add, std::move(n), {}});
}

bool removeBlocked(std::string_view name) {
  return submit({BlockedEdit::Kind::Remove, std::string(name), {}});
}

bool renameBlocked(std::string_view oldName, std::string_view newName) {
  std::string from = trimSpace(oldName);
  std::string to = trimSpace(newName);
  if (from.empty() || !pd::usableName(to)) return false;
  if (from == to) return true;
  return submit({BlockedEdit::Kind::Rename, std::move(from), std::move(to)});
}

void pd::resetBlockedForTests() {
  ExclusiveUse use(blockedQueue);
  BlockedTable empty;
  swapIn(empty);
  blockedPathValue.clear();
  blockedFile.keepPending = false;
}

}  // namespace orvane
