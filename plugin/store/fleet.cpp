// The fleet side of the etcd store: this instance registers itself under
// instances/<name> with a lease it keeps alive, and kills travel through etcd.
// A kill request is a key under kills/ (with a lease of its own, so nothing
// outlives it); every live instance looks the proxy up in its own frps, the
// one that finds it claims the request in a transaction, runs the kill and
// records the result; the others record that they do not have it. The
// requesting console answers with the result, or "not found" once every live
// instance has said so, within a bounded time.
//
// A claim is bound to the claimant's own lease: when the claimant dies, its
// claim goes with its lease and the requester answers that the instance that
// had the proxy left the fleet (the kill may or may not have happened; a rule
// it put in is removed by its journal when it starts again). A claimant acts
// only while its lease lives: the claim is a transaction that holds only while
// the request is open and this instance's key still carries its lease, and
// before each step that reaches out (each dashboard request, the claim, the
// firewall rule) the instance checks by its own clock that its lease has not run out
// (a process paused past its lease finds that time passed and does nothing).
#include "plugin/store/detail.h"

#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/kill/kill.h"
#include "plugin/activity/activity.h"
#include "plugin/live/live.h"

#include <boost/json/parse.hpp>

#include <list>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace orvane::store_detail {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {
constexpr int kMaxKillWorkers = 16;
constexpr std::int64_t kKillLeaseSeconds = 60;
// A kill is acted on only while this instance's lease has at least this much
// time left by its own clock.
constexpr milliseconds kLeaseMargin{1000};

// A compare that holds while `key` carries lease `lease` (fails once the key
// is gone, as it is when the lease ran out).
std::string leaseCompare(std::string_view key, std::int64_t lease) {
  boost::json::object o;
  o["key"] = base64Encode(key);
  o["target"] = "LEASE";
  o["result"] = "EQUAL";
  o["lease"] = std::to_string(lease);
  return jsonBody(o);
}

bool committed(const EtcdReply& r) {
  bool succeeded = false;
  std::string why;
  return r.ok && txnOutcome(r.body, succeeded, why) && succeeded;
}
}  // namespace

struct EtcdStore::Fleet final : KillRouter, live::Publisher, activity::SeenPublisher {
  explicit Fleet(EtcdStore& s) : store(s) {}

  EtcdStore& store;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<std::string> instances;  // live instances, from their keys
  std::int64_t lease = 0;
  // Until when `lease` surely lives: when its last renewal was sent, plus the
  // time to live etcd gave it. The steady clock runs on while the process is
  // stopped, so an instance paused past its lease sees that it passed.
  Clock::time_point leaseUntil{};
  // This instance's key went away while its lease lives (the prefix was
  // deleted): the keeper writes it again at once.
  bool registerAgain = false;
  std::thread keeper;
  int workers = 0;
  // The threads of the kills served here: joined once ended, and all of
  // them at the stop, so that none outlives the store.
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  std::list<Worker> workerThreads;
  // The lease of the notification claims (claimNotice): its own, granted
  // for two days and replaced daily, so that claims go by themselves.
  std::mutex noticeMu;
  std::int64_t noticeLease = 0;
  Clock::time_point noticeLeaseRenew{};

  // Joins the workers that have ended; all of them with `all`. Called
  // without `mu`.
  void joinWorkers(bool all) {
    std::list<Worker> done;
    {
      std::lock_guard lock(mu);
      for (auto it = workerThreads.begin(); it != workerThreads.end();) {
        auto next = std::next(it);
        if (all || it->ended) done.splice(done.end(), workerThreads, it);
        it = next;
      }
    }
    for (Worker& w : done)
      if (w.thread.joinable()) w.thread.join();
  }
  std::uint64_t counter = 0;

  // A kill this instance asked for, waiting for the fleet's answers.
  struct Wait {
    std::set<std::string> missed;
    int fetchFailed = 0;
    KillStatus failure = KillStatus::NotFound;  // the first lookup failure an instance reported
    bool done = false;
    KillOutcome result;
    std::string claimant;     // the instance that claimed the kill
    bool claimGone = false;   // its claim went away with no result
  };
  std::map<std::string, Wait*> waits;

