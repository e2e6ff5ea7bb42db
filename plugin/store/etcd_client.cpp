// The etcd client: POSTs to the v3 JSON gateway of one member over libcurl,
// moving on to the next member when one cannot be reached or has lost its
// leader, within the caller's deadline. Holds etcd's sign-in token and gets a
// new one when etcd no longer accepts it. Also the small request builders.
#include "plugin/store/detail.h"

#include "plugin/base/curl_init.h"

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>

namespace orvane::store_detail {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A handle per thread and kind, kept for its open connections between calls.
struct ThreadHandle {
  CURL* h = nullptr;
  ~ThreadHandle() {
    if (h) curl_easy_cleanup(h);
  }
};


}  // namespace

// Returns a handle owned by the calling thread's storage: callers borrow it, never clean it up,
// and must not pass it to another thread. A null return means curl_easy_init failed; since null is
// what is stored, the next call tries again.
void* threadCurlHandle(CurlKind kind) {
  thread_local ThreadHandle handles[2];
  ThreadHandle& th = handles[kind == CurlKind::Gateway ? 0 : 1];
  if (!th.h) {
    initCurlOnce();
    th.h = curl_easy_init();
  }
  return th.h;
}

// ---- base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Takes both the standard alphabet's + and / and the URL variant's - and _, so either spelling
// decodes. Any other character, a space or an = inside the text included, gives -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}
}  // namespace

// Packs three bytes into 24 bits and emits them as four 6-bit characters, padding a short last
// group with =. For "hi" the tail branch builds 0x686900, whose sextets 26, 6 and 36 give "aGk",
// then one = follows.
std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    if (rest == 2) v |= std::uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each character adds 6 bits to acc, and a byte leaves as soon as 8 are held. For "aGk" the count
// runs 6, 12 (emits h, 4 left), 10 (emits i, 2 left); those last bits are dropped unchecked. A
// false return can leave the bytes decoded so far in out, so callers must look at the result
// first.
bool base64Decode(std::string_view in, std::string& out) {
  out.clear();
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // After the padding is gone, a remainder of one character would carry only 6 bits, too few for a
  // byte, so no valid encoding has that length. Remainders of 2 and 3 stand for one and two bytes.
  if (in.size() % 4 == 1) return false;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int s = sextet(c);
    if (s < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

// Gives the exclusive upper bound of a prefix scan by raising the last byte that can be raised:
// "a/" becomes "a0", and "ab" followed by byte 0xff becomes "ac", since 0xff cannot go up and is
// dropped.
std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // An empty prefix, or one of 0xff bytes only, has no next string. etcd reads a range end of one
  // zero byte as "every key from the start key on". The length is given explicitly because a plain
  // "\0" literal would make an empty string.
  return std::string(1, '\0');
}

// ---- Reply fields

std::int64_t intField(const bj::value& obj, std::string_view name) {
  const bj::object* o = obj.if_object();
  if (!o) return 0;
  auto it = o->find(bj::string_view(name.data(), name.size()));
  if (it == o->end()) return 0;
  // The gateway writes 64-bit numbers as JSON strings, so the string form is tried first and plain
  // numbers are taken as well. A missing field, a negative number, an overflow or other text all
  // read as 0, so a caller cannot tell them from a real 0.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (const bj::string* s = it->value().if_string()) {
    if (s->empty() || s->size() > 19) return 0;
    std::int64_t v = 0;
    for (char c : *s) {
      if (c < '0' || c > '9') return 0;
      const int d = c - '0';
      // Tests before multiplying, because signed overflow is undefined. kMax ends in 7: with v at
      // 922337203685477580 the digit 7 still passes, while 8 lowers the quotient by one and is
      // refused.
      if (v > (kMax - d) / 10) return 0;
      v = v * 10 + d;
    }
    return v;
  }
  if (const std::int64_t* i = it->value().if_int64()) return *i > 0 ? *i : 0;
  if (const std::uint64_t* u = it->value().if_uint64()) return *u <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int64_t>(*u) : 0;
  return 0;
}

