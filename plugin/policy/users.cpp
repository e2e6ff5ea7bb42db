// The users in memory: the owner (table, lock, edit queue, the users-only
// switch), the hook's check of a user, the listing and the edits, the
// tokens, and the changes a store brings from elsewhere.
//
// The token digest is taken with OpenSSL's SHA-256 on a context on the
// stack: the EVP interface would allocate a context per call, and the hook
// allocates nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>

#include "plugin/base/clock.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/siphash.h"
#include "plugin/base/text.h"
#include "plugin/policy/lists.h"
#include "plugin/policy/policy.h"

namespace orvane {

namespace pd = policy_detail;

namespace policy_detail {

namespace {

void digestOf(std::string_view token, unsigned char out[32]) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, token.data(), token.size());
  SHA256_Final(out, &ctx);
  // The context buffers input that does not fill a 64-byte block, so it can still hold the whole
  // of a 43-character token; it is wiped before the stack is reused.
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// Whether two buffers of `words` 8-byte words are equal, in a time that does
// not depend on where they differ.
bool sameWords(const unsigned char* a, const unsigned char* b, std::size_t words) {
  // Differences are gathered with OR and looked at once after the loop. memcpy reads the words
  // because the buffers need not be aligned to 8 bytes.
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    diff |= x ^ y;
  }
  return diff == 0;
}

// The key of the hash that names a token in the digest cache below: 16 bytes
// of the kernel's random source, read once at start (before any thread
// checks a token) and only read afterwards. Without it (the source failed)
// nothing is cached and every check takes the SHA-256.
struct TokenHashKey {
  // A constant of the namespace is built from this, so `ready` is settled before main starts;
  // DigestCache::digest looks at it before it uses the bytes.
  unsigned char bytes[16] = {};
  bool ready = false;

  TokenHashKey() {
    std::size_t got = 0;
    while (got < sizeof bytes) {
      // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from
      // `got`. Any other failure returns with `ready` still false.
      const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      got += static_cast<std::size_t>(r);
    }
    ready = true;
  }
};

const TokenHashKey tokenHashKey;

// The digests of the tokens a thread checked last. frpc sends the same token
// at every call, so a check usually costs a SipHash (a few hundred
// instructions) instead of a SHA-256 (about 2,000). No token is kept: a slot
// holds the 128-bit SipHash-2-4 of the token under the process's random key,
// with the token's SHA-256 digest. Without the key the hash tells nothing of
// the token, and no two tokens can be made to share one. The slot is chosen
// by the hash and its 16 bytes are compared without an early exit, so the
// time of a check tells at most whether that very token was checked on this
// thread before. As the digest of a text never changes, no slot goes stale.
// Fixed size, so the hook allocates nothing.
class DigestCache {
 public:
  static constexpr std::size_t kSlots = 64;

  // Gives the same digest as digestOf on every path; only the cost differs. Two tokens that fall
  // on one slot just replace each other, which costs a SHA-256 each time they alternate.
  void digest(std::string_view token, unsigned char out[32]) {
    if (!tokenHashKey.ready) {
      digestOf(token, out);
      return;
    }
    unsigned char h[16];
    sipHash128(tokenHashKey.bytes, token.data(), token.size(), h);
    // The first 8 bytes of the hash pick the slot and all 16 are compared, so a token that shares
    // only the slot is a miss.
    std::uint64_t pick;
    std::memcpy(&pick, h, sizeof pick);
    Slot& s = slots_[pick % kSlots];
    // `used` keeps an untouched slot, whose hash is all zeros, from being taken for a stored one.
    if (s.used && sameWords(s.hash, h, sizeof h / 8)) {
      std::memcpy(out, s.digest, sizeof s.digest);
      return;
    }
    digestOf(token, out);
    std::memcpy(s.hash, h, sizeof h);
    s.used = true;
    std::memcpy(s.digest, out, sizeof s.digest);
  }

 private:
  struct Slot {
    unsigned char hash[16];
    unsigned char digest[32];
    bool used;
  };
  Slot slots_[kSlots];
};

// constinit makes the zeroed slots part of the thread's initial image: no constructor runs and
// nothing is allocated at first use. With 49 bytes a slot, the 64 slots take 3,136 bytes in each
// thread. As no other thread sees them, they need no lock.
thread_local constinit DigestCache digestCache{};

// Only `a` is folded, so `lowerB` must already be in lower case; a list item with a capital would
// never match. The lists made by patchOf and by the file reader meet this, as normalDomain and
// normalSubdomain lower them.
bool sameAsciiFolded(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerB[i]) return false;
  }
  return true;
}