  // A user kill this instance asked for: every live instance answers for the
  // clients of its own frps, with what it cut or that it has none.
  struct UserWait {
    std::map<std::string, std::string> missed;  // instance -> "none" or the label of its lookup failure
    std::map<std::string, UserKillOutcome> results;
  };
  std::map<std::string, UserWait*> userWaits;

  // This instance's live summary, last handed over by the poller; written
  // under instances/<name>/live with this instance's lease.
  std::string liveSummary;

  // This instance's names of the last day, last handed over by the activity;
  // written by the keeper under instances/<name>/seen with the lease (never
  // on the activity's thread). `seenDirty`: not written since it changed or
  // since a new lease.
  std::string seenText;
  bool seenDirty = false;
  bool seenRetry = false;  // the last write failed: again at the keeper's next turn

  std::string me() const { return store.settings_.instance; }
  std::string liveKey() const { return key(std::string(kInstancesDir) + me() + std::string(kLiveSuffix)); }
  std::string seenKey() const { return key(std::string(kInstancesDir) + me() + std::string(kSeenSuffix)); }

  // On the activity's drain thread: only noted; the keeper writes it.
  void publishSeen(const std::string& text) override {
    {
      std::lock_guard lock(mu);
      seenText = text;
      seenDirty = true;
    }
    cv.notify_all();
  }

  // On the poller's thread: written at once while a lease is held, else by
  // the keeper once it registered.
  void publish(const std::string& summary) override {
    std::int64_t id;
    {
      std::lock_guard lock(mu);
      liveSummary = summary;
      id = stopping ? 0 : lease;
    }
    if (id) put(liveKey(), summary, id);
  }
  std::string key(std::string_view rest) const { return store.settings_.prefix + std::string(rest); }

  // A new lease; `granted` is set to the time to live etcd gave it.
  std::int64_t grant(std::int64_t ttl, std::int64_t* granted = nullptr) {
    EtcdReply r = store.client_.call("/v3/lease/grant", jsonBody({{"TTL", ttl}}), kEditCallTimeout);
    if (granted) *granted = r.ok ? intField(r.body, "TTL") : 0;
    return r.ok ? intField(r.body, "ID") : 0;
  }
  bool remove(const std::string& k) {
    return store.client_.call("/v3/kv/txn", txnBody({}, {deleteOp(k)}), kEditCallTimeout).ok;
  }
  // Why this instance may no longer act under lease `id`: "" while `id` is
  // still its lease, with time left on it. Called without `mu`.
  std::string fence(std::int64_t id) {
    std::lock_guard lock(mu);
    if (stopping) return "this instance is stopping";
    if (id == 0 || id != lease || Clock::now() + kLeaseMargin >= leaseUntil)
      return "this instance's lease ran out meanwhile (paused, or cut off from etcd)";
    return {};
  }
  void revoke(std::int64_t id) {
    if (id) store.client_.call("/v3/lease/revoke", jsonBody({{"ID", std::to_string(id)}}), milliseconds(2000));
  }
  bool put(const std::string& k, const std::string& v, std::int64_t leaseId) {
    return store.client_.call("/v3/kv/txn", txnBody({}, {putOp(k, v, leaseId)}), kEditCallTimeout).ok;
  }