// Fills r.error and r.code from the shapes an error body can take: a text under "error", else one
// under "message", with a top-level "code". An object under "error" is looked at last and
// overrides the code. A body that is not an object leaves r as it was.
void readErrorBody(const bj::value& body, EtcdReply& r) {
  // Its destructor trims the text to 512 bytes when the function ends, whichever branch filled it,
  // which keeps a long error page out of logs and replies.
  struct Cap {
    std::string& e;
    ~Cap() {
      if (e.size() > 512) e.resize(512);
    }
  } cap{r.error};
  if (const bj::object* o = body.if_object()) {
    if (auto it = o->find("error"); it != o->end() && it->value().is_string()) r.error = std::string(it->value().get_string());
    else if (auto m = o->find("message"); m != o->end() && m->value().is_string()) r.error = std::string(m->value().get_string());
    r.code = intField(body, "code");
    // A stream's error comes wrapped: {"error":{"grpc_code":..,"message":..}}
    if (auto it = o->find("error"); it != o->end() && it->value().is_object()) {
      const bj::value& e = it->value();
      if (auto m = e.get_object().find("message"); m != e.get_object().end() && m->value().is_string()) {
        r.error = std::string(m->value().get_string());
      }
      r.code = intField(e, "grpc_code");
      if (!r.code) r.code = intField(e, "code");
    }
  }
}

// Returns 0 when the reply has no header or no readable revision. txnOutcome relies on this to
// turn down a reply that does not come from a completed transaction.
std::int64_t headerRevision(const bj::value& body) {
  const bj::object* o = body.if_object();
  if (!o) return 0;
  auto it = o->find("header");
  return it == o->end() ? 0 : intField(it->value(), "revision");
}

// ---- The client

EtcdClient::EtcdClient(EtcdOptions options) : options_(std::move(options)) { initCurlOnce(); }
EtcdClient::~EtcdClient() = default;

std::string EtcdClient::currentEndpoint() const {
  std::lock_guard lock(mu_);
  return options_.endpoints.empty() ? std::string() : options_.endpoints[current_ % options_.endpoints.size()];
}

std::string EtcdClient::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

namespace {

// What a transfer collects: the whole body, or (streaming) the messages one
// line at a time.
struct Sink {
  std::string data;
  // Null for a plain call, whose body is gathered whole. When set, each line is parsed and handed
  // to it, and its returning false ends the transfer by choice, with failure left empty.
  const std::function<bool(const bj::value&)>* onMessage = nullptr;
  const std::atomic<bool>* stop = nullptr;
  bool endedByReader = false;
  std::string failure;     // why the reader ended the transfer, if not by choice
  std::size_t scanned = 0;  // bytes of `data` searched for a line end
  bool gotStatus = false;
  bool gotMessage = false;
  Clock::time_point firstBy{};  // a stream must say something by then
  // Zero turns off the renewal of quiet streams.
  std::chrono::milliseconds renewAfter{0};
  Clock::time_point lastBytes{};  // when the stream last said something
  bool renewed = false;
  long status = 0;
  CURL* h = nullptr;
};

constexpr std::size_t kMaxReply = 512u << 20;

// The longest message of a stream: a thousand revisions of large values.
constexpr std::size_t kMaxMessage = 64u << 20;

// Runs inside curl_easy_perform. Returning anything but len makes curl abort with a write error,
// so return 0 is how the reader stops a transfer; the Sink flags tell attempt() why. It is
// noexcept because an exception must not unwind through curl's C code, hence the catch blocks that
// turn one into a failure text.
size_t onData(char* p, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  try {
    if (!s->onMessage) {
      if (s->data.size() + len > kMaxReply) return 0;
      s->data.append(p, len);
      return len;
    }
    if (!s->gotStatus) {
      curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
      s->gotStatus = true;
    }
    if (s->status != 200) {  // an error reply: keep it whole for the caller
      if (s->data.size() + len > kMaxReply) return 0;
      s->data.append(p, len);
      return len;
    }
    s->data.append(p, len);
    s->lastBytes = Clock::now();
    // The gateway ends each message of a stream with a line break. What was
    // searched already is not searched again when more of a line arrives.
    std::size_t start = 0;
    // Suppose "abc" arrives, then "d\nef". The first pass finds no line end and leaves scanned at
    // 3. The second searches from 3, finds the break at 4, hands over "abcd" and sets start to 5.
    // The erase below then keeps "ef" with scanned at 2.
    for (std::size_t nl; (nl = s->data.find('\n', std::max(start, s->scanned))) != std::string::npos; start = nl + 1) {
      std::string_view line(s->data.data() + start, nl - start);
      s->scanned = nl + 1;
      // Blank lines are skipped without setting gotMessage, so a member that sends only line
      // breaks still runs into the firstBy limit.
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      boost::system::error_code ec;
      bj::value msg = bj::parse(bj::string_view(line.data(), line.size()), ec);
      s->gotMessage = true;
      if (ec) {
        s->failure = "a watch message that is not JSON";
        s->endedByReader = true;
        return 0;
      }
      if (!(*s->onMessage)(msg)) {
        s->endedByReader = true;
        return 0;
      }
    }
    // Consumed lines are erased once per chunk, not once per line, which avoids moving the
    // remainder again for each message. scanned must be set anew afterwards because the offsets
    // have shifted. The limit below therefore measures only the unfinished line.
    s->data.erase(0, start);
    s->scanned = s->data.size();
    if (s->data.size() > kMaxMessage) {
      s->failure = "a watch message longer than " + std::to_string(kMaxMessage >> 20) + " MiB";
      s->endedByReader = true;
      return 0;
    }
    return len;
  } catch (const std::exception& e) {
    s->failure = std::string("reading the reply: ") + e.what();
  } catch (...) {
    s->failure = "reading the reply failed";
  }
  s->endedByReader = true;
  return 0;
}

// curl calls this regularly even when no data moves, which is what lets a silent stream be noticed
// at all. A nonzero return aborts the transfer. Only the renewal case sets a flag; a silent member
// is left unmarked so that attempt() reports it as unreachable and stream() can try the next one.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* s = static_cast<Sink*>(user);
  if (s->onMessage && !s->gotMessage && Clock::now() > s->firstBy) return 1;  // a silent member
  if (s->onMessage && s->gotMessage && s->renewAfter.count() > 0 && Clock::now() - s->lastBytes > s->renewAfter) {
    s->renewed = true;  // quiet for long: set up again before something between cuts it
    return 1;
  }
  return s->stop && s->stop->load() ? 1 : 0;
}

