// Recording the hook's decisions without a shared lock on its path: each
// thread that records owns its minute counters and a single-producer ring of
// events; a drain thread (and every reader, first) moves the events into the
// one table of names under the table's lock, which the hook never takes.
// The reply that reads them is in reply.cpp.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <unordered_map>
#include <string>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/base/clock.h"
#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/activity/activity.h"
#include "plugin/activity/detail.h"
#include "plugin/notify/notify.h"

namespace orvane::activity {

namespace {

using namespace activity_detail;

// Each thread's ring holds events of different sizes back to back: a header
// and the name, padded to 8 bytes (48 bytes for a name of 30). An event never
// wraps: when it does not fit before the end, a skip mark (or, where not even
// a header fits, nothing) fills the rest and the event starts at the front.
constexpr std::size_t kRingBytes = std::size_t{1} << 20;
constexpr auto kDrainEvery = std::chrono::milliseconds(20);
constexpr auto kIdleDrainEvery = std::chrono::milliseconds(100);  // after a drain that found nothing
constexpr std::size_t kBusyDrain = 4096;  // events in one drain that call for the next one at once

struct EventHead {
  std::int64_t ms;
  std::uint16_t len;  // kSkip: the rest of the ring up to its end is unused
  std::uint8_t op;
  std::uint8_t result;
};
static_assert(sizeof(EventHead) == 16);
constexpr std::uint16_t kSkip = 0xFFFF;
static_assert(kMaxRecordedName < kSkip);

// The op of an event that is an frpc user's refusal as expired: for the
// notifications only, never put in the table.
constexpr std::uint8_t kUserExpiredMark = 0xFE;
static_assert(static_cast<std::size_t>(HookOp::Count) < kUserExpiredMark);

constexpr std::size_t eventBytes(std::size_t nameLen) { return sizeof(EventHead) + ((nameLen + 7) & ~std::size_t{7}); }

// Written by the owning thread only; the counters are read with relaxed loads.
struct Counter {
  std::atomic<std::uint64_t> n{0};
  void bump() { n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t get() const { return n.load(std::memory_order_relaxed); }
};

struct ThreadState {
  MinuteShard minutes;
  std::unique_ptr<unsigned char[]> ring{new unsigned char[kRingBytes]};  // uninitialised: pages come as used
  std::atomic<std::uint64_t> head{0};  // byte position the owner writes next
  std::atomic<std::uint64_t> tail{0};  // byte position the drain reads next
  Counter unrecorded;                  // names too long, or the ring was full
};

// Lock order: tableMu, then listMu.
struct Shared {
  std::mutex tableMu;
  SeenTable table{kMaxNames};
  std::uint64_t retiredUnrecorded = 0;  // under listMu

  std::mutex listMu;
  std::vector<ThreadState*> live;
  MinuteShard retired;  // what threads that ended had counted

  // The drain thread: started by the first thread that records, ended and
  // joined by stopActivity().
  std::mutex drainMu;
  std::condition_variable drainCv;
  std::thread drainer;
  bool drainStopped = false;

  // The seen-names file: its path is set once at start, before any thread
  // records; the rest is the drain thread's (and stopActivity's, once the
  // drain thread has ended).
  std::string seenPath;
  std::uint64_t seenSaved = 0;  // the table's changes() the file holds
  std::chrono::steady_clock::time_point seenSavedAt{};
  std::chrono::milliseconds seenSaveEvery = kSeenSaveEvery;
  std::string seenLastError;