  // Registers this instance and keeps its lease alive; a lease that expired
  // (etcd was out of reach for longer than its time) is replaced.
  void keep() {
    std::unique_lock lock(mu);
    while (!stopping) {
      std::int64_t id = lease;
      const bool again = std::exchange(registerAgain, false);
      lock.unlock();
      milliseconds wait(kInstanceLeaseSeconds * 1000 / 3);
      // The lease's new end, once etcd renewed it (from the time the call was
      // sent: etcd counts from its receipt, which is later).
      std::optional<Clock::time_point> until;
      const Clock::time_point sent = Clock::now();
      if (id && again) {
        // The lease may be gone with the key: then a new one.
        if (!put(key(std::string(kInstancesDir) + me()), "{}", id)) {
          id = 0;
          wait = milliseconds(0);
        } else {
          logLine("policy store: this instance's key " + key(std::string(kInstancesDir) + me()) +
                  " was deleted; registered again");
        }
      } else if (!id) {
        std::int64_t ttl = 0;
        id = grant(kInstanceLeaseSeconds, &ttl);
        if (id && !put(key(std::string(kInstancesDir) + me()), "{}", id)) {
          revoke(id);
          id = 0;
        }
        if (id) {
          std::string summary;
          {
            std::lock_guard relock(mu);
            summary = liveSummary;
          }
          if (!summary.empty()) put(liveKey(), summary, id);
        }
        if (id) until = sent + std::chrono::seconds(ttl);
        if (!id) wait = milliseconds(1000);
      } else {
        EtcdReply r = store.client_.call("/v3/lease/keepalive", jsonBody({{"ID", std::to_string(id)}}),
                                         milliseconds(2000));
        if (r.ok) {
          const bj::object* o = r.body.if_object();
          auto res = o ? o->find("result") : nullptr;
          const std::int64_t ttl = o && res != o->end() ? intField(res->value(), "TTL") : 0;
          if (ttl <= 0) id = 0;  // expired: register again
          else until = sent + std::chrono::seconds(ttl);
        } else {
          wait = milliseconds(1000);
        }
      }
      lock.lock();
      if (!stopping) {
        if (id != lease || !id) leaseUntil = {};
        // A new lease: the names go again with it.
        if (id && id != lease && !seenText.empty()) seenDirty = true;
        lease = id;
        if (until) leaseUntil = *until;
      }
      if (id && (seenDirty || seenRetry) && !stopping) {
        const std::string text = seenText;
        seenDirty = seenRetry = false;
        lock.unlock();
        const bool written = put(seenKey(), text, id);
        lock.lock();
        // Tried again at the next turn (not at once: etcd may be out of
        // reach), unless newer names came meanwhile.
        if (!written && !seenDirty) seenRetry = true;
        if (!written) wait = std::min(wait, milliseconds(1000));
      }
      cv.wait_for(lock, wait, [this] { return stopping || registerAgain || (seenDirty && lease); });
    }
  }

  KillOutcome kill(std::string_view name) override {
    const std::int64_t id = grant(kKillLeaseSeconds);
    if (!id) {
      // etcd out of reach: this host's own frps is all that can be asked.
      KillOutcome o = killProxyHere(name);
      if (o.error.empty()) o.instance = me();
      return o;
    }
    Wait wait;
    std::string req;
    std::set<std::string> expected;
    {
      std::lock_guard lock(mu);
      req = me() + "." + std::to_string(++counter) + "." + std::to_string(id);
      waits[req] = &wait;
      expected = instances;
    }
    expected.insert(me());
    const std::string body = json::compact(json::map({{"name", std::string(name)}, {"from", me()}, {"lease", std::to_string(id)}}));
    KillOutcome out;
    if (!put(key(std::string(kKillsDir) + req), body, id)) {
      out = killProxyHere(name);
      if (out.error.empty()) out.instance = me();
    } else {
      std::unique_lock lock(mu);
      auto claimantLost = [&] {
        return !wait.claimant.empty() &&
               (wait.claimGone || (wait.claimant != me() && !instances.count(wait.claimant)));
      };
      const bool answered = cv.wait_for(lock, kKillWait, [&] {
        if (wait.done || stopping) return true;
        // The instance that claimed it acts, or has left the fleet.
        if (!wait.claimant.empty()) return claimantLost();
        // Every instance still alive has said it does not have the proxy.
        for (const std::string& i : expected)
          if (!wait.missed.count(i) && (i == me() || instances.count(i))) return false;
        return true;
      });
      // Instances expected to answer that left the fleet without a word.
      std::string silent;
      for (const std::string& i : expected)
        if (!wait.missed.count(i) && i != me() && i != wait.claimant && !instances.count(i))
          silent += (silent.empty() ? "" : ", ") + i;
      if (wait.done) {
        out = wait.result;
      } else if (answered && claimantLost()) {
        // Whether it cut the client before it went is not known.
        out.error = std::string(killReplyText(KillStatus::ClaimantLost));
        out.outcome = std::string(killOutcomeLabel(KillStatus::ClaimantLost));
        logWarning("policy store: kill of " + quote(name) + " for " + req + ": result=" + out.outcome +
                   ": instance " + quote(wait.claimant) + " claimed it and left the fleet before it answered");
      } else if (answered && wait.fetchFailed > 0 && wait.fetchFailed == static_cast<int>(wait.missed.size())) {
        // No instance could look the proxy up: why, as a single host says it.
        out.error = std::string(killReplyText(wait.failure));
        out.outcome = std::string(killOutcomeLabel(wait.failure));
      } else if (answered && !silent.empty()) {
        // The proxy may have been on an instance that went before it said.
        out.error = std::string(killReplyText(KillStatus::InstanceLost));
        out.outcome = std::string(killOutcomeLabel(KillStatus::InstanceLost));
        logWarning("policy store: kill of " + quote(name) + " for " + req + ": result=" + out.outcome +
                   ": not found on the instances that answered; left the fleet before answering: " + silent);
      } else {
        out.error = std::string(killReplyText(KillStatus::NotFound));
        out.outcome = std::string(killOutcomeLabel(KillStatus::NotFound));
      }
    }
    {
      std::lock_guard lock(mu);
      waits.erase(req);
    }
    // The request and every answer go with its lease; a claim, bound to its
    // claimant's lease, is removed here too (a claimant removes its own once
    // done, but one whose claim's reply was lost holds it unknowingly).
    remove(key(std::string(kKillsDir) + req + "/claim"));
    revoke(id);
    return out;
  }

