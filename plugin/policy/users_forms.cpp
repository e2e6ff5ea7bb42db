// The written forms of the users: the port list, domains and subdomains as
// the operator gives them, one record as JSON (the file's entries and
// another store's values), and the users file with the salvage of a file
// that does not decode.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/text.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"

namespace orvane::policy_detail {

namespace {

bool portNumber(std::string_view s, std::uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || end != s.data() + s.size() || v < 1 || v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool labelOK(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

const char kHex[] = "0123456789abcdef";

// The text of a string member, or why not.
bool textOf(const json::Node& n, std::string& out) {
  if (n.kind != json::Kind::String) return false;
  out = n.text;
  return true;
}

// Records of one read, made in blocks: a record shares the count of its
// block (std::shared_ptr's aliasing constructor), so it costs its own size,
// without an allocation and a count of its own. A block lives while any of
// its records is in use; blocks grow from 16 records to 1,024, so a small
// file takes little room.
class RecordBlocks {
 public:
  UserPtr make(UserRecord&& r) {
    if (!block_ || block_->size() == block_->capacity()) {
      const std::size_t room = block_ ? std::min<std::size_t>(block_->capacity() * 2, 1024) : 16;
      block_ = std::make_shared<std::vector<UserRecord>>();
      block_->reserve(room);
    }
    block_->push_back(std::move(r));  // within the capacity: no record moves
    return UserPtr(block_, &block_->back());
  }

 private:
  std::shared_ptr<std::vector<UserRecord>> block_;
};

// The record of a decoded object into `u`; false and the reason otherwise.
bool recordFromNode(const json::Node& n, UserRecord& u, std::string& why) {
  if (n.kind != json::Kind::Object) {
    why = "not an object";
    return false;
  }
  for (const auto& [key, v] : n.members) {
    std::string text;
    if (key == "tokenSha256") {
      if (!textOf(v, text) || text.size() != 64) {
        why = "tokenSha256 is not a SHA-256 digest in hex";
        return false;
      }
      for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          why = "tokenSha256 is not a SHA-256 digest in hex";
          return false;
        }
        u.tokenDigest[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
      u.hasToken = true;
    } else if (key == "disabled") {
      if (v.kind != json::Kind::Bool) {
        why = "disabled is not true or false";
        return false;
      }
      u.disabled = v.boolean;
    } else if (key == "expiry") {
      if (!textOf(v, text)) {
        why = "expiry is not a text";
        return false;
      }
      if (!text.empty()) {
        auto e = expiryValueOf(text);
        if (!e) {
          why = "expiry " + quote(text) + " is not a date DD-MM-YYYY";
          return false;
        }
        u.expiry = *e;
      }
    } else if (key == "ports") {
      if (!textOf(v, text) || !parsePorts(text, u.ports)) {
        why = "ports is not a port list such as 6000-6010,7000";
        return false;
      }
    } else if (key == "domains" || key == "subdomains") {
      const bool sub = key == "subdomains";
      if (v.kind != json::Kind::Array) {
        why = std::string(key) + " is not a list";
        return false;
      }
      auto& list = sub ? u.subdomains : u.domains;
      for (const json::Node& item : v.items) {
        std::string d;
        if (!textOf(item, text) || !(sub ? normalSubdomain(text, d) : normalDomain(text, d))) {
          why = std::string(key) + " holds what is not a " + (sub ? "subdomain" : "domain name");
          return false;
        }
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(std::move(d));
      }
    } else if (key == "note") {
      if (!textOf(v, text) || text.size() > kMaxUserNote) {
        why = "note is not a text of at most 256 bytes";
        return false;
      }
      u.note = std::move(text);
    }
    // Other members are left alone: a later version may add some.
  }
  return true;
}

UserPtr userFromNode(const json::Node& n, std::string& why) {
  auto u = std::make_shared<UserRecord>();
  if (!recordFromNode(n, *u, why)) return nullptr;
  return u;
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json::appendQuoted(out, items[i]);
  }
  out += ']';
}

}  // namespace

bool parsePorts(std::string_view text, std::vector<PortRange>& out) {
  std::vector<PortRange> ranges;
  text = trimBlanks(text);
  if (!text.empty()) {
    while (true) {
      const std::size_t comma = text.find(',');
      std::string_view item = trimBlanks(text.substr(0, comma));
      PortRange r;
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) {
        if (!portNumber(item, r.lo)) return false;
        r.hi = r.lo;
      } else if (!portNumber(trimBlanks(item.substr(0, dash)), r.lo) ||
                 !portNumber(trimBlanks(item.substr(dash + 1)), r.hi) || r.hi < r.lo) {
        return false;
      }
      ranges.push_back(r);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const PortRange& a, const PortRange& b) { return a.lo < b.lo; });
  std::vector<PortRange> merged;
  for (const PortRange& r : ranges) {
    if (!merged.empty() && r.lo <= merged.back().hi + 1u) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  out = std::move(merged);
  return true;
}

std::string portsText(const std::vector<PortRange>& ports) {
  std::string out;
  for (const PortRange& r : ports) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.lo);
    if (r.hi != r.lo) out += "-" + std::to_string(r.hi);
  }
  return out;
}

