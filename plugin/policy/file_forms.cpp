// Reading the two list files: the JSON form through a streaming reader that
// keeps only the list's strings (no document tree) and takes a file a piece
// at a time as it is read, so a file of a million names is never held whole;
// the plain line form, and the lines that can be saved from a JSON file that
// does not decode, which read the whole text.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <type_traits>

#include "plugin/base/json.h"
#include "plugin/policy/detail.h"
#include "plugin/base/text.h"
#include "plugin/base/utf8.h"

namespace orvane::policy_detail {

namespace {

namespace bj = boost::json;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  while (i < s.size()) {
    std::size_t len = utf8SequenceAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lineNote(std::size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

constexpr std::string_view kNulSkipped = "holds a NUL byte; skipped it";
constexpr std::string_view kControlSkipped = "a name holds a NUL or another control byte; skipped it";
constexpr std::string_view kNotUtf8 = "not UTF-8 text; read with U+FFFD in place of the bad bytes";

// The JSON text on its way to the parser. JSON has no string with a raw
// control byte in it (a NUL, most often: a name cut by a crash or an editor
// in another encoding), and the parser would refuse the whole document for
// it; such a string is handed on with the byte as one that is not UTF-8 and
// marked, so the reader drops that one string alone. A NUL between values is
// read as white space. Lines are counted for the notes.
class RawScan {
 public:
  // The piece as the parser gets it: `piece` itself, or a copy with the bytes
  // above replaced.
  std::string_view pass(std::string_view piece, ReadNotes* notes) {
    const char* p = piece.data();
    const std::size_t n = piece.size();
    bool copied = false;
    auto put = [&](std::size_t i, char c) {
      if (!copied) {
        copy_.assign(p, n);
        copied = true;
      }
      copy_[i] = c;
    };
    // Locals in the loop: the stores of `put` could alias the members.
    bool inString = inString_, escape = escape_;
    std::size_t line = line_;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(p[i]);
      if (escape) {
        escape = false;
        if (c >= 0x20) continue;
      } else if (c >= 0x20 && c != '"' && c != '\\') {
        continue;
      }
      if (c == '\n') ++line;
      if (inString) {
        if (c == '\\') {
          escape = true;
        } else if (c == '"') {
          inString = false;
        } else {  // a control byte
          if (tainted_.empty() || tainted_.back().first != opened_) tainted_.emplace_back(opened_, openLine_);
          put(i, '\xFF');
        }
      } else if (c == '"') {
        inString = true;
        ++opened_;
        openLine_ = line;
      } else if (c == 0) {
        if (!nulOutside_ && notes) notes->add(lineNote(line, "holds NUL bytes between values; read past them"));
        nulOutside_ = true;
        put(i, ' ');
      }
    }
    inString_ = inString;
    escape_ = escape;
    line_ = line;
    return copied ? std::string_view(copy_) : piece;
  }

  // Whether the string literal that just ended (the `ordinal`th, from 1)
  // held a control byte; its line when it did.
  std::optional<std::size_t> taintedAt(std::uint32_t ordinal) {
    while (!tainted_.empty() && tainted_.front().first < ordinal) tainted_.pop_front();
    if (tainted_.empty() || tainted_.front().first != ordinal) return std::nullopt;
    std::size_t line = tainted_.front().second;
    tainted_.pop_front();
    return line;
  }

 private:
  bool inString_ = false, escape_ = false, nulOutside_ = false;
  std::uint32_t opened_ = 0;  // string literals begun
  std::size_t line_ = 1, openLine_ = 1;
  std::deque<std::pair<std::uint32_t, std::size_t>> tainted_;  // ordinal, line
  std::string copy_;
};

// Appends `in` to `out` with every byte that does not begin a valid UTF-8
// sequence replaced by U+FFFD (json::appendValidUtf8); plain ASCII, which
// almost every name is, is copied as it is. True when a byte was replaced.
bool appendValidUtf8(std::vector<char>& out, std::string_view in, std::string& scratch) {
  bool ascii = true;
  for (char ch : in) ascii &= static_cast<unsigned char>(ch) < 0x80;
  bool replaced = false;
  if (!ascii) {
    scratch.clear();
    json::appendValidUtf8(scratch, in);
    replaced = scratch != in;
    in = scratch;
  }
  out.insert(out.end(), in.begin(), in.end());
  return replaced;
}

// The date values of one reading: a date text in the written form
// ("DD-MM-YYYY", ten bytes) met before is known by its bytes without reading
// it again.
struct DateValues {
  struct Seen {
    std::uint64_t head = 0;  // the text's first eight bytes
    std::uint16_t tail = 0;  // and its last two
    bool known = false;
    ExpiryValue value;
  };
  std::vector<Seen> seen;  // open addressing by a hash of the text; made at the first date
  std::size_t seenCount = 0;