  // One kill request served here: look the proxy up in this frps, and claim
  // and carry out the kill when it has it, all while `mine` (this instance's
  // lease when the request came) is still this instance's lease.
  void runKill(const std::string& req, const std::string& name, std::int64_t leaseId, std::int64_t mine) {
    const std::string request = key(std::string(kKillsDir) + req);
    const std::string base = request + "/";
    const std::string what = "policy store: kill of " + quote(name) + " for " + req + ": ";
    auto fenced = [&] {
      const std::string why = fence(mine);
      if (why.empty()) return false;
      logWarning(what + why + "; not acting on it");
      return true;
    };
    if (fenced()) return;
    bool withdrawn = false;
    ClientIPResult found = fetchClientIPForProxy(name, [&] { return !(withdrawn = fenced()); });
    if (withdrawn || fenced()) return;
    if (found.result != KillStatus::Ok || found.ip.empty()) {
      // "none", or the label of the lookup's failure (logged here, where
      // it was met).
      const bool none = found.result == KillStatus::NotFound || found.result == KillStatus::Ok;
      if (!none) {
        logError(what + "result=" + std::string(killOutcomeLabel(found.result)) +
                 (found.url.empty() ? std::string() : " url=" + quote(found.url)) +
                 (found.status ? " status=" + std::to_string(found.status) : std::string()) +
                 (found.why.empty() ? std::string() : " error=" + quote(found.why)));
      }
      put(base + "miss/" + me(), none ? std::string("none") : std::string(killOutcomeLabel(found.result)), leaseId);
      return;
    }
    // The claim holds only while the request is open, no one claimed it, and
    // this instance's key still carries its lease; it lives with that lease.
    const EtcdReply claim = store.client_.call(
        "/v3/kv/txn",
        txnBody({versionCompare(request, true), versionCompare(base + "claim", false),
                 leaseCompare(key(std::string(kInstancesDir) + me()), mine)},
                {putOp(base + "claim", me(), mine)}),
        kEditCallTimeout);
    if (!committed(claim)) return;  // another instance acts, or the request is over
    if (fenced()) {
      remove(base + "claim");
      return;
    }
    const KillOutcome kick = kickClient(name, found.ip);
    const std::string& error = kick.error;
    logLine(what + (error.empty() ? "cut " + found.ip : error));
    // The result while the request is open, and the claim removed either way.
    store.client_.call(
        "/v3/kv/txn",
        txnBody({versionCompare(request, true)},
                {putOp(base + "result",
                       json::compact(json::map(
                           {{"instance", me()}, {"clientIP", found.ip}, {"error", error}, {"outcome", kick.outcome}})),
                       leaseId),
                 deleteOp(base + "claim")},
                {deleteOp(base + "claim")}),
        kEditCallTimeout);
  }