bool tokenRefused(const EtcdReply& r) {
  // Code 16 is gRPC's "unauthenticated". The texts are matched too, as the code stays 0 when the
  // reply carries none.
  return r.code == 16 || r.error.find("invalid auth token") != std::string::npos ||
         r.error.find("user name is empty") != std::string::npos;
}

}  // namespace

void EtcdClient::prepare(void* handle, const std::string& url, const std::string& body, curl_slist* headers,
                         milliseconds timeout, milliseconds connectTimeout) const {
  CURL* h = handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer and does not copy the bytes, so body must outlive curl_easy_perform.
  // The header list is likewise only referenced.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; it comes back as a non-200 status and is reported as an error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // At least 1 ms, because curl takes 0 to mean its own default connect timeout, which is far
  // longer.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, connectTimeout.count())));
  // A timeout of 0 sets no overall limit, which is what stream() passes so that a watch can stay
  // open.
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!options_.cacert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.cacert.c_str());
  if (!options_.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert.c_str());
  if (!options_.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key.c_str());
}

// Makes one request to one member and sorts the outcome for the callers: ok, unreachable (the next
// member may be tried) and uncertain (etcd may have carried it out). The checks after the transfer
// depend on their order, as a stream ended on purpose also leaves curl with an error code.
EtcdReply EtcdClient::attempt(const std::string& endpoint, std::string_view path, const std::string& body,
                              milliseconds timeout, milliseconds connectTimeout,
                              const std::function<bool(const bj::value&)>* onMessage,
                              const std::atomic<bool>* stop, milliseconds renewAfter) {
  EtcdReply r;
  CURL* own = nullptr;
  // A stream gets a handle of its own, since its callback runs inside curl_easy_perform and may
  // itself make calls on this thread. The shared handle would then be in use already.
  CURL* h = onMessage ? (own = curl_easy_init()) : threadCurlHandle(CurlKind::Gateway);
  if (!h) {
    r.unreachable = true;
    r.error = "no curl handle";
    return r;
  }
  // Resetting drops the last call's options, some of which point at locals that are gone, but
  // keeps the open connections.
  if (!own) curl_easy_reset(h);
  const std::string url = endpoint + std::string(path);
  Sink sink;
  sink.onMessage = onMessage;
  sink.stop = stop;
  sink.h = h;
  // The allowance covers connecting and the first message together: a connectTimeout of 1000 ms
  // gives the member about 3 seconds to say something.
  sink.firstBy = Clock::now() + connectTimeout * 3;
  sink.renewAfter = renewAfter;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string tok = token();
  if (!tok.empty()) headers = curl_slist_append(headers, ("Authorization: " + tok).c_str());
  // A member that loses its leader ends a watch instead of keeping it silent.
  if (onMessage) headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
  prepare(h, url, body, headers, timeout, connectTimeout);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 3L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 1L);
  if (stop) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0, sent = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent);
  curl_slist_free_all(headers);
  if (own) curl_easy_cleanup(own);

  // Looked at before endedByReader, because a failure sets that flag too and would otherwise pass
  // as a deliberate, successful end.
  if (!sink.failure.empty()) {
    // A member that sends what cannot be read: another may do better.
    r.unreachable = true;
    r.badReply = true;
    r.error = endpoint + ": " + sink.failure;
    return r;
  }
  if (sink.renewed) {
    r.ok = true;
    r.renewed = true;
    return r;
  }
  // A reader that had enough or a raised stop flag counts as success, although curl reports an
  // aborted transfer.
  if (sink.endedByReader || (stop && stop->load())) {
    r.ok = true;
    return r;
  }
  // Status 0 means no HTTP answer came. With one, a later curl error is handled further down,
  // where the body may still explain it.
  if (rc != CURLE_OK && status == 0) {
    r.unreachable = true;
    r.error = endpoint + ": " + curl_easy_strerror(rc);
    // A request that went out and got no answer may have been carried out.
    r.uncertain = sent > 0 && rc != CURLE_COULDNT_CONNECT && rc != CURLE_COULDNT_RESOLVE_HOST;
    return r;
  }
  boost::system::error_code ec;
  bj::value parsed = bj::parse(sink.data, ec);
  if (status == 200 && rc == CURLE_OK) {
    if (onMessage) {
      // The stream ended without an error: the member went away.
      r.unreachable = true;
      r.error = endpoint + ": stream ended";
      return r;
    }
    if (ec) {
      r.error = endpoint + ": reply is not JSON";
      r.unreachable = true;
      // The 200 shows that the request was handled, so a change may well have been made even
      // though the reply cannot be read.
      r.uncertain = true;
      return r;
    }
    r.ok = true;
    r.body = std::move(parsed);
    return r;
  }
  // Reached by any status other than 200 and by a 200 that was cut off. An empty or non-JSON body
  // leaves r.error empty, and the status line below stands in for it.
  if (!ec) readErrorBody(parsed, r);
  if (r.error.empty()) r.error = "HTTP " + std::to_string(status);
  if (rc != CURLE_OK) r.error += std::string(" (") + curl_easy_strerror(rc) + ")";
  // Unavailable, deadline exceeded, a member without a leader or a cut
  // transfer: another member may do better.
  r.unreachable = rc != CURLE_OK || status >= 500 || r.code == 14 || r.code == 4;
  // Without a leader nothing was proposed; a request that timed out inside
  // etcd (or a cut reply) may still be committed.
  r.uncertain = r.unreachable && r.error.find("no leader") == std::string::npos;
  r.error = endpoint + ": " + r.error;
  return r;
}

