// Request and reply records: header, query and cookie access on requests, the
// JSON reply `send`, the plain-text error form and redirects.
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/text.h"

namespace orvane {

namespace {

// Form-decodes one query component: "+" is a blank, %XX a byte. False when an
// escape is malformed.
bool formDecode(std::string_view raw, std::string& out) { return percentDecode(raw, out, {.plusIsBlank = true}); }

// Blanks and commas pass; controls, DEL and bytes from 0x80 up do not. The parameter is unsigned
// so that high bytes compare as large numbers, not negative ones.
bool cookieValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool tokenByte(unsigned char c) {
  static const std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && separators.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

// The first match in arrival order wins, whatever its case. An absent header and an empty one look
// the same to the caller.
std::string_view Request::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

// Returns the first pair whose key matches and whose value decodes: for "a=%zz&a=1", asking for
// "a" skips the malformed pair and gives "1". An absent name and an empty value both give an empty
// string.
std::string Request::queryParam(std::string_view name) const {
  std::string_view q = query;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without the npos test, npos + 1 would wrap to 0, q would stay whole and the loop would not
    // end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Tested before decoding, so a raw ";" drops the whole pair while "%3B" inside a value is
    // kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // With no "=", eq is npos and the whole pair is the key: "flag" reads as "flag" with an empty
    // value.
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Only what carries escapes needs decoding.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != name) continue;
    } else if (!formDecode(rawKey, key) || key != name) {
      continue;
    }
    if (rawValue.find_first_of("%+") == std::string_view::npos) return std::string(rawValue);
    if (!formDecode(rawValue, value)) continue;
    return value;
  }
  return {};
}

// Unlike queryParam, tells an empty cookie (true) from an absent one (false, `value` untouched).
// Cookie names match by exact case, across every Cookie header in order.
bool Request::cookie(std::string_view name, std::string& value) const {
  for (const auto& h : headers) {
    if (!iequals(h.name, "Cookie")) continue;
    std::string_view line = h.value;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimBlanks(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (n.empty()) continue;
      bool okName = true;
      for (char c : n) okName = okName && tokenByte(static_cast<unsigned char>(c));
      if (!okName || n != name) continue;
      // The size test keeps a lone quote from counting as both ends; it stays in v and
      // cookieValueByte refuses it.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool okValue = true;
      for (char c : v) okValue = okValue && cookieValueByte(static_cast<unsigned char>(c));
      // A refused value does not end the search: a later cookie of the same name may still answer.
      if (!okValue) continue;
      value.assign(v);
      return true;
    }
  }
  return false;
}

// Drops every header of that name in any case first, so exactly one remains; add() keeps the
// earlier ones.
void Response::set(std::string_view name, std::string value) {
  remove(name);
  headers.push_back({std::string(name), std::move(value)});
}

void Response::add(std::string_view name, std::string value) {
  headers.push_back({std::string(name), std::move(value)});
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view Response::get(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

void sendStatus(Response& w, int status, const json::Value& v) {
  w.set("Content-Type", "application/json");
  w.status = status;
  w.body = json::compact(v);
  w.body.push_back('\n');
}

void send(Response& w, const json::Value& v) { sendStatus(w, 200, v); }

void sendPlainError(Response& w, int status, std::string_view message) {
  // A length set earlier would describe the body replaced below.
  w.remove("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(message);
  w.body.push_back('\n');
}

void redirectSeeOther(const Request& r, Response& w, std::string_view location) {
  w.set("Location", std::string(location));
  w.status = 303;
  w.body.clear();
  // Other methods, such as POST, get an empty body, and their Content-Type is left as it was.
  if (r.method == "GET" || r.method == "HEAD") {
    w.set("Content-Type", "text/html; charset=utf-8");
    w.body = "<a href=\"" + std::string(location) + "\">See Other</a>.\n\n";
  }
}

}  // namespace orvane
