// The metrics behind GET /metrics: per-thread counters for the hot path,
// a prometheus-cpp registry for the console, and the text page a scrape gets.
#include "plugin/base/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace orvane::metrics {

namespace {

namespace pc = prometheus;

// Counts what the hook, the HTTP server and the console do, and renders it as a Prometheus text
// page. Hook and reply counts go to slots in the calling thread's own Shard, which sumShards adds
// up together with the counts of ended threads; the rarer console events go to labelled counters
// in the registry held by Console. render joins both with figures it pulls from the functions
// given to the set...Source calls and with process figures from the system. Writers and readers of
// the slots share the base constants below, so a change to the layout must reach both.
constexpr std::size_t kOps = static_cast<std::size_t>(HookOp::Count);
constexpr std::size_t kResults = static_cast<std::size_t>(HookResult::Count);
constexpr std::size_t kRefusals = static_cast<std::size_t>(HookRefusal::Count);
// The refusing results follow Allowed in HookResult in the order of the
// refusal reasons: result r counts as reason r - 1 up to InvalidJSON; the
// users' results, after CallerRefused among the reasons, as reason r.
constexpr std::size_t refusalOf(HookResult r) {
  // Allowed is 0 and has no reason: i - 1 would wrap around, so callers test for it first. Result
  // 1 becomes reason 0, and so on up to InvalidJSON; later results keep their number because
  // CallerRefused fills the gap.
  const auto i = static_cast<std::size_t>(r);
  return i <= static_cast<std::size_t>(HookResult::InvalidJSON) ? i - 1 : i;
}
constexpr bool refusalFollowsResult(HookRefusal f, HookResult r) { return static_cast<std::size_t>(f) == refusalOf(r); }
// Stops the build when the two enums drift apart. The counts are equal because the reasons lack
// Allowed but add CallerRefused; the other checks pin the ends of both runs.
static_assert(refusalFollowsResult(HookRefusal::Blocked, HookResult::Blocked) &&
              refusalFollowsResult(HookRefusal::Expired, HookResult::Expired) &&
              refusalFollowsResult(HookRefusal::NotAllowed, HookResult::NotAllowed) &&
              refusalFollowsResult(HookRefusal::InvalidJSON, HookResult::InvalidJSON) &&
              refusalFollowsResult(HookRefusal::SubdomainNotAllowed, HookResult::SubdomainNotAllowed) &&
              refusalFollowsResult(HookRefusal::InvalidToken, HookResult::InvalidToken) &&
              static_cast<std::size_t>(HookRefusal::Count) == kResults &&
              static_cast<std::size_t>(HookResult::Allowed) == 0);

// Upper bounds of the decide-time buckets, in nanoseconds; one more bucket
// (+Inf) follows them.
constexpr std::array<std::uint64_t, 11> kBucketNanos = {1000,   2500,   5000,   10000,   25000,  50000,
                                                        100000, 250000, 500000, 1000000, 10000000};
// The 11 bounds make 12 buckets; the last one takes times above 10 ms.
constexpr std::size_t kBuckets = kBucketNanos.size() + 1;
constexpr std::size_t kReplyClasses = 6;  // 1xx .. 5xx, other
// Buckets of the hook's whole-request time, which includes the network.
constexpr std::array<std::uint64_t, 14> kRequestBucketNanos = {
    25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000, 25000000, 50000000,
    100000000, 250000000, 1000000000};
constexpr std::size_t kRequestBuckets = kRequestBucketNanos.size() + 1;

// Slot layout of one thread's counters.
constexpr std::size_t kDecisionBase = 0;
// Decisions form a table with one row per operation, so the slot is op * kResults + result. Each
// later group starts where the one before ends; a new group must be chained in the same way and
// counted in kSlots.
constexpr std::size_t kBucketBase = kDecisionBase + kOps * kResults;
// Sums are kept in whole nanoseconds, which lets them share the integer slots; they become seconds
// only when rendered.
constexpr std::size_t kSumSlot = kBucketBase + kBuckets;
constexpr std::size_t kReplyBase = kSumSlot + 1;
constexpr std::size_t kRequestBucketBase = kReplyBase + kReplyClasses;
constexpr std::size_t kRequestSumSlot = kRequestBucketBase + kRequestBuckets;
constexpr std::size_t kRefusalBase = kRequestSumSlot + 1;
constexpr std::size_t kSlots = kRefusalBase + kRefusals;

using Totals = std::array<std::uint64_t, kSlots>;

// One thread's counters. Only the owning thread writes them (a relaxed load and
// store, no locked instruction); a scrape reads them with relaxed loads.
struct Shard {
  std::array<std::atomic<std::uint64_t>, kSlots> slot{};
  // Correct for a single writer only: if two threads both read 5, both would store 6 and one count
  // would be lost. Atomics are still needed because a scrape reads the slot at the same time.
  void bump(std::size_t i, std::uint64_t by = 1) {
    slot[i].store(slot[i].load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
  }
};

// Live shards, and what the threads that have ended had counted.
struct ShardList {
  // Guards live and retired together, so that a scrape never sees a thread's counts in both or in
  // neither.
  std::mutex mu;
  // Not owned: each pointer leads into a thread's ThreadShard, whose destructor takes it out
  // before the memory goes.
  std::vector<Shard*> live;
  Totals retired{};
};
ShardList& shardList() {
  static ShardList* list = new ShardList;  // never destroyed: threads may end after main
  return *list;
}

struct ThreadShard {
  Shard shard;
  // The list keeps the address of the member, so the object has to stay where it was built until
  // its destructor runs.
  ThreadShard() {
    auto& l = shardList();
    std::lock_guard lock(l.mu);
    l.live.push_back(&shard);
  }
  ~ThreadShard() {
    auto& l = shardList();
    std::lock_guard lock(l.mu);
    // Adding to retired and leaving the live list happen under one lock. Split in two, a scrape in
    // between would count this thread twice or miss it, and the exported counter would jump or
    // fall.
    for (std::size_t i = 0; i < kSlots; ++i) l.retired[i] += shard.slot[i].load(std::memory_order_relaxed);
    std::erase(l.live, &shard);
  }
};

Shard& myShard() {
  // The first call on a thread builds and registers its shard under the list's mutex; later calls
  // on that thread take no lock.
  thread_local ThreadShard t;
  return t.shard;
}

Totals sumShards() {
  auto& l = shardList();
  std::lock_guard lock(l.mu);
  // Starting from retired keeps the totals from falling when threads end. Live threads go on
  // counting during the loop, so one scrape may hold a decision whose bucket or sum is not in it
  // yet; the next scrape has it.
  Totals t = l.retired;
  for (const Shard* s : l.live)
    for (std::size_t i = 0; i < kSlots; ++i) t[i] += s->slot[i].load(std::memory_order_relaxed);
  return t;
}

// The console's counters and the scrape-time gauges, in one registry.
struct Console {
  // Must stay the first member: members are initialised in the order declared, and the ones below
  // register themselves in it. The registry owns the families and gauges that the references point
  // to.
  std::shared_ptr<pc::Registry> registry = std::make_shared<pc::Registry>();
  pc::Family<pc::Counter>& edits = pc::BuildCounter()
                                       .Name("orvane_console_edits_total")
                                       .Help("Console changes by kind and outcome")
                                       .Register(*registry);
  pc::Family<pc::Counter>& kills = pc::BuildCounter()
                                       .Name("orvane_kills_total")
                                       .Help("Connection kills by outcome")
                                       .Register(*registry);
  pc::Family<pc::Counter>& signIns = pc::BuildCounter()
                                         .Name("orvane_sign_ins_total")
                                         .Help("Console sign-in attempts by outcome")
                                         .Register(*registry);
  pc::Family<pc::Counter>& notifySent = pc::BuildCounter()
                                            .Name("orvane_notify_sent_total")
                                            .Help("Notifications delivered by webhook and event")
                                            .Register(*registry);
  pc::Family<pc::Counter>& notifyFailed = pc::BuildCounter()
                                              .Name("orvane_notify_failed_total")
                                              .Help("Notifications given up after their retries by webhook and event")
                                              .Register(*registry);
  pc::Family<pc::Counter>& notifyDropped = pc::BuildCounter()
                                               .Name("orvane_notify_dropped_total")
                                               .Help("Notifications dropped unsent (queue full, or the stop) by "
                                                     "webhook and event")
                                               .Register(*registry);
  // Add({}) creates the one series without labels right away, so it is exported from the first
  // scrape; render sets its value each time.
  pc::Gauge& blocked = pc::BuildGauge()
                           .Name("orvane_blocked_names")
                           .Help("Names on the block list")
                           .Register(*registry)
                           .Add({});
  pc::Gauge& expiry = pc::BuildGauge()
                          .Name("orvane_expiry_entries")
                          .Help("Names on the expiry list")
                          .Register(*registry)
                          .Add({});
  pc::Gauge& expired = pc::BuildGauge()
                           .Name("orvane_expiry_entries_expired")
                           .Help("Expiry entries whose date has been reached")
                           .Register(*registry)
                           .Add({});
  pc::Gauge& expiringSoon = pc::BuildGauge()
                                .Name("orvane_expiry_entries_expiring_7d")
                                .Help("Expiry entries not yet expired whose date comes within the next 7 days")
                                .Register(*registry)
                                .Add({});
  pc::Family<pc::Counter>& saves = pc::BuildCounter()
                                       .Name("orvane_policy_saves_total")
                                       .Help("Policy file saves by file and outcome")
                                       .Register(*registry);
  pc::Family<pc::Counter>& reloads = pc::BuildCounter()
                                         .Name("orvane_policy_reloads_total")
                                         .Help("Policy file reloads (SIGHUP) by file and outcome; failed: the file "
                                               "could not be read and the list in force was kept")
                                         .Register(*registry);
  // The value carries nothing; the version is in the label, which queries can join to other
  // series.
  pc::Gauge& buildInfo = pc::BuildGauge()
                             .Name("orvane_build_info")
                             .Help("Version of the running executable; always 1")
                             .Register(*registry)
                             .Add({{"version", ORVANE_VERSION}});
  pc::Gauge& started = pc::BuildGauge()
                           .Name("process_start_time_seconds")
                           .Help("Start time of the process since the Unix epoch in seconds")
                           .Register(*registry)
                           .Add({});
  pc::Family<pc::Gauge>& connections = pc::BuildGauge()
                                           .Name("orvane_open_connections")
                                           .Help("Open HTTP connections")
                                           .Register(*registry);
  // Null until render first finds a source. Until then the family has no series and render leaves
  // it out, rather than showing a 0 that nobody measured.
  pc::Gauge* connectionsGauge = nullptr;
  pc::Family<pc::Gauge>& streams = pc::BuildGauge()
                                       .Name("orvane_event_streams")
                                       .Help("Open event streams of the console (GET /api/events)")
                                       .Register(*registry);
  pc::Gauge* streamsGauge = nullptr;
  std::mutex renderMu;  // one scrape at a time sets the gauges and collects

