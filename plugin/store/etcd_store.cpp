// The etcd store of the policy: the start (the whole prefix read at one
// revision, page by page, and put in force at once), the watch that follows
// every change from the next revision (reconnecting from the last revision it
// applied, reading everything again when that revision was compacted away),
// the edits as transactions that answer once this host holds their revision,
// and the snapshot files written after changes. All of it runs on threads of
// its own; the hook only ever reads memory.
#include "plugin/activity/activity.h"
#include "plugin/live/live.h"
#include "plugin/store/detail.h"
#include "plugin/store/store.h"

#include "plugin/base/log.h"
#include "plugin/base/text.h"
#include "plugin/notify/notify.h"
#include "plugin/policy/policy.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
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
  // A switch's key: "true" is on, absent or "false" off; neither word keeps
  // the value in force, and the operator is told.
  auto aSwitch = [&](PolicyChange::Kind kind, bool inForce, const char* name) {
    out.kind = kind;
    out.present = present && value == "true";
    if (present && value != "true" && value != "false") {
      out.present = inForce;
      logWarning("policy store: " + quote(key) + " holds " + quote(value) + ", not true or false; " + name + " stays " +
                 (out.present ? "true" : "false"));
    }
    return true;
  };
  if (rest == kSettingsKey) return aSwitch(PolicyChange::Kind::AllowlistOnly, getExpiryAllowlistOnly(), "expiryAllowlistOnly");
  if (rest == kUsersOnlyKey) return aSwitch(PolicyChange::Kind::UsersOnly, getUsersOnly(), "usersOnly");
  if (rest.starts_with(kUsersDir)) {
    out.kind = PolicyChange::Kind::User;
    out.name = std::string(rest.substr(kUsersDir.size()));
    out.value = value;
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
    case PolicyChange::Kind::User:
      if (!img.addUser(c.name, c.value)) ++skipped;
      break;
    case PolicyChange::Kind::UsersOnly: img.usersOnly = c.present; break;
  }
}

bool PolicyImage::addUser(std::string_view name, std::string_view record) {
  if (!validUserName(name)) return false;
  std::string why;
  UserPtr u = userRecordFrom(record, why);
  if (!u) return false;
  users.add(name, std::move(u));
  return true;
}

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
  forEachUser([&](std::string_view name, const UserPtr& u) { img.users.add(name, u); });
  img.usersOnly = getUsersOnly();
  return img;
}

