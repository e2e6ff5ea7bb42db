// Internals of the shared policy store: the etcd client (the v3 JSON gateway
// over libcurl, with fail-over between members, a deadline on every call,
// etcd's own sign-in and TLS; large reads over etcd's gRPC interface), base64
// of keys and values, the key layout, and the reading of a whole prefix page
// by page. Only this folder and its tests
// include it; everyone else goes through store.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "plugin/policy/policy.h"
#include "plugin/store/store.h"

struct curl_slist;

namespace orvane::store_detail {

// ---- base64 (standard alphabet, padded), as the gateway carries bytes
std::string base64Encode(std::string_view in);
// False when `in` is not valid base64.
bool base64Decode(std::string_view in, std::string& out);

// The first key after every key that begins with `prefix` (etcd's range end
// of a prefix); "\0" when there is none (the prefix is all 0xff bytes).
std::string prefixEnd(std::string_view prefix);

// ---- The client

// The calling thread's libcurl handle (a CURL*) for the gateway's HTTP/1.1
// calls or for gRPC's HTTP/2 ones, kept apart so neither reuses the other's
// connections; nullptr when libcurl has none to give.
enum class CurlKind { Gateway, Grpc };
void* threadCurlHandle(CurlKind kind);

struct EtcdOptions {
  std::vector<std::string> endpoints;  // "http://host:port", "https://host:port"
  std::string user, password;          // etcd's authentication; off when user is empty
  std::string cacert, cert, key;       // TLS to etcd (files)
};

struct EtcdReply {
  bool ok = false;
  // No member could be reached (or none answered in time): the store is
  // unavailable. False for a definite answer of etcd, such as a compacted
  // revision or a refused request.
  bool unreachable = false;
  std::string error;
  std::int64_t code = 0;  // gRPC status code of an error reply
  // A member answered a gRPC call, but not in gRPC (something that speaks
  // only HTTP/1.1 stands in front of it): the gateway may still serve.
  bool notGrpc = false;
  // The member sent what cannot be read (a stream message that is not JSON,
  // or one too long).
  bool badReply = false;
  // The member may have carried the request out: its reply was lost, came
  // too late, or said the request timed out inside etcd.
  bool uncertain = false;
  // A stream ended after a silence of its renewal time (ok is true).
  bool renewed = false;
  boost::json::value body;
};

// One key and value, raw bytes.
struct KeyValue {
  std::string key;
  std::string value;
};

// One page of a range read.
struct RangePage {
  std::vector<KeyValue> kvs;
  bool more = false;           // keys remain after the last one
  std::int64_t revision = 0;  // the store's revision the page was read at
};

// etcd's RangeRequest (key, range_end, limit, revision) in protobuf, and its
// RangeResponse decoded; false for a message that is not a whole, well-formed
// one. Unknown fields are skipped.
std::string encodeRangeRequest(std::string_view key, std::string_view rangeEnd, std::int64_t limit,
                               std::int64_t revision);
bool decodeRangeResponse(std::string_view message, RangePage& out);
// A range reply of the gateway: every field checked (a header with a
// revision, kvs a list of entries with base64 keys and values, at most
// `limit` of them when non-zero, more true or false); false with the reason
// for any other shape.
bool readRangeReply(const boost::json::value& body, std::size_t limit, RangePage& page, std::string& error);

// Revision in the header of a reply; 0 when absent or unusable.
std::int64_t headerRevision(const boost::json::value& body);
// A non-negative int64 that the gateway writes as a JSON string ("12"), or a
// number; 0 when absent, not a whole number, negative or too large.
std::int64_t intField(const boost::json::value& obj, std::string_view name);
// The error text and gRPC code of a gateway error reply (plain, or wrapped
// in "error" as a stream writes it); leaves `r` as it is for another shape.
void readErrorBody(const boost::json::value& body, EtcdReply& r);

class EtcdClient {
 public:
  explicit EtcdClient(EtcdOptions options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // POSTs `body` to `path` ("/v3/kv/range") on the member in use; a member
  // that cannot be reached or has no leader is left for the next one. Gives
  // up once `timeout` has passed. Never throws. A call that is not
  // `repeatable` (a transaction) goes to the next member only when the one
  // tried surely did not carry it out; else it ends with `uncertain`.
  EtcdReply call(std::string_view path, const std::string& body, std::chrono::milliseconds timeout,
                 bool repeatable = true);

  // A streaming call (the watch): each JSON message of the reply is handed to
  // `onMessage` as it arrives; false from it ends the stream. Returns when the
  // stream ends, `stop` becomes true, or the member cannot be reached (tried
  // once per member, each connection within `connectTimeout`). A stream that
  // has said something and then nothing for `renewAfter` (when non-zero) is
  // ended with `renewed`, for the caller to set it up again. The member whose
  // stream is up is the current endpoint from its first message on.
  EtcdReply stream(std::string_view path, const std::string& body,
                   const std::function<bool(const boost::json::value&)>& onMessage,
                   const std::atomic<bool>& stop, std::chrono::milliseconds connectTimeout,
                   std::chrono::milliseconds renewAfter = std::chrono::milliseconds(0));

  // One page of the keys from `key` up to `rangeEnd` (at `revision` when
  // non-zero) through etcd's gRPC interface: KV/Range over HTTP/2, keys and
  // values as raw bytes. The same fail-over, deadline and sign-in as call().
  EtcdReply range(const std::string& key, const std::string& rangeEnd, std::int64_t limit, std::int64_t revision,
                  std::chrono::milliseconds timeout, RangePage& out);
  // Whether large reads still go through gRPC; once a member answered a read
  // through the gateway that gRPC could not get, they go through the gateway.
  bool grpcReads() const { return grpcReads_.load(); }
  // True for the call that stopped them.
  bool stopGrpcReads() { return grpcReads_.exchange(false); }

  // The member in use ("http://127.0.0.1:2379").
  std::string currentEndpoint() const;

 private:
  using Try = std::function<EtcdReply(const std::string& endpoint, std::chrono::milliseconds timeout,
                                      std::chrono::milliseconds connectTimeout)>;
  // Runs `attemptOn` on the member in use, then the others, signing in first
  // and again when etcd no longer takes the token, until one answers
  // definitely or `timeout` has passed.
  EtcdReply failOver(std::chrono::milliseconds timeout, const Try& attemptOn, bool repeatable = true);
  EtcdReply attempt(const std::string& endpoint, std::string_view path, const std::string& body,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout,
                    const std::function<bool(const boost::json::value&)>* onMessage,
                    const std::atomic<bool>* stop,
                    std::chrono::milliseconds renewAfter = std::chrono::milliseconds(0));
  // The options every call sets: the POST of `body` to `url` with `headers`,
  // the time limits (none when `timeout` is 0) and the TLS files.
  void prepare(void* handle, const std::string& url, const std::string& body, curl_slist* headers,
               std::chrono::milliseconds timeout, std::chrono::milliseconds connectTimeout) const;
  EtcdReply grpcAttempt(const std::string& endpoint, const std::string& request, std::int64_t limit,
                        std::chrono::milliseconds timeout,
                        std::chrono::milliseconds connectTimeout, RangePage& out);
  bool authenticate(const std::string& endpoint, std::chrono::milliseconds timeout, std::string& error);
  std::string token() const;
  std::size_t firstIndex() const;  // the member in use, where a call begins

  EtcdOptions options_;
  mutable std::mutex mu_;
  std::size_t current_ = 0;
  std::string token_;
  std::atomic<bool> grpcReads_{true};
};

// ---- Reading a prefix

// Reads every key under `prefix` at one revision, `pageSize` keys a call
// (through gRPC, or the gateway when gRPC does not get through but the
// gateway does), handing each page to `onPage`. `revision` is set to the revision read (the
// first page's, or `atRevision` when non-zero). Each call has `timeout`.
EtcdReply readPrefix(EtcdClient& client, const std::string& prefix, std::size_t pageSize,
                     std::chrono::milliseconds timeout, std::int64_t atRevision, std::int64_t& revision,
                     const std::function<void(std::vector<KeyValue>& page)>& onPage);

// The same for the keys from `first` up to (not including) `last`.
EtcdReply readRange(EtcdClient& client, const std::string& first, const std::string& last, std::size_t pageSize,
                    std::chrono::milliseconds timeout, std::int64_t atRevision, std::int64_t& revision,
                    const std::function<void(std::vector<KeyValue>& page)>& onPage);

// The outcome of a transaction reply: false with the reason for a reply
// that is not one (no header: `{}` is no commit).
bool txnOutcome(const boost::json::value& body, bool& succeeded, std::string& error);

// ---- Following the watch

struct WatchEvent {
  std::string key, value;
  bool present = true;  // a put; false for a delete
  std::int64_t modRevision = 0;
};

// One message of the gateway's watch stream.
struct WatchMessage {
  enum class Kind : std::uint8_t {
    Created,   // the watch is set up; etcd's current revision, no changes
    Events,    // changes, in revision order
    Progress,  // every change up to headerRevision has been delivered
    Canceled,  // etcd ended the watch (compactRevision: its history is gone)
    Error,     // an error reply of the stream
    Bad,       // not a message etcd writes: `error` says what is wrong
  } kind = Kind::Bad;
  std::int64_t headerRevision = 0;
  std::int64_t compactRevision = 0;
  std::vector<WatchEvent> events;
  std::string error;
};
// Every field checked: a message of another shape is Bad, never an exception.
WatchMessage readWatchMessage(const boost::json::value& msg);

// What the store does with a message.
struct WatchStep {
  enum class Do : std::uint8_t {
    Nothing,
    Apply,      // put the events in force, then advance(revision)
    Advance,    // advance(revision)
    ReadWhole,  // read the whole policy again (`why`; a warning when `warn`)
    Reconnect,  // end this stream and watch again from resumeFrom() (`why`)
  } what = Do::Nothing;
  std::int64_t revision = 0;
  bool created = false;  // the watch is set up
  bool warn = false;
  std::string why;
};

// The revision this host holds and the state of the watch stream, as a pure
// state machine: messages in, steps out. Not thread-safe.
class WatchSync {
 public:
  // The whole policy was read and put in force at `revision`.
  void readWhole(std::int64_t revision) {
    applied_ = revision;
    created_ = false;
  }
  // A new watch is asked for (from resumeFrom()).
  void newStream() { created_ = false; }
  std::int64_t applied() const { return applied_; }
  std::int64_t resumeFrom() const { return applied_ + 1; }
  WatchStep onMessage(const WatchMessage& m);
  // The changes up to `revision` are in force.
  void advance(std::int64_t revision);
  // etcd's current revision as another reply gave it: one below the revision
  // held asks for a whole read.
  WatchStep onCurrentRevision(std::int64_t current) const;

