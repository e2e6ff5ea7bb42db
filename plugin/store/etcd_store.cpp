// The etcd store of the policy: the start (the whole prefix read at one
// revision, page by page, and put in force at once), the watch that follows
// every change from the next revision (reconnecting from the last revision it
// applied, reading everything again when that revision was compacted away),
// the edits as transactions that answer once this host holds their revision,
// and the snapshot files written after changes. All of it runs on threads of
// its own; the hook only ever reads memory.
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/log.h"
#include "plugin/policy/policy.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <thread>

namespace orvane {

namespace sd = store_detail;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace store_detail {

bool keyChange(const std::string& key, const std::string& prefix, bool present, const std::string& value,
               PolicyChange& out) {
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view rest(key);
  rest.remove_prefix(prefix.size());
  out = PolicyChange{};
  out.present = present;
  if (rest == kSettingsKey) {
    out.kind = PolicyChange::Kind::AllowlistOnly;
    out.present = present && value == "true";
    return true;
  }
  if (rest.starts_with(kBlockedDir)) {
    out.kind = PolicyChange::Kind::Blocked;
    out.name = std::string(rest.substr(kBlockedDir.size()));
    return true;
  }
  if (rest.starts_with(kExpiryDir)) {
    out.kind = PolicyChange::Kind::Expiry;
    out.name = std::string(rest.substr(kExpiryDir.size()));
    out.value = value;
    return true;
  }
  return false;
}

void addToImage(PolicyImage& img, const std::string& prefix, const KeyValue& kv, std::size_t& skipped) {
  PolicyChange c;
  if (!keyChange(kv.key, prefix, true, kv.value, c)) return;
  switch (c.kind) {
    case PolicyChange::Kind::Blocked:
      if (!img.addBlocked(c.name)) ++skipped;
      break;
    case PolicyChange::Kind::Expiry:
      if (!img.addExpiry(c.name, c.value)) ++skipped;
      break;
    case PolicyChange::Kind::AllowlistOnly: img.allowlistOnly = c.present; break;
  }
}

namespace {
bool usableName(std::string_view n) {
  if (n.empty() || n[0] == '#') return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return !space(n.front()) && !space(n.back());
}
}  // namespace

bool PolicyImage::addBlocked(std::string_view name) {
  if (!usableName(name)) return false;
  blocked.add(name);
  return true;
}

bool PolicyImage::addExpiry(std::string_view name, std::string_view date) {
  if (!usableName(name)) return false;
  auto v = policy_detail::expiryValueOf(date);
  if (!v) return false;
  expiry.add(name, *v);
  return true;
}

PolicyImage currentPolicy() {
  PolicyImage img;
  boost::system::error_code ec;
  bj::value b = bj::parse(blockedListJSON(), ec);
  if (!ec && b.is_object() && b.as_object().contains("names") && b.at("names").is_array()) {
    for (const bj::value& n : b.at("names").get_array())
      if (n.is_string()) img.addBlocked(std::string_view(n.get_string()));
  }
  bj::value e = bj::parse(expiryListJSON(), ec);
  if (!ec && e.is_object() && e.as_object().contains("items") && e.at("items").is_array()) {
    for (const bj::value& it : e.at("items").get_array()) {
      const bj::object* o = it.if_object();
      if (!o || !o->contains("Name") || !o->contains("Expiry")) continue;
      if (o->at("Name").is_string() && o->at("Expiry").is_string())
        img.addExpiry(std::string_view(o->at("Name").get_string()), std::string_view(o->at("Expiry").get_string()));
    }
  }
  img.allowlistOnly = getExpiryAllowlistOnly();
  return img;
}

bool applyChanges(const std::vector<PolicyChange>& changes) {
  std::vector<BlockedChange> blocked;
  std::vector<ExpiryChange> expiry;
  std::optional<bool> flag;
  bool all = true;
  for (const PolicyChange& c : changes) {
    if (c.kind == PolicyChange::Kind::AllowlistOnly) {
      flag = c.present;
      continue;
    }
    if (!usableName(c.name)) {
      all = false;
      continue;
    }
    if (c.kind == PolicyChange::Kind::Blocked) {
      blocked.push_back({c.name, c.present});
    } else if (!c.present || policy_detail::expiryValueOf(c.value)) {
      expiry.push_back({c.name, c.present ? c.value : std::string()});
    } else {
      all = false;
      expiry.push_back({c.name, std::string()});  // an unreadable date: no entry
    }
  }
  if (!blocked.empty()) applyBlockedChanges(blocked);
  if (!expiry.empty()) applyExpiryChanges(expiry);
  if (flag) applyAllowlistOnly(*flag);
  return all;
}

void ImageLoads::offer(PolicyImage img) {
  std::lock_guard lock(mu_);
  image_ = std::move(img);
}

namespace {
// A load with no image waiting keeps the collection in force.
LoadResult keptLoad() {
  LoadResult r;
  r.kept = true;
  r.why = "reading the whole policy from etcd again";
  return r;
}
}  // namespace

LoadResult ImageLoads::loadBlocked(bool, BlockedEntries& out) {
  std::lock_guard lock(mu_);
  if (!image_) {
    noImage();
    return keptLoad();
  }
  out = std::move(image_->blocked);
  return {false, where_, {}, {}};
}

LoadResult ImageLoads::loadExpiry(bool, ExpiryEntries& out) {
  std::lock_guard lock(mu_);
  if (!image_) return keptLoad();
  out = std::move(image_->expiry);
  return {false, where_, {}, {}};
}

LoadResult ImageLoads::loadSettings(bool, bool& allowlistOnly) {
  std::lock_guard lock(mu_);
  if (!image_) return keptLoad();
  allowlistOnly = image_->allowlistOnly;
  image_.reset();  // the last of the three loads
  return {false, where_, {}, {}};
}

// The etcd store as the policy sees it: loads from the image the last full
// read left, and each batch of edits as one transaction that holds only when
// the keys of its renames are still as this host has them (so of two renames
// of one name on two hosts exactly one wins); adds and removes hold whatever
// the key was, as they do with files. The commit does not wait for the
// watch; the policy puts the batch in force itself, and the files follow.
class EtcdStore::Adapter final : public ImageLoads {
 public:
  explicit Adapter(EtcdStore& s) : ImageLoads("etcd " + s.settings().prefix), s_(s) {}