  // The fleet: where this instance's names go (drain thread), and the other
  // instances' names as the store last saw them.
  std::mutex pubMu;
  SeenPublisher* publisher = nullptr;  // under pubMu
  std::uint64_t publishedChanges = 0;  // drain thread's
  std::chrono::steady_clock::time_point publishedAt{};
  std::mutex peersMu;
  std::map<std::string, std::vector<RecentName>> peers;  // under peersMu
};
Shared& shared() {
  static Shared* s = new Shared;  // never destroyed: threads may record until exit
  return *s;
}

std::int64_t nowMs() {
  const Clock::time_point t = clock::wall();
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Moves one thread's waiting events into the table; how many. Holds tableMu.
std::size_t drainRing(SeenTable& table, ThreadState& s) {
  const std::uint64_t head = s.head.load(std::memory_order_acquire);
  std::uint64_t tail = s.tail.load(std::memory_order_relaxed);
  std::size_t n = 0;
  while (tail != head) {
    const std::size_t at = tail % kRingBytes;
    const std::size_t toEnd = kRingBytes - at;
    EventHead e;
    if (toEnd < sizeof e) {
      tail += toEnd;
      continue;
    }
    std::memcpy(&e, &s.ring[at], sizeof e);
    if (e.len == kSkip) {
      tail += toEnd;
      continue;
    }
    const std::string_view name(reinterpret_cast<const char*>(&s.ring[at + sizeof e]), e.len);
    if (e.op == kUserExpiredMark) {
      notify::noteUserExpired(name, e.ms);
      tail += eventBytes(e.len);
      ++n;
      continue;
    }
    table.record(name, static_cast<HookOp>(e.op), static_cast<HookResult>(e.result), e.ms);
    // The day's first refusal of a name as expired or not allowed is news.
    if (e.result == static_cast<std::uint8_t>(HookResult::Expired) ||
        e.result == static_cast<std::uint8_t>(HookResult::NotAllowed))
      notify::noteRefusal(e.result == static_cast<std::uint8_t>(HookResult::Expired), name, e.ms);
    tail += eventBytes(e.len);
    ++n;
  }
  s.tail.store(tail, std::memory_order_release);
  return n;
}

// Holds tableMu.
std::size_t drainAll(Shared& sh) {
  std::lock_guard lock(sh.listMu);
  std::size_t n = 0;
  for (ThreadState* s : sh.live) n += drainRing(sh.table, *s);
  return n;
}

// Writes the seen-names file when the table changed since it was last
// written, at most once every kSeenSaveEvery unless `last`. The table is
// read under its lock; the file is written outside it.
void saveSeen(Shared& sh, bool last) {
  if (sh.seenPath.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last && now - sh.seenSavedAt < sh.seenSaveEvery) return;
  sh.seenSavedAt = now;
  std::string text;
  std::uint64_t changes;
  {
    std::lock_guard lock(sh.tableMu);
    if (last) drainAll(sh);
    changes = sh.table.changes();
    if (changes == sh.seenSaved) return;
    text = seenFileText(sh.table);
  }
  const std::string err = files::writeFileAtomic(sh.seenPath, text);
  if (err.empty()) {
    sh.seenSaved = changes;
    if (!sh.seenLastError.empty()) logLine("seen names saved again to " + sh.seenPath);
    sh.seenLastError.clear();
  } else if (err != sh.seenLastError) {
    // Once per new error, not once a minute.
    logWarning("seen names not saved: " + err + "; the activity table is kept in memory only");
    sh.seenLastError = err;
  }
}

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::size_t kMaxPeerValue = std::size_t(2) << 20;  // a peer's value read at most

// Hands the publisher this instance's names of the last day when the table
// changed, at most once a period; the publisher only takes the text.
void publishSeenNames(Shared& sh) {
  std::unique_lock pub(sh.pubMu);
  if (!sh.publisher) return;
  const auto now = std::chrono::steady_clock::now();
  if (sh.publishedChanges != 0 && now - sh.publishedAt < sh.seenSaveEvery) return;
  std::string text = "{\"seen\":[";
  std::uint64_t changes;
  {
    std::lock_guard lock(sh.tableMu);
    changes = sh.table.changes();
    if (changes == sh.publishedChanges) return;
    const std::int64_t nowMs = activity::nowMs();
    std::size_t n = 0;
    sh.table.forEachRecent([&](const Seen& e) {
      if (nowMs - e.lastMs > kDayMs) return true;
      text += n ? ",[" : "[";
      json::appendQuoted(text, e.name);
      text += ',' + std::to_string(e.lastMs) + ']';
      return ++n < kMaxPublishedNames;
    });
  }
  text += "]}";
  sh.publishedAt = now;
  sh.publishedChanges = changes;
  sh.publisher->publishSeen(text);
}

// A peer's published names; an item that does not read is left out alone.
std::vector<RecentName> readPeerSeen(const std::string& value) {
  std::vector<RecentName> out;
  json::Node doc;
  if (value.size() > kMaxPeerValue || !json::parseWhole(value, doc) || doc.kind != json::Kind::Object) return out;
  for (const auto& member : doc.members) {
    if (member.first != "seen" || member.second.kind != json::Kind::Array) continue;
    for (const json::Node& item : member.second.items) {
      if (out.size() >= kMaxPublishedNames) break;
      if (item.kind != json::Kind::Array || item.items.size() != 2 || item.items[0].kind != json::Kind::String ||
          item.items[1].kind != json::Kind::Number || item.items[0].text.empty() ||
          item.items[0].text.size() > kMaxRecordedName)
        continue;
      std::int64_t ms = 0;
      const std::string& t = item.items[1].text;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
      if (ec != std::errc() || end != t.data() + t.size()) continue;
      out.push_back(RecentName{item.items[0].text, ms});
    }
  }
  return out;
}

void drainLoop() {
  Shared& sh = shared();
  for (;;) {
    std::size_t n;
    {
      std::lock_guard lock(sh.tableMu);
      n = drainAll(sh);
    }
    saveSeen(sh, false);
    publishSeenNames(sh);
    if (n >= kBusyDrain) continue;
    std::unique_lock lock(sh.drainMu);
    sh.drainCv.wait_for(lock, n == 0 ? kIdleDrainEvery : kDrainEvery, [&] { return sh.drainStopped; });
    if (sh.drainStopped) return;
  }
}

void startDrain(Shared& sh) {
  std::lock_guard lock(sh.drainMu);
  if (sh.drainer.joinable() || sh.drainStopped) return;
  sh.drainer = std::thread(drainLoop);
}

struct ThreadSlot {
  ThreadState* state = nullptr;
  ThreadState& get() {
    if (!state) attach();
    return *state;
  }
  void attach() {
    Shared& sh = shared();
    state = new ThreadState;
    {
      std::lock_guard lock(sh.listMu);
      sh.live.push_back(state);
    }
    startDrain(sh);
  }
  ~ThreadSlot() {
    if (!state) return;
    Shared& sh = shared();
    std::lock_guard table(sh.tableMu);
    std::lock_guard list(sh.listMu);
    drainRing(sh.table, *state);
    sh.retired.absorb(state->minutes);
    sh.retiredUnrecorded += state->unrecorded.get();
    std::erase(sh.live, state);
    delete state;
  }
};

ThreadState& mine() {
  thread_local ThreadSlot slot;
  return slot.get();
}

}  // namespace

namespace {

// Puts one event on the thread's ring for the drain; counted as unrecorded
// when it does not fit.
void push(ThreadState& s, std::uint8_t op, std::uint8_t result, std::string_view name, std::int64_t ms) {
  std::uint64_t head = s.head.load(std::memory_order_relaxed);
  const std::size_t need = eventBytes(name.size());
  const std::size_t at = head % kRingBytes;
  const std::size_t toEnd = kRingBytes - at;
  const std::size_t skip = need > toEnd ? toEnd : 0;
  if (kRingBytes - (head - s.tail.load(std::memory_order_acquire)) < skip + need) {
    s.unrecorded.bump();  // the ring is full: the drain is behind
    return;
  }
  if (skip >= sizeof(EventHead)) {
    const EventHead mark{0, kSkip, 0, 0};
    std::memcpy(&s.ring[at], &mark, sizeof mark);
  }
  head += skip;
  const EventHead e{ms, static_cast<std::uint16_t>(name.size()), op, result};
  unsigned char* p = &s.ring[head % kRingBytes];
  std::memcpy(p, &e, sizeof e);
  std::memcpy(p + sizeof e, name.data(), name.size());
  s.head.store(head + need, std::memory_order_release);
}

}  // namespace

void record(HookOp op, HookResult result, std::string_view name) {
  if (static_cast<std::size_t>(result) >= kResults) return;
  ThreadState& s = mine();
  const std::int64_t ms = nowMs();
  s.minutes.add(floorDiv(ms, kMinuteMs), result);
  if (name.empty()) return;
  if (name.size() > kMaxRecordedName) {
    s.unrecorded.bump();
    return;
  }
  push(s, static_cast<std::uint8_t>(op), static_cast<std::uint8_t>(result), name, ms);
}

void recordUserExpired(std::string_view user) {
  if (user.empty() || user.size() > kMaxRecordedName) return;
  push(mine(), kUserExpiredMark, static_cast<std::uint8_t>(HookResult::UserExpired), user, nowMs());
}

void stopActivity() {
  Shared& sh = shared();
  std::thread drainer;
  {
    std::lock_guard lock(sh.drainMu);
    sh.drainStopped = true;
    drainer = std::move(sh.drainer);
  }
  sh.drainCv.notify_all();
  if (drainer.joinable()) drainer.join();
  saveSeen(sh, true);
}

std::vector<std::string> keepSeenNames(const std::string& path) {
  Shared& sh = shared();
  std::vector<std::string> warnings = files::removeLeftoverTemps(path, true);
  files::ReadResult r = files::readWholeFile(path, files::ReadOptions{.limit = std::size_t(64) << 20});
  if (!r.ok && !r.missing) {
    // Not a file this can read (a directory, a FIFO, too large): kept aside
    // when it is one, and written anew from what is recorded from now on.
    if (r.damaged) files::keepAsBak(path);
    warnings.push_back("seen names " + path + ": " + r.error + "; the activity table starts empty");
  } else if (r.ok) {
    SeenFileRead got = readSeenFileText(r.data);
    r.data = std::string();
    if (got.damaged > 0) {
      const files::KeepResult kept = files::keepAsBak(path);
      warnings.push_back("seen names " + path + ": " + std::to_string(got.damaged) + " line(s) that do not read (the first is line " +
                         std::to_string(got.firstDamagedLine) + ") left out" +
                         (kept.error.empty() ? ", the file kept as " + kept.copy : "; " + kept.error));
    }
    std::lock_guard lock(sh.tableMu);
    // The newest kMaxNames when the file holds more.
    const std::size_t skip = got.entries.size() > kMaxNames ? got.entries.size() - kMaxNames : 0;
    for (std::size_t i = skip; i < got.entries.size(); ++i) sh.table.restore(got.entries[i]);
    sh.seenSaved = sh.table.changes();
  }
  // Tests shorten the period (milliseconds).
  if (const auto t = testNumbers("ORVANE_TEST_SEEN_SAVE_MS", 1); t[0] > 0) sh.seenSaveEvery = std::chrono::milliseconds(t[0]);
  sh.seenPath = path;
  // Names restored: the drain thread hands them to the fleet's publisher once
  // there is one, without waiting for the first decision.
  bool restored;
  {
    std::lock_guard lock(sh.tableMu);
    restored = sh.table.size() > 0;
  }
  if (restored) startDrain(sh);
  return warnings;
}

std::vector<RecentName> recentNames(std::int64_t withinMs, std::int64_t& nowMs) {
  std::vector<RecentName> out;
  withDrainedTable([&](const SeenTable& table, std::int64_t now) {
    nowMs = now;
    table.forEachRecent([&](const Seen& e) {
      if (now - e.lastMs <= withinMs) out.push_back(RecentName{e.name, e.lastMs});
      return true;
    });
  });
  Shared& sh = shared();
  std::lock_guard lock(sh.peersMu);
  if (sh.peers.empty()) return out;
  // The fleet's names: each once, with the latest time any instance saw it.
  std::unordered_map<std::string, std::size_t> at;  // name -> its place in `out`
  at.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) at.emplace(out[i].name, i);
  for (const auto& [instance, names] : sh.peers) {
    for (const RecentName& n : names) {
      if (nowMs - n.lastMs > withinMs) continue;
      auto [it, added] = at.emplace(n.name, out.size());
      if (added)
        out.push_back(n);
      else
        out[it->second].lastMs = std::max(out[it->second].lastMs, n.lastMs);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RecentName& a, const RecentName& b) { return a.lastMs > b.lastMs; });
  return out;
}

void useSeenPublisher(SeenPublisher* p) {
  Shared& sh = shared();
  std::lock_guard lock(sh.pubMu);
  sh.publisher = p;
  sh.publishedChanges = 0;
}

void peerSeen(const std::string& instance, bool present, const std::string& value) {
  Shared& sh = shared();
  std::vector<RecentName> names;
  if (present) names = readPeerSeen(value);
  std::lock_guard lock(sh.peersMu);
  if (present)
    sh.peers[instance] = std::move(names);
  else
    sh.peers.erase(instance);
}

void peerSeenAll(const std::map<std::string, std::string>& all) {
  Shared& sh = shared();
  std::map<std::string, std::vector<RecentName>> peers;
  for (const auto& [instance, value] : all) peers[instance] = readPeerSeen(value);
  std::lock_guard lock(sh.peersMu);
  sh.peers = std::move(peers);
}

}  // namespace orvane::activity

namespace orvane {

void activity_detail::withDrainedTable(const std::function<void(const SeenTable&, std::int64_t)>& f) {
  activity::Shared& sh = activity::shared();
  std::lock_guard lock(sh.tableMu);
  activity::drainAll(sh);
  f(sh.table, activity::nowMs());
}

void activity_detail::withTable(const std::function<void(const SeenTable&)>& f) {
  activity::Shared& sh = activity::shared();
  std::lock_guard lock(sh.tableMu);
  f(sh.table);
}

void activity_detail::readSeries(std::int64_t newest, MinuteShard::Series& series, std::uint64_t& unrecorded) {
  activity::Shared& sh = activity::shared();
  std::lock_guard lock(sh.listMu);
  sh.retired.addInto(newest, series);
  unrecorded = sh.retiredUnrecorded;
  for (const activity::ThreadState* s : sh.live) {
    s->minutes.addInto(newest, series);
    unrecorded += s->unrecorded.get();
  }
}


void activity_detail::forgetEverything() {
  activity::Shared& sh = activity::shared();
  std::lock_guard table(sh.tableMu);
  std::lock_guard list(sh.listMu);
  for (activity::ThreadState* s : sh.live) {
    s->tail.store(s->head.load(std::memory_order_acquire), std::memory_order_release);
    s->minutes.reset();
    s->unrecorded.n.store(0, std::memory_order_relaxed);
  }
  sh.retired.reset();
  sh.retiredUnrecorded = 0;
  sh.table = SeenTable(activity::kMaxNames);
}

}  // namespace orvane
