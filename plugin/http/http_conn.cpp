// One connection's HTTP protocol without the socket: the request parser with
// its limits, the hand-over to the routes, and the replies written in order,
// with a bound on the replies not yet sent.
#include "plugin/http/http.h"
#include "plugin/http/http_conn.h"
#include "plugin/http/routes.h"
#include "plugin/http/streams.h"
#include "plugin/base/metrics.h"
#include "plugin/base/text.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>

namespace orvane {

namespace http = boost::beast::http;

namespace {

using namespace http_limits;

// Read sizes: a hook call fits the first read; the buffer grows only for long
// headers or trailers and shrinks back after them. Between requests each
// buffer keeps at most kKeepCapacity.
constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kKeepCapacity = 4 * 1024;
// The header list kept for the next request on a connection: a few entries
// with short strings, what frps's and browsers' requests need.
constexpr std::size_t kKeepHeaders = 16;
constexpr std::size_t kKeepHeaderBytes = 2048;
// Input buffered while a request is with a worker (pipelined requests).
constexpr std::size_t kMaxBuffered = kFields + 4096;

// Large request bodies held by all connections together (kBodiesTotal).
std::atomic<std::size_t> gBodyBytes{0};
// Steps in which a chunked body, whose size is not known ahead, is counted.
constexpr std::size_t kChargeStep = 64 * 1024;

// Characters of a path segment (pchar) plus "/", and of a query: RFC 3986,
// the same sets Boost.URL's origin-form rule uses; "%" is checked apart.
constexpr std::array<bool, 256> charTable(bool query) {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) t[static_cast<unsigned char>(c)] = true;
  if (query) t['?'] = true;
  return t;
}
constexpr auto kPathChars = charTable(false);
constexpr auto kQueryChars = charTable(true);

void appendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  if (target.front() == '/') {
    std::size_t q = target.find('?');
    std::string_view p = target.substr(0, q);
    bool escaped = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '%') {
        if (i + 2 >= p.size() || hexDigit(p[i + 1]) < 0 || hexDigit(p[i + 2]) < 0) return false;
        escaped = true;
        i += 2;
      } else if (!kPathChars[c]) {
        return false;
      }
    }
    if (!escaped)
      path.assign(p);
    else
      percentDecode(p, path, {.keepEncodedSlash = true});
    query.clear();
    if (q == std::string_view::npos) return true;
    std::string_view qs = target.substr(q + 1);
    for (std::size_t i = 0; i < qs.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(qs[i]);
      if (c == '%') {
        if (i + 2 >= qs.size() || hexDigit(qs[i + 1]) < 0 || hexDigit(qs[i + 2]) < 0) return false;
        i += 2;
      } else if (!kQueryChars[c]) {
        return false;
      }
    }
    query.assign(qs);
    return true;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  percentDecode(u->encoded_path(), path, {.keepEncodedSlash = true});
  if (path.empty()) path.push_back('/');
  query = u->encoded_query();
  return true;
}

// ---------------------------------------------------------------------------
// Parser callbacks

std::size_t bodyBytesHeld() { return gBodyBytes.load(std::memory_order_relaxed); }

RequestParser::RequestParser(Exchange& x, std::size_t& charged) : x_(x), req_(x.req), charged_(charged) {
  header_limit(static_cast<std::uint32_t>(kFields));
  eager(true);
}

void RequestParser::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                                    error_code& ec) {
  this->version = version;
  req_.method.assign(methodText.data(), methodText.size());
  head = method == http::verb::head;
  if (!splitTarget(std::string_view(target.data(), target.size()), req_.path, req_.query)) {
    ec = http::error::bad_target;
    return;
  }
  body_limit(bodyLimit(req_.path));
}

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  fieldBytes += name.size() + value.size() + 4;  // "name: value\r\n"
  if (fieldBytes > kFields || ++fieldCount > kFieldCount) {
    ec = http::error::header_limit;
    return;
  }
  // Beast joins a folded value in a buffer of its own.
  if (!value.empty() && (value.data() < windowBegin || value.data() + value.size() > windowEnd)) {
    ec = http::error::bad_value;
    return;
  }
  if (!inHeader_) return;  // trailer fields are counted, not kept
  switch (f) {
    case http::field::host:
      ++hosts_;
      break;
    case http::field::transfer_encoding: {
      transferEncoding_ = true;
      std::string_view list(value.data(), value.size());
      while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view coding = trimBlanks(list.substr(0, comma));
        if (!coding.empty() && !iequals(coding, "chunked")) otherCoding_ = true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      break;
    }
    case http::field::expect:
      expectContinue_ = iequals(trimBlanks(std::string_view(value.data(), value.size())), "100-continue");
      break;
    default:
      break;
  }
  auto& list = req_.headers;
  if (headers_ < list.size()) {
    list[headers_].name.assign(name.data(), name.size());
    list[headers_].value.assign(value.data(), value.size());
  } else {
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  ++headers_;
}

