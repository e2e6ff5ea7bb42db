// Reading a whole prefix page by page. The pages come over etcd's gRPC
// interface (KV/Range on HTTP/2, through libcurl), where keys and values are
// raw bytes in protobuf: for a large policy that is several times cheaper,
// for etcd and for us, than the gateway's JSON with its base64 and its
// revision strings. Only the messages of that one call are encoded and
// decoded here. A member that cannot be read through gRPC but can through the
// gateway (something speaking only HTTP/1.1 in front of it) is read through
// the gateway from then on.
#include "plugin/store/detail.h"

#include <curl/curl.h>

#include "plugin/base/log.h"
#include "plugin/base/text.h"

#include <algorithm>
#include <cstdlib>

namespace orvane::store_detail {

namespace bj = boost::json;
using std::chrono::milliseconds;

// ---- Protobuf, as far as a range needs it

namespace {

enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putBytes(std::string& out, unsigned field, std::string_view bytes) {
  putVarint(out, (field << 3) | kBytes);
  putVarint(out, bytes.size());
  out.append(bytes);
}

void putInt(std::string& out, unsigned field, std::int64_t v) {
  if (v == 0) return;  // the default is not written
  putVarint(out, (field << 3) | kVarint);
  putVarint(out, static_cast<std::uint64_t>(v));
}

// A reader over one message; every read checks the end.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  explicit Reader(std::string_view s)
      : p(reinterpret_cast<const unsigned char*>(s.data())), end(p + s.size()) {}
  bool done() const { return p == end; }
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p == end) return false;
      const unsigned char b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;  // more than ten bytes
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(n) || n > static_cast<std::uint64_t>(end - p)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  bool skip(unsigned type) {
    std::uint64_t v;
    std::string_view b;
    switch (type) {
      case kVarint: return varint(v);
      case kBytes: return bytes(b);
      case kFixed64:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case kFixed32:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default: return false;  // groups and unknown types
    }
  }
  // The next field's number and type; false at a malformed tag.
  bool tag(unsigned& field, unsigned& type) {
    std::uint64_t t = 0;
    if (!varint(t) || (t >> 3) == 0 || (t >> 3) > 0x1fffffff) return false;
    field = static_cast<unsigned>(t >> 3);
    type = static_cast<unsigned>(t & 7);
    return true;
  }
};

// mvccpb.KeyValue: key = 1, value = 5 (revisions, version and lease skipped).
bool decodeKeyValue(std::string_view msg, KeyValue& kv) {
  Reader r(msg);
  while (!r.done()) {
    unsigned field, type;
    if (!r.tag(field, type)) return false;
    if ((field == 1 || field == 5) && type == kBytes) {
      std::string_view b;
      if (!r.bytes(b)) return false;
      (field == 1 ? kv.key : kv.value).assign(b);
    } else if (!r.skip(type)) {
      return false;
    }
  }
  return true;
}