bool applyChanges(const std::vector<PolicyChange>& changes) {
  std::vector<BlockedChange> blocked;
  std::vector<ExpiryChange> expiry;
  std::optional<bool> flag, usersOnly;
  std::vector<UserChange> users;
  bool all = true;
  for (const PolicyChange& c : changes) {
    if (c.kind == PolicyChange::Kind::AllowlistOnly) {
      flag = c.present;
      continue;
    }
    if (c.kind == PolicyChange::Kind::UsersOnly) {
      usersOnly = c.present;
      continue;
    }
    if (c.kind == PolicyChange::Kind::User) {
      if (!validUserName(c.name)) {
        all = false;
        continue;
      }
      UserPtr u;
      if (c.present) {
        std::string why;
        u = userRecordFrom(c.value, why);
        if (!u) {
          all = false;
          logWarning("policy store: user " + quote(c.name) + " left out: " + why);
        }
      }
      users.push_back({c.name, std::move(u)});  // an unreadable record: no user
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
  if (!users.empty()) applyUserChanges(users);
  if (usersOnly) applyUsersOnly(*usersOnly);
  return all;
}

void EditLog::begin() {
  std::lock_guard lock(mu_);
  on_ = true;
  entries_.clear();
}

void EditLog::end() {
  std::lock_guard lock(mu_);
  on_ = false;
  entries_.clear();
}

void EditLog::record(std::int64_t revision, std::vector<PolicyChange> changes) {
  std::lock_guard lock(mu_);
  if (on_ && revision > 0) entries_.emplace_back(revision, std::move(changes));
}

void EditLog::patch(PolicyCollection c, PolicyImage& img) const {
  const PolicyChange::Kind kind = c == PolicyCollection::Blocked  ? PolicyChange::Kind::Blocked
                                  : c == PolicyCollection::Expiry ? PolicyChange::Kind::Expiry
                                  : c == PolicyCollection::Users  ? PolicyChange::Kind::User
                                                                  : PolicyChange::Kind::AllowlistOnly;
  // The last newer edit of each name, in revision order.
  std::map<std::string, const PolicyChange*, std::less<>> last;
  std::optional<bool> flag;
  {
    std::lock_guard lock(mu_);
    std::vector<const std::pair<std::int64_t, std::vector<PolicyChange>>*> newer;
    for (const auto& e : entries_)
      if (e.first > img.revision) newer.push_back(&e);
    std::stable_sort(newer.begin(), newer.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : newer) {
      for (const PolicyChange& ch : e->second) {
        if (kind == PolicyChange::Kind::User && ch.kind == PolicyChange::Kind::UsersOnly) {
          flag = ch.present;
          continue;
        }
        if (ch.kind != kind) continue;
        if (kind == PolicyChange::Kind::AllowlistOnly) flag = ch.present;
        else last[ch.name] = &ch;
      }
    }
    if (flag) (kind == PolicyChange::Kind::User ? img.usersOnly : img.allowlistOnly) = *flag;
    if (last.empty()) return;
    // The list without the names edited since, then their new entries.
    if (kind == PolicyChange::Kind::User) {
      UserEntries kept;
      for (std::size_t i = 0; i < img.users.size(); ++i)
        if (!last.contains(img.users.name(i))) kept.add(img.users.name(i), img.users.values[i]);
      for (const auto& [name, ch] : last) {
        if (!ch->present) continue;
        std::string why;
        if (UserPtr u = userRecordFrom(ch->value, why)) kept.add(name, std::move(u));
      }
      img.users = std::move(kept);
    } else if (kind == PolicyChange::Kind::Blocked) {
      BlockedEntries kept;
      for (std::size_t i = 0; i < img.blocked.size(); ++i)
        if (!last.contains(img.blocked.name(i))) kept.add(img.blocked.name(i));
      for (const auto& [name, ch] : last)
        if (ch->present) kept.add(name);
      img.blocked = std::move(kept);
    } else {
      ExpiryEntries kept;
      for (std::size_t i = 0; i < img.expiry.size(); ++i)
        if (!last.contains(img.expiry.name(i))) kept.add(img.expiry.name(i), img.expiry.values[i]);
      for (const auto& [name, ch] : last) {
        if (!ch->present) continue;
        if (auto v = policy_detail::expiryValueOf(ch->value)) kept.add(name, *v);
      }
      img.expiry = std::move(kept);
    }
  }
}

void ImageLoads::offer(PolicyImage img) {
  std::lock_guard lock(mu_);
  image_ = std::move(img);
}

namespace {
// Set on a thread while it puts its own image in force.
thread_local bool puttingInForce = false;

// A load with no image waiting keeps the collection in force.
LoadResult keptLoad(const char* why) {
  LoadResult r;
  r.kept = true;
  r.why = why;
  return r;
}
constexpr const char* kReadingAgain = "reading the whole policy from etcd again";
constexpr const char* kTakenMeanwhile = "the policy read from etcd was put in force by a reload that ran meanwhile";
}  // namespace

void ImageLoads::putInForce(PolicyImage img) {
  offer(std::move(img));
  puttingInForce = true;
  reloadPolicy();
  puttingInForce = false;
}

LoadResult ImageLoads::loadBlocked(bool, BlockedEntries& out) {
  std::unique_lock lock(mu_);
  // A reload begins: it takes the whole image, or nothing.
  taking_ = std::move(image_);
  image_.reset();
  if (!taking_) {
    lock.unlock();
    if (puttingInForce) return keptLoad(kTakenMeanwhile);
    noImage();
    return keptLoad(kReadingAgain);
  }
  beforeLoad(PolicyCollection::Blocked, *taking_);
  out = std::move(taking_->blocked);
  return {false, where_, {}, {}};
}

LoadResult ImageLoads::loadExpiry(bool, ExpiryEntries& out) {
  std::lock_guard lock(mu_);
  if (!taking_) return keptLoad(puttingInForce ? kTakenMeanwhile : kReadingAgain);
  beforeLoad(PolicyCollection::Expiry, *taking_);
  out = std::move(taking_->expiry);
  return {false, where_, {}, {}};
}

LoadResult ImageLoads::loadSettings(bool, bool& allowlistOnly) {
  std::lock_guard lock(mu_);
  if (!taking_) return keptLoad(puttingInForce ? kTakenMeanwhile : kReadingAgain);
  beforeLoad(PolicyCollection::Settings, *taking_);
  allowlistOnly = taking_->allowlistOnly;
  return {false, where_, {}, {}};
}

LoadResult ImageLoads::loadUsers(bool, UserEntries& out, bool& usersOnly) {
  std::lock_guard lock(mu_);
  if (!taking_) return keptLoad(puttingInForce ? kTakenMeanwhile : kReadingAgain);
  beforeLoad(PolicyCollection::Users, *taking_);
  out = std::move(taking_->users);
  usersOnly = taking_->usersOnly;
  taking_.reset();  // the last of the loads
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
    Intended intended;
    std::vector<PolicyChange> log;
    for (const BlockedChange& c : changes) {
      const std::string k = s_.key(kBlockedDir, c.name);
      if (c.guarded) compares.push_back(versionCompare(k, isBlocked(c.name)));
      ops.push_back(c.listed ? putOp(k, "") : deleteOp(k));
      intended.emplace_back(k, c.listed ? std::optional<std::string>("") : std::nullopt);
      log.push_back({PolicyChange::Kind::Blocked, c.name, c.listed, {}});
    }
    return done(compares, ops, intended, std::move(log));
  }

  EditResult commitExpiry(const std::vector<ExpiryChange>& changes, const ExpiryView&) override {
    std::vector<std::string> compares, ops;
    Intended intended;
    std::vector<PolicyChange> log;
    for (const ExpiryChange& c : changes) {
      const std::string k = s_.key(kExpiryDir, c.name);
      if (c.guarded) {
        const std::string date = getExpiryDateStr(c.name);
        compares.push_back(versionCompare(k, !date.empty()));
        if (c.checked && !date.empty()) compares.push_back(valueCompare(k, date));
      }
      ops.push_back(c.date.empty() ? deleteOp(k) : putOp(k, c.date));
      intended.emplace_back(k, c.date.empty() ? std::nullopt : std::optional<std::string>(c.date));
      log.push_back({PolicyChange::Kind::Expiry, c.name, !c.date.empty(), c.date});
    }
    return done(compares, ops, intended, std::move(log));
  }

  EditResult commitUsers(const std::vector<UserChange>& changes, std::optional<bool> usersOnly, const UsersView&,
                         bool) override {
    std::vector<std::string> ops;
    Intended intended;
    std::vector<PolicyChange> log;
    for (const UserChange& c : changes) {
      const std::string k = s_.key(kUsersDir, c.name);
      std::string record = c.user ? userRecordText(*c.user) : std::string();
      ops.push_back(c.user ? putOp(k, record) : deleteOp(k));
      intended.emplace_back(k, c.user ? std::optional<std::string>(record) : std::nullopt);
      log.push_back({PolicyChange::Kind::User, c.name, c.user != nullptr, std::move(record)});
    }
    if (usersOnly) {
      const std::string k = s_.settings().prefix + std::string(kUsersOnlyKey);
      const std::string v = *usersOnly ? "true" : "false";
      ops.push_back(putOp(k, v));
      intended.emplace_back(k, v);
      log.push_back({PolicyChange::Kind::UsersOnly, {}, *usersOnly, {}});
    }
    return done({}, ops, intended, std::move(log));
  }

  std::size_t mostChangesAtOnce() const override { return kTxnOps; }

  EditResult commitAllowlistOnly(bool on) override {
    const std::string k = s_.settings().prefix + std::string(kSettingsKey);
    return done({}, {putOp(k, on ? "true" : "false")}, {{k, std::string(on ? "true" : "false")}},
                {{PolicyChange::Kind::AllowlistOnly, {}, on, {}}});
  }

 protected:
  void noImage() override { s_.reload(); }
  void beforeLoad(PolicyCollection c, PolicyImage& img) override { s_.edits_.patch(c, img); }

 private:
  using Intended = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EditResult done(const std::vector<std::string>& compares, const std::vector<std::string>& ops,
                  const Intended& intended, std::vector<PolicyChange> log) {
    std::int64_t revision = 0;
    EditResult r = s_.runTxn(compares, ops, intended, revision);
    if (r) {
      s_.edits_.record(revision, std::move(log));
      s_.snapshotDue();
    }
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
  // Edits answered while this read runs are kept to be added to it.
  edits_.begin();
  struct Forget {
    EditLog& log;
    ~Forget() { log.end(); }
  } forget{edits_};
  PolicyImage img;
  std::size_t skipped = 0;
  std::int64_t rev = 0;
  std::set<std::string> instances;
  std::map<std::string, std::string> liveSummaries, seenNames;
  const std::string instanceKeys = settings_.prefix + std::string(kInstancesDir);
  const std::string zoneKey = settings_.prefix + std::string(kTimeZoneKey);
  const std::string hooksKey = settings_.prefix + std::string(kWebhooksKey);
  const std::string tokenKeys = settings_.prefix + std::string(kTokensDir);
  std::optional<std::string> zone, webhooks;
  std::vector<std::pair<std::string, std::string>> apiTokens;
  const auto t0 = Clock::now();
  // The revision first (from one small key), then the block list, the
  // expiry list and the rest of the prefix read side by side at it: the
  // images of the two lists are filled by one thread each.
  const std::string settingsKey = settings_.prefix + std::string(kSettingsKey);
  EtcdReply r = client_.call("/v3/kv/range", rangeBody({.key = settingsKey}), kCallTimeout);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  {
    RangePage first;
    if (!readRangeReply(r.body, 0, first, error)) {
      error = client_.currentEndpoint() + ": " + error;
      return false;
    }
    rev = first.revision;
  }
  const std::string& p = settings_.prefix;
  const std::string expiryFrom = p + std::string(kExpiryDir), expiryEnd = prefixEnd(expiryFrom);
  std::mutex restMu;
  auto collect = [&](std::vector<KeyValue>& page) {
    for (const KeyValue& kv : page) {
      if (kv.key.starts_with(instanceKeys)) {
        std::lock_guard lock(restMu);
        const std::string name = kv.key.substr(instanceKeys.size());
        const std::size_t slash = name.find('/');
        if (slash == std::string::npos)
          instances.insert(name);
        else if (slash > 0 && std::string_view(name).substr(slash) == kLiveSuffix)
          liveSummaries[name.substr(0, slash)] = kv.value;
        else if (slash > 0 && std::string_view(name).substr(slash) == kSeenSuffix && name.substr(0, slash) != settings_.instance)
          seenNames[name.substr(0, slash)] = kv.value;
      }
      if (kv.key == zoneKey) {
        std::lock_guard lock(restMu);
        zone = kv.value;
      }
      if (kv.key == hooksKey) {
        std::lock_guard lock(restMu);
        webhooks = kv.value;
      }
      if (kv.key.starts_with(tokenKeys)) {
        std::lock_guard lock(restMu);
        apiTokens.emplace_back(kv.key.substr(tokenKeys.size()), kv.value);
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
  const std::size_t nb = img.blockedCount(), ne = img.expiryCount(), nu = img.users.size();
  img.revision = rev;
  // The zone before the lists, so that no entry is judged in the old one
  // once the new policy is in force.
  onTimeZone(zone.has_value(), zone.value_or(""));
  notify::applyStoredWebhooks(webhooks.has_value(), webhooks.value_or(""));
  applyStoredApiTokens(apiTokens);
  setInstances(std::move(instances));
  live::peerSummaries(liveSummaries);
  activity::peerSeenAll(seenNames);
  keepReplacedFiles(img);
  // The three collections swapped in from the image (the watch is not
  // running meanwhile: this thread runs it).
  adapter_->putInForce(std::move(img));
  {
    std::lock_guard lock(mu_);
    sync_.readWhole(rev);
  }
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
  logLine("policy store: read " + std::to_string(nb) + " blocked names, " + std::to_string(ne) +
          " expiry entries" + (nu ? ", " + std::to_string(nu) + " users" : std::string()) + " at revision " + std::to_string(rev) + " from " + client_.currentEndpoint() + " in " +
          std::to_string(ms) + " ms" +
          (skipped ? " (" + std::to_string(skipped) + " unusable entries left out)" : std::string()));
  snapshotDue();
  if (!zone && !settings_.timeZone.empty()) offerTimeZone();
  return true;
}

void EtcdStore::onTimeZone(bool present, const std::string& value) {
  const std::string want = present ? trimSpace(value) : settings_.timeZone;
  const std::string was = expiryTimeZone();
  auto named = [](const std::string& z) { return z.empty() ? std::string("local time") : z; };
  if (present && !settings_.timeZone.empty() && want != settings_.timeZone && want != was) {
    logWarning("policy store: the fleet's time zone " + quote(want) + " (" + settings_.prefix +
               std::string(kTimeZoneKey) + ") differs from EXPIRY_TIMEZONE=" + quote(settings_.timeZone) +
               " of this host; the fleet's is used");
  }
  if (want == was) return;
  std::string error;
  if (!setExpiryTimeZone(want, error)) {
    logWarning("policy store: time zone " + quote(want) + (present ? " from etcd" : " from EXPIRY_TIMEZONE") +
               " not used (" + error + "); expiry dates stay in " + named(was));
    return;
  }
  logLine("policy store: expiry dates are reckoned in " + named(want) + (present ? " (the fleet's setting)" : ""));
}

bool EtcdStore::writeWebhooks(const std::string& was, const std::string& now, std::string& error) {
  const std::string k = settings_.prefix + std::string(kWebhooksKey);
  const std::string compare = was.empty() ? versionCompare(k, false) : valueCompare(k, was);
  EtcdReply r = client_.call("/v3/kv/txn", txnBody({compare}, {putOp(k, now)}), kEditCallTimeout, false);
  bool succeeded = false;
  if (!r.ok) {
    error = r.uncertain ? "etcd did not confirm the change; reload the list before trying again"
                        : "The policy store is unavailable (" + r.error + ")";
    return false;
  }
  if (!txnOutcome(r.body, succeeded, error)) return false;
  if (!succeeded) error = "The webhooks were changed meanwhile (by another instance); reload and try again";
  return succeeded;
}

bool EtcdStore::writeApiToken(const std::string& name, const std::string* record, bool mustBeNew,
                              std::string& error) {
  const std::string k = key(kTokensDir, name);
  std::vector<std::string> compares;
  if (mustBeNew) compares.push_back(versionCompare(k, false));
  EtcdReply r = client_.call("/v3/kv/txn", txnBody(compares, {record ? putOp(k, *record) : deleteOp(k)}),
                             kEditCallTimeout, false);
  bool succeeded = false;
  if (!r.ok) {
    error = r.uncertain ? "etcd did not confirm the change; list the tokens before trying again"
                        : "The policy store is unavailable (" + r.error + ")";
    return false;
  }
  if (!txnOutcome(r.body, succeeded, error)) return false;
  if (!succeeded) error = "Token already exists (made on another instance)";
  return succeeded;
}

void EtcdStore::offerTimeZone() {
  const std::string k = settings_.prefix + std::string(kTimeZoneKey);
  EtcdReply r = client_.call("/v3/kv/txn", txnBody({versionCompare(k, false)}, {putOp(k, settings_.timeZone)}),
                             kEditCallTimeout);
  bool succeeded = false;
  std::string error;
  if (r.ok && txnOutcome(r.body, succeeded, error)) {
    if (succeeded) logLine("policy store: wrote EXPIRY_TIMEZONE=" + settings_.timeZone + " to " + k + " for the fleet");
    return;  // else another host wrote one first: the watch brings it
  }
  logWarning("policy store: could not write the time zone to " + k + " (" + (r.ok ? error : r.error) +
             "); written at the next whole read");
}

void EtcdStore::setConnected(bool on, const std::string& why) {
  watchUp_ = on;
  publishConnected(why);
}

void EtcdStore::setReadable(bool ok, const std::string& why) {
  if (readsFail_.exchange(!ok) == !ok) return;
  publishConnected(why);
}

void EtcdStore::publishConnected(const std::string& why) {
  std::lock_guard lock(stateMu_);
  const bool on = watchUp_ && !readsFail_;
  if (connected_.exchange(on) == on) return;
  if (on)
    logWarning("policy store: connected to etcd at " + client_.currentEndpoint());
  else
    logWarning("policy store: disconnected from etcd (" + why + "); the hook answers from the policy in memory");
  // The first connection is no news; a return after a loss is.
  static bool lost = false;  // under stateMu_; one store serves the process
  if (on && !lost) return;
  lost = !on;
  notify::raise({on ? notify::Event::StoreBack : notify::Event::StoreLost, {}, {}, -1,
                 on ? "Policy store back: connected to etcd"
                    : "Policy store lost: etcd unreachable (" + why + "); the hook answers from the policy in memory"});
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
    logWarning("policy store: etcd unreachable at start (" + firstError_ +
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
    // A read asked for meanwhile is this read (it begins after the request).
    const bool asked = resyncWanted_.exchange(false);
    if (needFull || asked) {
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
      sync_.newStream();
      from = sync_.resumeFrom();
    }
    bj::object create;
    create["key"] = base64Encode(settings_.prefix);
    create["range_end"] = base64Encode(prefixEnd(settings_.prefix));
    create["start_revision"] = std::to_string(from);
    create["progress_notify"] = true;
    bj::object watch;
    watch["create_request"] = std::move(create);
    const std::string body = jsonBody(watch);
    WatchStep ended;  // the step that ended the stream, if a message did
    bool created = false;
    EtcdReply r = client_.stream(
        "/v3/watch", body,
        [&](const bj::value& msg) {
          try {
            return onWatchMessage(readWatchMessage(msg), created, backoff, ended);
          } catch (const std::exception& e) {
            ended.what = WatchStep::Do::Reconnect;
            ended.why = std::string("following the watch failed: ") + e.what();
            return false;
          }
        },
        cut_, milliseconds(1000), settings_.watchRenew);
    if (stopping_) break;
    if (r.renewed && ended.what == WatchStep::Do::Nothing && !resyncWanted_.load()) {
      // Quiet for long: set up again from where it was, before a proxy in
      // front of etcd cuts it as idle. Not a loss of the connection.
      debugLine("policy store: the watch was quiet for " + std::to_string(settings_.watchRenew.count()) +
                " s; set up again from revision " + std::to_string(appliedRevision() + 1));
      continue;
    }
    if (ended.what == WatchStep::Do::ReadWhole) {
      const std::string line = "policy store: " + ended.why + "; reading the whole policy again";
      if (ended.warn) logWarning(line);
      else logLine(line);
      needFull = true;
      continue;
    }
    if (resyncWanted_.load()) {
      needFull = true;
      continue;
    }
    ++reconnects_;
    std::string why = ended.what == WatchStep::Do::Reconnect ? ended.why
                      : r.error.empty()                     ? "watch ended"
                                                            : r.error;
    if (ended.warn) {
      logWarning("policy store: " + client_.currentEndpoint() + ": " + ended.why + "; watching again");
    } else if (r.badReply) {
      logWarning("policy store: " + r.error + "; watching again");
    }
    setConnected(false, why);
    if (!created || ended.what == WatchStep::Do::Reconnect || r.badReply) {
      pause(backoff);
      backoff = std::min(backoff * 2, milliseconds(2000));
    }
    debugLine("policy store: watching again from revision " + std::to_string(appliedRevision() + 1));
  }
}

bool EtcdStore::onWatchMessage(const WatchMessage& m, bool& created, milliseconds& backoff, WatchStep& ended) {
  WatchStep step;
  {
    std::lock_guard lock(mu_);
    step = sync_.onMessage(m);
  }
  if (step.created) {
    created = true;
    backoff = milliseconds(200);
    setConnected(true, "");
  }
  switch (step.what) {
    case WatchStep::Do::Nothing: break;
    case WatchStep::Do::Apply:
    case WatchStep::Do::Advance: {
      if (step.what == WatchStep::Do::Apply) applyEvents(m.events);
      std::lock_guard lock(mu_);
      sync_.advance(step.revision);
      break;
    }
    case WatchStep::Do::ReadWhole:
    case WatchStep::Do::Reconnect: ended = std::move(step); return false;
  }
  return !cut_.load();
}

void EtcdStore::applyEvents(const std::vector<WatchEvent>& events) {
  std::vector<PolicyChange> changes;
  for (const WatchEvent& e : events) {
    if (e.key.compare(0, settings_.prefix.size(), settings_.prefix) == 0) {
      onFleetKey(e.key.substr(settings_.prefix.size()), e.present, e.value);
      if (std::string_view(e.key).substr(settings_.prefix.size()) == kTimeZoneKey) onTimeZone(e.present, e.value);
      if (std::string_view(e.key).substr(settings_.prefix.size()) == kWebhooksKey)
        notify::applyStoredWebhooks(e.present, e.value);
      if (std::string_view(e.key).substr(settings_.prefix.size()).starts_with(kTokensDir))
        applyStoredApiToken(e.key.substr(settings_.prefix.size() + kTokensDir.size()), e.present, e.value);
    }
    PolicyChange c;
    if (keyChange(e.key, settings_.prefix, e.present, e.value, c)) changes.push_back(std::move(c));
  }
  if (!changes.empty() && !applyChanges(changes)) {
    logLine("policy store: left out unusable entries (a name with spaces around or beginning with \"#\", "
            "or a date that is not DD-MM-YYYY)");
  }
  if (!changes.empty()) snapshotDue();
}

// A member that stops answering (a stopped process, a cut network) can keep
// a watch's connection open and silent, and one that lost its quorum keeps
// it open for a while too. Every second the latest change under the prefix
// is asked of any member (a read that needs the quorum): no answer within
// the silence limit means etcd is out of reach for edits, shown as
// disconnected until a read is answered again. Every second look, a change
// the watch has still not delivered since the look before means the watch
// is stuck, and it is set up again.
void EtcdStore::guardLoop() {
  // One key, read through the quorum: cheap whatever the policy's size.
  const std::string quorumRead = rangeBody({.key = settings_.prefix, .keysOnly = true});
  // The newest change under the prefix (etcd sorts the whole range for it).
  const std::string end = prefixEnd(settings_.prefix);
  const std::string latestChange =
      rangeBody({.key = settings_.prefix, .end = end, .limit = 1, .keysOnly = true, .newestChangeFirst = true});
  std::int64_t pending = 0;  // a change seen at the last look and not yet delivered
  bool second = false;
  while (!stopping_) {
    pause(kGuardEvery);
    if (stopping_) break;
    if (!watchUp_) {
      pending = 0;
      setReadable(true, "");
      continue;
    }
    EtcdReply r = client_.call("/v3/kv/range", quorumRead, kGuardReadWithin);
    if (stopping_) break;
    if (!r.ok) {
      setReadable(false, "no member answers a read: " + r.error);
      continue;
    }
    setReadable(true, "");
    WatchStep back;
    {
      std::lock_guard lock(mu_);
      back = sync_.onCurrentRevision(headerRevision(r.body));
    }
    if (back.what == WatchStep::Do::ReadWhole) {
      logWarning("policy store: " + client_.currentEndpoint() + ": " + back.why + "; reading the whole policy again");
      pending = 0;
      resyncWanted_ = true;
      cut_ = true;
      sleepCv_.notify_all();
      continue;
    }
    second = !second;
    if (!second) continue;
    r = client_.call("/v3/kv/range", latestChange, kGuardLatestWithin);
    if (!r.ok || stopping_) continue;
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
  return sync_.applied();
}

namespace {

// Whether etcd holds each key as `intended` says (a read-only transaction of
// one range a key, so all are read at one revision). False when it could not
// be read; `holds` and `revision` (the revision read at) otherwise.
bool readBack(EtcdClient& client, const std::vector<std::pair<std::string, std::optional<std::string>>>& intended,
              milliseconds timeout, bool& holds, std::int64_t& revision, std::string& error) {
  std::vector<std::string> ranges;
  for (const auto& [k, v] : intended) ranges.push_back(rangeOp(k));
  EtcdReply r = client.call("/v3/kv/txn", txnBody({}, ranges), timeout);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  bool succeeded = false;
  if (!txnOutcome(r.body, succeeded, error)) return false;
  const bj::object* o = r.body.if_object();
  auto it = o->find("responses");
  const bj::array* responses = it != o->end() ? it->value().if_array() : nullptr;
  if (!succeeded || !responses || responses->size() != intended.size()) {
    error = "a read-back reply of another shape";
    return false;
  }
  holds = true;
  revision = headerRevision(r.body);
  for (std::size_t i = 0; i < intended.size(); ++i) {
    const bj::object* ro = (*responses)[i].if_object();
    auto rr = ro ? ro->find("response_range") : nullptr;
    if (!ro || rr == ro->end()) {
      error = "a read-back reply of another shape";
      return false;
    }
    RangePage page;
    bj::value withHeader = rr->value();
    if (bj::object* wo = withHeader.if_object(); wo && !wo->contains("header")) (*wo)["header"] = (*o).at("header");
    if (!readRangeReply(withHeader, 1, page, error)) return false;
    const auto& want = intended[i].second;
    const bool present = !page.kvs.empty();
    if (present != want.has_value() || (present && page.kvs[0].value != *want)) holds = false;
  }
  return true;
}

}  // namespace

EditResult EtcdStore::runTxn(const std::vector<std::string>& compares, const std::vector<std::string>& ops,
                             const std::vector<std::pair<std::string, std::optional<std::string>>>& intended,
                             std::int64_t& revision) {
  // etcd takes at most kTxnOps operations in one transaction.
  if (ops.size() > kTxnOps || compares.size() > kTxnOps) {
    return {EditStatus::Failed, "more than " + std::to_string(kTxnOps) + " changes at once"};
  }
  const auto started = Clock::now();
  // Edits that waited in line while an attempt found etcd out of reach (a
  // burst during a quorum loss) answer at once, instead of each batch taking
  // its full time in turn; so do new ones for a while once etcd is seen out
  // of reach by the watch or the guard's reads too.
  if (const Clock::rep last = lastUnavailable_.load(); last != 0) {
    const Clock::time_point seen{Clock::duration(last)};
    const Clock::time_point queued = batchQueuedAt();
    const bool waitedThrough = queued != Clock::time_point{} && queued <= seen;
    if ((waitedThrough || !connected_) && started - seen < kUnavailableHold) {
      ++editFailures_;
      return {EditStatus::Unavailable, std::string(kStoreUnavailable)};
    }
  }
  struct MarkUnavailable {
    EtcdStore& s;
    EditResult& r;
    ~MarkUnavailable() {
      if (r.status == EditStatus::Unavailable) s.lastUnavailable_ = Clock::now().time_since_epoch().count();
    }
  };
  EditResult result;
  MarkUnavailable mark{*this, result};
  result = commitTxn(compares, ops, intended, revision, started);
  return result;
}

EditResult EtcdStore::commitTxn(const std::vector<std::string>& compares, const std::vector<std::string>& ops,
                                const std::vector<std::pair<std::string, std::optional<std::string>>>& intended,
                                std::int64_t& revision, Clock::time_point started) {
  // Not sent again to another member once one may have carried it out: a
  // rename done twice would be refused the second time.
  const std::string body = txnBody(compares, ops);
  EtcdReply r = client_.call("/v3/kv/txn", body, kEditCallTimeout, false);
  auto left = [&] { return kEditAnswerWithin - std::chrono::duration_cast<milliseconds>(Clock::now() - started); };
  if (!r.ok && r.uncertain && !intended.empty()) {
    // The outcome is read from etcd instead, within the edit's time.
    bool holds = false, read = false;
    std::string why;
    if (left().count() > 100) read = readBack(client_, intended, left(), holds, revision, why);
    if (read && holds) {
      logWarning("policy store: edit's reply lost (" + r.error + "); etcd holds it: answered as done");
      return {};
    }
    // Not done when read (a member that died with the connection open, say):
    // sent once more, to the member that answered the read. Should the first
    // one still be committed later, it changes nothing: a put or delete is
    // the same twice, and a rename's guard no longer holds.
    EtcdReply again;
    if (read && left().count() > 100) again = client_.call("/v3/kv/txn", body, left(), false);
    if (!again.ok) {
      ++editFailures_;
      logWarning("policy store: edit failed: " + r.error +
                 (!read ? "; its outcome could not be read: " + why
                        : "; etcd does not hold it" + (again.error.empty() ? std::string() : " (" + again.error + ")")));
      return {EditStatus::Unavailable, std::string(kStoreUnavailable)};
    }
    r = std::move(again);
  }
  if (!r.ok) {
    ++editFailures_;
    logWarning("policy store: edit failed: " + r.error);
    if (r.unreachable) return {EditStatus::Unavailable, std::string(kStoreUnavailable)};
    return {EditStatus::Failed, r.error};
  }
  bool succeeded = false;
  std::string error;
  if (!txnOutcome(r.body, succeeded, error)) {
    // Neither a commit nor a refusal: nothing is put in force here; a change
    // etcd did make comes back through the watch.
    ++editFailures_;
    logWarning("policy store: edit failed: " + client_.currentEndpoint() + ": " + error);
    return {EditStatus::Failed, error};
  }
  if (!succeeded && !compares.empty()) {
    // Another host changed one of the names first.
    return {EditStatus::Refused, std::string(kChangedElsewhere)};
  }
  if (!succeeded) {
    ++editFailures_;
    logWarning("policy store: edit failed: " + client_.currentEndpoint() + ": etcd did not commit a transaction that cannot fail");
    return {EditStatus::Failed, "etcd did not commit the edit"};
  }
  revision = headerRevision(r.body);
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