  UserKillOutcome killUser(std::string_view user) override {
    auto here = [&] {
      UserKillOutcome o = killUserHere(user);
      for (UserKillCut& c : o.cut) c.instance = me();
      return o;
    };
    const std::int64_t id = grant(kKillLeaseSeconds);
    if (!id) return here();  // etcd out of reach: this host's own frps is all that can be asked
    UserWait wait;
    std::string req;
    std::set<std::string> expected;
    {
      std::lock_guard lock(mu);
      req = me() + "." + std::to_string(++counter) + "." + std::to_string(id);
      userWaits[req] = &wait;
      expected = instances;
    }
    expected.insert(me());
    const std::string body =
        json::compact(json::map({{"user", std::string(user)}, {"from", me()}, {"lease", std::to_string(id)}}));
    UserKillOutcome out;
    if (!put(key(std::string(kKillsDir) + req), body, id)) {
      out = here();
    } else {
      std::unique_lock lock(mu);
      auto answeredBy = [&](const std::string& i) { return wait.missed.count(i) || wait.results.count(i); };
      const bool answered = cv.wait_for(lock, kKillWait, [&] {
        if (stopping) return true;
        for (const std::string& i : expected)
          if (!answeredBy(i) && (i == me() || instances.count(i))) return false;
        return true;
      });
      std::string silent, late;
      for (const std::string& i : expected) {
        if (answeredBy(i)) continue;
        std::string& list = (i != me() && !instances.count(i)) ? silent : late;
        list += (list.empty() ? "" : ", ") + i;
      }
      auto failWith = [&](KillStatus st) {
        if (!out.error.empty()) return;
        out.error = std::string(killReplyText(st));
        out.outcome = std::string(killOutcomeLabel(st));
      };
      for (auto& [instance, r] : wait.results) {
        for (UserKillCut& c : r.cut) out.cut.push_back({instance, std::move(c.clientIP)});
        if (!r.error.empty() && out.error.empty()) {
          out.error = r.error;
          out.outcome = r.outcome;
        }
      }
      if (!silent.empty()) {
        // The user may have had clients on an instance that went before it said.
        failWith(KillStatus::InstanceLost);
        logWarning("policy store: kill of user " + quote(user) + " for " + req + ": result=" + out.outcome +
                   ": left the fleet before answering: " + silent);
      }
      if (!answered || !late.empty()) {
        failWith(stopping ? KillStatus::Stopping : KillStatus::NoAnswer);
        if (!stopping)
          logWarning("policy store: kill of user " + quote(user) + " for " + req + ": result=" + out.outcome +
                     ": no answer in time from: " + late);
      }
      if (out.cut.empty() && out.error.empty()) {
        // No instance has an online client of the user; when none could
        // read its client list, why, as a single host says it.
        KillStatus why = KillStatus::UserOffline;
        bool anyRead = false;
        for (const auto& [instance, label] : wait.missed) {
          if (label == "none") {
            anyRead = true;
            continue;
          }
          for (KillStatus st : {KillStatus::DashboardUnreachable, KillStatus::DashboardTimeout,
                                KillStatus::DashboardAuth, KillStatus::DashboardStatus, KillStatus::DashboardReply})
            if (label == killOutcomeLabel(st) && why == KillStatus::UserOffline) why = st;
        }
        failWith(anyRead ? KillStatus::UserOffline : why);
      }
    }
    {
      std::lock_guard lock(mu);
      userWaits.erase(req);
    }
    // The request, the answers and the address claims all go with its lease.
    revoke(id);
    return out;
  }