bool listedFolded(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& item : list)
    if (sameAsciiFolded(v, item)) return true;
  return false;
}

// The limits of one proxy request, in the order ports, domains, subdomains; the first one broken
// is the answer. An empty list in the record means no limit of that sort.
UserDecision limitOf(const UserRecord& u, const UserAsk& a) {
  // Port limits concern tcp and udp alone. With ports 6000-6010 a tcp proxy asking for 6010 passes
  // and 6011 is refused; a request with no remote port, or with port 0, is refused too, since no
  // range can be shown to hold it.
  if (!u.ports.empty() && (a.proxyType == "tcp" || a.proxyType == "udp")) {
    bool inside = false;
    if (a.hasRemotePort && a.remotePort > 0 && a.remotePort <= 65535) {
      for (const PortRange& r : u.ports) {
        if (a.remotePort >= r.lo && a.remotePort <= r.hi) {
          inside = true;
          break;
        }
      }
    }
    if (!inside) return UserDecision::PortNotAllowed;
  }
  if (!u.domains.empty()) {
    // On overflow the request had more domains than `a` holds, so those left out cannot be checked
    // and the whole request is refused.
    if (a.domainsOverflow) return UserDecision::DomainNotAllowed;
    for (std::size_t i = 0; i < a.domainCount; ++i)
      if (!listedFolded(u.domains, a.domains[i])) return UserDecision::DomainNotAllowed;
  }
  if (!u.subdomains.empty() && !a.subdomain.empty() && !listedFolded(u.subdomains, a.subdomain))
    return UserDecision::SubdomainNotAllowed;
  return UserDecision::Allow;
}

}  // namespace

// 32 bytes of the kernel's random source as base64url without padding (43
// characters). False when the source fails.
bool newToken(std::string& token) {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t r = ::getrandom(raw + got, sizeof raw - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  token.clear();
  std::uint32_t bits = 0;
  int have = 0;
  for (unsigned char b : raw) {
    // At most 4 bits are left over when a byte comes in, so 12 bits matter at a time; older ones
    // shifted out of the top of `bits` have already been written.
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 6) {
      have -= 6;
      token += kAlphabet[(bits >> have) & 63];
    }
  }
  // 32 bytes are 256 bits: 42 characters take 252 of them, and the last 4 are shifted left by 2 to
  // fill the 43rd.
  if (have > 0) token += kAlphabet[(bits << (6 - have)) & 63];
  OPENSSL_cleanse(raw, sizeof raw);
  return true;
}

UsersOwner& usersList() {
  static UsersOwner o;
  return o;
}

// A field that is not set in the patch leaves the record's value alone; a field set to an empty
// list replaces it, which lifts that limit.
void UsersOwner::Patch::applyTo(UserRecord& u) const {
  if (disabled) u.disabled = *disabled;
  if (expiry) u.expiry = *expiry;
  if (ports) u.ports = *ports;
  if (domains) u.domains = *domains;
  if (subdomains) u.subdomains = *subdomains;
  if (note) u.note = *note;
}

// The queue hands its edits to runBatch in batches; the second function passes the queue's idle
// moments on to the store.
UsersOwner::UsersOwner()
    : queue_([this](std::vector<Edit*>& b) { runBatch(b); }, [] { store().idle(PolicyCollection::Users); }) {}

// The users as they will be once `d_` is applied, for a store that writes the whole set, without
// copying the table. It holds references, so it may not outlive the table and delta it was made
// from, and `count` must be the size after the merge.
class UsersOwner::After final : public UsersView {
 public:
  After(const Table& t, const Table::Delta& d, std::size_t count) : t_(t), d_(d), count_(count) {}
  std::size_t size() const override { return count_; }
  void forEach(const std::function<void(std::string_view, const UserRecord&)>& f) const override {
    t_.forEachMerged(d_, [&](std::string_view n, const UserPtr& u) { f(n, *u); });
  }

 private:
  const Table& t_;
  const Table::Delta& d_;
  std::size_t count_;
};

