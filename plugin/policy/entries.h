// The values of the policy collections and the buffers a whole collection is
// read into before it becomes a table: the names one after another in one
// text, with the place and value of each entry. The file reader fills them in
// the order of the file; another store fills them with add(). Included through
// policy.h by a room that implements a store.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
namespace policy_detail {

struct NoValue {};

// Where a name lies in a text buffer.
struct NameRef {
  std::uint32_t off = 0;
  std::uint32_t len = 0;
};

template <class V>
struct NamedValue {
  std::string_view name;
  V value;
};

struct Date {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  auto operator<=>(const Date&) const = default;
};

// One expiry entry: its date (year * 10000 + month * 100 + day), 4 bytes a
// name. ymd 0: no usable date. The name is expired once today's date in the
// expiry zone is not before it (todayAt), so a change of zone changes no entry.
struct ExpiryValue {
  std::uint32_t ymd = 0;
  Date date() const { return {static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100)}; }
};

// A date text ("DD-MM-YYYY") that parses.
std::optional<ExpiryValue> expiryValueOf(std::string_view text);

// A list as it was read: the names one after another in `text`, and for
// entry i the place of its name and its value. While reading, the entries
// are as they come (an expiry entry without a usable date has ymd 0); once
// finished (`ready`) they are trimmed, checked, sorted by name and unique,
// ready to become a table without a copy.
template <class V>
struct ListRead {
  std::vector<char> text;  // a vector, so a move keeps the buffer
  std::vector<NameRef> refs;
  std::vector<V> values;
  bool ready = false;

  std::size_t size() const { return refs.size(); }
  std::string_view name(std::size_t i) const { return {text.data() + refs[i].off, refs[i].len}; }
  NamedValue<V> operator[](std::size_t i) const { return {name(i), values[i]}; }
  void add(std::string_view name, V value = {}) {
    refs.push_back({static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(name.size())});
    text.insert(text.end(), name.begin(), name.end());
    values.push_back(value);
    ready = false;
  }
  void clear() {
    text.clear();
    refs.clear();
    values.clear();
    ready = false;
  }
};

// A range of ports, both ends included.
struct PortRange {
  std::uint16_t lo = 0;
  std::uint16_t hi = 0;
};

// One frpc user: the SHA-256 digest of its token (never the token), whether
// it is disabled, its expiry date, and its limits. An empty limit is no
// limit. Domains and subdomains are kept in lower case.
struct UserRecord {
  std::array<unsigned char, 32> tokenDigest{};
  bool hasToken = false;  // false: no token matches (a hand-written entry without one)
  bool disabled = false;
  ExpiryValue expiry{};   // ymd 0: no expiry date
  std::vector<PortRange> ports;  // sorted, merged
  std::vector<std::string> domains;
  std::vector<std::string> subdomains;
  std::string note;
};
// Records are shared between the table in force and the batches that
// replace them; a record never changes once made.
using UserPtr = std::shared_ptr<const UserRecord>;

}  // namespace policy_detail

using ExpiryValue = policy_detail::ExpiryValue;
using policy_detail::expiryValueOf;
// A whole block list or expiry list as a store read it.
using BlockedEntries = policy_detail::ListRead<policy_detail::NoValue>;
using ExpiryEntries = policy_detail::ListRead<policy_detail::ExpiryValue>;
using UserRecord = policy_detail::UserRecord;
using UserPtr = policy_detail::UserPtr;
// The users as a store read them; a null record is an entry to leave out.
using UserEntries = policy_detail::ListRead<policy_detail::UserPtr>;

}  // namespace orvane
