// The seen-names file: a table written and read back is the same table (names,
// order, fields and 24-hour counts), and a line that does not read costs that
// name alone, wherever it is and however the file was cut.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin/activity/detail.h"

using namespace orvane::activity_detail;
using orvane::metrics::HookOp;
using orvane::metrics::HookResult;

namespace {

struct Row {
  std::string name;
  std::int64_t first, last, step;
  HookOp op;
  HookResult result;
  std::array<std::uint64_t, kNameResults> counts;
};

std::vector<Row> rows(const SeenTable& t, std::int64_t nowStep) {
  std::vector<Row> out;
  t.forEachRecent([&](const Seen& e) {
    out.push_back(Row{e.name, e.firstMs, e.lastMs, e.step, e.lastOp, e.lastResult, e.countsAt(nowStep)});
    return true;
  });
  return out;
}

bool operator==(const Row& a, const Row& b) {
  return a.name == b.name && a.first == b.first && a.last == b.last && a.step == b.step && a.op == b.op &&
         a.result == b.result && a.counts == b.counts;
}

SeenTable readBack(std::string_view text, std::size_t capacity, SeenFileRead* read = nullptr) {
  SeenFileRead got = readSeenFileText(text);
  SeenTable t(capacity);
  for (const Seen& e : got.entries) t.restore(e);
  if (read) *read = std::move(got);
  return t;
}

}  // namespace

TEST(SeenFile, WrittenAndReadBackIsTheSameTable) {
  std::mt19937 rng(7);
  SeenTable t(300);
  std::int64_t ms = 1797000000000;
  const HookResult results[] = {HookResult::Allowed, HookResult::Blocked, HookResult::Expired, HookResult::NotAllowed};
  const HookOp ops[] = {HookOp::NewProxy, HookOp::NewUserConn, HookOp::Login, HookOp::Ping};
  for (int i = 0; i < 5000; ++i) {
    ms += rng() % 40000;
    std::string name = "n" + std::to_string(rng() % 400);
    if (i % 97 == 0) name = "odd \"name\"\\ \u00e9\u4e2d";  // escapes and UTF-8 go through
    t.record(name, ops[rng() % 4], results[rng() % 4], ms);
  }
  const std::int64_t nowStep = floorDiv(ms, kStepMs);
  const std::string text = seenFileText(t);
  SeenFileRead read;
  const SeenTable back = readBack(text, 300, &read);
  EXPECT_EQ(read.damaged, 0u);
  EXPECT_EQ(back.size(), t.size());
  EXPECT_TRUE(rows(back, nowStep) == rows(t, nowStep));
  // Written again, the same text: nothing is lost or reordered on the way.
  EXPECT_EQ(seenFileText(back), text);
  // A table read back smaller than the file keeps its capacity.
  EXPECT_EQ(readBack(text, 10).size(), 10u);
}

TEST(SeenFile, ADamagedLineCostsItsOwnNameOnly) {
  SeenTable t(10);
  for (int i = 0; i < 6; ++i) t.record("n" + std::to_string(i), HookOp::NewProxy, HookResult::Blocked, 1797000000000 + i * 1000);
  const std::string text = seenFileText(t);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 8u);  // head, six names (oldest first), tail

  struct Case {
    const char* what;
    std::string line3;  // replaces the entry of n2
  };
  const std::string good = lines[3];
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"a NUL", with("\"n2\"", std::string("\"n\0002\"", 5))},
      {"an unknown result", with("\"blocked\"", "\"maybe\"")},
      {"an unknown operation", with("\"NewProxy\"", "\"Launch\"")},
      {"a count past 32 bits", with("\"counts\":[", "\"counts\":[[0,1,99999999999],")},
      {"a step out of the window", with("\"counts\":[", "\"counts\":[[8,1,1],")},
      {"first after last", with("\"first\":", "\"first\":9")},
      {"no name", with("\"name\":\"n2\",", "")},
      {"not JSON", "garbage {"},
      {"a name too long", with("\"n2\"", "\"" + std::string(300, 'x') + "\"")},
  };
  for (const Case& c : cases) {
    std::string damaged;
    for (std::size_t i = 0; i < lines.size(); ++i) damaged += (i == 3 ? c.line3 : lines[i]) + "\n";
    SeenFileRead read;
    const SeenTable back = readBack(damaged, 10, &read);
    EXPECT_EQ(read.damaged, 1u) << c.what;
    EXPECT_EQ(read.firstDamagedLine, 4u) << c.what;
    std::vector<std::string> names;
    back.forEachRecent([&](const Seen& e) {
      names.push_back(e.name);
      return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"n5", "n4", "n3", "n1", "n0"})) << c.what;
  }

  // A file cut in the middle of a line (a crash while a copy was made by
  // hand): every whole line before the cut is kept.
  SeenFileRead read;
  const SeenTable cut = readBack(text.substr(0, text.find("\"n4\"") + 2), 10, &read);
  EXPECT_EQ(cut.size(), 4u);
  EXPECT_EQ(read.damaged, 1u);
}
