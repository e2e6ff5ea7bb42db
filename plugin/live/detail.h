// Internals of the live room: the rows and totals as read, the readers of the
// dashboard's replies, the fleet summary's text, and the poller's pieces.
// Nothing outside plugin/live includes this (tests reach it through
// live_testing.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/base/dashboard.h"
#include "plugin/base/json.h"
#include "plugin/live/live.h"

namespace orvane::live_detail {

// Bounds: rows and clients kept from one poll, the size of one dashboard
// reply, the size of a published summary.
inline constexpr std::size_t kMaxProxies = 50000;
inline constexpr std::size_t kMaxClients = 50000;
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;
inline constexpr std::size_t kMaxSummaryBytes = 1u << 20;
// The proxy types asked for, each at /api/proxy/<type>.
inline constexpr std::string_view kProxyTypes[] = {"tcp", "udp", "http", "https", "stcp", "xtcp", "sudp", "tcpmux"};
// A page of /api/live: by default, and at most.
inline constexpr std::size_t kPageRows = 100;
inline constexpr std::size_t kMaxPageRows = 1000;

struct ProxyRow {
  std::string name;
  std::string type;
  std::string status;
  std::string user;
  std::string clientID;
  std::string clientIP;
  std::string version;
  std::int64_t curConns = 0;
  std::int64_t todayTrafficIn = 0;
  std::int64_t todayTrafficOut = 0;
  bool operator==(const ProxyRow&) const = default;
};

struct ClientRow {
  std::string id;  // clientID, else the key
  std::string user;
  std::string runID;
  std::string hostname;
  std::string clientIP;
  std::string version;
  bool online = false;
  bool operator==(const ClientRow&) const = default;
};

struct ServerTotals {
  std::string version;
  std::int64_t bindPort = 0;
  std::int64_t totalTrafficIn = 0;
  std::int64_t totalTrafficOut = 0;
  std::int64_t curConns = 0;
  std::int64_t clientCounts = 0;
  std::vector<std::pair<std::string, std::int64_t>> proxyTypeCount;  // sorted by type
  bool operator==(const ServerTotals&) const = default;
};

// ---- Readers of the dashboard's replies (status 200 bodies), as tolerant as
// the dashboard's own Go clients: members matched without regard to case
// (the last one wins), a member of the wrong type counts as absent, a number
// with a fraction is cut to its whole part, an entry that is not an object or
// has no name costs that entry alone. A reply may come wrapped as
// {"msg":"<the JSON as text>"}. False with `why` when the body is not JSON
// of the expected kind at all.
bool readServerInfo(std::string_view body, ServerTotals& out, std::string& why);
// The totals as the API and the fleet summary write them.
json::Value serverJSON(const ServerTotals& s);
// Appends the proxies of a /api/proxy/<type> reply to `out` with `type`, at
// most until `out` holds `limit` rows; `dropped` counts the rest.
bool readProxies(std::string_view body, std::string_view type, std::vector<ProxyRow>& out, std::size_t limit,
                 std::size_t& dropped, std::string& why);
bool readClients(std::string_view body, std::vector<ClientRow>& out, std::size_t limit, std::size_t& dropped,
                 std::string& why);
// Each row's user, address and version from its client (by clientID), where
// the proxy's own record leaves them out; sorts the rows by name, then type.
void joinClients(std::vector<ProxyRow>& rows, const std::vector<ClientRow>& clients);

// ---- One instance's view.
struct View {
  std::string state = "off";  // ok, unreachable, refused, error, off (and stale, for a peer)
  std::string reason;         // the kill's outcome label of the last failure ("" when ok)
  std::string error;          // what failed: the URL and its status or error
  bool haveData = false;      // a poll has succeeded once
  std::int64_t ageSeconds = -1;  // of the data, when the view was made (published); -1: none
  std::chrono::steady_clock::time_point goodAt{};  // local views: when the data was read
  ServerTotals server;
  std::vector<ProxyRow> rows;  // sorted by name
  std::size_t clients = 0;
  std::size_t dropped = 0;     // rows (or clients) beyond the bounds, or cut from a summary
  int interval = 0;            // the publisher's LIVE_INTERVAL
};

// The summary an instance publishes: `view` with its age now. Rows are cut
// from the end (and counted in "dropped") until the text fits
// kMaxSummaryBytes. `withAge` false leaves the age out (to see whether
// anything else changed).
std::string summaryText(const View& view, bool withAge = true);
// Reads a summary; false with `why` when it is not one.
bool readSummary(std::string_view text, View& out, std::string& why);

// The state and reason of a dashboard reply that failed (a transport failure,
// or a status other than 200); "" state when `status` is 200 and no failure.
struct Failed {
  std::string state;
  std::string reason;
};
Failed failureOf(dashboard::Failure failure, long status);

// A cursor of /api/live: the last row's name and instance.
std::string cursorText(std::string_view name, std::string_view instance);
bool readCursor(std::string_view text, std::string& name, std::string& instance);

// ---- The poller's state, as the routes read it.
struct Peer {
  std::shared_ptr<const View> view;
  std::chrono::steady_clock::time_point received{};
};
struct Snapshot {
  std::string instance;               // this instance's name
  std::shared_ptr<const View> local;  // this instance's view (state "off" when the poller is)
  std::vector<std::pair<std::string, Peer>> peers;  // by instance name
};
Snapshot snapshot();
// An instance as shown: its state ("stale" for a peer that published nothing
// for kStaleIntervals of its intervals) and the age of its data in seconds
// (-1: none).
struct Shown {
  std::string state;
  std::int64_t age = -1;
};
Shown shownLocal(const View& local);
Shown shownPeer(const Peer& peer);
// LIVE_INTERVAL in force.
int interval();
// True once stop() has begun: ends dashboard requests in flight.
bool stopping();
// A peer is stale once nothing came from it for this many of its intervals.
inline constexpr int kStaleIntervals = 3;
// Unchanged data is published again after this many intervals, so that the
// others see the instance alive.
inline constexpr int kRepublishIntervals = 2;

}  // namespace orvane::live_detail
