// The seen names kept on disk: loaded at start, so a restart keeps what the
// table knew, and written again by the drain thread at most once a minute
// when the table changed, and once more when the activity stops.
//
// The file is one entry a line between a first and a last line:
//   {"seen":[
//   {"name":"web","first":1797000000000,"last":1797000600000,"op":"NewProxy","result":"allowed","step":9983333,"counts":[[0,0,12]]},
//   ...
//   ]}
// "counts" lists the name's decisions that are not zero as [steps back from
// "step", result, count]. Each line is read on its own: a damaged line costs
// its own name only.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/activity/detail.h"
#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/metrics.h"

namespace orvane::activity_detail {

namespace {

constexpr std::string_view kHead = "{\"seen\":[\n";
constexpr std::string_view kTail = "]}\n";

void appendNumber(std::string& out, std::int64_t v) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out.append(buf.data(), end);
}

template <class Enum>
bool enumOf(std::string_view label, std::size_t count, std::string_view (*labelOf)(Enum), Enum& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (labelOf(static_cast<Enum>(i)) == label) {
      out = static_cast<Enum>(i);
      return true;
    }
  }
  return false;
}

bool wholeNumber(const json::Node& n, std::int64_t& out) {
  if (n.kind != json::Kind::Number) return false;
  const std::string_view t = n.text;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

// One line read into `e`; false when it is not an entry as written.
bool readEntry(std::string_view line, Seen& e) {
  json::Node doc;
  if (!json::parseWhole(line, doc) || doc.kind != json::Kind::Object) return false;
  bool haveName = false, haveFirst = false, haveLast = false, haveStep = false;
  for (const auto& member : doc.members) {
    const std::string& key = member.first;
    const json::Node& v = member.second;
    if (key == "name") {
      if (v.kind != json::Kind::String || v.text.empty() || v.text.size() > activity::kMaxRecordedName) return false;
      e.name = v.text;
      haveName = true;
    } else if (key == "first") {
      haveFirst = wholeNumber(v, e.firstMs);
      if (!haveFirst) return false;
    } else if (key == "last") {
      haveLast = wholeNumber(v, e.lastMs);
      if (!haveLast) return false;
    } else if (key == "step") {
      haveStep = wholeNumber(v, e.step);
      if (!haveStep) return false;
    } else if (key == "op") {
      if (v.kind != json::Kind::String ||
          !enumOf<HookOp>(v.text, static_cast<std::size_t>(HookOp::Count), metrics::hookOpLabel, e.lastOp))
        return false;
    } else if (key == "result") {
      if (v.kind != json::Kind::String ||
          !enumOf<HookResult>(v.text, kNameResults, metrics::hookResultLabel, e.lastResult))
        return false;
    } else if (key == "counts") {
      if (v.kind != json::Kind::Array) return false;
      for (const json::Node& c : v.items) {
        std::int64_t back = 0, result = 0, count = 0;
        if (c.kind != json::Kind::Array || c.items.size() != 3 || !wholeNumber(c.items[0], back) ||
            !wholeNumber(c.items[1], result) || !wholeNumber(c.items[2], count) || back < 0 ||
            back >= static_cast<std::int64_t>(kSteps) || result < 0 ||
            result >= static_cast<std::int64_t>(kNameResults) || count < 0 || count > 0xFFFFFFFFll)
          return false;
        e.counts[static_cast<std::size_t>(back)][static_cast<std::size_t>(result)] = static_cast<std::uint32_t>(count);
      }
    }
  }
  return haveName && haveFirst && haveLast && haveStep && e.firstMs <= e.lastMs;
}

}  // namespace

std::string seenFileText(const SeenTable& table) {
  std::string out;
  out.reserve(64 + table.size() * 128);
  out += kHead;
  // Oldest first, so a load that records them in file order keeps the order.
  std::vector<const Seen*> order;
  order.reserve(table.size());
  table.forEachRecent([&](const Seen& e) {
    order.push_back(&e);
    return true;
  });
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Seen& e = **it;
    out += "{\"name\":";
    json::appendQuoted(out, e.name);
    out += ",\"first\":";
    appendNumber(out, e.firstMs);
    out += ",\"last\":";
    appendNumber(out, e.lastMs);
    out += ",\"op\":";
    json::appendQuoted(out, metrics::hookOpLabel(e.lastOp));
    out += ",\"result\":";
    json::appendQuoted(out, metrics::hookResultLabel(e.lastResult));
    out += ",\"step\":";
    appendNumber(out, e.step);
    out += ",\"counts\":[";
    bool first = true;
    for (std::size_t k = 0; k < kSteps; ++k) {
      for (std::size_t r = 0; r < kNameResults; ++r) {
        if (e.counts[k][r] == 0) continue;
        out += first ? "[" : ",[";
        first = false;
        appendNumber(out, static_cast<std::int64_t>(k));
        out += ',';
        appendNumber(out, static_cast<std::int64_t>(r));
        out += ',';
        appendNumber(out, e.counts[k][r]);
        out += ']';
      }
    }
    out += "]}";
    out += it + 1 == order.rend() ? "\n" : ",\n";
  }
  out += kTail;
  return out;
}

SeenFileRead readSeenFileText(std::string_view text) {
  SeenFileRead out;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == ',')) line.remove_suffix(1);
    if (line.empty() || line == kHead.substr(0, kHead.size() - 1) || line == kTail.substr(0, kTail.size() - 1)) continue;
    Seen e;
    if (readEntry(line, e)) {
      out.entries.push_back(std::move(e));
    } else {
      ++out.damaged;
      if (out.firstDamagedLine == 0) out.firstDamagedLine = lineNo;
    }
  }
  // Oldest first, as they are recorded.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const Seen& a, const Seen& b) { return a.lastMs < b.lastMs; });
  return out;
}

}  // namespace orvane::activity_detail
