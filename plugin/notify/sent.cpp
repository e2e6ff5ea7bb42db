// The events every instance of a fleet sees (the reminders, the day's first
// refusals) that were delivered today, kept on a single host in a small file
// of PLUGIN_DIR so that a restart does not tell them again. The file holds
// one day (the expiry zone's) and at most kMaxSentKeys deliveries; it is read
// at start and written on the sender thread, never on the hook's path or an
// I/O thread. A delivery is marked once its webhook took it: a crash before
// the write sends it again rather than never.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "plugin/base/clock.h"
#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/log_limit.h"
#include "plugin/base/settings.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_detail {

namespace {

constexpr std::string_view kFileName = "notify_sent.json";
// A busy sender writes the file at most this often; an idle one at once.
constexpr std::chrono::seconds kWriteEvery{2};

struct Sent {
  std::mutex mu;
  bool on = false;  // a single host: the file is kept
  std::int64_t day = -1;
  std::unordered_set<std::string> keys;
  std::vector<std::string> order;  // as marked: the file's order
  bool dirty = false;
  bool fullTold = false;
  std::chrono::steady_clock::time_point written{};
};
Sent& sent() {
  static Sent* s = new Sent;  // never destroyed: marked on the sender thread until exit
  return *s;
}
std::mutex writeMu;  // one write of the file at a time

std::string filePath() { return pluginDir() + "/" + std::string(kFileName); }

std::int64_t keyOfDay(const LocalDay& d) { return d.year * 10000LL + d.month * 100 + d.day; }

std::string dayText(std::int64_t day) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(day / 10000), static_cast<int>(day / 100 % 100),
                static_cast<int>(day % 100));
  return buf;
}

bool dayOfText(std::string_view t, std::int64_t& day) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
  }
  if (v % 100 < 1 || v % 100 > 31 || v / 100 % 100 < 1 || v / 100 % 100 > 12) return false;
  day = v;
  return true;
}

// 64-bit FNV-1a: the webhook's URL in a key without its secret.
std::string urlTag(std::string_view url) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : url) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The text after a line's leading and trailing white space.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string sentKey(const Delivery& d) {
  return std::string(notify::eventLabel(d.notice->event)) + (d.notice->user ? ":user" : "") + "/" + d.hook->id +
         "@" + urlTag(d.hook->url) + "/" + d.notice->name;
}

std::string sentText(std::int64_t day, const std::vector<std::string>& keys) {
  std::string out = "{\"day\":\"" + dayText(day) + "\",\"sent\":[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += i ? ",\n" : "\n";
    json::appendQuoted(out, keys[i]);
  }
  out += "\n]}\n";
  return out;
}

bool readSentText(std::string_view text, std::int64_t& day, std::vector<std::string>& keys) {
  day = -1;
  keys.clear();
  json::Node doc;
  if (json::parseWhole(text, doc) && doc.kind == json::Kind::Object) {
    bool whole = true;
    const json::Node* list = nullptr;
    for (const auto& [k, v] : doc.members) {
      if (k == "day" && v.kind == json::Kind::String && dayOfText(v.text, day)) continue;
      if (k == "sent" && v.kind == json::Kind::Array) {
        list = &v;
        continue;
      }
      whole = false;
    }
    if (day < 0 || !list) {
      keys.clear();
      day = -1;
      return false;
    }
    for (const json::Node& k : list->items) {
      if (k.kind == json::Kind::String && !k.text.empty()) keys.push_back(k.text);
      else whole = false;
    }
    return whole;
  }
  // Not whole JSON: the day from the first line, then every line that is
  // still one whole key.
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(pos, end - pos));
    pos = end + 1;
    if (first) {
      first = false;
      constexpr std::string_view head = "{\"day\":\"";
      constexpr std::string_view tail = "\",\"sent\":[";
      if (line.size() != head.size() + 10 + tail.size() || !line.starts_with(head) || !line.ends_with(tail) ||
          !dayOfText(line.substr(head.size(), 10), day))
        return false;
      continue;
    }
    if (line.ends_with("]}")) line.remove_suffix(2);
    if (line.ends_with(",")) line.remove_suffix(1);
    json::Node k;
    if (json::parseWhole(line, k) && k.kind == json::Kind::String && !k.text.empty()) keys.push_back(k.text);
  }
  return false;
}