  Console() {
    // Add without Increment creates the series at 0. A first failure then shows as a step from 0
    // to 1, which rate and increase can see, instead of a series that appears at 1. Three files
    // and two outcomes make 6 series in each family.
    for (const char* f : {"blocked", "expiry", "settings"}) {
      for (const char* o : {"ok", "failed"}) {
        saves.Add({{"file", f}, {"outcome", o}});
        reloads.Add({{"file", f}, {"outcome", o}});
      }
    }
    buildInfo.Set(1);
    for (const char* o : {"ok", "failed", "limited", "invalid"}) signIns.Add({{"outcome", o}});
  }
};

Console& console() {
  static Console* c = new Console;  // never destroyed: counted from any thread until exit
  return *c;
}

// Wall-clock start of the process, taken when the program is loaded.
const double kStartSeconds =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

// Null means not wired, and render then leaves the figures out. Plain function pointers fit in an
// atomic, so a source can be set while another thread renders.
std::atomic<std::size_t (*)()> connectionSource{nullptr};
std::atomic<std::size_t (*)()> streamSource{nullptr};
std::atomic<StoreFigures (*)()> storeSource{nullptr};
std::atomic<LiveFigures (*)()> liveSource{nullptr};

// Built afresh for each scrape instead of kept in the registry: when an instance changes state,
// the series of its old state is gone from the next page and does not linger at 1.
void addLiveFamilies(std::vector<pc::MetricFamily>& out, const LiveFigures& f) {
  pc::MetricFamily duration{"orvane_live_poll_duration_seconds", "How long the last poll of the frps dashboard took",
                            pc::MetricType::Gauge, {}};
  duration.metric.emplace_back().gauge.value = f.pollSeconds;
  out.push_back(std::move(duration));
  pc::MetricFamily polls{"orvane_live_polls_total", "Polls of the frps dashboard", pc::MetricType::Counter, {}};
  polls.metric.emplace_back().counter.value = static_cast<double>(f.polls);
  out.push_back(std::move(polls));
  pc::MetricFamily state{"orvane_live_state", "1 for each instance's state of its live data", pc::MetricType::Gauge, {}};
  pc::MetricFamily age{"orvane_live_data_age_seconds", "Age of each instance's last good live data",
                       pc::MetricType::Gauge, {}};
  for (const LiveInstance& i : f.instances) {
    pc::ClientMetric& m = state.metric.emplace_back();
    m.label = {{"instance", i.instance}, {"state", i.state}};
    m.gauge.value = 1;
    // A negative age stands for no age to report: the instance keeps its state series but gets
    // none for the age.
    if (i.ageSeconds < 0) continue;
    pc::ClientMetric& a = age.metric.emplace_back();
    a.label = {{"instance", i.instance}};
    a.gauge.value = i.ageSeconds;
  }
  out.push_back(std::move(state));
  if (!age.metric.empty()) out.push_back(std::move(age));
}

void addStoreFamilies(std::vector<pc::MetricFamily>& out, const StoreFigures& f) {
  auto one = [&](const char* name, const char* help, pc::MetricType type, double v) {
    pc::MetricFamily fam{name, help, type, {}};
    pc::ClientMetric m;
    // The serializer reads the field that belongs to the family's type, so a value put in the
    // other one would be exported as 0.
    if (type == pc::MetricType::Counter)
      m.counter.value = v;
    else
      m.gauge.value = v;
    fam.metric.push_back(std::move(m));
    out.push_back(std::move(fam));
  };
  one("orvane_store_up", "1 when the shared policy store (etcd) is connected", pc::MetricType::Gauge, f.up ? 1 : 0);
  // Values are exported as double, which holds whole numbers exactly up to 2^53.
  one("orvane_store_applied_revision", "Last etcd revision put in force", pc::MetricType::Gauge,
      static_cast<double>(f.revision));
  one("orvane_store_watch_reconnects_total", "Times the etcd watch was set up again after it broke",
      pc::MetricType::Counter, static_cast<double>(f.watchReconnects));
  one("orvane_store_edit_failures_total", "Edits that etcd could not commit", pc::MetricType::Counter,
      static_cast<double>(f.editFailures));
}

pc::ClientMetric::Label label(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

// The process figures in the names every Prometheus client library uses.
std::vector<pc::MetricFamily> processFamilies() {
  std::vector<pc::MetricFamily> out;
  auto one = [&](const char* name, const char* help, pc::MetricType type, double value) {
    pc::MetricFamily f{name, help, type, {}};
    pc::ClientMetric m;
    if (type == pc::MetricType::Counter) m.counter.value = value;
    else m.gauge.value = value;
    f.metric.push_back(std::move(m));
    out.push_back(std::move(f));
  };
  // Each group of figures below is added only when its source could be read; a failure drops those
  // names from the page rather than reporting 0.
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // 2 s and 500000 us give 2.5.
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds", pc::MetricType::Counter,
        seconds(ru.ru_utime) + seconds(ru.ru_stime));
  }
  std::ifstream statm("/proc/self/statm");
  double sizePages = 0, residentPages = 0;
  // The first two fields are the total and the resident size in pages: 1000 pages of 4096 bytes
  // are exported as 4096000.
  if (statm >> sizePages >> residentPages) {
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    one("process_virtual_memory_bytes", "Virtual memory size in bytes", pc::MetricType::Gauge, sizePages * page);
    one("process_resident_memory_bytes", "Resident memory size in bytes", pc::MetricType::Gauge,
        residentPages * page);
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double open = 0;
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++open;
    ::closedir(d);
    one("process_open_fds", "Number of open file descriptors", pc::MetricType::Gauge, open - 1);  // less this one
  }
  rlimit rl{};
  // The soft limit, which is the one the kernel enforces. An unlimited value has no useful number
  // and is left out.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    one("process_max_fds", "Maximum number of open file descriptors", pc::MetricType::Gauge,
        static_cast<double>(rl.rlim_cur));
  return out;
}

