// Reading the two list files: the JSON form through a streaming reader that
// keeps only the list's strings (no document tree, so a file of a million
// names reads in a fraction of a second), the plain line form, and the lines
// that can be saved from a JSON file that does not decode.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "plugin/json.h"
#include "plugin/policy/detail.h"
#include "plugin/text.h"

namespace orvane::policy_detail {

namespace {

namespace bj = boost::json;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Collects the strings of the list member while the parser streams through
// the document; everything else is checked for syntax and skipped.
struct ListCollector {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  std::string_view member;
  bool objectOfStrings = false;
  RawEntries* out = nullptr;
  bool present = false;
  std::string typeError;

  int depth = 0;            // open arrays and objects
  bool memberNext = false;  // the next value at depth 1 is the list member's
  bool inList = false;      // inside the list member's array or object (depth 2)
  std::string part;
  std::string key;  // entry name inside the expiry object
  std::string text;

  bool fail(bj::error_code& ec, std::string message) {
    typeError = std::move(message);
    ec = bj::error::syntax;  // stops the parser; the message above is reported
    return false;
  }
  std::string wrongType(const char* kind) const {
    return std::string("json: cannot unmarshal ") + kind + " into the \"" + std::string(member) + "\" member";
  }
  // A value other than a container or string/null at a place that matters.
  bool scalar(bj::error_code& ec, const char* kind) {
    if (depth == 0) return fail(ec, std::string("json: cannot unmarshal ") + kind + " into the document object");
    if (memberNext) return fail(ec, wrongType(kind));
    if (inList && depth == 2) return fail(ec, wrongType(kind));
    return true;
  }
  void valueDone() {
    if (depth == 1) memberNext = false;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool openContainer(bj::error_code& ec, bool isObject) {
    if (depth == 0 && !isObject) return fail(ec, "json: cannot unmarshal array into the document object");
    if (memberNext) {
      if (isObject != objectOfStrings) return fail(ec, wrongType(isObject ? "object" : "array"));
      if (!objectOfStrings) out->clear();  // the later member replaces the earlier one
      present = true;
      inList = true;
      memberNext = false;
    } else if (inList && depth == 2) {
      return fail(ec, wrongType(isObject ? "object" : "array"));
    }
    ++depth;
    return true;
  }
  bool closeContainer() {
    --depth;
    if (depth == 1) inList = false;
    return true;
  }
  bool on_array_begin(bj::error_code& ec) { return openContainer(ec, false); }
  bool on_array_end(std::size_t, bj::error_code&) { return closeContainer(); }
  bool on_object_begin(bj::error_code& ec) { return openContainer(ec, true); }
  bool on_object_end(std::size_t, bj::error_code&) { return closeContainer(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (depth == 0 || memberNext) {
      part.clear();
      return scalar(ec, "string");
    }
    if (inList && depth == 2) {
      part.append(s.data(), s.size());
      text.clear();
      json::appendValidUtf8(text, part);
      part.clear();
      if (objectOfStrings) {
        out->add(key, text);
      } else {
        out->add(text);
      }
    }
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    if (depth == 1) {
      key.clear();
      json::appendValidUtf8(key, part);
      memberNext = json::keyMatches(key, member);
    } else if (inList && depth == 2) {
      key.clear();
      json::appendValidUtf8(key, part);
    }
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code& ec) { return number(ec); }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code& ec) { return number(ec); }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return number(ec); }
  bool number(bj::error_code& ec) {
    if (!scalar(ec, "number")) return false;
    valueDone();
    return true;
  }
  bool on_bool(bool, bj::error_code& ec) {
    if (!scalar(ec, "bool")) return false;
    valueDone();
    return true;
  }
  bool on_null(bj::error_code&) {
    if (memberNext) {
      out->clear();  // null empties what the members before it gave
      present = false;
      memberNext = false;
    } else if (inList && depth == 2) {
      // A null element leaves its string empty: skipped later, but in the
      // expiry object it still replaces an earlier member of that name.
      if (objectOfStrings) {
        out->add(key, {});
      } else {
        out->add({});
      }
    }
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// End of the JSON string that starts at s[i] (just past its closing quote),
// or npos.
std::size_t jsonStringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool decodeJsonString(std::string_view literal, std::string& out) {
  json::Node n;
  if (!json::parseWhole(literal, n) || n.kind != json::Kind::String) return false;
  out = std::move(n.text);
  return true;
}

// The line trimmed, without one trailing comma.
std::string_view salvageLine(std::string_view line) {
  std::string_view t = trimmedView(line);
  if (!t.empty() && t.back() == ',') t = trimmedView(t.substr(0, t.size() - 1));
  return t;
}

template <class F>
void forEachLine(std::string_view data, F&& f) {
  std::size_t pos = 0;
  while (pos <= data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) nl = data.size();
    f(data.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Keeps, of entries with equal names, the one that comes last; `less` orders
// entries by name, `sameName` tells equal names. Input order is the order of
// appearance.
template <class T, class Less, class Same>
void keepLastOfEachName(std::vector<T>& v, Less less, Same sameName) {
  bool ascending = true;
  for (std::size_t i = 1; i < v.size() && ascending; ++i) ascending = less(v[i - 1], v[i]);
  if (ascending) return;  // the files this service writes: nothing to do
  std::stable_sort(v.begin(), v.end(), less);
  std::size_t out = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && sameName(v[i], v[i + 1])) continue;  // a later one follows
    v[out++] = v[i];
  }
  v.resize(out);
}

}  // namespace

void RawEntries::add(std::string_view name, std::string_view date) {
  RawEntry e;
  e.nameOff = static_cast<std::uint32_t>(text.size());
  e.nameLen = static_cast<std::uint32_t>(name.size());
  text.insert(text.end(), name.begin(), name.end());
  e.dateOff = static_cast<std::uint32_t>(text.size());
  e.dateLen = static_cast<std::uint32_t>(date.size());
  text.insert(text.end(), date.begin(), date.end());
  entries.push_back(e);
}

std::string_view trimmedView(std::string_view s) {
  auto plain = [](unsigned char c) { return c > 0x20 && c < 0x80; };
  if (s.empty()) return s;
  if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))) return s;
  std::string t = trimSpace(s);
  if (t.empty()) return {};
  return s.substr(s.find(t), t.size());
}

