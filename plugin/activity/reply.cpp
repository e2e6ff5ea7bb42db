// The reply of GET /api/activity, written straight from the table and the
// minute counters: keys in byte order, as every reply of the console.
#include <algorithm>
#include <string>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/activity/detail.h"
#include "plugin/base/json.h"

namespace orvane::activity {

namespace {

using namespace activity_detail;

// ASCII case-insensitive substring test; `lowerNeedle` is already lower-case.
bool containsFolded(std::string_view hay, std::string_view lowerNeedle) {
  if (lowerNeedle.empty()) return true;
  if (hay.size() < lowerNeedle.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i + lowerNeedle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < lowerNeedle.size() && lower(hay[i + k]) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

void appendNumber(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void appendNumber(std::string& out, std::int64_t v) { out += std::to_string(v); }

std::string_view resultKey(std::size_t r) { return metrics::hookResultLabel(static_cast<HookResult>(r)); }

// Result indexes in the byte order of their labels, for keys written sorted:
// allowed, blocked, expired, invalid_json, not_allowed.
constexpr std::size_t kSortedResults[] = {0, 1, 2, 4, 3};

void appendSeen(std::string& out, const Seen& e, std::int64_t nowStep) {
  const auto counts = e.countsAt(nowStep);
  out += "{\"counts\":{";
  bool first = true;
  for (std::size_t r : kSortedResults) {
    if (r >= kNameResults) continue;
    if (!first) out += ',';
    first = false;
    json::appendQuoted(out, resultKey(r));
    out += ':';
    appendNumber(out, counts[r]);
  }
  out += "},\"firstSeen\":";
  appendNumber(out, e.firstMs);
  out += ",\"lastDecision\":";
  json::appendQuoted(out, resultKey(static_cast<std::size_t>(e.lastResult)));
  out += ",\"lastOp\":";
  json::appendQuoted(out, metrics::hookOpLabel(e.lastOp));
  out += ",\"lastSeen\":";
  appendNumber(out, e.lastMs);
  out += ",\"name\":";
  json::appendQuoted(out, e.name);
  out += '}';
}

}  // namespace

std::string activityJSON(std::string_view query, std::size_t limit) {
  std::string lowerQuery(query);
  for (char& c : lowerQuery)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);

  std::string out = "{\"matched\":";
  std::string names;
  std::size_t matched = 0, held = 0;
  std::int64_t now = 0;
  withDrainedTable([&](const SeenTable& table, std::int64_t nowMs) {
    now = nowMs;
    const std::int64_t nowStep = floorDiv(now, kStepMs);
    held = table.size();
    // Most recently seen first. The table's order is the order the events were
    // drained in, which may differ from their times by a drain's worth between
    // threads: a stable sort by time settles it.
    std::vector<const Seen*> hits;
    hits.reserve(held);
    table.forEachRecent([&](const Seen& e) {
      if (containsFolded(e.name, lowerQuery)) hits.push_back(&e);
      return true;
    });
    matched = hits.size();
    const std::size_t listed = std::min(matched, limit);
    if (listed > 0)
      std::stable_sort(hits.begin(), hits.end(), [](const Seen* a, const Seen* b) { return a->lastMs > b->lastMs; });
    names.reserve(listed * 160);
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) names += ',';
      appendSeen(names, *hits[i], nowStep);
    }
  });

  const std::int64_t newest = floorDiv(now, kMinuteMs);
  MinuteShard::Series series{};
  std::uint64_t unrecorded = 0;
  readSeries(newest, series, unrecorded);

  appendNumber(out, static_cast<std::uint64_t>(matched));
  out += ",\"names\":[";
  out += names;
  out += "],\"now\":";
  appendNumber(out, now);
  out += ",\"seen\":";
  appendNumber(out, static_cast<std::uint64_t>(held));
  out += ",\"series\":{";
  for (std::size_t r : kSortedResults) {
    json::appendQuoted(out, resultKey(r));
    out += ":[";
    for (std::size_t m = 0; m < kMinutes; ++m) {
      if (m > 0) out += ',';
      appendNumber(out, series[m][r]);
    }
    out += "],";
  }
  out += "\"start\":";
  appendNumber(out, (newest - static_cast<std::int64_t>(kMinutes) + 1) * kMinuteMs);
  out += ",\"step\":60000},\"unrecorded\":";
  appendNumber(out, unrecorded);
  out += "}\n";
  return out;
}

}  // namespace orvane::activity
