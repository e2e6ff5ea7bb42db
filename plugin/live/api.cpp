// GET /api/live and GET /api/live/traffic.
//
// /api/live query: q, a part of the name (ASCII case ignored); type and
// status, exact; instance, exact; limit, the most rows (kPageRows when absent,
// at most kMaxPageRows; one that does not read answers 400); cursor, the
// "next" of the page before. Rows come sorted by name, then instance.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <string>
#include <vector>

#include "plugin/base/dashboard.h"
#include "plugin/base/json.h"
#include "plugin/base/json_member.h"
#include "plugin/http/http.h"
#include "plugin/kill/kill.h"
#include "plugin/live/detail.h"
#include "plugin/live/live.h"
#include "plugin/policy/policy.h"

namespace orvane {

using namespace live_detail;
using Clock = std::chrono::steady_clock;

namespace {

// Each lookup keeps its thread waiting on the dashboard, so a third one at the same time is turned
// away with 503 instead of queued.
constexpr int kTrafficAtOnce = 2;
constexpr long kTrafficTimeoutMs = 5000;
// Caps the length of each series in the reply: entries after the first 31 are not read.
constexpr std::size_t kTrafficDays = 31;
std::atomic<int> trafficRunning{0};

void badRequest(Response& w, std::string_view error) {
  sendStatus(w, 400, json::map({{"error", error}, {"ok", false}}));
}

// An empty needle matches every name, so a query without q filters nothing. The casts matter
// because std::tolower is undefined for negative char values, which bytes of UTF-8 names can be.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// Two pointers into the snapshot, so that sorting moves pointers and not whole rows. They hold
// only as long as the handler's Snapshot lives.
struct Listed {
  const std::string* instance;
  const ProxyRow* row;
};

}  // namespace

// Bad parameters are answered before any data is touched. After that the handler works on one
// snapshot: it filters the rows of every instance, sorts only the part that fits the page, and
// builds JSON for that part alone.
void live::handleAPILive(const Request& r, Response& w) {
  std::size_t limit = kPageRows;
  const std::string limitText = r.queryParam("limit");
  if (!limitText.empty()) {
    const char* end = limitText.data() + limitText.size();
    auto [at, ec] = std::from_chars(limitText.data(), end, limit);
    // Digits too many for the type still count as a number and get the largest page:
    // limit=99999999999999999999999 gives 1000. "12abc" stops before the end and "-5" does not
    // parse for an unsigned type, so both answer 400.
    if (ec == std::errc::result_out_of_range && at == end && limitText.front() != '-')
      limit = kMaxPageRows;
    else if (ec != std::errc() || at != end)
      return badRequest(w, "limit must be a whole number");
    limit = std::min(limit, kMaxPageRows);
  }
  std::string afterName, afterInstance;
  const std::string cursor = r.queryParam("cursor");
  const bool paged = !cursor.empty();
  if (paged && !readCursor(cursor, afterName, afterInstance))
    return badRequest(w, "cursor must be the next of an earlier reply");
  const std::string q = r.queryParam("q"), type = r.queryParam("type"), status = r.queryParam("status"),
                    only = r.queryParam("instance");

  // Holds shared pointers to the views, so a poll that finishes meanwhile replaces the view in the
  // state but not the one read here. It must outlive `instances` and `listed`, which point into
  // it.
  const Snapshot snap = snapshot();
  // The instances: this one first, then the others by name.
  struct Instance {
    const std::string* name;
    const View* view;
    std::string state;
    std::int64_t age;
  };
  std::vector<Instance> instances;
  const Shown local = shownLocal(*snap.local);
  instances.push_back({&snap.instance, snap.local.get(), local.state, local.age});
  // The bindings refer to the elements of snap.peers itself, so &name stays good after the loop.
  for (const auto& [name, peer] : snap.peers) {
    const Shown shown = shownPeer(peer);
    instances.push_back({&name, peer.view.get(), shown.state, shown.age});
  }

  json::Array instanceList;
  std::vector<Listed> listed;
  for (const Instance& in : instances) {
    const View& v = *in.view;
    // Added before the filters below, so an instance shows its state and full counts even when
    // none of its rows match.
    instanceList.push_back(json::record({{"instance", *in.name},
                                         {"state", in.state},
                                         {"reason", v.reason},
                                         {"error", v.error},
                                         {"age", in.age >= 0 ? json::Value(in.age) : json::Value(nullptr)},
                                         {"server", serverJSON(v.server)},
                                         {"proxies", static_cast<std::int64_t>(v.rows.size())},
                                         {"clients", static_cast<std::int64_t>(v.clients)},
                                         {"dropped", static_cast<std::int64_t>(v.dropped)}}));
    if (!only.empty() && *in.name != only) continue;
    for (const ProxyRow& row : v.rows) {
      if (!type.empty() && row.type != type) continue;
      if (!status.empty() && row.status != status) continue;
      if (!containsNoCase(row.name, q)) continue;
      // Skips everything up to and including the cursor's row, by value and not by position. With
      // a cursor of ("web", "a"), "web" on "a" is skipped and "web" on "b" is kept; paging goes on
      // even if the cursor's row has gone since.
      if (paged && (row.name < afterName || (row.name == afterName && *in.name <= afterInstance))) continue;
      listed.push_back({in.name, &row});
    }
  }
  // Must stay the same order as the cursor test above, name first and then instance, or pages
  // would repeat or miss rows.
  auto before = [](const Listed& a, const Listed& b) {
    return a.row->name != b.row->name ? a.row->name < b.row->name : *a.instance < *b.instance;
  };
  // Taken before the resize below, which would hide that rows were left over.
  const bool more = listed.size() > limit;
  const std::size_t shown = std::min(limit, listed.size());
  // Only the first `shown` places are put in order: with 50000 matches and a limit of 100, the
  // other 49900 stay unsorted and are cut off.
  std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(shown), listed.end(), before);
  listed.resize(shown);

