// The readers of the dashboard's replies and of the fleet summary.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

#include "plugin/base/json.h"
#include "plugin/base/json_member.h"
#include "plugin/base/text.h"
#include "plugin/kill/kill.h"
#include "plugin/live/detail.h"

namespace orvane::live_detail {

namespace {

using json::Kind;
using json::Node;

// Turns the dashboard's reply bodies into structs, and a View into the summary text and back. A
// reader parses the body, checks its outer shape, then fetches members through forgiving helpers,
// so a missing or mistyped member becomes an empty string, 0 or false, while a body of the wrong
// shape fails with `why` set. Proxy and client rows are read separately and meet in joinClients,
// which needs both lists complete. The summary's rows are bare arrays, so summaryOf and
// readSummary must agree on the position of every column. Nothing is kept between calls: results
// live in the caller's objects.
std::string stringMember(const Node& obj, std::string_view field) {
  const Node* n = json::lastMember(obj, field);
  return n != nullptr && n->kind == Kind::String ? n->text : std::string();
}

// A JSON number's whole part; anything else (or a number beyond int64) 0.
std::int64_t numberOf(const Node* n) {
  if (n == nullptr || n->kind != Kind::Number) return 0;
  std::int64_t v = 0;
  const char* b = n->text.data();
  const char* e = b + n->text.size();
  auto [at, ec] = std::from_chars(b, e, v);
  // The integer parse counts only if it used up the whole text. "12.5" stops at the point and
  // "1e3" at the e, so both go on to the double parse below and give 12 and 1000.
  if (ec == std::errc() && at == e) return v;
  double d = 0;
  auto [at2, ec2] = std::from_chars(b, e, d);
  // The bound lies just under 2^63 (about 9.223e18), because casting a double outside int64's
  // range is undefined. The later cast cuts toward zero: -2.9 gives -2.
  if (ec2 != std::errc() || at2 != e || !std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
  return static_cast<std::int64_t>(d);
}

std::int64_t numberMember(const Node& obj, std::string_view field) { return numberOf(json::lastMember(obj, field)); }

bool boolMember(const Node& obj, std::string_view field) {
  const Node* n = json::lastMember(obj, field);
  return n != nullptr && n->kind == Kind::Bool && n->boolean;
}

// The document of a reply: the body's JSON, or the JSON inside its "msg"
// text when the body is an object that wraps it so.
bool document(std::string_view body, Node& doc, std::string& why, std::string_view what) {
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    why = std::string(what) + " is not JSON: " + err;
    return false;
  }
  if (doc.kind == Kind::Object) {
    // A wrapped document replaces the outer one only if it is itself an object or array. A "msg"
    // of plain words, or one holding just 5, leaves the outer object as the document.
    const std::string msg = stringMember(doc, "msg");
    Node inner;
    if (!msg.empty() && json::parseWhole(msg, inner) && (inner.kind == Kind::Object || inner.kind == Kind::Array))
      doc = std::move(inner);
  }
  return true;
}

}  // namespace

bool readServerInfo(std::string_view body, ServerTotals& out, std::string& why) {
  Node doc;
  if (!document(body, doc, why, "server info")) return false;
  if (doc.kind != Kind::Object) {
    why = "server info is not a JSON object";
    return false;
  }
  // Reset only once the shape is known to be right, so a failed read leaves the caller's earlier
  // totals untouched.
  out = ServerTotals{};
  out.version = stringMember(doc, "version");
  out.bindPort = numberMember(doc, "bindPort");
  out.totalTrafficIn = numberMember(doc, "totalTrafficIn");
  out.totalTrafficOut = numberMember(doc, "totalTrafficOut");
  out.curConns = numberMember(doc, "curConns");
  out.clientCounts = numberMember(doc, "clientCounts");
  if (const Node* types = json::lastMember(doc, "proxyTypeCount"); types && types->kind == Kind::Object) {
    for (const auto& member : types->members) {
      // Named apart: clang before 16 cannot capture a structured binding.
      const auto& type = member.first;
      const auto& n = member.second;
      // A count that is no number, or a type name over 32 bytes, is skipped without failing the
      // read.
      if (n.kind != Kind::Number || type.size() > 32) continue;
      // A type that occurs twice keeps its last count and one entry. Since the search comes before
      // the size check, a known type is still updated when the list already holds 32.
      auto it = std::find_if(out.proxyTypeCount.begin(), out.proxyTypeCount.end(),
                             [&](const auto& p) { return p.first == type; });
      if (it != out.proxyTypeCount.end()) it->second = numberOf(&n);
      else if (out.proxyTypeCount.size() < 32) out.proxyTypeCount.emplace_back(type, numberOf(&n));
    }
    // Names are unique by now, so this orders by type name and the result does not depend on the
    // order in the reply.
    std::sort(out.proxyTypeCount.begin(), out.proxyTypeCount.end());
  }
  return true;
}

// Appends to `out` and adds to `dropped` without clearing either, so one limit can span calls for
// several types. With a limit of 3 and 2 rows already there, a reply of 3 named proxies adds 1 and
// drops 2.
bool readProxies(std::string_view body, std::string_view type, std::vector<ProxyRow>& out, std::size_t limit,
                 std::size_t& dropped, std::string& why) {
  Node doc;
  if (!document(body, doc, why, "proxy list")) return false;
  const Node* list = nullptr;
  if (doc.kind == Kind::Array) {
    list = &doc;
  } else if (doc.kind == Kind::Object) {
    list = json::lastMember(doc, "proxies");
    if (list != nullptr && list->kind == Kind::Null) return true;  // no proxies of this type
    if (list == nullptr || list->kind != Kind::Array) {
      why = "proxy list has no \"proxies\" array";
      return false;
    }
  } else if (doc.kind == Kind::Null) {
    // A bare null counts as an empty list, just like a null "proxies" member; both succeed and add
    // nothing.
    return true;
  } else {
    why = "proxy list is not a JSON object";
    return false;
  }
  for (const Node& p : list->items) {
    // Entries that are no object or have no name are passed over before the limit is checked, so
    // they never count as dropped.
    if (p.kind != Kind::Object) continue;
    std::string name = stringMember(p, "name");
    if (name.empty()) continue;
    if (out.size() >= limit) {
      ++dropped;
      continue;
    }
    ProxyRow row;
    row.name = std::move(name);
    // The type is the one the caller passed in, not one read from the reply. clientIP stays empty
    // here and is filled by joinClients.
    row.type = std::string(type);
    row.status = stringMember(p, "status");
    row.user = stringMember(p, "user");
    row.clientID = stringMember(p, "clientID");
    row.version = stringMember(p, "clientVersion");
    row.curConns = numberMember(p, "curConns");
    row.todayTrafficIn = numberMember(p, "todayTrafficIn");
    row.todayTrafficOut = numberMember(p, "todayTrafficOut");
    out.push_back(std::move(row));
  }
  return true;
}

// Takes a bare array or an object with a "clients" array, and appends under the same limit and
// dropped rules as readProxies.
bool readClients(std::string_view body, std::vector<ClientRow>& out, std::size_t limit, std::size_t& dropped,
                 std::string& why) {
  Node doc;
  if (!document(body, doc, why, "client list")) return false;
  const Node* list = nullptr;
  if (doc.kind == Kind::Array) {
    list = &doc;
  } else if (doc.kind == Kind::Object) {
    list = json::lastMember(doc, "clients");
    if (list != nullptr && list->kind == Kind::Null) return true;
    if (list == nullptr || list->kind != Kind::Array) {
      why = "client list is not a JSON array";
      return false;
    }
  } else if (doc.kind == Kind::Null) {
    return true;
  } else {
    why = "client list is not a JSON array";
    return false;
  }
  for (const Node& c : list->items) {
    if (c.kind != Kind::Object) continue;
    std::string id = stringMember(c, "clientID");
    // "key" stands in when "clientID" is missing, empty or no string. An entry with neither is
    // skipped, so each row added here has an id to join on.
    if (id.empty()) id = stringMember(c, "key");
    if (id.empty()) continue;
    if (out.size() >= limit) {
      ++dropped;
      continue;
    }
    ClientRow row;
    row.id = std::move(id);
    row.user = stringMember(c, "user");
    row.runID = stringMember(c, "runID");
    row.hostname = stringMember(c, "hostname");
    row.clientIP = stringMember(c, "clientIP");
    row.version = stringMember(c, "version");
    row.online = boolMember(c, "online");
    out.push_back(std::move(row));
  }
  return true;
}

void joinClients(std::vector<ProxyRow>& rows, const std::vector<ClientRow>& clients) {
  // The keys are views into the ids held by `clients` and the values point at its rows, so that
  // vector must not change while the map is in use.
  std::unordered_map<std::string_view, const ClientRow*> byID;
  byID.reserve(clients.size());
  // An online client wins over an offline one of the same id.
  for (const ClientRow& c : clients) {
    // emplace keeps the first client of an id. Only an online one arriving after an offline one
    // replaces it; between two of equal state the first stays.
    auto [it, fresh] = byID.emplace(c.id, &c);
    if (!fresh && c.online && !it->second->online) it->second = &c;
  }
  for (ProxyRow& r : rows) {
    // A row without a clientID is never looked up, so it cannot pick up the data of a client whose
    // id is empty.
    auto it = r.clientID.empty() ? byID.end() : byID.find(r.clientID);
    if (it == byID.end()) continue;
    const ClientRow& c = *it->second;
    // User and address only fill gaps, whereas a version known from the client replaces the one
    // from the proxy list.
    if (r.user.empty()) r.user = c.user;
    if (r.clientIP.empty()) r.clientIP = c.clientIP;
    if (!c.version.empty()) r.version = c.version;
  }
  // Sorting happens even if no client matched. The type breaks ties, because proxies of different
  // types may share a name.
  std::sort(rows.begin(), rows.end(), [](const ProxyRow& a, const ProxyRow& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  });
}

// Gives the state and the reason to show for a fetch. A transport failure decides first; the HTTP
// status is looked at only when there was none.
Failed failureOf(dashboard::Failure failure, long status) {
  auto label = [](KillStatus s) { return std::string(killOutcomeLabel(s)); };
  switch (failure) {
    case dashboard::Failure::None: break;
    // Unreachable and timed out share one state and differ only in the reason's label.
    case dashboard::Failure::Unreachable: return {"unreachable", label(KillStatus::DashboardUnreachable)};
    case dashboard::Failure::Timeout: return {"unreachable", label(KillStatus::DashboardTimeout)};
    case dashboard::Failure::Reply: return {"error", label(KillStatus::DashboardReply)};
    case dashboard::Failure::Aborted: return {"error", "stopping"};
  }
  // Only exactly 200 counts as success, giving an empty result; a 204 ends up as "error" like any
  // other status.
  if (status == 200) return {};
  if (status == 401 || status == 403) return {"refused", label(KillStatus::DashboardAuth)};
  return {"error", label(KillStatus::DashboardStatus)};
}

// ---- The summary: {"v":1,"state":..,"reason":..,"error":..,"interval":..,
// "age":..,"server":{..},"clients":..,"dropped":..,"rows":[[name,type,status,
// user,clientIP,version,curConns,in,out],..]}

json::Value serverJSON(const ServerTotals& s) {
  json::Object types;
  types.record = true;
  for (const auto& [type, n] : s.proxyTypeCount) types.members.push_back({type, n});
  return json::record({{"version", s.version},
                       {"bindPort", s.bindPort},
                       {"totalTrafficIn", s.totalTrafficIn},
                       {"totalTrafficOut", s.totalTrafficOut},
                       {"curConns", s.curConns},
                       {"clientCounts", s.clientCounts},
                       {"proxyTypeCount", std::move(types)}});
}

namespace {

// Writes the first `rows` rows of the view. `rows` must not exceed v.rows.size(), since it bounds
// the indexing and is subtracted from that unsigned size.
std::string summaryOf(const View& v, std::size_t rows, bool withAge) {
  json::Array list;
  list.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const ProxyRow& r = v.rows[i];
    // Nine columns by position, read back by index in readSummary. A new column belongs at the
    // end, where a reader of the first nine ignores it.
    list.push_back(json::Array{r.name, r.type, r.status, r.user, r.clientIP, r.version, r.curConns,
                               r.todayTrafficIn, r.todayTrafficOut});
  }
  // "dropped" also counts the rows left out here: with 5 dropped before and 90 of 100 rows
  // written, it says 15.
  json::Object o = json::record({{"v", 1},
                                 {"state", v.state},
                                 {"reason", v.reason},
                                 {"error", v.error},
                                 {"interval", v.interval},
                                 {"data", v.haveData},
                                 {"server", serverJSON(v.server)},
                                 {"clients", static_cast<std::int64_t>(v.clients)},
                                 {"dropped", static_cast<std::int64_t>(v.dropped + (v.rows.size() - rows))},
                                 {"rows", std::move(list)}});
  // The age is added only on request, so without it two views that differ only in age give the
  // same text.
  if (withAge) o.members.push_back({"age", v.ageSeconds});
  return json::compact(o);
}

}  // namespace