// A histogram of nanoseconds kept in the slots from `base` (one per bound,
// then +Inf) and the sum in `sumSlot`.
template <std::size_t N>
pc::MetricFamily histogramFamily(std::string name, std::string help, const Totals& t,
                                 const std::array<std::uint64_t, N>& bounds, std::size_t base, std::size_t sumSlot) {
  pc::MetricFamily family{std::move(name), std::move(help), pc::MetricType::Histogram, {}};
  pc::ClientMetric h;
  std::uint64_t cumulative = 0;
  // Runs to N inclusive, one more than there are bounds, since the slot after the last bound holds
  // the +Inf bucket.
  for (std::size_t b = 0; b <= N; ++b) {
    // Each slot counts only its own range, while Prometheus wants every bucket to include the
    // smaller ones: slots 3, 2, 1 become 3, 5, 6.
    cumulative += t[base + b];
    pc::ClientMetric::Bucket bucket;
    bucket.cumulative_count = cumulative;
    // Bounds go out in seconds, so 1000 ns becomes 0.000001.
    bucket.upper_bound = b < N ? static_cast<double>(bounds[b]) / 1e9 : std::numeric_limits<double>::infinity();
    h.histogram.bucket.push_back(bucket);
  }
  // Taken from the buckets instead of a counter of its own, so the count always equals the +Inf
  // bucket, even while threads are counting.
  h.histogram.sample_count = cumulative;
  h.histogram.sample_sum = static_cast<double>(t[sumSlot]) / 1e9;
  family.metric.push_back(std::move(h));
  return family;
}