bool usableName(std::string_view name) { return !name.empty() && name[0] != '#'; }

bool beginsWithBrace(std::string_view data) {
  std::string_view t = trimmedView(data);
  return !t.empty() && t[0] == '{';
}

bool decodeListDoc(std::string_view data, std::string_view member, bool objectOfStrings, RawEntries& out,
                   bool& present, std::string& err) {
  std::size_t lead = 0;
  while (lead < data.size() && isJsonSpace(data[lead])) ++lead;
  data.remove_prefix(lead);
  out.clear();
  reserveLarge(out.text, data.size());  // the strings are never longer than the document
  reserveLarge(out.entries, data.size() / 24);
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD as every reader here does
  bj::basic_parser<ListCollector> p(opt);
  ListCollector& c = p.handler();
  c.member = member;
  c.objectOfStrings = objectOfStrings;
  c.out = &out;
  bj::error_code ec;
  std::size_t used = p.write_some(false, data.data(), data.size(), ec);
  if (ec || !p.done()) {
    err = !c.typeError.empty() ? c.typeError : ec ? ec.message() : std::string("unexpected end of JSON input");
    out.clear();
    return false;
  }
  for (std::size_t i = used; i < data.size(); ++i) {
    if (!isJsonSpace(data[i])) {
      err = "invalid character after top-level value";
      out.clear();
      return false;
    }
  }
  present = c.present;
  return true;
}

void salvageStringLines(std::string_view data, RawEntries& out) {
  std::string s;
  forEachLine(data, [&](std::string_view line) {
    std::string_view t = salvageLine(line);
    if (t.empty() || t[0] != '"' || jsonStringEnd(t, 0) != t.size()) return;
    if (!decodeJsonString(t, s)) return;
    // A file cut off right after the member's name ends in a line that is
    // one string: that is the "names" key, not a name.
    bool cutHere = line.data() + line.size() == data.data() + data.size();
    if (cutHere && json::keyMatches(s, "names") && trimmedView(line).back() == '"') return;
    out.add(s);
  });
}