void RequestParser::on_header_impl(error_code& ec) {
  req_.headers.resize(headers_);
  inHeader_ = false;
  // One Host, and on HTTP/1.1 exactly one.
  if (hosts_ > 1 || (hosts_ == 0 && version >= 11)) {
    ec = http::error::bad_value;
    return;
  }
  // The body's length must be certain: chunked as the last coding, and no
  // transfer coding at all on HTTP/1.0. A coding this server does not
  // implement before the chunked one is "not implemented".
  if (transferEncoding_) {
    if (version < 11 || !chunked()) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    if (otherCoding_) {
      refuse = 501;
      ec = http::error::bad_transfer_encoding;
      return;
    }
  }
  // A body within its limit is to come (Beast checked the length before this
  // call): a client that waits for leave may send it.
  auto length = content_length();
  continueDue = expectContinue_ && version >= 11 && (chunked() || (length && *length > 0));
  // The route may answer from the head alone (a caller it refuses): then no
  // byte of the body is kept.
  answered = answerFromHead(x_);
}

// Counts a body about to reach `bodySize` bytes against the process-wide
// total. A body too large for a connection of its own that the total has no
// room for is refused (503) before it is kept.
bool RequestParser::charge(std::size_t bodySize, error_code& ec) {
  if (bodySize <= kOwnBody || bodySize <= charged_) return true;
  std::size_t more = bodySize - charged_;
  std::size_t held = gBodyBytes.load(std::memory_order_relaxed);
  do {
    if (held + more > kBodiesTotal) {
      refuse = 503;
      ec = http::error::body_limit;
      return false;
    }
  } while (!gBodyBytes.compare_exchange_weak(held, held + more, std::memory_order_relaxed));
  charged_ += more;
  return true;
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code& ec) {
  // Beast has checked the length against the route's limit.
  if (answered || !length) return;
  const auto n = static_cast<std::size_t>(*length);
  if (charge(n, ec)) req_.body.reserve(n);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  if (!answered) req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  if (answered) return body.size();
  const std::size_t size = req_.body.size() + body.size();
  if (size > charged_ && !charge(std::max(size, charged_ + kChargeStep), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

// ---------------------------------------------------------------------------
// The connection

namespace {

template <class T>
void release(T& v) {
  T().swap(v);
}

}  // namespace

void HttpConn::endStream() noexcept {
  if (res.stream) {
    // Opened by the route, never sent (the connection went first).
    stream_detail::givePlace(*res.stream);
    res.stream.reset();
  }
  if (!streaming_) return;
  streaming_ = false;
  stream_detail::givePlace(streamOwner_);
}

void HttpConn::reset() {
  endStream();
  release(streamOwner_);
  parser_.reset();
  inBegin_ = inEnd_ = 0;
  release(in_);
  release(out);
  sent = 0;
  release(req.method);
  release(req.path);
  release(req.query);
  release(req.headers);
  release(req.body);
  release(req.remote);
  req.tls = false;
  res.status = 200;
  release(res.headers);
  release(res.body);
  detached_ = completedOne_ = closing_ = peerClosed_ = stopping_ = lingerDue_ = false;
  keepAlive_ = true;
  head_ = false;
  version_ = 11;
  gone_.store(false, std::memory_order_relaxed);
  req.watchClient(nullptr);
  release(timed_);
  uncharge();
}

void HttpConn::uncharge() {
  if (charged_ == 0) return;
  gBodyBytes.fetch_sub(charged_, std::memory_order_relaxed);
  charged_ = 0;
}

std::size_t HttpConn::heldBytes() const {
  // Strings within the object's own small buffer hold nothing on the heap.
  auto held = [](const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; };
  std::size_t n = held(in_) + held(out) + held(req.method) + held(req.path) + held(req.query) + held(req.body) +
                  held(req.remote) + held(res.body) + timed_.capacity() * sizeof(Timed);
  n += (req.headers.capacity() + res.headers.capacity()) * sizeof(Header);
  for (const auto* list : {&req.headers, &res.headers})
    for (const auto& h : *list) n += held(h.name) + held(h.value);
  return n;
}

void HttpConn::compact() {
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (inBegin_ > 0) {
    std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
}

char* HttpConn::readRoom(std::size_t& n) {
  compact();
  std::size_t buffered = inEnd_;
  // A request is parsed from one contiguous buffer, so an unfinished header or
  // trailer may need up to kFields plus the request line; beyond that the
  // parser has already answered 431. While a worker has the request, what
  // follows it is only read a little ahead.
  if (buffered >= (detached_ ? kReadAhead : kMaxBuffered)) {
    n = 0;
    return nullptr;
  }
  if (in_.size() < buffered + kReadChunk) in_.resize(std::min(kMaxBuffered, std::max(in_.size() * 2, buffered + kReadChunk)));
  n = in_.size() - buffered;
  return in_.data() + buffered;
}

void HttpConn::received(std::size_t n) {
  inEnd_ += n;
  lastRead_ = std::chrono::steady_clock::now();
}

void HttpConn::sentAll() {
  sentSome();
  out.clear();
  sent = 0;
  if (out.capacity() > kKeepCapacity) std::string().swap(out);
}

void HttpConn::observeSent() {
  auto now = std::chrono::steady_clock::now();
  if (timed_.size() == 1 && timed_[0].end <= sent) {  // the usual case: one reply
    timed_[0].observe(std::chrono::duration<double>(now - timed_[0].start).count());
    timed_.clear();
    return;
  }
  std::size_t done = 0;
  while (done < timed_.size() && timed_[done].end <= sent) {
    timed_[done].observe(std::chrono::duration<double>(now - timed_[done].start).count());
    ++done;
  }
  timed_.erase(timed_.begin(), timed_.begin() + static_cast<std::ptrdiff_t>(done));
}

void HttpConn::peerClosed() {
  peerClosed_ = true;
  markGone();
}

void HttpConn::markGone() { gone_.store(true, std::memory_order_relaxed); }

void HttpConn::startRequest() {
  req.method.clear();
  req.path.clear();
  req.query.clear();
  req.body.clear();
  req.watchClient(nullptr);
  res.status = 200;
  res.headers.clear();
  res.body.clear();
  endStream();
  observeWhole = nullptr;
  requestStart_ = lastRead_;
  parser_.emplace(*this, charged_);
}

HttpConn::Next HttpConn::advance() {
  for (;;) {
    if (streaming_) return Next::Stream;
    if (detached_) return Next::Wait;
    if (closing_) return Next::Close;
    if (inBegin_ == inEnd_) {
      compact();
      return peerClosed_ ? Next::Close : Next::Read;
    }
    // Replies the client has not taken yet: no further request until it has.
    if (out.size() - sent >= kUnsentReplies) return Next::Drain;
    try {
      if (!parser_) startRequest();
      boost::beast::error_code ec;
      parser_->windowBegin = in_.data() + inBegin_;
      parser_->windowEnd = in_.data() + inEnd_;
      std::size_t used = parser_->put(boost::asio::const_buffer(in_.data() + inBegin_, inEnd_ - inBegin_), ec);
      inBegin_ += used;
      if (parser_->continueDue && (!ec || ec == http::error::need_more) && !parser_->is_done()) {
        // The head is accepted and the body has yet to come.
        parser_->continueDue = false;
        out.append("HTTP/1.1 100 Continue\r\n\r\n");
      }
      if (ec == http::error::need_more) {
        // The parser waits for the rest of a header, a chunk line or the
        // trailer, all of which it needs in one piece: bound what it may wait for.
        if (parser_->is_header_done() && inEnd_ - inBegin_ + parser_->fieldBytes > kFields + 1024) {
          errorReply(431, "request header fields too large");
          continue;
        }
        return peerClosed_ ? Next::Close : Next::Read;
      }
      if (ec == http::error::header_limit) {
        errorReply(431, "request header fields too large");
        continue;
      }
      if (ec && parser_->refuse == 503) {
        errorReply(503, "too many large request bodies at once, try again later");
        continue;
      }
      if (ec == http::error::body_limit) {
        errorReply(413, "request body too large");
        continue;
      }
      if (ec) {
        if (parser_->refuse == 501)
          errorReply(501, "not implemented");
        else
          errorReply(400, "bad request");
        continue;
      }
      if (!parser_->is_done()) continue;

      completedOne_ = true;
      keepAlive_ = parser_->keep_alive() && !stopping_;
      version_ = parser_->version;
      head_ = parser_->head;
      const bool answered = parser_->answered;
      parser_.reset();
      if (answered) {
        // Answered from the head; its body was read and dropped.
        reply(keepAlive_);
        continue;
      }
      try {
        handleRequest(*this);
      } catch (...) {
        // A fault of the server, not of the request. The routes hand an
        // exchange to a worker only when nothing after that can throw, so
        // nothing else holds it now.
        detached_ = false;
        req.watchClient(nullptr);
        errorReply(500, "internal error");
        continue;
      }
      if (detached_) return Next::Wait;
      reply(keepAlive_);
    } catch (const std::exception&) {
      // Nothing the parser throws may end the process: the request is
      // refused and the connection closed.
      errorReply(400, "bad request");
    }
  }
}

void HttpConn::finish() {
  if (detached_) finishedOnWorker();
}

void HttpConn::detach() {
  detached_ = true;
  gone_.store(peerClosed_, std::memory_order_relaxed);
  req.watchClient(&gone_);
}

void HttpConn::resume() {
  detached_ = false;
  req.watchClient(nullptr);
  reply(keepAlive_ && !stopping_);
}

// Memory per connection stays small between requests: what a large request
// or reply needed is given back once it is done.
void HttpConn::trim() {
  // The header list: a long one, or one with long strings, goes whole.
  bool keepHeaders = req.headers.capacity() <= kKeepHeaders;
  std::size_t headerBytes = 0;
  for (const auto& h : req.headers) headerBytes += h.name.capacity() + h.value.capacity();
  if (!keepHeaders || headerBytes > kKeepHeaderBytes) release(req.headers);
  if (req.body.capacity() > kKeepCapacity) std::string().swap(req.body);
  uncharge();
  if (res.body.capacity() > kKeepCapacity) std::string().swap(res.body);
  if (in_.size() > kKeepCapacity && inEnd_ - inBegin_ <= kReadChunk) {
    compact();
    std::string smaller(in_.data(), inEnd_);
    smaller.resize(kReadChunk);
    in_.swap(smaller);
  }
}

void HttpConn::reply(bool keepAlive) {
  if (res.stream) {
    // The place is the connection's from here on (endStream gives it back).
    if (head_ || stopping_) {
      // No stream: a HEAD request gets the head alone, and a stopping server
      // sends the first text and closes.
      stream_detail::givePlace(*res.stream);
    } else {
      streamOwner_ = std::move(*res.stream);
      streaming_ = true;
    }
    res.stream.reset();
    if (streaming_) return streamHead();
  }
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::size_t>(res.status));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : res.headers) {
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Connection")) continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  out.append("Content-Length: ");
  appendNumber(out, res.body.size());
  if (!keepAlive) {
    if (version_ != 10) out.append("\r\nConnection: close");
    closing_ = true;
  } else if (version_ == 10) {
    out.append("\r\nConnection: keep-alive");
  }
  out.append("\r\n\r\n");
  if (!head_) out.append(res.body);
  if (observeWhole) {
    timed_.push_back({out.size(), requestStart_, observeWhole});
    observeWhole = nullptr;
  }
  trim();
}

// An event stream's head: no length, as the reply runs until the connection
// closes; its body is the stream's first text. Nothing after it is parsed.
void HttpConn::streamHead() {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(out, static_cast<std::size_t>(res.status));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& h : res.headers) {
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Connection") || iequals(h.name, "Transfer-Encoding"))
      continue;
    out.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (version_ != 10) out.append("Connection: close\r\n");
  out.append("\r\n");
  out.append(res.body);
  observeWhole = nullptr;
  closing_ = true;
  inBegin_ = inEnd_ = 0;
  release(in_);
  trim();
}

void HttpConn::errorReply(int status, std::string_view text) {
  // The client may still be sending what was refused.
  lingerDue_ = !peerClosed_;
  parser_.reset();
  res.status = status;
  res.headers.clear();
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  if (status == 503) res.headers.push_back({"Retry-After", "1"});
  res.body.assign(text);
  res.body.push_back('\n');
  version_ = 11;
  head_ = false;
  metrics::countReply(status);
  reply(false);
  // Nothing more is parsed on this connection: its input goes now.
  inBegin_ = inEnd_ = 0;
  release(in_);
}

}  // namespace orvane