  // One user kill served here: the user's online clients in this frps, each
  // address claimed (so that instances sharing one frps cut it once) and cut,
  // all while `mine` is still this instance's lease.
  void runUserKill(const std::string& req, const std::string& user, std::int64_t leaseId, std::int64_t mine) {
    const std::string request = key(std::string(kKillsDir) + req);
    const std::string base = request + "/";
    const std::string what = "policy store: kill of user " + quote(user) + " for " + req + ": ";
    auto fenced = [&] {
      const std::string why = fence(mine);
      if (why.empty()) return false;
      logWarning(what + why + "; not acting on it");
      return true;
    };
    if (fenced()) return;
    bool withdrawn = false;
    UserClientsResult found = fetchUserClientIPs(user, [&] { return !(withdrawn = fenced()); });
    if (withdrawn || fenced()) return;
    if (found.result != KillStatus::Ok) {
      const bool none = found.result == KillStatus::UserOffline;
      if (!none) {
        logError(what + "result=" + std::string(killOutcomeLabel(found.result)) +
                 (found.url.empty() ? std::string() : " url=" + quote(found.url)) +
                 (found.status ? " status=" + std::to_string(found.status) : std::string()) +
                 (found.why.empty() ? std::string() : " error=" + quote(found.why)));
      }
      put(base + "miss/" + me(), none ? std::string("none") : std::string(killOutcomeLabel(found.result)), leaseId);
      return;
    }
    // A claim per address, with the request's lease: it holds only while the
    // request is open, no one claimed the address, and this instance's key
    // still carries its lease.
    std::vector<std::string> mineToCut;
    for (const std::string& ip : found.ips) {
      const std::string claimKey = base + "claim/" + ip;
      const EtcdReply claim = store.client_.call(
          "/v3/kv/txn",
          txnBody({versionCompare(request, true), versionCompare(claimKey, false),
                   leaseCompare(key(std::string(kInstancesDir) + me()), mine)},
                  {putOp(claimKey, me(), leaseId)}),
          kEditCallTimeout);
      if (committed(claim)) mineToCut.push_back(ip);
    }
    if (mineToCut.empty()) {
      put(base + "miss/" + me(), "none", leaseId);  // another instance cuts them
      return;
    }
    if (fenced()) return;
    const UserKillOutcome kick = kickUserClients(user, mineToCut);
    std::vector<std::string> cut;
    for (const UserKillCut& c : kick.cut) cut.push_back(c.clientIP);
    std::string cutText;
    for (const std::string& ip : cut) cutText += (cutText.empty() ? "" : ", ") + ip;
    logLine(what + (cutText.empty() ? std::string() : "cut " + cutText) +
            (kick.error.empty() ? std::string() : (cutText.empty() ? "" : "; ") + kick.error));
    put(base + "result/" + me(),
        json::compact(json::map(
            {{"cut", json::strings(cut)}, {"error", kick.error}, {"outcome", kick.outcome}})),
        leaseId);
  }

  // Another instance's (or this one's) kill request: served on a thread of
  // its own when this instance is registered.
  void serve(const std::string& req, const std::string& value) {
    json::Node doc;
    std::string name, user, leaseText;
    if (!json::parseFirst(value, doc) || doc.kind != json::Kind::Object) return;
    for (const auto& [k, v] : doc.members) {
      if (k == "name") json::readString(v, name);
      if (k == "user") json::readString(v, user);
      if (k == "lease") json::readString(v, leaseText);
    }
    std::int64_t leaseId = 0;
    for (char c : leaseText) leaseId = (c >= '0' && c <= '9') ? leaseId * 10 + (c - '0') : 0;
    // A proxy kill names the proxy, a user kill the user.
    if (name.empty() == user.empty() || !leaseId) return;
    joinWorkers(false);
    std::lock_guard lock(mu);
    // Without a lease this instance cannot be fenced: it leaves the kill to
    // the registered ones.
    const std::int64_t mine = lease;
    if (stopping || workers >= kMaxKillWorkers || !mine) return;
    try {
      workerThreads.emplace_back();
    } catch (const std::exception&) {
      return;  // another instance may still act
    }
    Worker* self = &workerThreads.back();
    try {
      self->thread = std::thread([this, req, name, user, leaseId, mine, self] {
        try {
          if (user.empty())
            runKill(req, name, leaseId, mine);
          else
            runUserKill(req, user, leaseId, mine);
        } catch (const std::exception& e) {
          logError("policy store: kill of " + quote(user.empty() ? name : "user " + user) + " for " + req +
                   " failed: " + e.what());
        }
        std::lock_guard lock(mu);
        --workers;
        self->ended = true;
        cv.notify_all();
      });
      ++workers;
    } catch (const std::exception&) {
      // No thread to be had: another instance may still act.
      workerThreads.pop_back();
    }
  }