  // The value of a date text after trimming; ymd 0 when it is not a usable date.
  ExpiryValue of(std::string_view text) {
    if (text.size() != 10) return convert(text);
    std::uint64_t head = 0;
    std::uint16_t tail = 0;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + 8, 2);
    if (seen.empty()) seen.resize(4096);
    std::uint64_t h = head * 0x9E3779B97F4A7C15ull + tail;
    h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
    const std::size_t mask = seen.size() - 1;
    for (std::size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      Seen& s = seen[i];
      if (s.known && s.head == head && s.tail == tail) return s.value;
      if (s.known) continue;
      if (seenCount * 2 >= seen.size()) return convert(text);  // many distinct dates: no more kept
      s = {head, tail, true, convert(text)};
      ++seenCount;
      return s.value;
    }
  }

  ExpiryValue convert(std::string_view text) {
    std::optional<Date> d = parseDateText(trimmedView(text));
    if (!d) return {};
    ExpiryValue v;
    v.ymd = static_cast<std::uint32_t>(d->year * 10000 + d->month * 100 + d->day);
    return v;
  }
};

constexpr bool isUsableDate(const ExpiryValue& v) { return v.ymd != 0; }

// Collects the strings of the list member while the parser streams through
// the document; everything else is checked for syntax and skipped. The names
// go straight into the list's text; V is NoValue for the block list's array
// of names and ExpiryValue for the expiry list's object of name: date.
template <class V>
struct ListCollector {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);
  constexpr static bool objectOfStrings = std::is_same_v<V, ExpiryValue>;

  std::string_view member;
  ListRead<V>* out = nullptr;
  DateValues* dates = nullptr;  // the expiry list's
  RawScan* scan = nullptr;
  ReadNotes* notes = nullptr;
  bool present = false;
  std::string typeError;
  std::uint32_t strings = 0;  // string literals ended
  bool entrySkipped = false;  // the current expiry entry's name held a control byte
  bool notedUtf8 = false;

  int depth = 0;            // open arrays and objects
  bool memberNext = false;  // the next value at depth 1 is the list member's
  bool inList = false;      // inside the list member's array or object (depth 2)
  std::string part;         // the pieces of a string split by the input or by escapes
  std::string scratch;      // a string with bytes above ASCII, made valid UTF-8
  std::string key;          // member name at depth 1
  std::vector<char> date;   // a date text of the expiry object
  NameRef entryName;        // place of the current entry name in the expiry object