  json::Array rows;
  rows.reserve(shown);
  for (const Listed& l : listed) {
    const ProxyRow& row = *l.row;
    // Expiry and block state are looked up here, for the rows of the page only, not for every
    // match.
    const std::string expiry = getExpiryDateStr(row.name);
    rows.push_back(json::record({{"name", row.name},
                                 {"type", row.type},
                                 {"status", row.status},
                                 {"user", row.user},
                                 {"clientIP", row.clientIP},
                                 {"version", row.version},
                                 {"curConns", row.curConns},
                                 {"todayTrafficIn", row.todayTrafficIn},
                                 {"todayTrafficOut", row.todayTrafficOut},
                                 {"instance", *l.instance},
                                 {"blocked", isBlocked(row.name)},
                                 {"expiry", expiry.empty() ? json::Value(nullptr) : json::Value(expiry)}}));
  }
  json::Value next = nullptr;
  // With limit=0 rows may be left over while the page is empty; back() would then be undefined, so
  // next stays null.
  if (more && !listed.empty()) next = cursorText(listed.back().row->name, *listed.back().instance);
  send(w, json::record({{"instances", std::move(instanceList)},
                        {"proxies", std::move(rows)},
                        {"interval", interval()},
                        {"next", std::move(next)}}));
}

// Asks the dashboard while the caller waits. Once a slot is taken, every way out gives it back:
// 404 for an unknown proxy, 502 for a failed or unreadable reply, or the two series.
void live::handleAPITraffic(const Request& r, Response& w) {
  const std::string name = r.queryParam("name");
  if (name.empty()) return badRequest(w, "name is required");
  // fetch_add returns the count before this request: 0 and 1 go on, 2 is refused. The refused
  // request takes its own increment back, as `done` does not exist yet.
  if (trafficRunning.fetch_add(1) >= kTrafficAtOnce) {
    trafficRunning.fetch_sub(1);
    return sendStatus(w, 503, json::map({{"error", "Too many traffic lookups in progress"}, {"ok", false}}));
  }
  // Gives the slot back on each return below and when an exception passes through.
  struct Done {
    ~Done() { trafficRunning.fetch_sub(1); }
  } done;
  dashboard::GetOptions options;
  options.maxBody = 1u << 20;
  options.timeoutMs = kTrafficTimeoutMs;
  // Lets a stop of the live room cut the request short rather than wait out the 5 seconds.
  options.abort = &live_detail::stopping;
  const std::string url = getDashboardURL() + "/api/traffic/" + dashboard::pathSegment(name);
  dashboard::Reply reply = dashboard::get(url, dashboard::credentials(), options);
  // Checked before failureOf, which counts every status but 200 as a failure and would turn an
  // unknown proxy into a 502.
  if (reply.failure == dashboard::Failure::None && reply.status == 404)
    return sendStatus(w, 404, json::map({{"error", "Proxy not found"}, {"ok", false}}));
  const Failed f = failureOf(reply.failure, reply.status);
  auto failed = [&](const std::string& reason, const std::string& why) {
    sendStatus(w, 502, json::map({{"error", "GET " + dashboard::urlForLog(url) + ": " + why},
                                  {"reason", reason},
                                  {"ok", false}}));
  };
  if (!f.state.empty())
    return failed(f.reason, reply.error.empty() ? "status " + std::to_string(reply.status) : reply.error);
  json::Node doc;
  std::string err;
  if (!json::parseWhole(reply.body, doc, &err) || doc.kind != json::Kind::Object)
    return failed(std::string(killOutcomeLabel(KillStatus::DashboardReply)),
                  "traffic is not a JSON object" + (err.empty() ? std::string() : ": " + err));
  // A field that is absent or not an array gives an empty series, not an error.
  auto series = [&](std::string_view field) {
    json::Array out;
    const json::Node* list = json::lastMember(doc, field);
    if (list == nullptr || list->kind != json::Kind::Array) return out;
    for (const json::Node& n : list->items) {
      if (out.size() >= kTrafficDays) break;
      // An entry that is not a usable number is kept as 0, so that the later entries do not move
      // to another place in the series.
      std::int64_t v = 0;
      if (n.kind == json::Kind::Number) {
        double d = 0;
        auto [at, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
        // The bound lies just under the largest int64 (about 9.22e18), since casting a double
        // beyond it is undefined. 12.9 becomes 12, and a negative value stays 0.
        if (ec == std::errc() && d > 0 && d < 9.2e18) v = static_cast<std::int64_t>(d);
      }
      out.push_back(v);
    }
    return out;
  };
  send(w, json::record({{"name", name}, {"trafficIn", series("trafficIn")}, {"trafficOut", series("trafficOut")}}));
}

}  // namespace orvane