 private:
  std::string wentBack(std::int64_t seen) const;
  std::int64_t applied_ = 0;
  bool created_ = false;
};

// ---- Building requests
// Every request body is built with the JSON library; keys and values are
// base64, as the gateway takes them. A transaction's parts are such bodies,
// each a JSON object, put into its arrays whole.

// A range read of `key` (to `end` when given: "" is every key from `key`).
struct RangeRequest {
  std::string_view key;
  std::optional<std::string_view> end;
  std::int64_t limit = 0;
  std::int64_t revision = 0;
  bool keysOnly = false;
  bool countOnly = false;
  bool newestChangeFirst = false;  // sorted by modification, newest first
};
std::string rangeBody(const RangeRequest& r);
// {"request_range":{..}} of a read inside a transaction.
std::string rangeOp(std::string_view key);
// Any other small body: `fields` as an object (values strings or numbers).
std::string jsonBody(const boost::json::object& fields);

// {"key":..,"value":..[,"lease":..]} of a put, {"key":..} of a delete, as
// request_op members of a transaction.
std::string putOp(std::string_view key, std::string_view value, std::int64_t lease = 0);
std::string deleteOp(std::string_view key);
// A compare of a key's version: "EQUAL" 0 (absent) or "GREATER" 0 (present).
std::string versionCompare(std::string_view key, bool present);
// A compare of a key's value: equal to `value`.
std::string valueCompare(std::string_view key, std::string_view value);
// {"compare":[..],"success":[..],"failure":[..]}
std::string txnBody(const std::vector<std::string>& compares, const std::vector<std::string>& success,
                    const std::vector<std::string>& failure = {});

// ---- Key layout under the prefix

inline constexpr std::string_view kBlockedDir = "blocked/";
inline constexpr std::string_view kExpiryDir = "expiry/";
inline constexpr std::string_view kSettingsKey = "settings";
// One key a user (its record as JSON, never the token), and the switch.
inline constexpr std::string_view kUsersDir = "users/";
inline constexpr std::string_view kUsersOnlyKey = "users-only";
inline constexpr std::string_view kInstancesDir = "instances/";
// instances/<name>/live: an instance's live summary, with its lease.
inline constexpr std::string_view kLiveSuffix = "/live";
// instances/<name>/seen: the names that instance saw in the last 24 hours.
inline constexpr std::string_view kSeenSuffix = "/seen";
inline constexpr std::string_view kKillsDir = "kills/";
// The fleet's EXPIRY_TIMEZONE: an IANA zone name every host reckons expiry
// dates in.
inline constexpr std::string_view kTimeZoneKey = "timezone";
inline constexpr std::string_view kNotifyDir = "notify/";
// The webhooks set on the page, as one JSON text (the notifications' own form).
inline constexpr std::string_view kWebhooksKey = "webhooks";
// One key an API token (its record as JSON: the token's digest, never the token).
inline constexpr std::string_view kTokensDir = "tokens/";

// A whole policy collected before it is put in force at once.
struct PolicyImage {
  BlockedEntries blocked;
  ExpiryEntries expiry;
  bool allowlistOnly = false;
  UserEntries users;
  bool usersOnly = false;
  std::int64_t revision = 0;  // the store's revision it was read at
  // False (and nothing added) for a name that is not usable as it is
  // (usableName: a key is never trimmed), or a date that is not a valid
  // "DD-MM-YYYY".
  bool addBlocked(std::string_view name);
  bool addExpiry(std::string_view name, std::string_view date);
  // False for a name that is not a user name or a value that is not a record.
  bool addUser(std::string_view name, std::string_view record);
  std::size_t blockedCount() const { return blocked.size(); }
  std::size_t expiryCount() const { return expiry.size(); }
};
// The policy in memory as an image (from the list replies).
PolicyImage currentPolicy();
// Before the first full read of the process is put in force (replaced_files.cpp):
// each policy file whose collection differs from `shared` is kept as
// "<file>.bak" (one that held entries), and the entries only in the files are
// logged by name. Once per process.
void keepReplacedFiles(const PolicyImage& shared);

// A change of one key, as the watch delivers it.
struct PolicyChange {
  enum class Kind { Blocked, Expiry, AllowlistOnly, User, UsersOnly } kind = Kind::Blocked;
  std::string name;
  bool present = false;
  std::string value;
};
// Puts changes in force in memory, in order; false when unusable ones were
// left out (a bad name, or a date that does not parse, which removes).
bool applyChanges(const std::vector<PolicyChange>& changes);

// A store whose loads are served from an image handed to it (the whole
// policy read from etcd). A reload takes the image whole at its first load
// (the block list) and serves the other three from it (the users last), so the collections
// always come from one image and an image is put in force once; a reload
// that finds no image keeps what is in force and asks for a new read.
// Relies on reloadPolicy() running one reload at a time, in its order.
class ImageLoads : public PolicyStore {
 public:
  explicit ImageLoads(std::string where) : where_(std::move(where)) {}
  std::string where(PolicyCollection) const override { return where_; }
  LoadResult loadBlocked(bool atStart, BlockedEntries& out) override;
  LoadResult loadExpiry(bool atStart, ExpiryEntries& out) override;
  LoadResult loadSettings(bool atStart, bool& allowlistOnly) override;
  LoadResult loadUsers(bool atStart, UserEntries& out, bool& usersOnly) override;
  // Hands the image over; the next reload puts it in force.
  void offer(PolicyImage img);
  // Hands the image over and runs a reload. When another reload took the
  // image first (it is then in force), this one keeps what it finds and
  // asks for no new read.
  void putInForce(PolicyImage img);