std::vector<pc::MetricFamily> hotFamilies(const Totals& t) {
  std::vector<pc::MetricFamily> out;

  pc::MetricFamily decisions{"orvane_hook_decisions_total", "Hook decisions by operation and result",
                             pc::MetricType::Counter, {}};
  // Every pair of operation and result is written, also those still at 0, so the set of series
  // stays the same for the life of the process.
  for (std::size_t op = 0; op < kOps; ++op) {
    for (std::size_t res = 0; res < kResults; ++res) {
      pc::ClientMetric m;
      m.label = {label("op", hookOpLabel(static_cast<HookOp>(op))),
                 label("result", hookResultLabel(static_cast<HookResult>(res)))};
      // The same index as in countHookDecision; the two must change together.
      m.counter.value = static_cast<double>(t[kDecisionBase + op * kResults + res]);
      decisions.metric.push_back(std::move(m));
    }
  }
  out.push_back(std::move(decisions));

  pc::MetricFamily refusals{"orvane_hook_refusals_total",
                            "Hook calls refused, by reason (caller_refused: a caller outside HOOK_ALLOW_FROM)",
                            pc::MetricType::Counter, {}};
  for (std::size_t r = 0; r < kRefusals; ++r) {
    pc::ClientMetric m;
    m.label = {label("reason", hookRefusalLabel(static_cast<HookRefusal>(r)))};
    m.counter.value = static_cast<double>(t[kRefusalBase + r]);
    refusals.metric.push_back(std::move(m));
  }
  out.push_back(std::move(refusals));

  out.push_back(histogramFamily("orvane_hook_decide_seconds", "Time the hook took to decide", t, kBucketNanos,
                                kBucketBase, kSumSlot));
  out.push_back(histogramFamily("orvane_hook_request_seconds",
                                "Whole time of a hook request as its client waits for it, from its first byte "
                                "read to the last byte of the reply sent",
                                t, kRequestBucketNanos, kRequestBucketBase, kRequestSumSlot));

  pc::MetricFamily replies{"orvane_http_replies_total", "HTTP replies by status class",
                           pc::MetricType::Counter, {}};
  // In slot order, as countReply numbers the classes: 1xx is 0 and "other" comes last.
  static constexpr const char* classes[kReplyClasses] = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
  for (std::size_t c = 0; c < kReplyClasses; ++c) {
    pc::ClientMetric m;
    m.label = {label("class", classes[c])};
    m.counter.value = static_cast<double>(t[kReplyBase + c]);
    replies.metric.push_back(std::move(m));
  }
  out.push_back(std::move(replies));
  return out;
}

}  // namespace