  EditResult commitBlocked(const std::vector<BlockedChange>& changes, const BlockedView&) override {
    std::vector<std::string> compares, ops;
    for (const BlockedChange& c : changes) {
      const std::string k = s_.key(kBlockedDir, c.name);
      if (c.guarded) compares.push_back(versionCompare(k, isBlocked(c.name)));
      ops.push_back(c.listed ? putOp(k, "") : deleteOp(k));
    }
    return done(s_.runTxn(compares, ops));
  }

  EditResult commitExpiry(const std::vector<ExpiryChange>& changes, const ExpiryView&) override {
    std::vector<std::string> compares, ops;
    for (const ExpiryChange& c : changes) {
      const std::string k = s_.key(kExpiryDir, c.name);
      if (c.guarded) compares.push_back(versionCompare(k, hasExpiryEntry(c.name)));
      ops.push_back(c.date.empty() ? deleteOp(k) : putOp(k, c.date));
    }
    return done(s_.runTxn(compares, ops));
  }

  std::size_t mostChangesAtOnce() const override { return kTxnOps; }

  EditResult commitAllowlistOnly(bool on) override {
    return done(s_.runTxn({}, {putOp(s_.settings().prefix + std::string(kSettingsKey), on ? "true" : "false")}));
  }

 protected:
  void noImage() override { s_.reload(); }