 protected:
  virtual void noImage() {}
  // Called with the image a reload took, before collection `c` is served
  // from it (under that collection's edit queue: no edit of it runs).
  virtual void beforeLoad(PolicyCollection, PolicyImage&) {}

 private:
  std::string where_;
  std::mutex mu_;
  std::optional<PolicyImage> image_;  // offered, not yet taken
  std::optional<PolicyImage> taking_;  // taken by the reload that runs
};

// Edits this host committed while a whole read ran, with the revisions etcd
// gave them. A read at an older revision gets the newer ones added before it
// is put in force, so an edit answered ok never goes missing from memory
// (apply by revision); the watch brings them again later, which changes
// nothing.
class EditLog {
 public:
  // A read starts: edits are kept from now on.
  void begin();
  // The read was put in force, or failed: the edits are forgotten.
  void end();
  void record(std::int64_t revision, std::vector<PolicyChange> changes);
  // Applies to `img` the edits of collection `c` newer than img.revision.
  void patch(PolicyCollection c, PolicyImage& img) const;

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  std::vector<std::pair<std::int64_t, std::vector<PolicyChange>>> entries_;
};

// The policy change a key under `prefix` stands for; false for keys that are
// not policy (instances, kills, anything else). A settings value other than
// "true" or "false" keeps the flag in force, with a warning that names it.
bool keyChange(const std::string& key, const std::string& prefix, bool present, const std::string& value,
               PolicyChange& out);
// Adds a key's entry to `img`; `skipped` counts unusable entries.
void addToImage(PolicyImage& img, const std::string& prefix, const KeyValue& kv, std::size_t& skipped);

// ---- Limits

// Keys a range call reads. etcd 3.4 walks every key from a page's start to
// the range's end for each page, so pages are large (about 2 MB through gRPC
// for names of 30 bytes).
inline constexpr std::size_t kPageSize = 50000;
inline constexpr std::chrono::milliseconds kCallTimeout{30000};  // one read call (a page of a large policy)
inline constexpr std::chrono::milliseconds kStartWait{5000};     // the first read, before serving the snapshot
// An edit answers within 5 s, with room for a loaded host: the call, then its
// outcome read back if need be.
inline constexpr std::chrono::milliseconds kEditCallTimeout{3500};
inline constexpr std::chrono::milliseconds kEditAnswerWithin{4200};
// After an edit found etcd out of reach, and while etcd is seen out of reach,
// edits answer "unavailable" at once for this long.
inline constexpr std::chrono::milliseconds kUnavailableHold{3000};
// The guard's look at etcd: a read through the quorum every kGuardEvery,
// unanswered within kGuardReadWithin is out of reach (both within the 3 s a
// watch may stay silent).
inline constexpr std::chrono::milliseconds kGuardEvery{1000};
inline constexpr std::chrono::milliseconds kGuardReadWithin{1500};
inline constexpr std::chrono::milliseconds kGuardLatestWithin{5000};
inline constexpr std::size_t kTxnOps = 128;                      // etcd's default --max-txn-ops
inline constexpr std::int64_t kInstanceLeaseSeconds = 10;
inline constexpr std::chrono::seconds kKillWait{15};

// ---- The store

class EtcdStore final {
 public:
  explicit EtcdStore(const StoreSettings& s);
  ~EtcdStore();