  // An answer to a user kill asked here. Called with `mu` held.
  void onUserKey(UserWait& w, std::string_view sub, bool present, const std::string& value) {
    if (!present) return;
    if (sub.starts_with("miss/")) {
      w.missed[std::string(sub.substr(5))] = value;
    } else if (sub.starts_with("result/")) {
      UserKillOutcome r;
      json::Node doc;
      if (json::parseFirst(value, doc)) {
        for (const auto& [k, v] : doc.members) {
          if (k == "error") json::readString(v, r.error);
          if (k == "outcome") json::readString(v, r.outcome);
          if (k == "cut" && v.kind == json::Kind::Array)
            for (const json::Node& ip : v.items)
              if (ip.kind == json::Kind::String) r.cut.push_back({{}, ip.text});
        }
      }
      w.results[std::string(sub.substr(7))] = std::move(r);
    } else {
      return;  // an address claim
    }
    cv.notify_all();
  }

  void onKey(const std::string& rest, bool present, const std::string& value) {
    if (rest.starts_with(kInstancesDir)) {
      const std::string name = rest.substr(kInstancesDir.size());
      if (const std::size_t slash = name.find('/'); slash != std::string::npos) {
        // instances/<name>/live: another instance's live rows.
        if (std::string_view(name).substr(slash) == kLiveSuffix && slash > 0)
          live::peerSummary(name.substr(0, slash), present, value);
        // instances/<name>/seen: the names it saw.
        if (std::string_view(name).substr(slash) == kSeenSuffix && slash > 0 && name.substr(0, slash) != me())
          activity::peerSeen(name.substr(0, slash), present, value);
        return;
      }
      std::lock_guard lock(mu);
      if (present) {
        instances.insert(name);
      } else {
        instances.erase(name);
        if (name == me() && lease && !stopping) registerAgain = true;
      }
      cv.notify_all();
      return;
    }
    if (!rest.starts_with(kKillsDir)) return;
    std::string_view r(rest);
    r.remove_prefix(kKillsDir.size());
    const std::size_t slash = r.find('/');
    if (slash == std::string_view::npos) {
      if (present) serve(std::string(r), value);
      return;
    }
    const std::string req(r.substr(0, slash));
    std::string_view sub = r.substr(slash + 1);
    std::lock_guard lock(mu);
    if (auto u = userWaits.find(req); u != userWaits.end()) return onUserKey(*u->second, sub, present, value);
    auto it = waits.find(req);
    if (it == waits.end()) return;
    Wait& w = *it->second;
    if (sub == "claim") {
      // A claim that goes before its result (which comes first when both go
      // together) went with its claimant's lease, or was given up.
      if (present) w.claimant = value;
      else if (!w.done && !w.claimant.empty()) w.claimGone = true;
    } else if (!present) {
      return;
    } else if (sub.starts_with("miss/")) {
      w.missed.insert(std::string(sub.substr(5)));
      if (value != "none") {
        // A lookup that failed: its label says how ("fetch" from an older
        // instance: the dashboard could not be reached).
        KillStatus why = KillStatus::DashboardUnreachable;
        for (KillStatus st : {KillStatus::DashboardUnreachable, KillStatus::DashboardTimeout, KillStatus::DashboardAuth,
                              KillStatus::DashboardStatus, KillStatus::DashboardReply})
          if (value == killOutcomeLabel(st)) why = st;
        if (w.fetchFailed++ == 0) w.failure = why;
      }
    } else if (sub == "result") {
      json::Node doc;
      if (json::parseFirst(value, doc)) {
        for (const auto& [k, v] : doc.members) {
          if (k == "instance") json::readString(v, w.result.instance);
          if (k == "clientIP") json::readString(v, w.result.clientIP);
          if (k == "error") json::readString(v, w.result.error);
          if (k == "outcome") json::readString(v, w.result.outcome);
        }
      }
      w.done = true;
    }
    cv.notify_all();
  }
};