 private:
  EditResult done(EditResult r) {
    if (r) s_.snapshotDue();
    return r;
  }
  EtcdStore& s_;
};

std::string EtcdStore::key(std::string_view dir, std::string_view name) const {
  std::string k = settings_.prefix;
  k += dir;
  k += name;
  return k;
}

bool EtcdStore::loadAll(std::string& error) {
  PolicyImage img;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  std::set<std::string> instances;
  const std::string instanceKeys = settings_.prefix + std::string(kInstancesDir);
  const auto t0 = Clock::now();
  // The revision first (from one small key), then the block list, the
  // expiry list and the rest of the prefix read side by side at it: the
  // images of the two lists are filled by one thread each.
  EtcdReply r = client_.call("/v3/kv/range", "{\"key\":\"" + base64Encode(settings_.prefix + std::string(kSettingsKey)) + "\"}",
                             kCallTimeout);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  rev = headerRevision(r.body);
  const std::string& p = settings_.prefix;
  const std::string expiryFrom = p + std::string(kExpiryDir), expiryEnd = prefixEnd(expiryFrom);
  std::mutex restMu;
  auto collect = [&](std::vector<KeyValue>& page) {
    for (const KeyValue& kv : page) {
      if (kv.key.starts_with(instanceKeys)) {
        std::lock_guard lock(restMu);
        instances.insert(kv.key.substr(instanceKeys.size()));
      }
      std::size_t left = 0;
      addToImage(img, p, kv, left);
      if (left) {
        std::lock_guard lock(restMu);
        skipped += left;
      }
    }
  };
  struct Part {
    std::string first, last;
    EtcdReply reply;
    std::int64_t rev = 0;
  };
  // Keys before the expiry list (the block list among them), the expiry
  // list, and the keys after it (instances, kills, settings).
  Part parts[3] = {{p, expiryFrom, {}, 0}, {expiryFrom, expiryEnd, {}, 0}, {expiryEnd, prefixEnd(p), {}, 0}};
  std::vector<std::thread> readers;
  for (Part& part : parts) {
    readers.emplace_back([&, pp = &part] {
      pp->reply = readRange(client_, pp->first, pp->last, kPageSize, kCallTimeout, rev, pp->rev, collect);
    });
  }
  for (auto& t : readers) t.join();
  for (Part& part : parts) {
    if (!part.reply.ok) {
      error = part.reply.error;
      return false;
    }
  }
  const std::size_t nb = img.blockedCount(), ne = img.expiryCount();
  setInstances(std::move(instances));
  keepReplacedFiles(img);
  // The three collections swapped in from the image (the watch is not
  // running meanwhile: this thread runs it).
  adapter_->offer(std::move(img));
  reloadPolicy();
  {
    std::lock_guard lock(mu_);
    applied_ = rev;
  }
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  logLine("policy store: read " + std::to_string(nb) + " blocked names, " + std::to_string(ne) +
          " expiry entries at revision " + std::to_string(rev) + " from " + client_.currentEndpoint() + " in " +
          std::to_string(ms) + " ms" +
          (skipped ? " (" + std::to_string(skipped) + " unusable entries left out)" : std::string()));
  snapshotDue();
  return true;
}

void EtcdStore::setConnected(bool on, const std::string& why) {
  bool was = connected_.exchange(on);
  if (was == on) return;
  if (on)
    logLine("policy store: connected to etcd at " + client_.currentEndpoint());
  else
    logLine("policy store: disconnected from etcd (" + why + "); the hook answers from the policy in memory");
}

bool EtcdStore::start() {
  startFleet();
  auto adapter = std::make_unique<Adapter>(*this);
  adapter_ = adapter.get();
  usePolicyStore(std::move(adapter));
  watcher_ = std::thread([this] { watchLoop(true); });
  snapshotter_ = std::thread([this] { snapshotLoop(); });
  guard_ = std::thread([this] { guardLoop(); });
  // The files are in force already; a policy that takes long to read (or an
  // etcd out of reach) is served from them meanwhile.
  std::unique_lock lock(mu_);
  const bool finished = firstCv_.wait_for(lock, kStartWait, [this] { return firstDone_; });
  if (!finished) {
    logLine("policy store: still reading the policy from etcd; serving the local snapshot until it is read");
  } else if (!firstOk_) {
    logLine("policy store: etcd unreachable at start (" + firstError_ +
            "); serving the local snapshot until it can be read");
  }
  return finished && firstOk_;
}

void EtcdStore::stop() {
  if (stopping_.exchange(true)) return;
  cut_ = true;
  {
    std::lock_guard lock(mu_);
    snapshotCv_.notify_all();
  }
  sleepCv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (snapshotter_.joinable()) snapshotter_.join();
  if (guard_.joinable()) guard_.join();
  stopFleet();
  usePolicyStore(nullptr);
}

void EtcdStore::pause(milliseconds d) {
  std::unique_lock lock(mu_);
  sleepCv_.wait_for(lock, d, [this] { return stopping_.load() || resyncWanted_.load(); });
}

void EtcdStore::watchLoop(bool needFull) {
  milliseconds backoff(200);
  while (!stopping_) {
    if (needFull || resyncWanted_.exchange(false)) {
      std::string err;
      const bool loaded = loadAll(err);
      {
        std::lock_guard lock(mu_);
        if (!firstDone_) {
          firstDone_ = true;
          firstOk_ = loaded;
          firstError_ = err;
          firstCv_.notify_all();
        }
      }
      if (!loaded) {
        setConnected(false, err);
        pause(backoff);
        backoff = std::min(backoff * 2, milliseconds(2000));
        needFull = true;
        continue;
      }
      needFull = false;
      setConnected(true, "");
    }
    cut_ = false;
    if (stopping_) break;
    if (resyncWanted_) continue;
    std::int64_t from;
    {
      std::lock_guard lock(mu_);
      from = applied_ + 1;
    }
    const std::string end = base64Encode(prefixEnd(settings_.prefix));
    const std::string body = "{\"create_request\":{\"key\":\"" + base64Encode(settings_.prefix) +
                             "\",\"range_end\":\"" + end + "\",\"start_revision\":\"" + std::to_string(from) +
                             "\",\"progress_notify\":true}}";
    std::int64_t compactedAt = 0;
    bool created = false;
    EtcdReply r = client_.stream(
        "/v3/watch", body,
        [&](const bj::value& msg) {
          const bj::object* o = msg.if_object();
          if (!o) return true;
          auto res = o->find("result");
          if (res == o->end()) {
            if (auto e = o->find("error"); e != o->end()) return false;
            return true;
          }
          const bj::value& result = res->value();
          const bj::object& ro = result.as_object();
          if (ro.contains("canceled") && ro.at("canceled").is_bool() && ro.at("canceled").get_bool()) {
            compactedAt = intField(result, "compact_revision");
            if (!compactedAt) compactedAt = -1;
            return false;
          }
          if (!created) {
            created = true;
            backoff = milliseconds(200);
            setConnected(true, "");
          }
          onWatchResult(result);
          return !cut_.load();
        },
        cut_, milliseconds(1000));
    if (stopping_) break;
    if (compactedAt > 0) {
      logLine("policy store: revision " + std::to_string(from) + " was compacted away (compacted at " +
              std::to_string(compactedAt) + "); reading the whole policy again");
      needFull = true;
      continue;
    }
    if (compactedAt < 0 || resyncWanted_.load()) {
      needFull = true;
      continue;
    }
    ++reconnects_;
    setConnected(false, r.error.empty() ? "watch ended" : r.error);
    if (!created) {
      pause(backoff);
      backoff = std::min(backoff * 2, milliseconds(2000));
    }
    {
      std::lock_guard lock(mu_);
      from = applied_ + 1;
    }
    debugLine("policy store: watching again from revision " + std::to_string(from));
  }
}

void EtcdStore::onWatchResult(const bj::value& result) {
  const bj::object& ro = result.as_object();
  std::int64_t rev = 0;
  std::vector<PolicyChange> changes;
  if (auto ev = ro.find("events"); ev != ro.end() && ev->value().is_array()) {
    for (const bj::value& e : ev->value().get_array()) {
      const bj::object* eo = e.if_object();
      if (!eo) continue;
      const bool del = eo->contains("type") && eo->at("type").is_string() && eo->at("type").get_string() == "DELETE";
      auto kvIt = eo->find("kv");
      if (kvIt == eo->end()) continue;
      const bj::value& kv = kvIt->value();
      rev = std::max(rev, intField(kv, "mod_revision"));
      std::string k, v;
      const bj::object& kvo = kv.as_object();
      if (!kvo.contains("key") || !kvo.at("key").is_string() || !base64Decode(kvo.at("key").get_string(), k)) continue;
      if (kvo.contains("value") && kvo.at("value").is_string()) base64Decode(kvo.at("value").get_string(), v);
      if (k.compare(0, settings_.prefix.size(), settings_.prefix) == 0) onFleetKey(k.substr(settings_.prefix.size()), !del, v);
      PolicyChange c;
      if (keyChange(k, settings_.prefix, !del, v, c)) changes.push_back(std::move(c));
    }
  } else {
    // A progress report: every change up to its revision has been delivered.
    rev = headerRevision(result);
  }
  if (!changes.empty() && !applyChanges(changes)) {
    logLine("policy store: left out unusable entries (a name with spaces around or beginning with \"#\", "
            "or a date that is not DD-MM-YYYY)");
  }
  if (rev) {
    {
      std::lock_guard lock(mu_);
      applied_ = std::max(applied_, rev);
    }
    }
  if (!changes.empty()) snapshotDue();
}

// A member that stops answering (a stopped process, a cut network) can keep
// a watch's connection open and silent. Every two seconds the latest change
// under the prefix is asked of any member; a change the watch has still not
// delivered at the next look means the watch is stuck, and it is set up again.
void EtcdStore::guardLoop() {
  const std::string body = "{\"key\":\"" + base64Encode(settings_.prefix) + "\",\"range_end\":\"" +
                           base64Encode(prefixEnd(settings_.prefix)) +
                           "\",\"limit\":1,\"sort_order\":\"DESCEND\",\"sort_target\":\"MOD\",\"keys_only\":true}";
  std::int64_t pending = 0;  // a change seen at the last look and not yet delivered
  while (!stopping_) {
    pause(milliseconds(2000));
    if (stopping_) break;
    if (!connected_) {
      pending = 0;
      continue;
    }
    EtcdReply r = client_.call("/v3/kv/range", body, milliseconds(1500));
    if (!r.ok) continue;
    std::int64_t latest = 0;
    if (const bj::object* o = r.body.if_object(); o && o->contains("kvs") && o->at("kvs").is_array() &&
                                                  !o->at("kvs").get_array().empty()) {
      latest = intField(o->at("kvs").get_array()[0], "mod_revision");
    }
    const std::int64_t applied = appliedRevision();
    if (pending && applied < pending) {
      logLine("policy store: the watch has not delivered revision " + std::to_string(pending) +
              "; setting it up again");
      pending = 0;
      cut_ = true;
      continue;
    }
    pending = latest > applied ? latest : 0;
  }
}

void EtcdStore::snapshotDue() {
  std::lock_guard lock(mu_);
  snapshotDirty_ = true;
  snapshotCv_.notify_all();
}

void EtcdStore::snapshotLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    snapshotCv_.wait(lock, [this] { return stopping_.load() || snapshotDirty_; });
    if (stopping_) break;
    // Changes that come in a burst share one write (a large policy's files
    // take a while to write).
    snapshotCv_.wait_for(lock, milliseconds(500), [this] { return stopping_.load(); });
    snapshotDirty_ = false;
    lock.unlock();
    writePolicySnapshot();
    lock.lock();
  }
  if (snapshotDirty_) {
    lock.unlock();
    writePolicySnapshot();
  }
}

