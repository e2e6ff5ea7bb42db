// JSON input. A SAX parser from Boost.JSON builds a small tree that keeps every
// member in document order, duplicates included; the decoding rules (first
// value only, names matched exactly or else case-insensitively, the last
// matching member wins, null leaves a field alone) are applied on that tree.
#include <boost/json/basic_parser_impl.hpp>

#include "plugin/base/json.h"
#include "plugin/base/text.h"
#include "plugin/base/json_member.h"
#include "plugin/base/utf8.h"

namespace orvane::json {

// Valid sequences are copied whole and a bad byte is replaced alone, so reading resumes at the
// very next byte: "a\xFF\xFE" followed by "b" becomes a, two U+FFFD, b. Existing content of `out`
// is kept.
void appendValidUtf8(std::string& out, std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    size_t len = utf8SequenceAt(in, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
}

namespace {

namespace bj = boost::json;

// Handler that the parser calls for each token. `stack` holds raw pointers into the vectors of the
// tree, which stay valid because only the innermost open container gains elements: a reallocation
// moves closed siblings, never a node that is still on the stack.
struct TreeBuilder {
  // These four limits are required of a handler; the largest size_t leaves sizes unbounded here,
  // so the caller's text length is the only bound.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Node* root = nullptr;
  std::vector<Node*> stack;  // open arrays and objects
  std::string key;           // pending member name
  std::string part;          // pieces of a key or string split across buffers

  // Creates the node for the value that starts now: the root at top level, a new item in an array,
  // or a new member under the pending key in an object. The pointer is good only until the next
  // sibling is added.
  Node* place() {
    if (stack.empty()) return root;
    Node* top = stack.back();
    if (top->kind == Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    // Appended without looking for an equal name, which is what keeps duplicates and document
    // order. The key is used up here, so keys of a nested object can reuse the same field.
    top->members.emplace_back(std::move(key), Node{});
    key.clear();
    return &top->members.back().second;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    Node* n = place();
    n->kind = Kind::Array;
    stack.push_back(n);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    Node* n = place();
    n->kind = Kind::Object;
    stack.push_back(n);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    stack.pop_back();
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // Receives the last piece; earlier ones came through on_string_part. UTF-8 is repaired only on
  // the joined text, since a sequence cut between two pieces would look broken in each.
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    Node* n = place();
    n->kind = Kind::String;
    appendValidUtf8(n->text, part);
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // The name waits in `key` until the value's first event calls place().
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    key.clear();
    appendValidUtf8(key, part);
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  // Keeps the number as it was spelled, so 1.0 or a long run of digits loses nothing; the
  // converted values passed to the three callbacks below are dropped.
  bool number(bj::string_view s) {
    part.append(s.data(), s.size());
    Node* n = place();
    n->kind = Kind::Number;
    n->text = std::move(part);
    part.clear();
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    Node* n = place();
    n->kind = Kind::Bool;
    n->boolean = b;
    return true;
  }
  bool on_null(bj::error_code&) {
    place()->kind = Kind::Null;
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options options() {
  bj::parse_options opt;
  // Deeper nesting is a parse error. The bound matters beyond parsing, because copying and
  // destroying a Node recurse once per level.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD in the tree instead
  return opt;
}

// Parses the first value; returns the number of bytes it took, or npos.
size_t parsePrefix(std::string_view text, Node& out, std::string* err) {
  out = Node{};
  bj::basic_parser<TreeBuilder> p(options());
  p.handler().root = &out;
  bj::error_code ec;
  // `false` says no more input follows, which lets a bare top-level number such as 12 end with the
  // text.
  size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done()) {
    if (err) *err = ec ? ec.message() : std::string("unexpected end of JSON input");
    // The handler writes straight into `out`, so a half-built tree has to be cleared on failure.
    out = Node{};
    return std::string_view::npos;
  }
  return used;
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool parseFirst(std::string_view text, Node& out) {
  return parsePrefix(text, out, nullptr) != std::string_view::npos;
}

// Accepts {"a":1} followed by a newline, but refuses {"a":1} 2 and then leaves `out` as a Null
// node.
bool parseWhole(std::string_view text, Node& out, std::string* err) {
  size_t used = parsePrefix(text, out, err);
  if (used == std::string_view::npos) return false;
  for (size_t i = used; i < text.size(); ++i) {
    if (!isJSONSpace(text[i])) {
      if (err) *err = "invalid character after top-level value";
      out = Node{};
      return false;
    }
  }
  return true;
}

bool keyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  // Fold both to upper case. Field names are ASCII; of the non-ASCII letters
  // only LONG S (U+017F) and KELVIN SIGN (U+212A) fold onto ASCII letters.
  size_t i = 0, j = 0;
  auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
  // The two indexes move at different speeds: KELVIN SIGN takes three bytes of `key` against one K
  // of `field`.
  while (i < key.size() && j < field.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    unsigned char f = up(static_cast<unsigned char>(field[j]));
    if (c < 0x80) {
      if (up(c) != f) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      if (f != 'S') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      if (f != 'K') return false;
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or "name" would match "names".
  return i == key.size() && j == field.size();
}

bool readString(const Node& n, std::string& out) {
  if (n.kind == Kind::Null) return true;
  if (n.kind != Kind::String) return false;
  out = n.text;
  return true;
}

bool readBool(const Node& n, bool& out) {
  if (n.kind == Kind::Null) return true;
  if (n.kind != Kind::Bool) return false;
  out = n.boolean;
  return true;
}

// A member of the wrong type makes the result false without ending the loop, so outputs may
// already have been changed when false is returned. With {"a":"x","a":null} the field keeps "x",
// because null writes nothing.
bool decodeStringFields(std::string_view body, std::initializer_list<StringField> fields) {
  Node root;
  if (!parseFirst(body, root)) return false;
  if (root.kind == Kind::Null) return true;
  if (root.kind != Kind::Object) return false;
  bool ok = true;
  for (const auto& [key, value] : root.members) {
    // An exact name beats a case-insensitive one when two fields could match.
    const StringField* hit = nullptr;
    for (const auto& f : fields) {
      if (key == f.name) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      for (const auto& f : fields) {
        if (keyMatches(key, f.name)) {
          hit = &f;
          break;
        }
      }
    }
    if (hit && !readString(value, *hit->out)) ok = false;
  }
  return ok;
}

// An exact name gets no preference here: for {"name":1,"NAME":2} and field "name" the result is
// the node of 2. It points into `obj` and lasts only as long as that node is unchanged.
const Node* lastMember(const Node& obj, std::string_view field) {
  const Node* found = nullptr;
  if (obj.kind != Kind::Object) return nullptr;
  for (const auto& [key, value] : obj.members)
    if (keyMatches(key, field)) found = &value;
  return found;
}

void salvageMemberLines(std::string_view data, std::string_view listKey,
                        const std::function<void(const std::string& name, const Node& value, std::size_t line)>& entry,
                        const std::function<void(std::size_t line)>& bad) {
  const std::string opener = "\"" + std::string(listKey) + "\"";
  std::size_t lineNo = 0;
  while (!data.empty()) {
    ++lineNo;
    const std::size_t nl = data.find('\n');
    std::string_view line = trimBlanks(data.substr(0, nl));
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    // Passes over lines that cannot be a member with an object value, such as lone braces and
    // blank lines, without reporting them.
    if (line.empty() || line.front() != '"' || line.find('{') == std::string_view::npos) continue;
    Node member;
    // Braces around the line turn it into a document of its own. Two members on one line parse but
    // fail the count, so the line is reported as bad.
    if (!parseWhole("{" + std::string(line) + "}", member) || member.members.size() != 1 ||
        member.members[0].second.kind != Kind::Object) {
      // The line that opens the list, "<listKey>": {, fails to parse because its brace is not
      // closed there; that is expected and not reported.
      if (!line.starts_with(opener)) bad(lineNo);
      continue;
    }
    entry(member.members[0].first, member.members[0].second, lineNo);
  }
}

}  // namespace orvane::json