// Here, where the fleet's type is complete.
EtcdStore::EtcdStore(const StoreSettings& s)
    : settings_(s), client_(EtcdOptions{s.endpoints, s.user, s.password, s.cacert, s.cert, s.key}) {}

EtcdStore::~EtcdStore() { stop(); }

void EtcdStore::startFleet() {
  fleet_ = std::make_unique<Fleet>(*this);
  fleet_->keeper = std::thread([f = fleet_.get()] { f->keep(); });
  useKillRouter(fleet_.get());
  live::usePublisher(fleet_.get());
  activity::useSeenPublisher(fleet_.get());
}

void EtcdStore::stopFleet() {
  if (!fleet_) return;
  activity::useSeenPublisher(nullptr);
  live::usePublisher(nullptr);
  useKillRouter(nullptr);
  std::int64_t lease;
  {
    std::unique_lock lock(fleet_->mu);
    fleet_->stopping = true;
    fleet_->cv.notify_all();
    lease = fleet_->lease;
    fleet_->lease = 0;
  }
  if (fleet_->keeper.joinable()) fleet_->keeper.join();
  fleet_->revoke(lease);  // this instance leaves the fleet at once
  // A kill served here ends within its own time limits (its pause was cut
  // short when the stop began); the store goes only once none runs.
  fleet_->joinWorkers(true);
}

void EtcdStore::onFleetKey(const std::string& rest, bool present, const std::string& value) {
  if (fleet_) fleet_->onKey(rest, present, value);
}

void EtcdStore::setInstances(std::set<std::string> names) {
  if (!fleet_) return;
  std::lock_guard lock(fleet_->mu);
  // A whole read without this instance's key, while it holds a lease: the
  // key was deleted meanwhile.
  if (fleet_->lease && !fleet_->stopping && !names.count(fleet_->me())) fleet_->registerAgain = true;
  fleet_->instances = std::move(names);
  fleet_->cv.notify_all();
}

std::vector<std::string> EtcdStore::liveInstances() const {
  if (!fleet_) return {};
  std::lock_guard lock(fleet_->mu);
  return {fleet_->instances.begin(), fleet_->instances.end()};
}

// A notification every instance sees (a reminder, the day's first refusal
// of a name) is sent by the instance that first puts its key under
// <prefix>notify/. True when this instance sends it, also when etcd cannot
// tell (sent twice rather than never).
bool EtcdStore::claimNotice(const std::string& id) {
  constexpr std::int64_t kNoticeLeaseSeconds = 2 * 24 * 3600;
  Fleet& f = *fleet_;
  std::lock_guard lock(f.noticeMu);
  if (!f.noticeLease || Clock::now() >= f.noticeLeaseRenew) {
    const std::int64_t id2 = f.grant(kNoticeLeaseSeconds);
    if (!id2) return true;
    f.noticeLease = id2;
    f.noticeLeaseRenew = Clock::now() + std::chrono::hours(24);
  }
  const std::string k = f.key(std::string(kNotifyDir) + id);
  const EtcdReply r = client_.call("/v3/kv/txn", txnBody({versionCompare(k, false)}, {putOp(k, f.me(), f.noticeLease)}),
                                   kEditCallTimeout);
  if (!r.ok) {
    f.noticeLease = 0;  // perhaps gone: a new one next time
    return true;
  }
  return committed(r);
}

}  // namespace orvane::store_detail