  // True when the prefix was read; false when the snapshot is served.
  bool start();
  void stop();

  // Edits of a batch as one transaction: `compares` must hold, then `ops`.
  // `revision`: the revision etcd committed it at.
  // `intended`: each key the transaction writes and its value after it
  // (none: deleted), to settle an edit whose reply was lost.
  EditResult runTxn(const std::vector<std::string>& compares, const std::vector<std::string>& ops,
                    const std::vector<std::pair<std::string, std::optional<std::string>>>& intended,
                    std::int64_t& revision);

 private:
  EditResult commitTxn(const std::vector<std::string>& compares, const std::vector<std::string>& ops,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& intended,
                       std::int64_t& revision, std::chrono::steady_clock::time_point started);
  // When an edit last found etcd out of reach (steady clock ticks; 0: never).
  std::atomic<std::chrono::steady_clock::rep> lastUnavailable_{0};

 public:
  std::string key(std::string_view dir, std::string_view name) const;
  const StoreSettings& settings() const { return settings_; }
  // Reads the whole policy again (a reload).
  void reload();
  void snapshotDue();

  StoreStatus status() const;
  std::int64_t appliedRevision() const;
  EtcdClient& client() { return client_; }
  // True when this instance sends the notification `id` (fleet.cpp).
  bool claimNotice(const std::string& id);
  // Replaces the page's webhooks text `was` by `now` in one transaction;
  // false with the reason when etcd holds another text or cannot be asked.
  bool writeWebhooks(const std::string& was, const std::string& now, std::string& error);
  // Puts an API token's record (`record` null: deletes it; `mustBeNew`:
  // only while the name is free); false with the reason otherwise.
  bool writeApiToken(const std::string& name, const std::string* record, bool mustBeNew, std::string& error);