// These strings are label values on the page, so renaming one starts a new series and breaks
// queries that name the old one. Other falls to the default.
std::string_view hookOpLabel(HookOp op) {
  switch (op) {
    case HookOp::Login: return "Login";
    case HookOp::NewProxy: return "NewProxy";
    case HookOp::CloseProxy: return "CloseProxy";
    case HookOp::Ping: return "Ping";
    case HookOp::NewWorkConn: return "NewWorkConn";
    case HookOp::NewUserConn: return "NewUserConn";
    default: return "other";
  }
}

std::string_view hookResultLabel(HookResult r) {
  switch (r) {
    case HookResult::Allowed: return "allowed";
    case HookResult::Blocked: return "blocked";
    case HookResult::Expired: return "expired";
    case HookResult::NotAllowed: return "not_allowed";
    case HookResult::InvalidToken: return "invalid_token";
    case HookResult::UserDisabled: return "user_disabled";
    case HookResult::UserExpired: return "user_expired";
    case HookResult::UserNotAllowed: return "user_not_allowed";
    case HookResult::PortNotAllowed: return "port_not_allowed";
    case HookResult::DomainNotAllowed: return "domain_not_allowed";
    case HookResult::SubdomainNotAllowed: return "subdomain_not_allowed";
    // InvalidJSON has no case of its own and is answered here, so a new result without a case
    // would be exported as invalid_json too.
    default: return "invalid_json";
  }
}