  bool fail(bj::error_code& ec, std::string message) {
    typeError = std::move(message);
    ec = bj::error::syntax;  // stops the parser; the message above is reported
    return false;
  }
  std::string wrongType(const char* kind) const {
    return std::string("json: cannot unmarshal ") + kind + " into the \"" + std::string(member) + "\" member";
  }
  // An entry of the list that is not a string (an array, an object, a
  // number, a bool) costs that entry alone: it is skipped and noted, and the
  // entries around it are kept.
  void skipEntry(const char* kind) {
    if (notes) {
      notes->add(std::string("an entry of the \"") + std::string(member) + "\" member is not a string (" + kind +
                 "); skipped it");
      ++notes->skipped;
    }
    entrySkipped = false;
  }
  // A value other than a container or string/null at a place that matters.
  bool scalar(bj::error_code& ec, const char* kind) {
    if (depth == 0) return fail(ec, std::string("json: cannot unmarshal ") + kind + " into the document object");
    if (memberNext) return fail(ec, wrongType(kind));
    if (inList && depth == 2) skipEntry(kind);
    return true;
  }
  void valueDone() {
    if (depth == 1) memberNext = false;
  }
  // The whole string: the last piece `s`, joined to the pieces before it.
  std::string_view whole(bj::string_view s) {
    if (part.empty()) return {s.data(), s.size()};
    part.append(s.data(), s.size());
    return part;
  }
  // Appends a decoded string to the list's text; where it lies.
  NameRef appendName(std::string_view s) {
    NameRef r;
    r.off = static_cast<std::uint32_t>(out->text.size());
    const bool replaced = appendValidUtf8(out->text, s, scratch);
    r.len = static_cast<std::uint32_t>(out->text.size() - r.off);
    if (replaced && notes && !notedUtf8) {
      // Once a file: the JSON form gives no line.
      notedUtf8 = true;
      std::string first;
      json::appendQuoted(first, std::string_view(out->text.data() + r.off, r.len));
      notes->add("names that are not UTF-8 text are read with U+FFFD in place of the bad bytes (the first: " +
                 first + ")");
    }
    return r;
  }
  void addEntry(NameRef name, V value) {
    out->refs.push_back(name);
    out->values.push_back(value);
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
      skipEntry(isObject ? "object" : "array");  // what it holds lies deeper and is passed over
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
  // Whether the string literal that just ended held a control byte (and is
  // dropped); noted once for the entry it belonged to.
  bool tainted(bool note) {
    std::optional<std::size_t> line = scan->taintedAt(++strings);
    if (!line) return false;
    if (note && notes) {
      notes->add(lineNote(*line, kControlSkipped));
      ++notes->skipped;
    }
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    const bool inEntry = inList && depth == 2;
    const bool bad = tainted(inEntry && !(objectOfStrings && entrySkipped));
    if (depth == 0 || memberNext) {
      part.clear();
      return scalar(ec, "string");
    }
    if (inEntry) {
      std::string_view text = whole(s);
      if constexpr (objectOfStrings) {
        if (!entrySkipped && !bad) {
          date.clear();
          appendValidUtf8(date, text, scratch);
          addEntry(entryName, dates->of(std::string_view(date.data(), date.size())));
        }
        entrySkipped = false;
      } else if (!bad) {
        addEntry(appendName(text), {});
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
    const bool inEntry = inList && depth == 2;
    const bool bad = tainted(inEntry);
    std::string_view text = whole(s);
    if (depth == 1) {
      key.clear();
      json::appendValidUtf8(key, text);
      memberNext = json::keyMatches(key, member);
    } else if (inEntry) {
      entrySkipped = bad;
      if (!bad) entryName = appendName(text);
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
      // A null element is an empty name, skipped later; in the expiry object
      // it is an entry without a date, which still replaces an earlier
      // member of that name.
      if constexpr (objectOfStrings) {
        if (!entrySkipped) addEntry(entryName, {});
        entrySkipped = false;
      } else {
        addEntry(appendName({}), {});
      }
    }
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

template <class V>
using ListParser = bj::basic_parser<ListCollector<V>>;

bj::parse_options listParseOptions() {
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD as every reader here does
  return opt;
}

// Room for the list of a file of `bytes` bytes: its names are never longer
// than the file (only U+FFFD for a bad byte is longer, and then the text
// grows), and an entry of a written file takes more than 16 bytes once its
// name has eight (shorter names make the list grow as it goes). Only the
// pages written become resident; the rest is the table's room for additions.
template <class V>
void reserveFor(ListRead<V>& out, std::size_t bytes) {
  reserveLarge(out.text, bytes);
  reserveLarge(out.refs, bytes / 16 + 64);
  reserveLarge(out.values, bytes / 16 + 64);
}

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

// Keeps, of entries with equal names, the one that comes last, and sorts
// the list by name. The list's order is the order of appearance.
template <class V>
void keepLastOfEachName(ListRead<V>& v) {
  const std::size_t n = v.size();
  bool ascending = true;
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = v.name(i - 1) < v.name(i);
  if (ascending) return;  // the files this service writes: nothing to do
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return v.name(a) < v.name(b); });
  std::vector<NameRef> refs;
  std::vector<V> values;
  refs.reserve(v.refs.capacity());
  values.reserve(v.values.capacity());
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && v.name(ids[i]) == v.name(ids[i + 1])) continue;  // a later one follows
    refs.push_back(v.refs[ids[i]]);
    values.push_back(v.values[ids[i]]);
  }
  v.refs = std::move(refs);
  v.values = std::move(values);
}

// Trims every name and keeps the entries that `keep(name, value)` accepts,
// in place. True when some name was trimmed.
template <class V, class Keep>
bool trimAndCheck(ListRead<V>& v, Keep keep) {
  bool trimmed = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string_view raw = v.name(i);
    std::string_view name = trimmedView(raw);
    if (!keep(name, v.values[i])) continue;
    trimmed |= name.size() != raw.size();
    v.refs[out] = {static_cast<std::uint32_t>(v.refs[i].off + (name.data() - raw.data())),
                   static_cast<std::uint32_t>(name.size())};
    v.values[out] = v.values[i];
    ++out;
  }
  v.refs.resize(out);
  v.values.resize(out);
  return trimmed;
}

void finishBlocked(BlockedContent& c) { finishBlockedEntries(c.names); }
void finishExpiry(ExpiryContent& c, bool jsonForm) { finishExpiryEntries(c.entries, jsonForm); }

// The JSON form of a list file: the whole content is one object (or null)
// whose members named `member` (exactly or ignoring case) hold an array of
// strings (the block list) or an object of strings (the expiry list). For
// the array the last such member counts; for the object later members add to
// earlier ones; null empties what was read. `present` tells whether a member
// was given and the last one not null. False with `err` when the content
// does not decode or could not be read.
//
// The content comes a piece at a time from `next` (`sizeHint` is the size of
// the whole). With `braceFirst`, content that does not begin with "{" after
// JSON white space is declined before anything is decoded: another form,
// which needs the whole text.
template <class V>
bool decodeList(const NextPiece& next, std::size_t sizeHint, std::string_view member, bool braceFirst,
                ListRead<V>& out, DateValues* dates, bool& present, std::string& err, ReadNotes& notes) {
  out.clear();
  reserveFor(out, sizeHint);
  ListParser<V> p(listParseOptions());
  ListCollector<V>& c = p.handler();
  RawScan scan;
  c.member = member;
  c.out = &out;
  c.dates = dates;
  c.scan = &scan;
  c.notes = &notes;
  // On failure `out` keeps the entries that were complete before the fault:
  // a file cut short or damaged in the middle still gives what came before.
  auto failed = [&](const bj::error_code& ec, std::string why) {
    err = !c.typeError.empty() ? c.typeError : ec ? ec.message() : std::move(why);
    return false;
  };
  bool started = false;
  std::string_view piece;
  for (;;) {
    if (!next(piece)) return failed({}, "read error");
    if (piece.empty()) break;
    if (!started) {
      // Decided on the bytes as they are: a NUL before the "{" is no JSON.
      std::size_t lead = 0;
      while (lead < piece.size() && isJsonSpace(piece[lead])) ++lead;
      scan.pass(piece.substr(0, lead), &notes);  // counts its lines
      piece.remove_prefix(lead);
      if (piece.empty()) continue;
      if (braceFirst && piece[0] != '{') return failed({}, "not in the JSON form");
      started = true;
    }
    piece = scan.pass(piece, &notes);
    if (!p.done()) {
      bj::error_code ec;
      std::size_t used = p.write_some(true, piece.data(), piece.size(), ec);
      if (ec) return failed(ec, {});
      piece.remove_prefix(used);
    }
    for (char ch : piece) {
      if (!isJsonSpace(ch)) return failed({}, "invalid character after top-level value");
    }
  }
  if (!p.done()) {
    bj::error_code ec;
    p.write_some(false, "", 0, ec);
    if (ec || !p.done()) return failed(ec, "unexpected end of JSON input");
  }
  present = c.present;
  return true;
}

// decodeList over a whole text.
template <class V>
bool decodeListDoc(std::string_view data, std::string_view member, ListRead<V>& out, DateValues* dates,
                   bool& present, std::string& err, ReadNotes& notes) {
  bool given = false;
  NextPiece whole = [&](std::string_view& piece) {
    piece = given ? std::string_view() : data;
    given = true;
    return true;
  };
  return decodeList(whole, data.size(), member, false, out, dates, present, err, notes);
}

// Lines of a damaged JSON file that are one JSON string with an optional
// trailing comma (the block list), or `"name": "date"` with an optional
// trailing comma (the expiry list).
void salvageStringLines(std::string_view data, ListRead<NoValue>& out) {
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

void salvageMemberLines(std::string_view data, ListRead<ExpiryValue>& out, DateValues& dates) {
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
    if (decodeJsonString(t.substr(0, end), name) && decodeJsonString(rest, date)) out.add(name, dates.of(date));
  });
}

}  // namespace