bool normalDomain(std::string_view in, std::string& out) {
  in = trimBlanks(in);
  if (in.empty() || in.size() > 253) return false;
  std::string d;
  d.reserve(in.size());
  for (char c : in) d.push_back(lower(c));
  std::string_view rest(d);
  while (true) {
    const std::size_t dot = rest.find('.');
    if (!labelOK(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out = std::move(d);
  return true;
}

bool normalSubdomain(std::string_view in, std::string& out) {
  in = trimBlanks(in);
  std::string d;
  for (char c : in) d.push_back(lower(c));
  if (!labelOK(d)) return false;
  out = std::move(d);
  return true;
}

void appendUserRecord(std::string& out, const UserRecord& u) {
  out += "{\"tokenSha256\":\"";
  if (u.hasToken) {
    for (unsigned char b : u.tokenDigest) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  out += "\",\"disabled\":";
  out += u.disabled ? "true" : "false";
  out += ",\"expiry\":\"";
  if (u.expiry.ymd) {
    char date[10];
    writeDateText(u.expiry, date);
    out.append(date, sizeof date);
  }
  out += "\",\"ports\":";
  json::appendQuoted(out, portsText(u.ports));
  out += ",\"domains\":";
  appendList(out, u.domains);
  out += ",\"subdomains\":";
  appendList(out, u.subdomains);
  out += ",\"note\":";
  json::appendQuoted(out, u.note);
  out += '}';
}

UserPtr userFromText(std::string_view text, std::string& why) {
  json::Node n;
  if (!json::parseWhole(text, n, &why)) return nullptr;
  // An empty digest is written for a record without a token.
  for (auto it = n.members.begin(); it != n.members.end(); ++it) {
    if (it->first == "tokenSha256" && it->second.kind == json::Kind::String && it->second.text.empty()) {
      n.members.erase(it);
      break;
    }
  }
  return userFromNode(n, why);
}

void finishUserEntries(UserEntries& users) {
  // A file this service wrote is in order and whole: nothing to do.
  bool inOrder = true;
  for (std::size_t i = 0; i < users.size() && inOrder; ++i) {
    inOrder = users.values[i] && validUserName(users.name(i)) && (i == 0 || users.name(i - 1) < users.name(i));
  }
  if (inOrder) {
    users.ready = true;
    return;
  }
  std::vector<std::size_t> idx;
  idx.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) idx.push_back(i);
  // Stable: of equal names the later one comes last and is kept.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return users.name(a) < users.name(b); });
  UserEntries out;
  out.text.reserve(users.text.size());
  out.refs.reserve(users.size());
  out.values.reserve(users.size());
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const std::size_t i = idx[k];
    if (k + 1 < idx.size() && users.name(idx[k + 1]) == users.name(i)) continue;
    if (!users.values[i] || !validUserName(users.name(i))) continue;
    out.add(users.name(i), users.values[i]);
  }
  out.ready = true;
  users = std::move(out);
}

namespace {

// One member `"name": {...}` of the users object, checked; adds it or notes
// why it was left out. The decoded value is the entry's own (it is changed).
void takeEntry(UsersContent& c, RecordBlocks& blocks, std::string_view name, json::Node& v,
               const std::string& where) {
  std::string why;
  if (!validUserName(name)) {
    c.notes.add(where + "user " + quote(name) + ": not a user name (1 to 64 of A-Z a-z 0-9 _ -); skipped it");
    ++c.notes.skipped;
    return;
  }
  for (auto it = v.members.begin(); it != v.members.end(); ++it) {
    if (it->first == "tokenSha256" && it->second.kind == json::Kind::String && it->second.text.empty()) {
      v.members.erase(it);
      break;
    }
  }
  UserRecord u;
  if (!recordFromNode(v, u, why)) {
    c.notes.add(where + "user " + quote(name) + ": " + why + "; skipped it");
    ++c.notes.skipped;
    return;
  }
  c.users.add(name, blocks.make(std::move(u)));
}

// The lines of a file that does not decode: each line that is one whole
// member "name": {...} (with or without its comma) is an entry; a line
// "usersOnly": true|false sets the switch.
void salvageLines(std::string_view data, UsersContent& c) {
  RecordBlocks blocks;
  std::size_t lineNo = 0;
  while (!data.empty()) {
    ++lineNo;
    const std::size_t nl = data.find('\n');
    std::string_view line = trimBlanks(data.substr(0, nl));
    data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line = trimBlanks(line.substr(0, line.size() - 1));
    if (!line.empty() && line.back() == ',') line.remove_suffix(1);
    if (line.empty() || line.front() != '"') continue;
    json::Node member;
    if (!json::parseWhole("{" + std::string(line) + "}", member) || member.members.size() != 1) {
      if (line.find('{') != std::string_view::npos && line.find("\"users\"") != 0) {
        c.notes.add("line " + std::to_string(lineNo) + ": not a whole entry; skipped it");
        ++c.notes.skipped;
      }
      continue;
    }
    auto& [key, value] = member.members[0];
    if (key == "usersOnly") {
      if (value.kind == json::Kind::Bool) c.usersOnly = value.boolean;
      continue;
    }
    if (value.kind != json::Kind::Object) continue;
    takeEntry(c, blocks, key, value, "line " + std::to_string(lineNo) + ": ");
  }
}

namespace bj = boost::json;

// The users file in one pass: the members of the root object are looked at
// as they come, and each entry of "users" is decoded into a small tree of its
// own, made a record and dropped, so the file never becomes one tree. The
// caller keeps what it gathered only when the whole file decodes, so the
// outcome is that of decoding the file first and reading the tree after.
struct UsersFileReader {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // What the next value is, from the key before it.
  enum class Next { Root, Other, UsersOnly, Users, Entry };

  UsersContent* c = nullptr;
  RecordBlocks blocks;
  int depth = 0;             // open arrays and objects
  int usersDepth = -1;       // depth inside an open "users" object, or -1
  bool sawUsers = false;
  Next next = Next::Root;
  bool inEntry = false;      // the value of an entry is being decoded
  std::string name;          // the entry's name
  json::Node entry;          // its value so far
  std::vector<json::Node*> stack;  // the entry's open arrays and objects
  std::string key;           // pending member name inside the entry
  std::string part;          // pieces of a key, string or number split across buffers

  // Where the next value of the entry goes.
  json::Node* place() {
    if (stack.empty()) return &entry;
    json::Node* top = stack.back();
    if (top->kind == json::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key), json::Node{});
    key.clear();
    return &top->members.back().second;
  }
  void finishEntry() {
    inEntry = false;
    takeEntry(*c, blocks, name, entry, "");
    entry = json::Node{};
  }
  // A value outside any entry that is not the one watched: what it means to
  // the file. `kind` is its JSON type.
  void outside(json::Kind kind, bool boolean) {
    const Next at = next;
    next = Next::Other;
    switch (at) {
      case Next::Root:
        if (kind != json::Kind::Object) c->notDocument = "not a JSON object";
        break;
      case Next::UsersOnly:
        if (kind == json::Kind::Bool) {
          c->usersOnly = boolean;
        } else {
          c->notes.add("usersOnly is not true or false; it stays off");
        }
        break;
      case Next::Users:
        if (kind == json::Kind::Object) {
          sawUsers = true;
          usersDepth = depth + 1;
        } else {
          c->notDocument = "\"users\" is not an object";
        }
        break;
      default: break;
    }
  }
  // A value begins: true when it belongs to an entry.
  bool entryValue() {
    if (inEntry) return true;
    if (next != Next::Entry) return false;
    next = Next::Other;
    inEntry = true;
    entry = json::Node{};
    return true;
  }
  // A value that is not an array or object, decoded into `n` by `fill`.
  template <class Fill>
  bool scalar(json::Kind kind, bool boolean, Fill&& fill) {
    if (!entryValue()) {
      outside(kind, boolean);
      return true;
    }
    json::Node* n = place();
    n->kind = kind;
    fill(*n);
    if (stack.empty()) finishEntry();
    return true;
  }
  bool open(json::Kind kind) {
    if (entryValue()) {
      json::Node* n = place();
      n->kind = kind;
      stack.push_back(n);
    } else {
      outside(kind, false);
    }
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    if (inEntry) {
      stack.pop_back();
      if (stack.empty()) finishEntry();
    }
    if (depth < usersDepth) usersDepth = -1;
    return true;
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return open(json::Kind::Array); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code&) { return open(json::Kind::Object); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (inEntry || next == Next::Entry) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    scalar(json::Kind::String, false, [&](json::Node& n) {
      part.append(s.data(), s.size());
      json::appendValidUtf8(n.text, part);
    });
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    if (inEntry) {
      key.clear();
      json::appendValidUtf8(key, part);
    } else if (depth == 1) {
      next = part == "usersOnly" ? Next::UsersOnly : part == "users" ? Next::Users : Next::Other;
    } else if (depth == usersDepth) {
      name.clear();
      json::appendValidUtf8(name, part);
      next = Next::Entry;
    } else {
      next = Next::Other;
    }
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (inEntry || next == Next::Entry) part.append(s.data(), s.size());
    return true;
  }
  bool number(bj::string_view s) {
    scalar(json::Kind::Number, false, [&](json::Node& n) {
      part.append(s.data(), s.size());
      n.text = std::move(part);
    });
    part.clear();
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    return scalar(json::Kind::Bool, b, [&](json::Node& n) { n.boolean = b; });
  }
  bool on_null(bj::error_code&) {
    return scalar(json::Kind::Null, false, [](json::Node&) {});
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the whole file into `c`; false (and why in `err`) when it does not
// decode, and then `c` holds a part of it.
bool readUsersDocument(std::string_view data, UsersContent& c, std::string& err) {
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD as every reader here does
  bj::basic_parser<UsersFileReader> p(opt);
  p.handler().c = &c;
  // Entries take about 170 bytes each in a written file.
  c.users.text.reserve(data.size() / 64);
  c.users.refs.reserve(data.size() / 160 + 16);
  c.users.values.reserve(data.size() / 160 + 16);
  bj::error_code ec;
  const std::size_t used = p.write_some(false, data.data(), data.size(), ec);
  if (ec || !p.done()) {
    err = ec ? ec.message() : std::string("unexpected end of JSON input");
    return false;
  }
  for (std::size_t i = used; i < data.size(); ++i) {
    if (!isJsonSpace(data[i])) {
      err = "invalid character after top-level value";
      return false;
    }
  }
  if (!p.handler().sawUsers && c.notDocument.empty()) c.notDocument = "no \"users\" member";
  return true;
}

}  // namespace

bool readUsersPieces(const NextPiece& next, std::size_t sizeHint, UsersContent& c) {
  c = UsersContent{};
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  bj::basic_parser<UsersFileReader> p(opt);
  p.handler().c = &c;
  c.users.text.reserve(sizeHint / 64);
  c.users.refs.reserve(sizeHint / 160 + 16);
  c.users.values.reserve(sizeHint / 160 + 16);
  // Anything that does not decode here is read whole by readUsersContent,
  // which salvages what it can: give back what this took first.
  auto decline = [&c] {
    c = UsersContent{};
    return false;
  };
  bj::error_code ec;
  std::string_view piece;
  for (;;) {
    if (!next(piece)) return decline();
    if (piece.empty()) break;
    if (!p.done()) {
      const std::size_t used = p.write_some(true, piece.data(), piece.size(), ec);
      if (ec) return decline();
      piece.remove_prefix(used);
    }
    if (p.done()) {
      for (char ch : piece)
        if (!isJsonSpace(ch)) return decline();
    }
  }
  if (!p.done()) {
    p.write_some(false, nullptr, 0, ec);
    if (ec || !p.done()) return decline();
  }
  if (!p.handler().sawUsers && c.notDocument.empty()) c.notDocument = "no \"users\" member";
  return true;
}

UsersContent readUsersContent(std::string_view data) {
  UsersContent c;
  std::string err;
  if (!readUsersDocument(data, c, err)) {
    c = UsersContent{};
    c.parseError = err.empty() ? "not JSON" : err;
    c.notes.lossy = true;
    salvageLines(data, c);
    return c;
  }
  return c;
}

std::string usersFileBytes(bool usersOnly, std::size_t count,
                           const std::function<void(const std::function<void(std::string_view, const UserRecord&)>&)>& forEach) {
  std::string out;
  out.reserve(64 + count * 200);
  out += "{\n  \"usersOnly\": ";
  out += usersOnly ? "true" : "false";
  out += ",\n  \"users\": ";
  if (count == 0) {
    out += "{}";
  } else {
    out += "{\n";
    std::size_t i = 0;
    forEach([&](std::string_view name, const UserRecord& u) {
      out += "    ";
      json::appendQuoted(out, name);
      out += ": ";
      appendUserRecord(out, u);
      out += ++i < count ? ",\n" : "\n";
    });
    out += "  }";
  }
  out += "\n}\n";
  return out;
}

}  // namespace orvane::policy_detail

namespace orvane {

std::string userRecordText(const UserRecord& u) {
  std::string out;
  policy_detail::appendUserRecord(out, u);
  return out;
}

UserPtr userRecordFrom(std::string_view text, std::string& why) { return policy_detail::userFromText(text, why); }

}  // namespace orvane