// etcdserverpb.ResponseHeader: revision = 3.
bool decodeHeader(std::string_view msg, std::int64_t& revision) {
  Reader r(msg);
  while (!r.done()) {
    unsigned field, type;
    if (!r.tag(field, type)) return false;
    if (field == 3 && type == kVarint) {
      std::uint64_t v;
      if (!r.varint(v)) return false;
      revision = static_cast<std::int64_t>(v);
    } else if (!r.skip(type)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string encodeRangeRequest(std::string_view key, std::string_view rangeEnd, std::int64_t limit,
                               std::int64_t revision) {
  std::string m;
  putBytes(m, 1, key);
  putBytes(m, 2, rangeEnd);
  putInt(m, 3, limit);
  putInt(m, 4, revision);
  return m;
}

// etcdserverpb.RangeResponse: header = 1, kvs = 2, more = 3 (count = 4 skipped).
bool decodeRangeResponse(std::string_view message, RangePage& out) {
  out.kvs.clear();
  out.more = false;
  out.revision = 0;
  Reader r(message);
  while (!r.done()) {
    unsigned field, type;
    if (!r.tag(field, type)) return false;
    if ((field == 1 || field == 2) && type == kBytes) {
      std::string_view sub;
      if (!r.bytes(sub)) return false;
      if (field == 1) {
        if (!decodeHeader(sub, out.revision)) return false;
      } else {
        KeyValue kv;
        if (!decodeKeyValue(sub, kv)) return false;
        out.kvs.push_back(std::move(kv));
      }
    } else if (field == 3 && type == kVarint) {
      std::uint64_t v;
      if (!r.varint(v)) return false;
      out.more = v != 0;
    } else if (!r.skip(type)) {
      return false;
    }
  }
  return true;
}

// ---- The gRPC call

namespace {

// A page of the largest keys etcd takes (1.5 MiB each by default) cannot be
// bounded; a page of names can: pages hold kPageSize keys of a few dozen
// bytes, so a reply many times that size is not one we asked for.
constexpr std::size_t kMaxGrpcReply = 64u << 20;

struct GrpcSink {
  std::string data;
  std::string status, message, contentType;
  bool tooLarge = false;
};

size_t onGrpcData(char* p, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<GrpcSink*>(user);
  const std::size_t len = size * n;
  if (s->data.size() + len > kMaxGrpcReply) {
    s->tooLarge = true;
    return 0;
  }
  try {
    s->data.append(p, len);
  } catch (...) {
    s->tooLarge = true;
    return 0;
  }
  return len;
}

// Headers and trailers alike: gRPC's status comes in the trailers, or in the
// headers of a reply without a body.
size_t onGrpcHeader(char* p, size_t size, size_t n, void* user) noexcept {
  auto* s = static_cast<GrpcSink*>(user);
  const std::size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  try {
    if (iequals(name, "grpc-status")) s->status.assign(value.substr(0, 16));
    else if (iequals(name, "grpc-message")) s->message.assign(value.substr(0, 1024));
    else if (iequals(name, "content-type")) s->contentType.assign(value.substr(0, 128));
  } catch (...) {
    return 0;
  }
  return len;
}

// grpc-message is percent-encoded; a broken escape is shown as sent.
std::string grpcMessage(std::string_view v) {
  std::string out;
  percentDecode(v, out, {.lenient = true});
  return out;
}

}  // namespace

EtcdReply EtcdClient::grpcAttempt(const std::string& endpoint, const std::string& request, std::int64_t limit,
                                  milliseconds timeout, milliseconds connectTimeout, RangePage& out) {
  EtcdReply r;
  CURL* h = threadCurlHandle(CurlKind::Grpc);
  if (!h) {
    r.unreachable = true;
    r.error = "no curl handle";
    return r;
  }
  curl_easy_reset(h);  // nothing of another client's call stays
  const std::string url = endpoint + "/etcdserverpb.KV/Range";
  // A message of gRPC: not compressed, its length (big-endian), the message.
  std::string body(5, '\0');
  const auto len = static_cast<std::uint32_t>(request.size());
  body[1] = static_cast<char>(len >> 24);
  body[2] = static_cast<char>(len >> 16);
  body[3] = static_cast<char>(len >> 8);
  body[4] = static_cast<char>(len);
  body += request;
  GrpcSink sink;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/grpc");
  headers = curl_slist_append(headers, "TE: trailers");
  headers = curl_slist_append(headers, "Expect:");
  std::string tok = token();
  if (!tok.empty()) headers = curl_slist_append(headers, ("token: " + tok).c_str());
  prepare(h, url, body, headers, std::max(timeout, milliseconds(1)), connectTimeout);
  // Plain HTTP goes straight to HTTP/2, as gRPC does; TLS negotiates it.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onGrpcData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onGrpcHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  // libcurl 7.88 fails a second request on a kept HTTP/2 connection with a
  // framing error; a connection a page costs little next to the page.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // With its default 16 KiB buffer, libcurl 7.88 leaves HTTP/2 data waiting
  // until a 200 ms to 2 s timer fires, several times a page.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0, version = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_slist_free_all(headers);

  if (sink.tooLarge) {
    r.error = endpoint + ": a range reply over " + std::to_string(kMaxGrpcReply >> 20) + " MiB";
    return r;
  }
  if (rc != CURLE_OK && status == 0) {
    r.error = endpoint + ": " + curl_easy_strerror(rc);
    // Something that answers, but not in HTTP/2 (an HTTP/1.1 proxy in front
    // of etcd), does not speak gRPC; a member that cannot be reached or
    // answers late may do better next time, or another one may.
    if (rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM || rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_GOT_NOTHING ||
        rc == CURLE_UNSUPPORTED_PROTOCOL) {
      r.notGrpc = true;
    } else {
      r.unreachable = true;
    }
    return r;
  }
  const bool grpc = version == CURL_HTTP_VERSION_2_0 && status == 200 && sink.contentType.starts_with("application/grpc");
  if (!grpc) {
    r.notGrpc = true;
    r.error = endpoint + ": no gRPC reply (HTTP " + std::to_string(status) + ")";
    return r;
  }
  if (sink.status.empty()) {  // cut before the trailers
    r.unreachable = true;
    r.error = endpoint + ": gRPC reply cut short" +
              (rc != CURLE_OK ? std::string(" (") + curl_easy_strerror(rc) + ")" : std::string());
    return r;
  }
  if (sink.status != "0") {
    r.code = std::atoll(sink.status.c_str());
    r.error = endpoint + ": " + grpcMessage(sink.message);
    // Unavailable or past its deadline: another member may do better.
    r.unreachable = r.code == 14 || r.code == 4;
    return r;
  }
  const std::string_view d = sink.data;
  const std::size_t n = d.size() < 5 ? 0
                                      : (std::size_t(std::uint8_t(d[1])) << 24) | (std::size_t(std::uint8_t(d[2])) << 16) |
                                            (std::size_t(std::uint8_t(d[3])) << 8) | std::size_t(std::uint8_t(d[4]));
  if (d.size() < 5 || d[0] != 0 || d.size() != 5 + n || !decodeRangeResponse(d.substr(5), out)) {
    r.error = endpoint + ": malformed gRPC reply";
    return r;
  }
  if (out.revision <= 0 || (limit > 0 && out.kvs.size() > static_cast<std::size_t>(limit))) {
    r.error = endpoint + ": a range reply of " + std::to_string(out.kvs.size()) + " keys at revision " +
              std::to_string(out.revision) + " for a page of " + std::to_string(limit);
    return r;
  }
  r.ok = true;
  return r;
}

EtcdReply EtcdClient::range(const std::string& key, const std::string& rangeEnd, std::int64_t limit,
                            std::int64_t revision, milliseconds timeout, RangePage& out) {
  const std::string request = encodeRangeRequest(key, rangeEnd, limit, revision);
  return failOver(timeout, [&](const std::string& ep, milliseconds t, milliseconds connect) {
    return grpcAttempt(ep, request, limit, t, connect, out);
  });
}

// ---- Reading a prefix

bool readRangeReply(const bj::value& body, std::size_t limit, RangePage& page, std::string& error) {
  page.kvs.clear();
  page.more = false;
  page.revision = 0;
  const bj::object* o = body.if_object();
  if (!o) {
    error = "a range reply that is not a JSON object";
    return false;
  }
  page.revision = headerRevision(body);
  if (page.revision <= 0) {
    error = "a range reply without a revision";
    return false;
  }
  if (auto it = o->find("kvs"); it != o->end() && !it->value().is_null()) {
    const bj::array* kvs = it->value().if_array();
    if (!kvs) {
      error = "a range reply whose kvs are not a list";
      return false;
    }
    if (limit && kvs->size() > limit) {
      error = "a range reply of " + std::to_string(kvs->size()) + " keys for a page of " + std::to_string(limit);
      return false;
    }
    page.kvs.reserve(kvs->size());
    for (const bj::value& kv : *kvs) {
      const bj::object* k = kv.if_object();
      KeyValue item;
      auto key = k ? k->find("key") : nullptr;
      if (!k || key == k->end() || !key->value().is_string() || !base64Decode(key->value().get_string(), item.key)) {
        error = "a range reply with an entry without a readable key";
        return false;
      }
      if (auto value = k->find("value"); value != k->end() && !value->value().is_null()) {
        if (!value->value().is_string() || !base64Decode(value->value().get_string(), item.value)) {
          error = "a range reply with an unreadable value";
          return false;
        }
      }
      page.kvs.push_back(std::move(item));
    }
  }
  if (auto it = o->find("more"); it != o->end() && !it->value().is_null()) {
    if (!it->value().is_bool()) {
      error = "a range reply whose more is not true or false";
      return false;
    }
    page.more = it->value().get_bool();
  }
  return true;
}

namespace {

// One page through the gateway, as JSON with base64 keys and values.
EtcdReply gatewayPage(EtcdClient& client, const std::string& from, const std::string& last, std::size_t pageSize,
                      std::int64_t revision, milliseconds timeout, RangePage& page) {
  const std::string body = rangeBody(
      {.key = from, .end = last, .limit = static_cast<std::int64_t>(pageSize), .revision = revision});
  EtcdReply r = client.call("/v3/kv/range", body, timeout);
  if (!r.ok) return r;
  std::string error;
  if (!readRangeReply(r.body, pageSize, page, error)) {
    r.ok = false;
    r.error = client.currentEndpoint() + ": " + error;
  }
  r.body = nullptr;
  return r;
}

}  // namespace

EtcdReply readPrefix(EtcdClient& client, const std::string& prefix, std::size_t pageSize, milliseconds timeout,
                     std::int64_t atRevision, std::int64_t& revision,
                     const std::function<void(std::vector<KeyValue>& page)>& onPage) {
  return readRange(client, prefix, prefixEnd(prefix), pageSize, timeout, atRevision, revision, onPage);
}

EtcdReply readRange(EtcdClient& client, const std::string& first, const std::string& last, std::size_t pageSize,
                    milliseconds timeout, std::int64_t atRevision, std::int64_t& revision,
                    const std::function<void(std::vector<KeyValue>& page)>& onPage) {
  std::string from = first;
  revision = atRevision;
  RangePage page;
  for (;;) {
    EtcdReply r;
    if (client.grpcReads()) {
      r = client.range(from, last, static_cast<std::int64_t>(pageSize), revision, timeout, page);
      if (!r.ok && r.notGrpc) {
        EtcdReply viaGateway = gatewayPage(client, from, last, pageSize, revision, timeout, page);
        if (viaGateway.ok && client.stopGrpcReads()) {
          logLine("policy store: etcd does not answer reads through gRPC (" + r.error +
                  "); reading through its JSON gateway");
        }
        r = std::move(viaGateway);
      }
    } else {
      r = gatewayPage(client, from, last, pageSize, revision, timeout, page);
    }
    if (!r.ok) return r;
    // Only keys of the range asked for, from where this page began: readers
    // of neighbouring ranges fill their own parts of an image side by side,
    // and each page must move the reading on.
    for (const KeyValue& kv : page.kvs) {
      if (kv.key < from || (!last.empty() && last != std::string_view("\0", 1) && kv.key >= last)) {
        EtcdReply bad;
        bad.badReply = true;
        bad.error = client.currentEndpoint() + ": a range reply with a key outside the range asked for";
        return bad;
      }
    }
    if (!revision) revision = page.revision;
    const bool more = page.more && !page.kvs.empty();
    if (more) {
      from = page.kvs.back().key;
      from.push_back('\0');
    }
    onPage(page.kvs);
    if (!more) {
      EtcdReply done;
      done.ok = true;
      return done;
    }
  }
}

}  // namespace orvane::store_detail