void UsersOwner::setOn(bool on) {
  // The exchange gives the old value, so the change is announced only when the switch really
  // moved.
  const bool was = on_.exchange(on, std::memory_order_acq_rel);
  refreshActive();
  if (was != on) changedInForce(PolicyCollection::Users);
}

// Replaces all the users at once. The caller must hold the exclusive use of the queue, as
// loadAtStart and reload do.
void UsersOwner::putInPlace(UserEntries& e, bool on) {
  // finishUserEntries sorts the entries by name and drops duplicates and bad names; it is skipped
  // for entries already marked ready.
  if (!e.ready) finishUserEntries(e);
  Table fresh = e.size() == 0 ? Table() : Table::adopt(std::move(e.text), std::move(e.refs), std::move(e.values));
  {
    std::unique_lock lock(mu_);
    // The new table is built before the lock is taken, and the old one goes into `fresh`, which is
    // destroyed when the function ends. Readers therefore wait for the swap alone, not for
    // building or freeing a large table.
    std::swap(table_, fresh);
  }
  // What was loaded replaces everything, so edits still waiting for settle() are dropped; applied
  // later, they would overwrite newer values.
  Table::Delta().swap(unapplied_);
  unappliedOn_.reset();
  setOn(on);
  changedInForce(PolicyCollection::Users);
}

void UsersOwner::loadAtStart() {
  ExclusiveUse use(queue_);
  UserEntries e;
  bool on = false;
  LoadResult r = store().loadUsers(true, e, on);
  for (const std::string& w : r.warnings) logWarning(w);
  putInPlace(e, on);
}

LoadReport UsersOwner::reload() {
  ExclusiveUse use(queue_);
  const std::size_t had = table_.size();
  // The load starts from the switch now in force, and `on` reaches on_ only through putInPlace, so
  // a load that is kept changes nothing.
  bool on = on_.load();
  UserEntries e;
  LoadResult r = store().loadUsers(false, e, on);
  for (const std::string& w : r.warnings) logWarning(w);
  const std::string onText = on_.load() ? "on" : "off";
  // Nothing stored, nothing in memory and the switch off is an ordinary state, so it is reported
  // without the failure flag that the next case carries.
  if (r.kept && r.missing && had == 0 && !on_.load()) {
    return {"reload: no users at " + r.from + "; there are none"};
  }
  if (r.kept) {
    try {
      // The users in memory stay, so this is a chance to put in force edits that were saved but
      // not applied. If it fails they remain waiting, and the report is the same.
      settle();
    } catch (...) {
    }
    return {"reload: kept the users (" + std::to_string(had) + " users, users-only " + onText + "): " + r.why, false};
  }
  putInPlace(e, on);
  return {"reload: users from " + r.from + ": " + std::to_string(table_.size()) + " users, users-only " +
          (on ? "on" : "off")};
}

void UsersOwner::applyDelta(const Table::Delta& delta) {
  // The plan is made before the exclusive lock is taken, so readers are held up only while it is
  // applied. The table cannot change in between, because those who change it hold the queue.
  Table::Plan plan = table_.plan(delta);
  {
    std::unique_lock lock(mu_);
    table_.apply(plan, delta);
  }
  changedInForce(PolicyCollection::Users);
}

// Puts in force what commitBatch saved but could not apply. Each part is cleared only after it has
// been applied, so an exception leaves it for the next try.
void UsersOwner::settle() {
  if (unapplied_.empty() && !unappliedOn_) return;
  if (!unapplied_.empty()) applyDelta(unapplied_);
  Table::Delta().swap(unapplied_);
  if (unappliedOn_) setOn(*unappliedOn_);
  unappliedOn_.reset();
  refreshActive();
}

// Changes that are already stored elsewhere: they go into memory without a commit. A null user
// means removal, and of several changes to one name the last wins.
void UsersOwner::apply(const std::vector<UserChange>& changes) {
  std::map<std::string, std::optional<UserPtr>, std::less<>> after;
  for (const UserChange& c : changes) {
    if (!validUserName(c.name)) continue;
    after[c.name] = c.user ? std::optional<UserPtr>(c.user) : std::nullopt;
  }
  ExclusiveUse use(queue_);
  // A waiting edit of a name that changes here is older than this change. It is dropped first, or
  // a later settle() would put the old value back.
  std::erase_if(unapplied_, [&](const auto& n) { return after.contains(n.first); });
  try {
    settle();
  } catch (...) {
  }
  // Taken from the map, the delta is in name order with each name once, as is the one commitBatch
  // builds.
  Table::Delta delta(after.begin(), after.end());
  applyDelta(delta);
  refreshActive();
}