bool EtcdClient::authenticate(const std::string& endpoint, milliseconds timeout, std::string& error) {
  bj::object fields;
  fields["name"] = options_.user;
  fields["password"] = options_.password;
  const std::string body = jsonBody(fields);
  {
    // The old token goes first so that the sign-in request carries no Authorization header. The
    // lock is let go before attempt(), which takes mu_ itself through token().
    std::lock_guard lock(mu_);
    token_.clear();
  }
  // On success the new token is stored for all later calls. On failure token_ stays empty, which
  // makes the next failOver() or stream() sign in again.
  EtcdReply r = attempt(endpoint, "/v3/auth/authenticate", body, timeout, std::min(timeout, milliseconds(1000)),
                        nullptr, nullptr);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  const bj::object* o = r.body.if_object();
  auto it = o ? o->find("token") : nullptr;
  if (!o || it == o->end() || !it->value().is_string()) {
    error = endpoint + ": sign-in reply without a token";
    return false;
  }
  std::lock_guard lock(mu_);
  token_ = std::string(it->value().get_string());
  return true;
}

namespace {
// Goes negative once the deadline has passed.
milliseconds left(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}
EtcdReply unreachableReply(std::string error) {
  EtcdReply r;
  r.unreachable = true;
  r.error = std::move(error);
  return r;
}
}  // namespace

std::size_t EtcdClient::firstIndex() const {
  std::lock_guard lock(mu_);
  return current_;
}

