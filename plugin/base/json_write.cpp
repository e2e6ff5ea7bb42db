// JSON output. Replies and policy files must match what frps, the pages and
// earlier deployments expect byte for byte: keys of maps sorted by bytes,
// <, >, & and the two line separators escaped, invalid UTF-8 as \ufffd.
#include <algorithm>
#include <array>

#include "plugin/base/json.h"
#include "plugin/base/utf8.h"

namespace orvane::json {

// Turns a Value tree into JSON text, appended piece by piece to one string. compact and indented
// start encode at level 0; it picks the form by the alternative the value holds and recurses
// through encodeArray and encodeObject, while strings and keys go through appendQuoted. map and
// record differ only in the flag they set, which makes encodeObject sort the members or keep the
// order given. An indent of 0 means no whitespace at any depth.
Object map(std::vector<Member> members) { return Object{std::move(members), false}; }
Object record(std::vector<Member> members) { return Object{std::move(members), true}; }

Array strings(const std::vector<std::string>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

namespace {

const char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than " \\ < > &.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so multi-byte text leaves the fast run and reaches the UTF-8
  // check; 0x7F is inside the range and is copied as it is.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Declared ahead because it and the array and object writers call each other. level is the depth
// of the value's own brackets; its items sit at level + 1.
void encode(std::string& out, const Value& v, int indent, int level);

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

void encodeObject(std::string& out, const Object& o, int indent, int level) {
  if (o.members.empty()) {
    out += "{}";
    return;
  }
  std::vector<const Member*> order;
  order.reserve(o.members.size());
  for (const auto& m : o.members) order.push_back(&m);
  // Sorting pointers leaves the caller's members in place. Equal keys are all written, and the
  // stable sort keeps them in the order given.
  if (!o.record) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
  }
  out.push_back('{');
  bool first = true;
  for (const Member* m : order) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) newline(out, indent, level + 1);
    appendQuoted(out, m->key);
    out.push_back(':');
    if (indent) out.push_back(' ');
    encode(out, m->value, indent, level + 1);
  }
  // The closing brace returns to the object's own level: with indent 2 at level 1, members start
  // after 4 spaces and the brace after 2.
  if (indent) newline(out, indent, level);
  out.push_back('}');
}

void encodeArray(std::string& out, const Array& a, int indent, int level) {
  if (a.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& item : a) {
    if (!first) out.push_back(',');
    first = false;
    if (indent) newline(out, indent, level + 1);
    encode(out, item, indent, level + 1);
  }
  if (indent) newline(out, indent, level);
  out.push_back(']');
}

void encode(std::string& out, const Value& v, int indent, int level) {
  // The case numbers are positions in the variant, so reordering its alternatives means
  // renumbering here; std::get throws on a mismatch.
  switch (v.v.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<bool>(v.v) ? "true" : "false"; break;
    case 2: out += std::to_string(std::get<std::int64_t>(v.v)); break;
    case 3: appendQuoted(out, std::get<std::string>(v.v)); break;
    case 4: encodeArray(out, std::get<Array>(v.v), indent, level); break;
    case 5: encodeObject(out, std::get<Object>(v.v), indent, level); break;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape is copied at once (the
    // whole of most names, which lists of a million names write quickly).
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Testing n == 3 first keeps the reads at i + 1
    // and i + 2 inside the string.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string compact(const Value& v) {
  std::string out;
  out.reserve(64);
  encode(out, v, 0, 0);
  return out;
}

std::string indented(const Value& v) {
  std::string out;
  encode(out, v, 2, 0);
  return out;
}

}  // namespace orvane::json