void UsersOwner::applyOnly(bool on) {
  ExclusiveUse use(queue_);
  // The value given here is newer than a waiting switch, which would otherwise undo it at the next
  // settle().
  unappliedOn_.reset();
  setOn(on);
}

EditResult UsersOwner::writeWhole(PolicyStore& s) {
  ExclusiveUse use(queue_);
  try {
    settle();
  } catch (...) {
  }
  Table::Delta none;
  // No changes and an empty delta: the view is simply the present table, so `s` is given the full
  // set of users and the switch.
  return s.commitUsers({}, std::nullopt, After(table_, none, table_.size()), on_.load());
}

void UsersOwner::reset() {
  ExclusiveUse use(queue_);
  Table empty;
  {
    std::unique_lock lock(mu_);
    std::swap(table_, empty);
  }
  Table::Delta().swap(unapplied_);
  unappliedOn_.reset();
  setOn(false);
  changedInForce(PolicyCollection::Users);
}

void UsersOwner::runBatch(std::vector<Edit*>& batch) {
  // Each edit changes one user, or the switch.
  const std::size_t most = store().mostChangesAtOnce();
  if (most > 1 && batch.size() + 1 > most) {
    const std::size_t step = most - 1;
    for (std::size_t i = 0; i < batch.size(); i += step) {
      std::vector<Edit*> part(batch.begin() + i, batch.begin() + std::min(batch.size(), i + step));
      commitBatch(part);
    }
    return;
  }
  commitBatch(batch);
}