// With repeatable false, a request that may already have been carried out is not sent to another
// member; the caller gets uncertain set and must find out what happened.
EtcdReply EtcdClient::call(std::string_view path, const std::string& body, milliseconds timeout, bool repeatable) {
  return failOver(
      timeout,
      [&](const std::string& ep, milliseconds t, milliseconds connect) {
        return attempt(ep, path, body, t, connect, nullptr, nullptr);
      },
      repeatable);
}

EtcdReply EtcdClient::failOver(milliseconds timeout, const Try& attemptOn, bool repeatable) {
  const auto deadline = Clock::now() + timeout;
  const std::size_t n = options_.endpoints.size();
  // The starting point is read once, so other threads changing current_ cannot make this loop skip
  // or repeat a member. With three endpoints and start 2 the order is 2, 0, 1.
  const std::size_t start = firstIndex();
  EtcdReply last = unreachableReply("no etcd endpoint");
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t idx = (start + i) % n;
    const std::string& ep = options_.endpoints[idx];
    milliseconds remaining = left(deadline);
    if (remaining.count() <= 0) break;
    if (!options_.user.empty() && token().empty()) {
      std::string err;
      if (!authenticate(ep, remaining, err)) {
        // A failed sign-in is treated like an unreachable member: the request itself was not sent
        // there, so going on is fine even when it is not repeatable.
        last.error = err;
        last.unreachable = true;
        continue;
      }
      remaining = left(deadline);
    }
    // A member that takes the connection and never answers gets its share of
    // the time, not all of it.
    const milliseconds share = std::max(remaining / static_cast<long>(n - i), std::min(remaining, milliseconds(1000)));
    // With 5000 ms left and three members, the first gets 1666 ms, at most 1000 of them for
    // connecting. With 900 ms left an even split would be 300, so the floor gives it all 900.
    EtcdReply r = attemptOn(ep, share, std::min(share, milliseconds(1000)));
    if (!r.ok && !options_.user.empty() && tokenRefused(r)) {
      std::string err;
      // One new sign-in and one repeat on the same member, no more. The refused request was not
      // carried out, so repeating it is allowed even when repeatable is false.
      if (authenticate(ep, left(deadline), err)) {
        r = attemptOn(ep, left(deadline), std::min(left(deadline), milliseconds(1000)));
      } else {
        r.error = err;
      }
    }
    // An error that does not count as unreachable is etcd's real answer, and another member would
    // say the same. It is returned, and this member becomes the first choice for later calls.
    if (r.ok || !r.unreachable) {
      std::lock_guard lock(mu_);
      current_ = idx;
      return r;
    }
    if (!repeatable && r.uncertain) return r;  // done there, maybe: not done twice
    last = std::move(r);
  }
  if (left(deadline).count() <= 0 && last.error.empty()) last.error = "timed out";
  last.unreachable = true;
  return last;
}

// Tries members in turn until one delivers a message or gives a definite answer, then blocks for
// as long as that stream lasts. It does not reconnect after a delivered stream ends: the caller
// knows from which revision to resume. onMessage runs on the calling thread.
EtcdReply EtcdClient::stream(std::string_view path, const std::string& body,
                             const std::function<bool(const bj::value&)>& onMessage, const std::atomic<bool>& stop,
                             milliseconds connectTimeout, milliseconds renewAfter) {
  const std::size_t n = options_.endpoints.size();
  const std::size_t start = firstIndex();
  EtcdReply last = unreachableReply("no etcd endpoint");
  for (std::size_t i = 0; i < n && !stop.load(); ++i) {
    const std::size_t idx = (start + i) % n;
    const std::string& ep = options_.endpoints[idx];
    if (!options_.user.empty() && token().empty()) {
      std::string err;
      if (!authenticate(ep, connectTimeout, err)) {
        last.error = err;
        continue;
      }
    }
    bool delivered = false;
    // Wraps the caller's reader to record that this member has spoken. From then on a broken
    // stream is returned, not restarted elsewhere with the same body, which would repeat messages
    // already handled.
    std::function<bool(const bj::value&)> counting = [&](const bj::value& m) {
      if (!delivered) {
        // The member that answers is the one in use (and named in the log).
        std::lock_guard lock(mu_);
        current_ = idx;
      }
      delivered = true;
      return onMessage(m);
    };
    EtcdReply r = attempt(ep, path, body, milliseconds(0), connectTimeout, &counting, &stop, renewAfter);
    if (!r.ok && !options_.user.empty() && tokenRefused(r)) {
      // Only the token is dropped here; the next pass or the next call signs in because it finds
      // none.
      std::lock_guard lock(mu_);
      token_.clear();
    }
    if (r.ok || delivered || !r.unreachable) {
      // The stream was up on this member: its end is for the caller to handle.
      std::lock_guard lock(mu_);
      // A member that refused without delivering anything is passed over next time: with three
      // endpoints and idx 2 the next start is 0.
      current_ = r.ok || delivered ? idx : (idx + 1) % n;
      return r;
    }
    last = std::move(r);
  }
  {
    std::lock_guard lock(mu_);
    // No member worked, so the next call starts one further on. The max keeps the modulo from
    // dividing by zero when there are no endpoints.
    current_ = (start + 1) % std::max<std::size_t>(n, 1);
  }
  return last;
}