std::string_view hookRefusalLabel(HookRefusal r) {
  switch (r) {
    case HookRefusal::Blocked: return "blocked";
    case HookRefusal::Expired: return "expired";
    case HookRefusal::NotAllowed: return "not_allowed";
    case HookRefusal::InvalidJSON: return "invalid_json";
    case HookRefusal::CallerRefused: return "caller_refused";
    // Reasons after CallerRefused have the same number as their result, as the static_assert
    // checks at both ends, so the cast finds the right label. The earlier reasons are one lower
    // than their results and need the cases above.
    default: return hookResultLabel(static_cast<HookResult>(static_cast<std::size_t>(r)));
  }
}

// The match is exact and case-sensitive. Names not listed share the slot of Other, so an
// unexpected name cannot add a series.
HookOp hookOpNamed(std::string_view op) {
  if (op == "NewUserConn") return HookOp::NewUserConn;
  if (op == "NewProxy") return HookOp::NewProxy;
  if (op == "NewWorkConn") return HookOp::NewWorkConn;
  if (op == "Ping") return HookOp::Ping;
  if (op == "Login") return HookOp::Login;
  if (op == "CloseProxy") return HookOp::CloseProxy;
  return HookOp::Other;
}

void countHookDecision(HookOp op, HookResult result, std::uint64_t nanos) {
  Shard& s = myShard();
  // One call adds to the decision table, to one bucket and to the sum, and for a refusal also to
  // its reason; the histogram's count therefore matches the sum of all decisions once the thread
  // is idle.
  s.bump(kDecisionBase + static_cast<std::size_t>(op) * kResults + static_cast<std::size_t>(result));
  if (result != HookResult::Allowed) s.bump(kRefusalBase + refusalOf(result));
  // Finds the first bound not below the time, so bounds are inclusive as the le label requires:
  // 2500 ns goes to bucket 1, 2501 ns to bucket 2, and anything above the last bound to +Inf.
  std::size_t b = 0;
  while (b < kBucketNanos.size() && nanos > kBucketNanos[b]) ++b;
  s.bump(kBucketBase + b);
  s.bump(kSumSlot, nanos);
}

void countHookCallerRefused() {
  // Counted as a reason only, with no decision and no time, so the refusals can add up to more
  // than the decisions that were not allowed.
  myShard().bump(kRefusalBase + static_cast<std::size_t>(HookRefusal::CallerRefused));
}

void observeHookRequest(double seconds) {
  // Negative times and NaN count as 0, because converting them to an unsigned integer is
  // undefined. 0.00003 s is about 30000 ns and goes to bucket 1, the one up to 50000.
  auto nanos = static_cast<std::uint64_t>(seconds > 0 ? seconds * 1e9 : 0);
  Shard& s = myShard();
  std::size_t b = 0;
  while (b < kRequestBucketNanos.size() && nanos > kRequestBucketNanos[b]) ++b;
  s.bump(kRequestBucketBase + b);
  s.bump(kRequestSumSlot, nanos);
}

void countReply(int status) {
  // 204 / 100 - 1 is 1, the slot of 2xx. Codes below 100 or from 600 up go to the last slot, so
  // the index stays inside the group.
  std::size_t c = status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100 - 1) : kReplyClasses - 1;
  myShard().bump(kReplyBase + c);
}

