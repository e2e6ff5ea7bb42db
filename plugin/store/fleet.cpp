// The fleet side of the etcd store: this instance registers itself under
// instances/<name> with a lease it keeps alive, and kills travel through etcd.
// A kill request is a key under kills/ (with a lease of its own, so nothing
// outlives it); every live instance looks the proxy up in its own frps, the
// one that finds it claims the request in a transaction, runs the kill and
// records the result; the others record that they do not have it. The
// requesting console answers with the result, or "not found" once every live
// instance has said so, within a bounded time.
#include "plugin/store/detail.h"

#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/kill/kill.h"

#include <boost/json/parse.hpp>

#include <list>
#include <map>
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
}  // namespace

struct EtcdStore::Fleet final : KillRouter {
  explicit Fleet(EtcdStore& s) : store(s) {}

  EtcdStore& store;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::set<std::string> instances;  // live instances, from their keys
  std::int64_t lease = 0;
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
  };
  std::map<std::string, Wait*> waits;

  std::string me() const { return store.settings_.instance; }
  std::string key(std::string_view rest) const { return store.settings_.prefix + std::string(rest); }

  std::int64_t grant(std::int64_t ttl) {
    EtcdReply r = store.client_.call("/v3/lease/grant", "{\"TTL\":" + std::to_string(ttl) + "}", kEditCallTimeout);
    return r.ok ? intField(r.body, "ID") : 0;
  }
  void revoke(std::int64_t id) {
    if (id) store.client_.call("/v3/lease/revoke", "{\"ID\":\"" + std::to_string(id) + "\"}", milliseconds(2000));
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
        id = grant(kInstanceLeaseSeconds);
        if (id && !put(key(std::string(kInstancesDir) + me()), "{}", id)) {
          revoke(id);
          id = 0;
        }
        if (!id) wait = milliseconds(1000);
      } else {
        EtcdReply r = store.client_.call("/v3/lease/keepalive", "{\"ID\":\"" + std::to_string(id) + "\"}",
                                         milliseconds(2000));
        if (r.ok) {
          const bj::object* o = r.body.if_object();
          auto res = o ? o->find("result") : nullptr;
          if (!o || res == o->end() || intField(res->value(), "TTL") <= 0) id = 0;  // expired: register again
        } else {
          wait = milliseconds(1000);
        }
      }
      lock.lock();
      if (!stopping) lease = id;
      cv.wait_for(lock, wait, [this] { return stopping || registerAgain; });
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
      const bool answered = cv.wait_for(lock, kKillWait, [&] {
        if (wait.done || stopping) return true;
        // Every instance still alive has said it does not have the proxy.
        for (const std::string& i : expected)
          if (!wait.missed.count(i) && (i == me() || instances.count(i))) return false;
        return true;
      });
      if (wait.done) {
        out = wait.result;
      } else if (answered && wait.fetchFailed > 0 && wait.fetchFailed == static_cast<int>(wait.missed.size())) {
        // No instance could look the proxy up: why, as a single host says it.
        out.error = std::string(killReplyText(wait.failure));
        out.outcome = std::string(killOutcomeLabel(wait.failure));
      } else {
        out.error = std::string(killReplyText(KillStatus::NotFound));
        out.outcome = std::string(killOutcomeLabel(KillStatus::NotFound));
      }
    }
    {
      std::lock_guard lock(mu);
      waits.erase(req);
    }
    revoke(id);  // the request and every answer go with its lease
    return out;
  }

  // Another instance's (or this one's) kill request: look the proxy up here
  // and act when this frps has it.
  void serve(const std::string& req, const std::string& value) {
    json::Node doc;
    std::string name, leaseText;
    if (!json::parseFirst(value, doc) || doc.kind != json::Kind::Object) return;
    for (const auto& [k, v] : doc.members) {
      if (k == "name") json::readString(v, name);
      if (k == "lease") json::readString(v, leaseText);
    }
    std::int64_t leaseId = 0;
    for (char c : leaseText) leaseId = (c >= '0' && c <= '9') ? leaseId * 10 + (c - '0') : 0;
    if (name.empty() || !leaseId) return;
    joinWorkers(false);
    std::lock_guard lock(mu);
    if (stopping || workers >= kMaxKillWorkers) return;
    try {
      workerThreads.emplace_back();
    } catch (const std::exception&) {
      return;  // another instance may still act
    }
    Worker* self = &workerThreads.back();
    try {
      self->thread = std::thread([this, req, name, leaseId, self] {
        const std::string base = key(std::string(kKillsDir) + req + "/");
        ClientIPResult found = fetchClientIPForProxy(name);
        if (found.result != KillStatus::Ok || found.ip.empty()) {
          // "none", or the label of the lookup's failure (logged here, where
          // it was met).
          const bool none = found.result == KillStatus::NotFound || found.result == KillStatus::Ok;
          if (!none) {
            logError("policy store: kill of " + quote(name) + " for " + req + ": result=" +
                     std::string(killOutcomeLabel(found.result)) +
                     (found.url.empty() ? std::string() : " url=" + quote(found.url)) +
                     (found.status ? " status=" + std::to_string(found.status) : std::string()) +
                     (found.why.empty() ? std::string() : " error=" + quote(found.why)));
          }
          put(base + "miss/" + me(), none ? std::string("none") : std::string(killOutcomeLabel(found.result)), leaseId);
        } else {
          EtcdReply claim = store.client_.call(
              "/v3/kv/txn", txnBody({versionCompare(base + "claim", false)}, {putOp(base + "claim", me(), leaseId)}),
              kEditCallTimeout);
          const bj::object* co = claim.ok ? claim.body.if_object() : nullptr;
          if (co && co->contains("succeeded") && co->at("succeeded").is_bool() && co->at("succeeded").get_bool()) {
            const KillOutcome kick = kickClient(name, found.ip);
            const std::string& error = kick.error;
            logLine("policy store: kill of " + quote(name) + " for " + req + ": " +
                    (error.empty() ? "cut " + found.ip : error));
            put(base + "result",
                json::compact(json::map({{"instance", me()}, {"clientIP", found.ip}, {"error", error}, {"outcome", kick.outcome}})), leaseId);
          }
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

  void onKey(const std::string& rest, bool present, const std::string& value) {
    if (rest.starts_with(kInstancesDir)) {
      std::lock_guard lock(mu);
      const std::string name = rest.substr(kInstancesDir.size());
      if (present) {
        instances.insert(name);
      } else {
        instances.erase(name);
        if (name == me() && lease && !stopping) registerAgain = true;
      }
      cv.notify_all();
      return;
    }
    if (!rest.starts_with(kKillsDir) || !present) return;
    std::string_view r(rest);
    r.remove_prefix(kKillsDir.size());
    const std::size_t slash = r.find('/');
    if (slash == std::string_view::npos) return serve(std::string(r), value);
    const std::string req(r.substr(0, slash));
    std::string_view sub = r.substr(slash + 1);
    std::lock_guard lock(mu);
    auto it = waits.find(req);
    if (it == waits.end()) return;
    Wait& w = *it->second;
    if (sub.starts_with("miss/")) {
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
}

void EtcdStore::stopFleet() {
  if (!fleet_) return;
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

}  // namespace orvane::store_detail
