// The compact name table against a plain ordered map: random batches of
// additions, removals and value changes, through both the in-place steps and
// the rebuilds, must leave the same names, values and order, and lookups must
// find exactly the listed names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "plugin/policy/name_table.h"

using orvane::policy_detail::NamedValue;
using orvane::policy_detail::NameTable;

namespace {

using Table = NameTable<int>;

void expectSame(const Table& t, const std::map<std::string, int>& want, const std::string& what) {
  std::vector<std::pair<std::string, int>> got;
  t.forEachSorted([&](std::string_view n, const int& v) { got.emplace_back(n, v); });
  const std::vector<std::pair<std::string, int>> expected(want.begin(), want.end());
  ASSERT_EQ(got, expected) << what;
  ASSERT_EQ(t.size(), want.size()) << what;
  for (const auto& [n, v] : want) {
    const int* found = t.find(n);
    ASSERT_NE(found, nullptr) << what << ": " << n;
    ASSERT_EQ(*found, v) << what << ": " << n;
  }
}

}  // namespace

TEST(NameTable, RandomBatchesMatchAnOrderedMap) {
  std::mt19937 rng(12345);
  std::map<std::string, int> want;
  std::vector<NamedValue<int>> initial;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("n" + std::to_string(i * 7919 % 1000));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (std::size_t i = 0; i < names.size(); i += 2) {
    initial.push_back({names[i], static_cast<int>(i)});
    want[names[i]] = static_cast<int>(i);
  }
  Table t = Table::build(initial);
  expectSame(t, want, "built");

  for (int round = 0; round < 400; ++round) {
    std::map<std::string, std::optional<int>> change;
    const int size = round % 50 == 0 ? 200 : 1 + static_cast<int>(rng() % 8);  // now and then a big batch
    for (int k = 0; k < size; ++k) {
      std::string name = "n" + std::to_string(rng() % 1200);
      if (rng() % 3 == 0) {
        change[name] = std::nullopt;
      } else {
        change[name] = static_cast<int>(rng() % 100000);
      }
    }
    Table::Delta delta(change.begin(), change.end());
    // What the merged view shows must be what the table holds afterwards.
    std::map<std::string, int> merged;
    t.forEachMerged(delta, [&](std::string_view n, const int& v) { merged.emplace(n, v); });
    for (const auto& [n, v] : change) {
      if (v) {
        want[n] = *v;
      } else {
        want.erase(n);
      }
    }
    ASSERT_EQ(merged, want) << "round " << round;
    Table::Plan plan = t.plan(delta);
    t.apply(plan, delta);
    expectSame(t, want, "round " + std::to_string(round));
    for (const char* absent : {"", "n", "n1200", "x"}) ASSERT_EQ(t.find(absent), nullptr) << absent;
  }
}

TEST(NameTable, AdoptedBufferKeepsItsNames) {
  std::string text = "  alpha beta gamma";
  std::vector<char> buf(text.begin(), text.end());
  Table t = Table::adopt(std::move(buf), {{2, 5}, {8, 4}, {13, 5}}, {1, 2, 3});
  expectSame(t, {{"alpha", 1}, {"beta", 2}, {"gamma", 3}}, "adopted");
  Table::Delta delta{{"beta", std::nullopt}, {"delta", 4}};
  Table::Plan plan = t.plan(delta);
  t.apply(plan, delta);
  expectSame(t, {{"alpha", 1}, {"delta", 4}, {"gamma", 3}}, "after a change");
}