void finishBlockedEntries(ListRead<NoValue>& names) {
  trimAndCheck(names, [](std::string_view name, NoValue) { return usableName(name); });
  keepLastOfEachName(names);
  names.ready = true;
}

void finishExpiryEntries(ListRead<ExpiryValue>& entries, bool jsonForm) {
  // Members of one name: the later one counts, before any trimming.
  if (jsonForm) keepLastOfEachName(entries);
  const bool trimmed = trimAndCheck(
      entries, [](std::string_view name, const ExpiryValue& v) { return !name.empty() && isUsableDate(v); });
  // Sorted and unique already, unless trimming changed a name.
  if (!jsonForm || trimmed) keepLastOfEachName(entries);
  entries.ready = true;
}

bool beginsWithBrace(std::string_view data) {
  std::string_view t = trimmedView(data);
  return !t.empty() && t[0] == '{';
}

namespace {

// One line of the line form as it is read: false for a line that holds a NUL
// byte (it is skipped alone, and noted when it held more than a comment);
// bytes that are not UTF-8 become U+FFFD, in `fixed`, and are noted.
bool lineText(std::string_view line, std::size_t lineNo, std::string& fixed, std::string_view& out,
              ReadNotes& notes) {
  auto comment = [](std::string_view t) {
    t = trimmedView(t);
    return !t.empty() && t[0] == '#';
  };
  const std::size_t nul = line.find('\0');
  if (nul != std::string_view::npos) {
    const bool blank = line.find_first_not_of(std::string_view(" \t\r\0", 4)) == std::string_view::npos;
    if (blank || comment(line.substr(0, nul))) {
      notes.lossy = true;
    } else {
      notes.add(lineNote(lineNo, kNulSkipped));
      ++notes.skipped;
    }
    return false;
  }
  out = line;
  if (!isValidUtf8(line)) {
    fixed.clear();
    json::appendValidUtf8(fixed, line);
    out = fixed;
    if (comment(out)) {
      notes.lossy = true;
    } else {
      notes.add(lineNote(lineNo, kNotUtf8));
    }
  }
  return true;
}

// Why content read in the line form is not a list: nothing but white space.
std::string blankReason(std::string_view data) {
  if (data.empty()) return "the file is empty";
  if (trimmedView(data).empty()) return "the file holds only white space";
  return "";
}

}  // namespace