// Works out the outcome of a batch without touching the table, commits it to the store once, and
// only then changes memory. Every edit gets its own answer, and one that is refused does not hold
// back the others.
void UsersOwner::commitBatch(std::vector<Edit*>& batch) {
  // Left-over edits come first, since the checks below compare with table_. If this throws,
  // nothing of the batch has been written.
  settle();
  std::map<std::string, std::optional<UserPtr>, std::less<>> after;
  std::optional<bool> flag;
  // The user as the earlier edits of this batch leave it, else as in the table. So Add, Update and
  // Remove of one new name in a single batch are all accepted, and a second Add is refused.
  auto current = [&](const std::string& n) -> UserPtr {
    auto it = after.find(n);
    if (it != after.end()) return it->second.value_or(nullptr);
    const UserPtr* p = table_.find(n);
    return p ? *p : nullptr;
  };
  std::vector<Edit*> accepted;
  for (Edit* e : batch) {
    if (e->kind == Edit::Kind::Switch) {
      // Of several switches in a batch the last one counts, though all are accepted.
      flag = e->on;
      accepted.push_back(e);
      continue;
    }
    UserPtr cur = current(e->name);
    if (e->kind == Edit::Kind::Add && cur) {
      e->answer({EditStatus::Refused, {}}, "User already exists");
      continue;
    }
    if (e->kind != Edit::Kind::Add && !cur) {
      e->answer({EditStatus::Refused, {}}, "Unknown user");
      continue;
    }
    switch (e->kind) {
      case Edit::Kind::Add: {
        auto u = std::make_shared<UserRecord>();
        e->patch.applyTo(*u);
        u->tokenDigest = e->digest;
        u->hasToken = true;
        after[e->name] = UserPtr(std::move(u));
        break;
      }
      case Edit::Kind::Update: {
        // The change is made on a copy: the record in the table is shared with readers and must
        // not change under them, nor before the store has accepted the edit.
        auto u = std::make_shared<UserRecord>(*cur);
        e->patch.applyTo(*u);
        after[e->name] = UserPtr(std::move(u));
        break;
      }
      case Edit::Kind::Rotate: {
        auto u = std::make_shared<UserRecord>(*cur);
        u->tokenDigest = e->digest;
        u->hasToken = true;
        after[e->name] = UserPtr(std::move(u));
        break;
      }
      case Edit::Kind::Remove: after[e->name] = std::nullopt; break;
      case Edit::Kind::Switch: break;
    }
    accepted.push_back(e);
  }
  if (accepted.empty()) return;

  Table::Delta delta;
  std::vector<UserChange> changes;
  delta.reserve(after.size());
  changes.reserve(after.size());
  // Counted from the table, not from the edits: with 10 users, adding one and removing another
  // gives 10. Replacing a user changes nothing, nor does a name both added and removed within the
  // batch.
  std::size_t count = table_.size();
  for (auto& [name, v] : after) {
    const bool was = table_.contains(name);
    if (v && !was) ++count;
    if (!v && was) --count;
    changes.push_back({name, v.value_or(nullptr)});
    delta.emplace_back(name, v);
  }
  const bool onAfter = flag.value_or(on_.load());
  PolicyStore& s = store();
  EditResult r = s.commitUsers(changes, flag, After(table_, delta, count), onAfter);
  metrics::countSave(collectionLabel(PolicyCollection::Users), static_cast<bool>(r));
  // The accepted edits were one commit, so they share its failure. Neither the table nor the
  // switch has been touched yet.
  if (!r) {
    std::vector<std::string> ops;
    for (Edit* e : accepted) {
      switch (e->kind) {
        case Edit::Kind::Add: ops.push_back("add user " + quote(e->name)); break;
        case Edit::Kind::Update: ops.push_back("update user " + quote(e->name)); break;
        case Edit::Kind::Rotate: ops.push_back("new token for user " + quote(e->name)); break;
        case Edit::Kind::Remove: ops.push_back("remove user " + quote(e->name)); break;
        case Edit::Kind::Switch: ops.push_back(std::string("set usersOnly ") + (e->on ? "true" : "false")); break;
      }
    }
    logFailedSave(s.where(PolicyCollection::Users), ops, r.error);
    for (Edit* e : accepted) e->answer(r);
    return;
  }
  // From here the edits are in the store, so an exception must not be answered as a failed save.
  try {
    if (auto hook = afterCommitForTesting().load()) hook();
    applyDelta(delta);
    if (flag) setOn(*flag);
    refreshActive();
  } catch (...) {
    // settle() emptied unapplied_ at the start, so the swap loses nothing, and unlike a copy it
    // needs no memory. Applying the delta again later does no harm even if it had already taken
    // effect: each entry holds a whole record or a removal.
    unapplied_.swap(delta);
    unappliedOn_ = flag;
    for (Edit* e : accepted) e->answer({EditStatus::Saved, {}});
    // Building the message needs memory as well. The edits are answered before it, so a failure
    // here costs only the log line.
    try {
      logError("saved " + std::to_string(accepted.size()) + " user edits to " + s.where(PolicyCollection::Users) +
               " but could not put them in force (out of memory); they are put in force at the next edit or reload");
    } catch (...) {
    }
    return;
  }
  for (Edit* e : accepted) e->answer({});
}

}  // namespace policy_detail

// ---- The hook's check

bool usersInForce() { return pd::usersActive.load(std::memory_order_acquire); }

// Runs inside the owner's read(), so the record stays valid throughout. The outcome is in two
// parts: `access` for the user and `limit` for the proxy asked for; `limit` is worked out only
// when access is granted and checkLimits is set.
UserVerdict checkUser(const UserAsk& a) {
  UserVerdict v;
  pd::UsersOwner& owner = pd::usersList();
  owner.read([&](const pd::UsersOwner::Table& t) {
    const UserPtr* p = a.user.empty() ? nullptr : t.find(a.user);
    if (!p) {
      // A user who is not listed, or a request without a user name, is refused only while the
      // users-only switch is on.
      if (owner.on()) v.access = UserDecision::NotAllowed;
      return;
    }
    v.listed = true;
    const UserRecord& u = **p;
    bool tokenOK = false;
    // A missing or overlong token, or a record without a digest, leaves tokenOK false, so it is
    // answered as an invalid token.
    if (u.hasToken && a.tokenPresent && !a.tokenTooLong) {
      unsigned char d[32];
      pd::digestCache.digest(a.token, d);
      tokenOK = pd::sameWords(d, u.tokenDigest.data(), sizeof d / 8);
    }
    // The token is judged first, so that whoever does not hold it cannot learn that a user is
    // disabled or expired.
    if (!tokenOK) {
      v.access = UserDecision::InvalidToken;
    } else if (u.disabled) {
      v.access = UserDecision::Disabled;
    } else if (u.expiry.ymd && pd::todayAt(clock::wallSeconds()) >= u.expiry.ymd) {
      v.access = UserDecision::Expired;
      v.expiredOn = u.expiry.ymd;
    } else if (a.checkLimits) {
      v.limit = pd::limitOf(u, a);
    }
  });
  return v;
}