bool sentBefore(const Delivery& d) {
  Sent& s = sent();
  std::lock_guard lock(s.mu);
  if (!s.on || s.keys.empty() || s.day != keyOfDay(localDay(d.when))) return false;
  return s.keys.count(sentKey(d)) > 0;
}

void markSent(const Delivery& d) {
  Sent& s = sent();
  std::string key = sentKey(d);
  const std::int64_t day = keyOfDay(localDay(d.when));
  std::lock_guard lock(s.mu);
  if (!s.on) return;
  if (day != s.day) {
    // A later day replaces the one kept; an event of an earlier day (one
    // that waited across midnight) is not remembered.
    if (day < s.day) return;
    s.day = day;
    s.keys.clear();
    s.order.clear();
    s.fullTold = false;
    s.dirty = true;
  }
  if (s.keys.size() >= kMaxSentKeys) {
    if (!s.fullTold)
      logWarning("notify: more than " + std::to_string(kMaxSentKeys) +
                 " events sent today; those beyond are not remembered across a restart");
    s.fullTold = true;
    return;
  }
  if (!s.keys.insert(key).second) return;
  s.order.push_back(std::move(key));
  s.dirty = true;
}

void writeSent(bool now) {
  Sent& s = sent();
  std::lock_guard writing(writeMu);
  std::string text;
  {
    std::lock_guard lock(s.mu);
    if (!s.on || !s.dirty) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - s.written < kWriteEvery) return;
    text = sentText(s.day, s.order);
    s.dirty = false;
    s.written = t;
  }
  const std::string path = filePath();
  if (const std::string err = files::writeFileAtomic(path, text, 0600); !err.empty()) {
    logOncePerMinute("notify-sent", path,
                     "notify: cannot write " + path + " (" + err + "); a restart may send today's events again",
                     LogLevel::Warning);
    std::lock_guard lock(sent().mu);
    s.dirty = true;
  }
}

void forgetSent() {
  Sent& s = sent();
  std::lock_guard lock(s.mu);
  s.on = false;
  s.day = -1;
  s.keys.clear();
  s.order.clear();
  s.dirty = false;
  s.fullTold = false;
}

void keepSent(std::int64_t day, std::vector<std::string> keys) {
  Sent& s = sent();
  std::lock_guard lock(s.mu);
  s.on = true;
  s.day = day;
  s.keys.clear();
  s.order.clear();
  for (std::string& k : keys) {
    if (s.keys.size() >= kMaxSentKeys) break;
    if (s.keys.insert(k).second) s.order.push_back(std::move(k));
  }
  s.dirty = false;
}

}  // namespace orvane::notify_detail

namespace orvane::notify {

void loadSentToday() {
  using namespace notify_detail;
  const std::string path = filePath();
  const std::int64_t today = keyOfDay(localDay(clock::wallSeconds()));
  files::ReadResult r = files::readWholeFile(path, {.text = true, .limit = 64u << 20});
  if (!r.ok && !r.missing && !r.damaged) {
    logWarning("notify: cannot read " + path + " (" + r.error + "); today's events may be sent again");
    keepSent(today, {});
    return;
  }
  std::int64_t day = -1;
  std::vector<std::string> keys;
  bool whole = r.missing || readSentText(r.data, day, keys);
  if (r.damaged) whole = false;
  if (!whole)
    logWarning("notify: " + path + " is damaged; " + std::to_string(keys.size()) +
               " sent events read from it, the rest of today's may be sent again");
  if (day != today) keys.clear();  // another day's: nothing of today was sent
  keepSent(today, std::move(keys));
}

}  // namespace orvane::notify
