// One connection's HTTP protocol without the socket: the request parser with
// its limits, the hand-over to the routes, and the replies written in order.
#include "plugin/http/http.h"
#include "plugin/http/http_conn.h"
#include "plugin/http/routes.h"
#include "plugin/base/text.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <exception>

namespace orvane {

namespace http = boost::beast::http;

namespace {

using namespace http_limits;

// Read sizes: a hook call fits the first read; the buffer grows only for long
// headers or trailers and shrinks back after them.
constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kKeepCapacity = 16 * 1024;
// Input buffered while a request is with a worker (pipelined requests).
constexpr std::size_t kMaxBuffered = kFields + 4096;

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    if (!escaped) {
      path.assign(p);
    } else {
      path.clear();
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%') {
          path.push_back(static_cast<char>(hexDigit(p[i + 1]) * 16 + hexDigit(p[i + 2])));
          i += 2;
        } else {
          path.push_back(p[i]);
        }
      }
    }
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
  path = u->path();
  if (path.empty()) path = "/";
  query = u->encoded_query();
  return true;
}

// ---------------------------------------------------------------------------
// Parser callbacks

RequestParser::RequestParser(Request& req) : req_(req) {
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

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  fieldBytes += name.size() + value.size() + 4;  // "name: value\r\n"
  if (fieldBytes > kFields) {
    ec = http::error::header_limit;
    return;
  }
  if (!inHeader_) return;  // trailer fields are counted, not kept
  auto& list = req_.headers;
  if (headers_ < list.size()) {
    list[headers_].name.assign(name.data(), name.size());
    list[headers_].value.assign(value.data(), value.size());
  } else {
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  ++headers_;
}

void RequestParser::on_header_impl(error_code&) {
  req_.headers.resize(headers_);
  inHeader_ = false;
}

void RequestParser::on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code&) {
  if (length && *length <= kHookBody) req_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

// ---------------------------------------------------------------------------
// The connection

void HttpConn::reset() {
  parser_.reset();
  inBegin_ = inEnd_ = 0;
  if (in_.capacity() > kKeepCapacity) std::string().swap(in_);
  out.clear();
  if (out.capacity() > kKeepCapacity) std::string().swap(out);
  sent = 0;
  detached_ = closing_ = peerClosed_ = stopping_ = false;
  keepAlive_ = true;
  head_ = false;
  version_ = 11;
  if (gone_ && (gone_.use_count() > 1 || gone_->load())) gone_.reset();
  req.gone.reset();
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
  // parser has already answered 431.
  if (buffered >= kMaxBuffered) {
    n = 0;
    return nullptr;
  }
  if (in_.size() < buffered + kReadChunk) in_.resize(std::min(kMaxBuffered, std::max(in_.size() * 2, buffered + kReadChunk)));
  n = in_.size() - buffered;
  return in_.data() + buffered;
}

void HttpConn::received(std::size_t n) { inEnd_ += n; }

void HttpConn::sentAll() {
  out.clear();
  sent = 0;
  if (out.capacity() > kKeepCapacity) std::string().swap(out);
}

void HttpConn::peerClosed() {
  peerClosed_ = true;
  markGone();
}

void HttpConn::markGone() {
  if (gone_) gone_->store(true, std::memory_order_relaxed);
}

void HttpConn::startRequest() {
  req.method.clear();
  req.path.clear();
  req.query.clear();
  req.body.clear();
  req.gone.reset();
  parser_.emplace(req);
}

HttpConn::Next HttpConn::advance() {
  for (;;) {
    if (detached_) return Next::Wait;
    if (closing_) return Next::Close;
    if (inBegin_ == inEnd_) {
      compact();
      return peerClosed_ ? Next::Close : Next::Read;
    }
    try {
      if (!parser_) startRequest();
      boost::beast::error_code ec;
      std::size_t used = parser_->put(boost::asio::const_buffer(in_.data() + inBegin_, inEnd_ - inBegin_), ec);
      inBegin_ += used;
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
      if (ec == http::error::body_limit) {
        errorReply(413, "request body too large");
        continue;
      }
      if (ec) {
        errorReply(400, "bad request");
        continue;
      }
      if (!parser_->is_done()) continue;

      keepAlive_ = parser_->keep_alive() && !stopping_;
      version_ = parser_->version;
      head_ = parser_->head;
      parser_.reset();
      res.status = 200;
      res.headers.clear();
      res.body.clear();
      handleRequest(*this);
      if (detached_) return Next::Wait;
      reply(keepAlive_);
    } catch (const std::exception&) {
      // Nothing the parser or a route throws may end the process: the
      // request is refused and the connection closed.
      parser_.reset();
      detached_ = false;
      errorReply(400, "bad request");
    }
  }
}

void HttpConn::finish() {
  if (detached_) finishedOnWorker();
}

void HttpConn::detach() {
  detached_ = true;
  if (!gone_ || gone_.use_count() > 1 || gone_->load()) gone_ = std::make_shared<std::atomic<bool>>(false);
  if (peerClosed_) gone_->store(true);
  req.gone = gone_;
}

void HttpConn::resume() {
  detached_ = false;
  req.gone.reset();
  reply(keepAlive_ && !stopping_);
}

// Memory per connection stays small between requests: what a large request
// or reply needed is given back once it is done.
void HttpConn::trim() {
  if (req.body.capacity() > kKeepCapacity) std::string().swap(req.body);
  if (res.body.capacity() > kKeepCapacity) std::string().swap(res.body);
  if (in_.size() > kKeepCapacity && inEnd_ - inBegin_ <= kReadChunk) {
    compact();
    std::string smaller(in_.data(), inEnd_);
    smaller.resize(kReadChunk);
    in_.swap(smaller);
  }
}

void HttpConn::reply(bool keepAlive) {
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
  trim();
}

void HttpConn::errorReply(int status, std::string_view text) {
  parser_.reset();
  res.status = status;
  res.headers.clear();
  res.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  res.body.assign(text);
  res.body.push_back('\n');
  version_ = 11;
  head_ = false;
  reply(false);
}

}  // namespace orvane