 private:
  bool loadAll(std::string& error);
  // The watch's state (`on`) and whether a member answers reads; connected_
  // is both, logged when it changes.
  void setConnected(bool on, const std::string& why);
  void setReadable(bool ok, const std::string& why);
  void publishConnected(const std::string& why);
  void watchLoop(bool needFull);
  // One message of the watch; false ends the stream (`ended` says why when a
  // message did).
  bool onWatchMessage(const WatchMessage& m, bool& created, std::chrono::milliseconds& backoff, WatchStep& ended);
  void applyEvents(const std::vector<WatchEvent>& events);
  // The fleet's zone key as a read or the watch found it: put in force (a
  // zone that does not read is a warning and the zone in force stays);
  // without the key, this host's EXPIRY_TIMEZONE (or local time).
  void onTimeZone(bool present, const std::string& value);
  // After a whole read found no zone key: this host's EXPIRY_TIMEZONE is
  // written, unless another host wrote one meanwhile.
  void offerTimeZone();
  void pause(std::chrono::milliseconds d);
  void snapshotLoop();
  void guardLoop();

  // The fleet: this instance's registration and the kills (fleet.cpp).
  void startFleet();
  void stopFleet();
  void onFleetKey(const std::string& rest, bool present, const std::string& value);
  void setInstances(std::set<std::string> names);
  std::vector<std::string> liveInstances() const;

  StoreSettings settings_;
  EtcdClient client_;
  mutable std::mutex mu_;
  std::condition_variable snapshotCv_, sleepCv_, firstCv_;
  bool firstDone_ = false, firstOk_ = false;  // the first read at start: over, and how
  std::string firstError_;
  WatchSync sync_;  // the revision held and the watch's state
  EditLog edits_;   // edits committed while a whole read runs
  bool snapshotDirty_ = false;
  std::atomic<bool> stopping_{false}, cut_{false}, resyncWanted_{false}, connected_{false};
  std::atomic<bool> watchUp_{false}, readsFail_{false};
  std::mutex stateMu_;  // one change of connected_ logged at a time
  std::atomic<std::uint64_t> reconnects_{0}, editFailures_{0};
  std::thread watcher_, snapshotter_, guard_;

  struct Fleet;
  std::unique_ptr<Fleet> fleet_;
  class Adapter;
  Adapter* adapter_ = nullptr;  // owned by the policy once installed
};

}  // namespace orvane::store_detail
