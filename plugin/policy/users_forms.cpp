// The written forms of the users: the port list, domains and subdomains as
// the operator gives them, one record as JSON (the file's entries and
// another store's values), and the users file with the salvage of a file
// that does not decode.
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

// A record from its decoded object; null and the reason otherwise.
UserPtr userFromNode(const json::Node& n, std::string& why) {
  if (n.kind != json::Kind::Object) {
    why = "not an object";
    return nullptr;
  }
  auto u = std::make_shared<UserRecord>();
  for (const auto& [key, v] : n.members) {
    std::string text;
    if (key == "tokenSha256") {
      if (!textOf(v, text) || text.size() != 64) {
        why = "tokenSha256 is not a SHA-256 digest in hex";
        return nullptr;
      }
      for (std::size_t i = 0; i < 32; ++i) {
        const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          why = "tokenSha256 is not a SHA-256 digest in hex";
          return nullptr;
        }
        u->tokenDigest[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
      u->hasToken = true;
    } else if (key == "disabled") {
      if (v.kind != json::Kind::Bool) {
        why = "disabled is not true or false";
        return nullptr;
      }
      u->disabled = v.boolean;
    } else if (key == "expiry") {
      if (!textOf(v, text)) {
        why = "expiry is not a text";
        return nullptr;
      }
      if (!text.empty()) {
        auto e = expiryValueOf(text);
        if (!e) {
          why = "expiry " + quote(text) + " is not a date DD-MM-YYYY";
          return nullptr;
        }
        u->expiry = *e;
      }
    } else if (key == "ports") {
      if (!textOf(v, text) || !parsePorts(text, u->ports)) {
        why = "ports is not a port list such as 6000-6010,7000";
        return nullptr;
      }
    } else if (key == "domains" || key == "subdomains") {
      const bool sub = key == "subdomains";
      if (v.kind != json::Kind::Array) {
        why = std::string(key) + " is not a list";
        return nullptr;
      }
      auto& list = sub ? u->subdomains : u->domains;
      for (const json::Node& item : v.items) {
        std::string d;
        if (!textOf(item, text) || !(sub ? normalSubdomain(text, d) : normalDomain(text, d))) {
          why = std::string(key) + " holds what is not a " + (sub ? "subdomain" : "domain name");
          return nullptr;
        }
        if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(std::move(d));
      }
    } else if (key == "note") {
      if (!textOf(v, text) || text.size() > kMaxUserNote) {
        why = "note is not a text of at most 256 bytes";
        return nullptr;
      }
      u->note = std::move(text);
    }
    // Other members are left alone: a later version may add some.
  }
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
  std::vector<std::size_t> idx;
  idx.reserve(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) idx.push_back(i);
  // Stable: of equal names the later one comes last and is kept.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return users.name(a) < users.name(b); });
  UserEntries out;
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
// why it was left out.
void takeEntry(UsersContent& c, std::string_view name, const json::Node& value, const std::string& where) {
  std::string why;
  if (!validUserName(name)) {
    c.notes.add(where + "user " + quote(name) + ": not a user name (1 to 64 of A-Z a-z 0-9 _ -); skipped it");
    ++c.notes.skipped;
    return;
  }
  json::Node v = value;
  for (auto it = v.members.begin(); it != v.members.end(); ++it) {
    if (it->first == "tokenSha256" && it->second.kind == json::Kind::String && it->second.text.empty()) {
      v.members.erase(it);
      break;
    }
  }
  UserPtr u = userFromNode(v, why);
  if (!u) {
    c.notes.add(where + "user " + quote(name) + ": " + why + "; skipped it");
    ++c.notes.skipped;
    return;
  }
  c.users.add(name, std::move(u));
}

// The lines of a file that does not decode: each line that is one whole
// member "name": {...} (with or without its comma) is an entry; a line
// "usersOnly": true|false sets the switch.
void salvageLines(std::string_view data, UsersContent& c) {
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
    const auto& [key, value] = member.members[0];
    if (key == "usersOnly") {
      if (value.kind == json::Kind::Bool) c.usersOnly = value.boolean;
      continue;
    }
    if (value.kind != json::Kind::Object) continue;
    takeEntry(c, key, value, "line " + std::to_string(lineNo) + ": ");
  }
}

}  // namespace

UsersContent readUsersContent(std::string_view data) {
  UsersContent c;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(data, doc, &err)) {
    c.parseError = err.empty() ? "not JSON" : err;
    c.notes.lossy = true;
    salvageLines(data, c);
    return c;
  }
  if (doc.kind != json::Kind::Object) {
    c.notDocument = "not a JSON object";
    return c;
  }
  bool sawUsers = false;
  for (const auto& [key, value] : doc.members) {
    if (key == "usersOnly") {
      if (value.kind == json::Kind::Bool) {
        c.usersOnly = value.boolean;
      } else {
        c.notes.add("usersOnly is not true or false; it stays off");
      }
    } else if (key == "users") {
      if (value.kind != json::Kind::Object) {
        c.notDocument = "\"users\" is not an object";
        continue;
      }
      sawUsers = true;
      for (const auto& [name, v] : value.members) takeEntry(c, name, v, "");
    }
  }
  if (!sawUsers && c.notDocument.empty()) c.notDocument = "no \"users\" member";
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