void salvageMemberLines(std::string_view data, RawEntries& out) {
  std::string name, date;
  forEachLine(data, [&](std::string_view line) {
    std::string_view t = salvageLine(line);
    if (t.empty() || t[0] != '"') return;
    std::size_t end = jsonStringEnd(t, 0);
    if (end == std::string_view::npos) return;
    std::string_view rest = t.substr(end);
    std::size_t i = 0;
    while (i < rest.size() && isJsonSpace(rest[i])) ++i;
    if (i == rest.size() || rest[i] != ':') return;
    ++i;
    while (i < rest.size() && isJsonSpace(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty() || rest[0] != '"' || jsonStringEnd(rest, 0) != rest.size()) return;
    if (decodeJsonString(t.substr(0, end), name) && decodeJsonString(rest, date)) out.add(name, date);
  });
}

BlockedContent readBlockedContent(std::string_view data) {
  BlockedContent c;
  if (beginsWithBrace(data)) {
    bool present = false;
    if (!decodeListDoc(data, "names", false, c.raw, present, c.parseError)) {
      c.unreadJson = true;
      salvageStringLines(data, c.raw);
    }
  } else {
    reserveLarge(c.raw.text, data.size());
    forEachLine(data, [&](std::string_view line) { c.raw.add(line); });
  }
  reserveLarge(c.names, c.raw.entries.size());
  for (const RawEntry& e : c.raw.entries) {
    std::string_view name = trimmedView(c.raw.name(e));
    if (usableName(name)) c.names.push_back({name, {}});
  }
  using N = NamedValue<NoValue>;
  keepLastOfEachName(
      c.names, [](const N& a, const N& b) { return a.name < b.name; },
      [](const N& a, const N& b) { return a.name == b.name; });
  return c;
}

ExpiryContent readExpiryContent(std::string_view data) {
  ExpiryContent c;
  bool jsonForm = false;
  if (beginsWithBrace(data)) {
    bool present = false;
    if (decodeListDoc(data, "expiry", true, c.raw, present, c.parseError)) {
      jsonForm = present;
      if (!present) c.unreadJson = true;
    } else {
      c.unreadJson = true;
      salvageMemberLines(data, c.raw);
    }
  }
  // Candidates in order of appearance: (name, date) views into c.raw.
  struct Cand {
    std::string_view name, date;
  };
  std::vector<Cand> cands;
  if (jsonForm || !c.parseError.empty()) {
    reserveLarge(cands, c.raw.entries.size());
    for (const RawEntry& e : c.raw.entries) cands.push_back({c.raw.name(e), c.raw.date(e)});
    if (jsonForm) {
      // Members of one name: the later one counts, before any trimming.
      keepLastOfEachName(
          cands, [](const Cand& a, const Cand& b) { return a.name < b.name; },
          [](const Cand& a, const Cand& b) { return a.name == b.name; });
    }
  } else {
    c.raw.clear();
    forEachLine(data, [&](std::string_view line) {
      std::string_view t = trimmedView(line);
      if (t.empty() || t[0] == '#') return;
      std::size_t colon = t.find(':');
      if (colon == std::string_view::npos) return;
      c.raw.add(t.substr(0, colon), t.substr(colon + 1));
    });
    for (const RawEntry& e : c.raw.entries) cands.push_back({c.raw.name(e), c.raw.date(e)});
  }
  reserveLarge(c.entries, cands.size());
  // Many entries share a date; each date is converted once (the conversion
  // asks the time zone, which is slow).
  std::unordered_map<std::string, std::optional<ExpiryValue>> dates;
  for (const Cand& cand : cands) {
    std::string_view name = trimmedView(cand.name);
    std::string_view date = trimmedView(cand.date);
    if (name.empty() || date.empty()) continue;
    auto it = dates.find(std::string(date));
    if (it == dates.end()) it = dates.emplace(std::string(date), expiryValueOf(date)).first;
    if (it->second) c.entries.push_back({name, *it->second});
  }
  using E = NamedValue<ExpiryValue>;
  keepLastOfEachName(
      c.entries, [](const E& a, const E& b) { return a.name < b.name; },
      [](const E& a, const E& b) { return a.name == b.name; });
  return c;
}

}  // namespace orvane::policy_detail