namespace {

// A list whose every entry was skipped (a NUL or control byte, an entry that
// is not a string) holds no usable entry at all: that is damage, not an empty
// list, so the list in force stays at a reload and the file is named at start.
void markAllSkipped(std::size_t entries, const ReadNotes& notes, bool unreadJson, std::string& notDocument,
                    std::string_view why = "every entry in it was skipped (see the lines above)") {
  if (notDocument.empty() && !unreadJson && notes.skipped > 0 && entries == 0) notDocument = why;
}

}  // namespace

BlockedContent readBlockedContent(std::string_view data) {
  BlockedContent c;
  data = files::skipBom(data);
  if (beginsWithBrace(data)) {
    bool present = false;
    if (!decodeListDoc(data, "names", c.names, nullptr, present, c.parseError, c.notes)) {
      c.unreadJson = true;
      salvageStringLines(data, c.names);
    } else if (!present) {
      c.notDocument = "no \"names\" list in the JSON object";
    }
  } else {
    reserveFor(c.names, data.size());
    std::size_t lineNo = 0;
    std::string fixed;
    forEachLine(data, [&](std::string_view line) {
      std::string_view text;
      if (lineText(line, ++lineNo, fixed, text, c.notes)) c.names.add(text);
    });
    c.notDocument = blankReason(data);
  }
  finishBlocked(c);
  if (beginsWithBrace(data))
    markAllSkipped(c.names.size(), c.notes, c.unreadJson, c.notDocument);
  else
    markAllSkipped(c.names.size(), c.notes, c.unreadJson, c.notDocument, "every name in it holds a NUL byte");
  return c;
}

