// Counters behind GET /metrics. The hot ones (hook decisions, the time to
// decide, HTTP replies by status class) are per-thread relaxed counters that a
// scrape adds up, so counting costs the hook no shared cache line and no lock.
// The cold ones (console edits, kills, sign-ins) live in a prometheus-cpp
// registry, with the policy file counters. Process figures (memory, CPU,
// descriptors) are read from the kernel at each scrape. `render` writes
// everything in the Prometheus text format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::metrics {

// Hook operations as labelled; every other operation counts as Other.
enum class HookOp { Login, NewProxy, CloseProxy, Ping, NewWorkConn, NewUserConn, Other, Count };
enum class HookResult {
  Allowed,
  Blocked,
  Expired,
  NotAllowed,
  InvalidJSON,
  // The checks of the frpc user an operation names.
  InvalidToken,
  UserDisabled,
  UserExpired,
  UserNotAllowed,
  PortNotAllowed,
  DomainNotAllowed,
  SubdomainNotAllowed,
  Count
};

// Label texts ("NewProxy", "other"; "allowed", "not_allowed", "invalid_json",
// "invalid_token", "user_disabled", "user_expired", "user_not_allowed",
// "port_not_allowed", "domain_not_allowed", "subdomain_not_allowed").
std::string_view hookOpLabel(HookOp op);
std::string_view hookResultLabel(HookResult r);

// The operation of that name ("NewProxy"); Other for any other text.
HookOp hookOpNamed(std::string_view op);

// One decision of the hook and the nanoseconds it took. A decision other than
// Allowed also counts as a refusal under the same label.
void countHookDecision(HookOp op, HookResult result, std::uint64_t nanos);

// Why the hook refused a call: the refusing decisions, and a caller outside
// HOOK_ALLOW_FROM (answered 403, which frps takes as a refusal).
enum class HookRefusal {
  Blocked,
  Expired,
  NotAllowed,
  InvalidJSON,
  CallerRefused,
  InvalidToken,
  UserDisabled,
  UserExpired,
  UserNotAllowed,
  PortNotAllowed,
  DomainNotAllowed,
  SubdomainNotAllowed,
  Count
};
// Label texts (those of the results, and "caller_refused").
std::string_view hookRefusalLabel(HookRefusal r);
// A caller HOOK_ALLOW_FROM leaves out.
void countHookCallerRefused();

// The whole time of one hook request: from its first byte read to the last
// byte of its reply sent.
void observeHookRequest(double seconds);

// One HTTP reply by its status class (1xx to 5xx; anything else is "other").
void countReply(int status);

// Console counters. Labels are fixed texts chosen by the caller; a declared
// label is listed (at zero) before it is first counted.
void declareConsoleEdit(std::string_view kind);
void countConsoleEdit(std::string_view kind, bool ok);
void declareKill(std::string_view outcome);
void countKill(std::string_view outcome);
void countSignIn(std::string_view outcome);
// Notifications: `outcome` is "sent", "failed" (given up after its retries)
// or "dropped" (the queue was full, or the stop came first), counted by
// webhook and event.
void countNotify(std::string_view outcome, std::string_view webhook, std::string_view event);

// Policy file counters: `file` is "blocked", "expiry" or "settings".
void countSave(std::string_view file, bool ok);
void countReload(std::string_view file, bool ok);

// Open HTTP connections are read through this function at each scrape; until
// it is set the gauge is left out.
void setOpenConnectionsSource(std::size_t (*source)());
// Open event streams, the same way.
void setEventStreamsSource(std::size_t (*source)());

// The shared policy store, read through this function at each scrape; until
// it is set (the files are the store) its metrics are left out.
struct StoreFigures {
  bool up = false;                  // connected to etcd
  std::int64_t revision = 0;        // last revision put in force
  std::uint64_t watchReconnects = 0;
  std::uint64_t editFailures = 0;
};
void setStoreSource(StoreFigures (*source)());

// The live poller, read through this function at each scrape; until it is
// set (the poller is off) its metrics are left out.
struct LiveInstance {
  std::string instance;
  std::string state;         // ok, unreachable, refused, error, stale
  double ageSeconds = -1;    // of its last good data; -1: none
};
struct LiveFigures {
  double pollSeconds = 0;    // how long this instance's last poll took
  std::uint64_t polls = 0;   // polls done by this instance
  std::vector<LiveInstance> instances;  // this one first, then the fleet's others
};
void setLiveSource(LiveFigures (*source)());

// Values a scrape reads from the policy.
struct PolicySizes {
  std::size_t blocked = 0;
  std::size_t expiry = 0;
  std::size_t expired = 0;
  std::size_t expiringSoon = 0;
};

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric in the Prometheus text exposition format.
std::string render(const PolicySizes& sizes);

}  // namespace orvane::metrics