std::string summaryText(const View& view, bool withAge) {
  std::size_t rows = view.rows.size();
  std::string text = summaryOf(view, rows, withAge);
  // Too large: cut rows in proportion, then a tenth more each time.
  while (text.size() > kMaxSummaryBytes && rows > 0) {
    // Scales by the overshoot: 1000 rows giving twice the allowed size make fit 500, and a tenth
    // less leaves 450. Below 10 the tenth rounds to 0, so rows - 1 makes sure each round drops at
    // least one row. The loop ends at 0 rows whatever size the rest has.
    const std::size_t fit = rows * kMaxSummaryBytes / text.size();
    rows = std::min(rows - 1, fit - fit / 10);
    text = summaryOf(view, rows, withAge);
  }
  return text;
}

bool readSummary(std::string_view text, View& out, std::string& why) {
  Node doc;
  std::string err;
  // Allows 4096 bytes more than summaryText aims for. A longer text is refused before it is
  // parsed, so `err` is empty then and the message carries no detail.
  if (text.size() > kMaxSummaryBytes + 4096 || !json::parseWhole(text, doc, &err) || doc.kind != Kind::Object) {
    why = "not a live summary" + (err.empty() ? std::string() : ": " + err);
    return false;
  }
  out = View{};
  out.state = stringMember(doc, "state");
  // A missing or overlong state reads as "error", so the view always has a state of 1 to 16 bytes.
  if (out.state.empty() || out.state.size() > 16) out.state = "error";
  out.reason = stringMember(doc, "reason").substr(0, 64);
  out.error = stringMember(doc, "error").substr(0, 1024);
  // The clamp to 0 through 86400 also keeps the narrowing to int from changing the value.
  out.interval = static_cast<int>(std::clamp<std::int64_t>(numberMember(doc, "interval"), 0, 86400));
  out.haveData = boolMember(doc, "data");
  // -1 marks a summary written without an age, which keeps it apart from a true age of 0.
  out.ageSeconds = json::lastMember(doc, "age") ? numberMember(doc, "age") : -1;
  // Negative counts become 0 before the cast; -1 would otherwise turn into a huge unsigned number.
  out.clients = static_cast<std::size_t>(std::max<std::int64_t>(0, numberMember(doc, "clients")));
  out.dropped = static_cast<std::size_t>(std::max<std::int64_t>(0, numberMember(doc, "dropped")));
  if (const Node* s = json::lastMember(doc, "server"); s && s->kind == Kind::Object) {
    out.server.version = stringMember(*s, "version");
    out.server.bindPort = numberMember(*s, "bindPort");
    out.server.totalTrafficIn = numberMember(*s, "totalTrafficIn");
    out.server.totalTrafficOut = numberMember(*s, "totalTrafficOut");
    out.server.curConns = numberMember(*s, "curConns");
    out.server.clientCounts = numberMember(*s, "clientCounts");
    if (const Node* types = json::lastMember(*s, "proxyTypeCount"); types && types->kind == Kind::Object)
      for (const auto& [type, n] : types->members)
        if (out.server.proxyTypeCount.size() < 32) out.server.proxyTypeCount.emplace_back(type, numberOf(&n));
  }
  const Node* rows = json::lastMember(doc, "rows");
  if (rows != nullptr && rows->kind == Kind::Array) {
    for (const Node& r : rows->items) {
      // Rows past kMaxProxies are left unread and are not added to `dropped`.
      if (out.rows.size() >= kMaxProxies) break;
      // The size check covers the indexes up to 8 used below. A row that is too short or has no
      // name is skipped and the others are still read.
      if (r.kind != Kind::Array || r.items.size() < 9 || r.items[0].kind != Kind::String || r.items[0].text.empty())
        continue;
      auto str = [&](std::size_t i) { return r.items[i].kind == Kind::String ? r.items[i].text : std::string(); };
      ProxyRow row;
      row.name = str(0);
      row.type = str(1);
      row.status = str(2);
      row.user = str(3);
      row.clientIP = str(4);
      row.version = str(5);
      row.curConns = numberOf(&r.items[6]);
      row.todayTrafficIn = numberOf(&r.items[7]);
      row.todayTrafficOut = numberOf(&r.items[8]);
      out.rows.push_back(std::move(row));
    }
  }
  // The text need not come in order, so the rows are sorted again by name and type, as joinClients
  // leaves them.
  std::sort(out.rows.begin(), out.rows.end(), [](const ProxyRow& a, const ProxyRow& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  });
  return true;
}

// readCursor accepts exactly one colon, so the format relies on pathSegment escaping any colon
// inside the two parts.
std::string cursorText(std::string_view name, std::string_view instance) {
  return dashboard::pathSegment(name) + ":" + dashboard::pathSegment(instance);
}

bool readCursor(std::string_view text, std::string& name, std::string& instance) {
  // Splits at the only colon: "a:b" gives name a and instance b, while "a" and "a:b:c" are
  // refused. The instance may be empty, the name may not. The outputs count only when the answer
  // is true, as the name is decoded before the instance is tried.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  return percentDecode(text.substr(0, colon), name) && percentDecode(text.substr(colon + 1), instance) &&
         !name.empty();
}

}  // namespace orvane::live_detail