ExpiryContent readExpiryContent(std::string_view data) {
  ExpiryContent c;
  data = files::skipBom(data);
  DateValues dates;
  bool jsonForm = false;
  if (beginsWithBrace(data)) {
    bool present = false;
    if (decodeListDoc(data, "expiry", c.entries, &dates, present, c.parseError, c.notes)) {
      jsonForm = present;
      if (!present) {
        c.unreadJson = true;
        c.notDocument = "no \"expiry\" object in the JSON object";
      }
    } else {
      c.unreadJson = true;
      salvageMemberLines(data, c.entries, dates);
    }
  } else {
    c.notDocument = blankReason(data);
    if (c.notDocument.empty()) c.notDocument = "not in the form {\"expiry\": {...}}";
  }
  if (!jsonForm && c.parseError.empty()) {
    // The line form: "name: date", one a line.
    c.entries.clear();
    c.notes = ReadNotes();
    reserveFor(c.entries, data.size());
    std::size_t lineNo = 0;
    std::string fixed;
    forEachLine(data, [&](std::string_view line) {
      std::string_view text;
      if (!lineText(line, ++lineNo, fixed, text, c.notes)) return;
      std::string_view t = trimmedView(text);
      if (t.empty() || t[0] == '#') return;
      std::size_t colon = t.find(':');
      if (colon == std::string_view::npos) return;
      c.entries.add(t.substr(0, colon), dates.of(t.substr(colon + 1)));
    });
  }
  finishExpiry(c, jsonForm);
  if (jsonForm) {
    markAllSkipped(c.entries.size(), c.notes, false, c.notDocument);
  } else if (c.parseError.empty() && c.notes.skipped > 0 && c.entries.size() == 0) {
    c.notDocument = "every entry in it holds a NUL byte";
  }
  return c;
}

bool readBlockedPieces(const NextPiece& next, std::size_t sizeHint, BlockedContent& out) {
  out = BlockedContent();
  bool present = false;
  std::string declined;
  if (!decodeList(next, sizeHint, "names", true, out.names, nullptr, present, declined, out.notes)) {
    out = BlockedContent();  // the whole text is read next: give back what this took
    return false;
  }
  if (!present) out.notDocument = "no \"names\" list in the JSON object";
  finishBlocked(out);
  markAllSkipped(out.names.size(), out.notes, false, out.notDocument);
  return true;
}

bool readExpiryPieces(const NextPiece& next, std::size_t sizeHint, ExpiryContent& out) {
  out = ExpiryContent();
  DateValues dates;
  bool present = false;
  std::string declined;
  if (!decodeList(next, sizeHint, "expiry", true, out.entries, &dates, present, declined, out.notes) ||
      !present) {
    out = ExpiryContent();  // the whole text is read next: give back what this took
    return false;
  }
  finishExpiry(out, true);
  markAllSkipped(out.entries.size(), out.notes, false, out.notDocument);
  return true;
}

namespace {

// A list file: in pieces when `readPieces` takes them, else read whole and
// given to `readWhole`.
template <class Content>
Content readListFile(const std::string& path, ReadResult& r,
                     bool (*readPieces)(const NextPiece&, std::size_t, Content&),
                     Content (*readWhole)(std::string_view)) {
  Content c;
  bool decoded = false;
  r = files::readFileInPieces(
      path, [&](const NextPiece& next, std::size_t size) { return readPieces(next, size, c); }, decoded,
      files::ReadOptions{.skipBom = true});
  if (!r.ok) {
    // Missing, not a regular file, too large or a read error: nothing read.
    r.data = std::string();
    return Content();
  }
  if (!decoded) {
    c = readWhole(r.data);
    r.data = std::string();
  }
  return c;
}

}  // namespace

BlockedContent readBlockedFile(const std::string& path, ReadResult& r) {
  return readListFile(path, r, readBlockedPieces, readBlockedContent);
}

ExpiryContent readExpiryFile(const std::string& path, ReadResult& r) {
  return readListFile(path, r, readExpiryPieces, readExpiryContent);
}

}  // namespace orvane::policy_detail