std::int64_t EtcdStore::appliedRevision() const {
  std::lock_guard lock(mu_);
  return applied_;
}

EditResult EtcdStore::runTxn(const std::vector<std::string>& compares, const std::vector<std::string>& ops) {
  // etcd takes at most kTxnOps operations in one transaction.
  if (ops.size() > kTxnOps || compares.size() > kTxnOps) {
    return {EditStatus::Failed, "more than " + std::to_string(kTxnOps) + " changes at once"};
  }
  EtcdReply r = client_.call("/v3/kv/txn", txnBody(compares, ops), kEditCallTimeout);
  if (!r.ok) {
    ++editFailures_;
    logLine("policy store: edit failed: " + r.error);
    if (r.unreachable) return {EditStatus::Unavailable, std::string(kStoreUnavailable)};
    return {EditStatus::Failed, r.error};
  }
  const bj::object& o = r.body.as_object();
  const bool succeeded = o.contains("succeeded") && o.at("succeeded").is_bool() && o.at("succeeded").get_bool();
  if (!succeeded && !compares.empty()) {
    // Another host changed one of the names first.
    return {EditStatus::Refused, "changed elsewhere meanwhile"};
  }
  return {};
}

void EtcdStore::reload() {
  logLine("policy store: reading the whole policy from etcd again");
  resyncWanted_ = true;
  cut_ = true;
  sleepCv_.notify_all();
}

StoreStatus EtcdStore::status() const {
  StoreStatus s;
  s.kind = "etcd";
  s.connected = connected_.load();
  s.revision = appliedRevision();
  s.watchReconnects = reconnects_.load();
  s.editFailures = editFailures_.load();
  s.instance = settings_.instance;
  s.instances = liveInstances();
  return s;
}

}  // namespace store_detail

}  // namespace orvane