// Writes into the fixed buffer of the result, so it allocates nothing. The longest text is the
// expiry one: 16 characters and a date of 10, 26 in all; a longer text must still fit the buffer
// and the 8-bit size.
AdmitVerdict::Reason UserVerdict::reason(UserDecision d) const {
  AdmitVerdict::Reason r;
  auto put = [&r](std::string_view t) {
    std::memcpy(r.text + r.size, t.data(), t.size());
    r.size = static_cast<std::uint8_t>(r.size + t.size());
  };
  switch (d) {
    case UserDecision::Allow: break;
    case UserDecision::InvalidToken: put("Invalid token"); break;
    case UserDecision::Disabled: put("User disabled"); break;
    case UserDecision::Expired: {
      put("User expired on ");
      ExpiryValue e;
      e.ymd = expiredOn;
      pd::writeDateText(e, r.text + r.size);
      r.size = static_cast<std::uint8_t>(r.size + 10);
      break;
    }
    case UserDecision::NotAllowed: put("User not allowed"); break;
    case UserDecision::PortNotAllowed: put("Port not allowed"); break;
    case UserDecision::DomainNotAllowed: put("Domain not allowed"); break;
    case UserDecision::SubdomainNotAllowed: put("Subdomain not allowed"); break;
  }
  return r;
}

// ---- Listing

std::vector<UserListing> listUsers() {
  std::vector<UserListing> out;
  pd::usersList().read([&](const pd::UsersOwner::Table& t) {
    out.reserve(t.size());
    t.forEachSorted([&](std::string_view name, const UserPtr& u) {
      UserListing l;
      l.name = std::string(name);
      l.disabled = u->disabled;
      if (u->expiry.ymd) l.expiry = pd::dateText(u->expiry.date());
      l.ports = pd::portsText(u->ports);
      l.domains = u->domains;
      l.subdomains = u->subdomains;
      l.note = u->note;
      out.push_back(std::move(l));
    });
  });
  return out;
}

bool getUsersOnly() { return pd::usersList().on(); }

void forEachUser(const std::function<void(std::string_view, const UserPtr&)>& f) {
  // `f` runs inside read(), so it should be short and must not edit the users: an edit needs the
  // exclusive lock on the same table.
  pd::usersList().read([&](const pd::UsersOwner::Table& t) { t.forEachSorted(f); });
}

std::string getUserExpiryDateStr(std::string_view name) {
  std::string out;
  pd::usersList().read([&](const pd::UsersOwner::Table& t) {
    const UserPtr* p = name.empty() ? nullptr : t.find(name);
    if (p && (*p)->expiry.ymd) out = pd::dateText((*p)->expiry.date());
  });
  return out;
}

std::size_t userCount() {
  return pd::usersList().read([](const pd::UsersOwner::Table& t) { return t.size(); });
}

bool userListed(std::string_view name) {
  return pd::usersList().read([&](const pd::UsersOwner::Table& t) { return t.find(name) != nullptr; });
}

// ---- Edits

bool validUserName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The checked values of `f`, or the operator's error text.
std::string patchOf(const UserFields& f, pd::UsersOwner::Patch& p) {
  p.disabled = f.disabled;
  if (f.expiry) {
    const std::string date = trimSpace(*f.expiry);
    // A blank date is a value: it clears the expiry, whereas a field that is not given leaves it
    // as it is.
    if (date.empty()) {
      p.expiry = ExpiryValue{};
    } else {
      auto v = expiryValueOf(date);
      if (!v) return "Invalid expiry date (use DD-MM-YYYY)";
      p.expiry = *v;
    }
  }
  if (f.ports) {
    std::vector<pd::PortRange> ports;
    if (!pd::parsePorts(*f.ports, ports)) return "Invalid port list (use ports and ranges such as 6000-6010,7000)";
    p.ports = std::move(ports);
  }
  // The first pass takes the domains, the second the subdomains.
  for (int sub = 0; sub < 2; ++sub) {
    const auto& in = sub ? f.subdomains : f.domains;
    if (!in) continue;
    std::vector<std::string> list;
    for (const std::string& item : *in) {
      std::string d;
      if (!(sub ? pd::normalSubdomain(item, d) : pd::normalDomain(item, d))) {
        return std::string(sub ? "Invalid subdomain: " : "Invalid domain: ") + quote(item);
      }
      // Compared after normalising, so "A.example" and "a.example" become one item, in the order
      // first given.
      if (std::find(list.begin(), list.end(), d) == list.end()) list.push_back(std::move(d));
    }
    (sub ? p.subdomains : p.domains) = std::move(list);
  }
  if (f.note) {
    if (f.note->size() > pd::kMaxUserNote) return "Note is longer than 256 bytes";
    p.note = *f.note;
  }
  return "";
}

