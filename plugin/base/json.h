// JSON for replies, request bodies and the policy files: one small encoder
// whose bytes match what frps and the files expect, and a reader that keeps
// every member in document order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane::json {

// ---------------------------------------------------------------------------
// JSON output

struct Value;
struct Member;

// An object. A map (`record` false) is written with keys in ascending byte
// order; a record keeps the order in which its fields were given.
struct Object {
  std::vector<Member> members;
  bool record = false;
};
using Array = std::vector<Value>;

struct Value {
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object> v;
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
};

struct Member {
  std::string key;
  Value value;
};

// Defined here, where Member is complete, so that every compiler accepts them.
inline Value::Value() : v(nullptr) {}
inline Value::Value(std::nullptr_t) : v(nullptr) {}
inline Value::Value(bool b) : v(b) {}
inline Value::Value(int i) : v(std::int64_t{i}) {}
inline Value::Value(std::int64_t i) : v(i) {}
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(std::string s) : v(std::move(s)) {}
inline Value::Value(std::string_view s) : v(std::string(s)) {}
inline Value::Value(Array a) : v(std::move(a)) {}
inline Value::Value(Object o) : v(std::move(o)) {}

// Map form: {{"ok", false}, {"error", "x"}} is written {"error":"x","ok":false}.
Object map(std::vector<Member> members);
Object record(std::vector<Member> members);
Array strings(const std::vector<std::string>& items);

// Compact form, no trailing newline.
std::string compact(const Value& v);
// Two-space indentation, empty prefix, empty arrays and objects kept as [] and {};
// no trailing newline.
std::string indented(const Value& v);
// Appends s as a JSON string literal: <, >, & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, each byte of invalid UTF-8 as \ufffd.
void appendQuoted(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// JSON input: a document tree that keeps every member in its order, duplicates
// included, so that "the last matching member wins" can be applied exactly.

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text (invalid UTF-8 replaced by U+FFFD); Number: raw
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};
// Defaulted here, where Node is complete, so that every compiler accepts them.
inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Appends `in` to `out` with each byte that is not part of valid UTF-8 replaced
// by U+FFFD, as the JSON readers of frps and its tools do.
void appendValidUtf8(std::string& out, std::string_view in);

// Reads the first JSON value of `text`; whatever follows it is ignored.
// False for empty or white-space-only text and for malformed JSON.
bool parseFirst(std::string_view text, Node& out);
// The whole text must be one JSON value, optionally followed by white space.
// On failure `err` (when given) receives a short description.
bool parseWhole(std::string_view text, Node& out, std::string* err = nullptr);

// The salvage of a file written one member a line ({"<list>": {\n "name":
// {...},\n ...}}) that no longer decodes as a whole: each line that is one
// whole member "name": {...} (with or without its comma) goes to `entry`
// with its 1-based line number; a line that starts like a member but does
// not read as one goes to `bad`, unless it opens `listKey` itself.
void salvageMemberLines(std::string_view data, std::string_view listKey,
                        const std::function<void(const std::string& name, const Node& value, std::size_t line)>& entry,
                        const std::function<void(std::size_t line)>& bad);

// Member name matching: exactly, or else without regard to letter case
// (Unicode simple folding, as JSON readers of Go-based peers do).
bool keyMatches(std::string_view key, std::string_view field);

// Field readers that follow the decoding rules: null leaves `out` unchanged
// and answers true; a value of another JSON type answers false.
bool readString(const Node& n, std::string& out);
bool readBool(const Node& n, bool& out);

// Decodes a request body: first JSON value, which must be an object or null;
// each member whose name matches a field is read into it (the last one wins).
// False on any decoding failure. A field is "present" when a non-null member
// matched it.
struct StringField {
  std::string_view name;
  std::string* out;
};
bool decodeStringFields(std::string_view body, std::initializer_list<StringField> fields);

}  // namespace orvane::json
