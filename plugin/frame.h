// The service frame as the other folders see it: settings from the environment,
// the request and reply records handlers work on, the JSON reply `send`, the
// plain-text error form, the JSON reader and writer, and the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

// ---------------------------------------------------------------------------
// Settings

// True when DEBUG was exactly "1" at start. Written once before serving.
extern bool debugLog;

// The environment variable's value; unset and empty both give "".
std::string getEnv(const char* name);

// "0.0.0.0:" plus PORT, or "0.0.0.0:7200" when PORT is unset or empty.
std::string getListenAddr();

// Directory of the expiry and settings files: PLUGIN_DIR, read once at start,
// or "/usr/local/frps/plugin" when it is unset or empty.
const std::string& pluginDir();

// Reads DEBUG and PLUGIN_DIR. Called once at start, before anything else.
void initSettings();

// ---------------------------------------------------------------------------
// Requests and replies, independent of the HTTP library.

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;   // exactly as sent, e.g. "POST"
  std::string path;     // percent-decoded path, without the query
  std::string query;    // raw query text after "?", still encoded
  std::vector<Header> headers;
  std::string body;
  // The client's address as the transport saw it ("192.0.2.7", "2001:db8::1");
  // "" when the transport does not tell.
  std::string remote;
  // Set by the transport when the client has closed its connection while the
  // request is being handled; null when the transport does not watch.
  std::shared_ptr<const std::atomic<bool>> gone;

  // True once the client is known to have gone away.
  bool clientGone() const { return gone && gone->load(std::memory_order_relaxed); }
  // First header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const;
  // First value of the query parameter (form-decoded), or "".
  std::string queryParam(std::string_view name) const;
  // Value of the first cookie of that name; false when there is none.
  bool cookie(std::string_view name, std::string& value) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name by one with this value.
  void set(std::string_view name, std::string value);
  // Adds a header, keeping earlier ones of the same name (Set-Cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::string_view get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// ---------------------------------------------------------------------------
// JSON output: one small encoder whose bytes match what frps and the files expect.

namespace json {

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

}  // namespace json

// ---------------------------------------------------------------------------
// Replies

// Status 200, "Content-Type: application/json", compact JSON and a newline.
void send(Response& w, const json::Value& v);
// As `send` with another status code (the sign-in answers and the guard).
void sendStatus(Response& w, int status, const json::Value& v);
// Plain-text error: "text/plain; charset=utf-8", nosniff, message and newline.
void sendPlainError(Response& w, int status, std::string_view message);
inline void notFound(Response& w) { sendPlainError(w, 404, "404 page not found"); }
inline void methodNotAllowed(Response& w) { sendPlainError(w, 405, "method not allowed"); }
// 303 redirect to `location`.
void redirectSeeOther(const Request& r, Response& w, std::string_view location);

// ---------------------------------------------------------------------------
// Log: standard error, each line prefixed "YYYY/MM/DD HH:MM:SS " (local time).
// Lines from concurrent threads never interleave.
void logLine(std::string_view message);
// As logLine with "[DEBUG] " in front, only when debugLog is on.
void debugLine(std::string_view message);
// %q of the log templates: double quotes, backslash escapes for quotes,
// backslashes and non-printable characters.
std::string quote(std::string_view s);
// Writes a banner line to standard error without the date prefix.
void bannerLine(std::string_view line);

// ---------------------------------------------------------------------------
// Text helpers shared by the policy, the API and the kill.

// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);

}  // namespace orvane