// Hands the edit to the queue and reads the answer from it. `e` lives on the caller's stack and is
// read right after submit(), so it must have been answered by then.
UserEditResult run(pd::UsersOwner::Edit& e) {
  pd::usersList().submit(e);
  UserEditResult out;
  out.result = e.result;
  out.error = e.refusal;
  return out;
}

UserEditResult refusedWith(std::string why) {
  UserEditResult out;
  out.result = {EditStatus::Refused, {}};
  out.error = std::move(why);
  return out;
}

using UserEdit = pd::UsersOwner::Edit;

// A new token and its digest in `e`.
bool withNewToken(UserEdit& e, std::string& token) {
  if (!pd::newToken(token)) return false;
  // The edit carries only the digest, so the token itself reaches neither the queue, the table nor
  // the store.
  pd::digestOf(token, e.digest.data());
  return true;
}

}  // namespace

// Runs the same checks as an edit on a patch that is thrown away; an empty text means the fields
// are good.
std::string checkUserFields(const UserFields& f) {
  pd::UsersOwner::Patch p;
  return patchOf(f, p);
}

UserEditResult addUser(std::string_view name, const UserFields& f) {
  if (!validUserName(name)) return refusedWith("Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)");
  UserEdit e;
  e.kind = UserEdit::Kind::Add;
  e.name = std::string(name);
  std::string err = patchOf(f, e.patch);
  // Form errors are answered before the queue is reached; whether the name is already taken is
  // decided in commitBatch, where the order of edits is known.
  if (!err.empty()) return refusedWith(std::move(err));
  std::string token;
  if (!withNewToken(e, token)) return {{EditStatus::Failed, "no random bytes"}, "Could not make a token", {}};
  UserEditResult r = run(e);
  // The token is given out only on success, and this is the one time it can be seen: what is kept
  // is its digest, from which it cannot be recovered.
  if (r.result) r.token = std::move(token);
  return r;
}

UserEditResult updateUser(std::string_view name, const UserFields& f) {
  if (!validUserName(name)) return refusedWith("Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)");
  UserEdit e;
  e.kind = UserEdit::Kind::Update;
  e.name = std::string(name);
  std::string err = patchOf(f, e.patch);
  if (!err.empty()) return refusedWith(std::move(err));
  return run(e);
}

// A record has one digest, so the old token stops matching as soon as the new one is in force. The
// other fields are kept.
UserEditResult rotateUserToken(std::string_view name) {
  if (!validUserName(name)) return refusedWith("Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)");
  UserEdit e;
  e.kind = UserEdit::Kind::Rotate;
  e.name = std::string(name);
  std::string token;
  if (!withNewToken(e, token)) return {{EditStatus::Failed, "no random bytes"}, "Could not make a token", {}};
  UserEditResult r = run(e);
  if (r.result) r.token = std::move(token);
  return r;
}

UserEditResult removeUser(std::string_view name) {
  if (!validUserName(name)) return refusedWith("Invalid user name (1 to 64 of A-Z a-z 0-9 _ -)");
  UserEdit e;
  e.kind = UserEdit::Kind::Remove;
  e.name = std::string(name);
  return run(e);
}

// The switch goes through the same queue as the user edits, so it is saved in order with them and
// may share a commit.
EditResult saveUsersOnly(bool on) {
  UserEdit e;
  e.kind = UserEdit::Kind::Switch;
  e.on = on;
  pd::usersList().submit(e);
  return e.result;
}

// ---- Changes from elsewhere

void applyUserChanges(const std::vector<UserChange>& changes) { pd::usersList().apply(changes); }
// Sets the switch in memory only, without a commit; saveUsersOnly is the way to store it.
void applyUsersOnly(bool on) { pd::usersList().applyOnly(on); }

}  // namespace orvane