void declareConsoleEdit(std::string_view kind) {
  // Creates both outcomes at 0 without counting. Add returns the existing counter for labels it
  // already knows, so countConsoleEdit later raises these same series, and declaring a kind twice
  // does no harm.
  for (const char* o : {"ok", "failed"}) console().edits.Add({{"kind", std::string(kind)}, {"outcome", o}});
}

void countConsoleEdit(std::string_view kind, bool ok) {
  // Add builds a label map and takes the family's lock on each call, a cost the per-thread slots
  // spare the hook.
  console().edits.Add({{"kind", std::string(kind)}, {"outcome", ok ? "ok" : "failed"}}).Increment();
}

// Shows the outcome at 0 before the first kill; countKill must be given the same text to reach
// this series.
void declareKill(std::string_view outcome) { console().kills.Add({{"outcome", std::string(outcome)}}); }

void countKill(std::string_view outcome) { console().kills.Add({{"outcome", std::string(outcome)}}).Increment(); }

void countSignIn(std::string_view outcome) {
  // The four outcomes declared in Console start at 0; other text creates a new series on its first
  // use.
  console().signIns.Add({{"outcome", std::string(outcome)}}).Increment();
}

void countNotify(std::string_view outcome, std::string_view webhook, std::string_view event) {
  Console& c = console();
  // Whatever is neither "sent" nor "failed" counts as dropped, so a misspelt outcome ends up
  // there.
  pc::Family<pc::Counter>& f = outcome == "sent" ? c.notifySent : outcome == "failed" ? c.notifyFailed : c.notifyDropped;
  f.Add({{"webhook", std::string(webhook)}, {"event", std::string(event)}}).Increment();
}

void countSave(std::string_view file, bool ok) {
  // The file names must match those in the Console constructor, or the count goes to a new series
  // beside one that stays at 0.
  console().saves.Add({{"file", std::string(file)}, {"outcome", ok ? "ok" : "failed"}}).Increment();
}

void countReload(std::string_view file, bool ok) {
  console().reloads.Add({{"file", std::string(file)}, {"outcome", ok ? "ok" : "failed"}}).Increment();
}

// render calls this source and the event stream one while it holds renderMu, so neither may call
// render itself. The store and live sources run outside that lock and may be called by several
// scrapes at once.
void setOpenConnectionsSource(std::size_t (*source)()) { connectionSource.store(source); }
void setEventStreamsSource(std::size_t (*source)()) { streamSource.store(source); }

void setStoreSource(StoreFigures (*source)()) { storeSource.store(source); }
void setLiveSource(LiveFigures (*source)()) { liveSource.store(source); }

std::string render(const PolicySizes& sizes) {
  Console& c = console();
  std::vector<pc::MetricFamily> families = hotFamilies(sumShards());
  {
    // The gauges are shared by all scrapes, so setting and collecting them must be one step;
    // otherwise a page could carry the sizes another scrape had just set.
    std::lock_guard lock(c.renderMu);
    c.blocked.Set(static_cast<double>(sizes.blocked));
    c.expiry.Set(static_cast<double>(sizes.expiry));
    c.expired.Set(static_cast<double>(sizes.expired));
    c.expiringSoon.Set(static_cast<double>(sizes.expiringSoon));
    c.started.Set(kStartSeconds);
    // Loaded once into a local, so the pointer tested is the pointer called even if the source is
    // replaced in between.
    if (auto source = connectionSource.load()) {
      if (!c.connectionsGauge) c.connectionsGauge = &c.connections.Add({});
      c.connectionsGauge->Set(static_cast<double>(source()));
    }
    if (auto source = streamSource.load()) {
      if (!c.streamsGauge) c.streamsGauge = &c.streams.Add({});
      c.streamsGauge->Set(static_cast<double>(source()));
    }
    // Collect returns copies, so the families can be moved out and used after the lock is
    // released.
    for (auto& f : c.registry->Collect()) {
      if (f.metric.empty()) continue;  // a gauge before it is wired
      families.push_back(std::move(f));
    }
  }
  // These families belong to this scrape alone, so they need no lock, and a slow source does not
  // hold up other scrapes at renderMu.
  if (auto source = storeSource.load()) addStoreFamilies(families, source());
  if (auto source = liveSource.load()) addLiveFamilies(families, source());
  for (auto& f : processFamilies()) families.push_back(std::move(f));
  std::ostringstream out;
  pc::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace orvane::metrics