// The return value says whether the reply could be read; succeeded says whether the compares held.
// A refused transaction thus returns true with succeeded false, and callers must check both.
bool txnOutcome(const bj::value& body, bool& succeeded, std::string& error) {
  succeeded = false;
  const bj::object* o = body.if_object();
  if (!o || headerRevision(body) <= 0) {
    error = "a transaction reply without a revision";
    return false;
  }
  // The gateway leaves false out.
  if (auto it = o->find("succeeded"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_bool()) {
      error = "a transaction reply whose succeeded is not true or false";
      return false;
    }
    succeeded = it->value().get_bool();
  }
  return true;
}

// ---- Building requests

std::string jsonBody(const bj::object& fields) { return bj::serialize(fields); }

namespace {
// Fields left at zero, false or unset are omitted, so etcd's defaults apply: no end means the
// single key, no limit means all, and no revision means the newest. Keys are base64 because the
// gateway carries bytes fields that way.
bj::object rangeFields(const RangeRequest& r) {
  bj::object o;
  o["key"] = base64Encode(r.key);
  if (r.end) o["range_end"] = base64Encode(*r.end);
  if (r.limit) o["limit"] = r.limit;
  if (r.revision) o["revision"] = r.revision;
  if (r.newestChangeFirst) {
    o["sort_order"] = "DESCEND";
    o["sort_target"] = "MOD";
  }
  if (r.keysOnly) o["keys_only"] = true;
  if (r.countOnly) o["count_only"] = true;
  return o;
}
}  // namespace

std::string rangeBody(const RangeRequest& r) { return bj::serialize(rangeFields(r)); }

std::string rangeOp(std::string_view key) {
  bj::object o;
  o["request_range"] = rangeFields({.key = key});
  return bj::serialize(o);
}

std::string putOp(std::string_view key, std::string_view value, std::int64_t lease) {
  bj::object put;
  put["key"] = base64Encode(key);
  put["value"] = base64Encode(value);
  // Lease ids are 64-bit and go as a string, since a JSON number may lose digits. With 0 the key
  // is put without a lease.
  if (lease) put["lease"] = std::to_string(lease);
  bj::object o;
  o["request_put"] = std::move(put);
  return bj::serialize(o);
}

std::string deleteOp(std::string_view key) {
  bj::object del;
  del["key"] = base64Encode(key);
  bj::object o;
  o["request_delete_range"] = std::move(del);
  return bj::serialize(o);
}

// etcd counts a key's version from 1 at creation and treats a missing key as 0, so "greater than
// 0" means present and "equal to 0" means absent.
std::string versionCompare(std::string_view key, bool present) {
  bj::object o;
  o["key"] = base64Encode(key);
  o["target"] = "VERSION";
  o["result"] = present ? "GREATER" : "EQUAL";
  o["version"] = "0";
  return bj::serialize(o);
}

std::string valueCompare(std::string_view key, std::string_view value) {
  bj::object o;
  o["key"] = base64Encode(key);
  o["target"] = "VALUE";
  o["result"] = "EQUAL";
  o["value"] = base64Encode(value);
  return bj::serialize(o);
}

// The elements must already be JSON texts, as made by the builders above; they are joined as they
// stand, without quoting. Empty lists become [], and a transaction with no compares takes the
// success branch.
std::string txnBody(const std::vector<std::string>& compares, const std::vector<std::string>& success,
                    const std::vector<std::string>& failure) {
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += v[i];
    }
    return s + "]";
  };
  return "{\"compare\":" + list(compares) + ",\"success\":" + list(success) + ",\"failure\":" + list(failure) + "}";
}

}  // namespace orvane::store_detail
