// The HTTP protocol of one connection without the socket: bytes in, requests
// parsed under the size limits and handed to handleRequest, replies out in
// order. The server drives it from a socket; the fuzz target and the tests
// drive it from memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "plugin/http/http.h"
#include "plugin/http/routes.h"

namespace orvane {

namespace http_limits {
// Header and trailer fields of one request together, in bytes, and in number:
// an empty field costs a list entry of its own, far more than its bytes.
inline constexpr std::size_t kFields = 64 * 1024;
inline constexpr std::size_t kFieldCount = 100;
// Request bodies of the hook and of the console routes.
inline constexpr std::size_t kHookBody = 1024 * 1024;
inline constexpr std::size_t kConsoleBody = 64 * 1024;
// Replies not yet sent beyond which no further request is parsed (nor read)
// until the client has taken them. One reply may be larger: it is sent whole.
inline constexpr std::size_t kUnsentReplies = 16 * 1024;
// Input read ahead while a request is with a worker.
inline constexpr std::size_t kReadAhead = 4 * 1024;
// Request bodies up to this size are a connection's own; larger ones, being
// received or handled, count against one total for the whole process. A new
// body the total has no room for is answered 503 with Retry-After.
inline constexpr std::size_t kOwnBody = 16 * 1024;
inline constexpr std::size_t kBodiesTotal = 32 * 1024 * 1024;
}  // namespace http_limits

// Beast's request parser with callbacks that fill a Request in place (its
// strings and a small header list keep their capacity from one request to the
// next), that count header and trailer fields against one limit of bytes and
// one of fields, and that refuse
// what HTTP/1.1 says a server must refuse: a missing or repeated Host, folded
// field lines, a transfer coding other than chunked alone (or any on HTTP/1.0).
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `charged`: the bytes of this connection's body counted against the
  // process-wide total; the connection gives them back once the request is done.
  RequestParser(Exchange& x, std::size_t& charged);
  bool head = false;
  int version = 11;
  std::size_t fieldBytes = 0;  // header and trailer fields so far, in bytes
  std::size_t fieldCount = 0;  // and in number
  // The status that answers a refused request when it is not 400.
  int refuse = 0;
  // The route answered from the head (in the exchange's `res`): the body is
  // read and dropped.
  bool answered = false;
  // The client waits for "100 Continue" before it sends the body.
  bool continueDue = false;
  // The bytes being parsed: a field value outside them was unfolded by Beast.
  const char* windowBegin = nullptr;
  const char* windowEnd = nullptr;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}
  bool charge(std::size_t bodySize, error_code& ec);

  Exchange& x_;
  Request& req_;
  std::size_t& charged_;
  std::size_t headers_ = 0;   // header fields stored so far
  bool inHeader_ = true;      // false once the fields that follow are trailers
  int hosts_ = 0;             // Host fields
  bool transferEncoding_ = false;
  bool otherCoding_ = false;  // a transfer coding besides chunked
  bool expectContinue_ = false;
};

class HttpConn : public Exchange {
 public:
  enum class Next {
    Read,   // send what `out` holds, then read more input
    Wait,   // send what `out` holds; a request is with a worker (see resume)
    Close,  // send what `out` holds, then close the connection
    Drain,  // send what `out` holds; once all of it went, advance() again
    Stream,  // send what `out` holds; the connection is an event stream now
  };

  HttpConn() = default;
  virtual ~HttpConn() { uncharge(); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  // Back to the state of a new connection, holding no buffer at all: a
  // connection kept for reuse costs only its object.
  void reset();

  // Room for the next read: at least some bytes, or none when the buffered
  // input has reached its bound (a request is being handled and the client
  // sends more). Only valid until the next call that changes the input.
  char* readRoom(std::size_t& n);
  // `n` bytes arrived in the room; the read's time starts the clock of a
  // request that begins in them.
  void received(std::size_t n);
  // The client closed its side (or the read failed).
  void peerClosed();

  // Parses the buffered input and routes each complete request; replies are
  // appended to `out` in request order.
  Next advance();
  // After finish() came from a worker, back on the connection's thread:
  // appends that reply; call advance() next.
  void resume();

  // True while some bytes of a request have arrived but not all of it.
  bool midRequest() const { return parser_.has_value() || inBegin_ != inEnd_; }
  bool detached() const { return detached_; }
  // True once a request has arrived whole on this connection.
  bool completedOne() const { return completedOne_; }
  // The connection closes after refusing a request the client may still be
  // sending: the transport reads and drops what comes for a moment before the
  // close, so that the refusal is read, not lost to a reset.
  bool lingerDue() const { return lingerDue_; }
  // Heap bytes held by the connection's buffers and lists (their capacity):
  // what its memory budget bounds.
  std::size_t heldBytes() const;
  // Replies say "Connection: close" and the connection closes after the
  // request in progress (the server is stopping).
  void closeAfterThisRequest() { stopping_ = true; }
  // The last reply opened an event stream (Response::stream): no further
  // request is read; the connection carries pushed text until it closes.
  bool streaming() const { return streaming_; }
  // Gives back the stream's place (the connection closes). Idempotent.
  void endStream() noexcept;

  std::string out;       // bytes to send
  std::size_t sent = 0;  // bytes of `out` already sent
  // Empties `out` once it has been sent, giving back a large buffer.
  void sentAll();
  // Some of `out` was sent: ends the clocks of the replies that are out whole.
  void sentSome() {
    if (!timed_.empty()) observeSent();
  }

  // Exchange
  void finish() final;
  void detach() final;

 protected:
  // A worker called finish(): bring control back to the connection's thread
  // and call resume() there. Called on the worker thread.
  virtual void finishedOnWorker() = 0;
  // Sets the flag that tells a handler on a worker that its client has gone.
  void markGone();

 private:
  // A reply whose whole time (first byte read to last byte sent) is observed.
  struct Timed {
    std::size_t end;  // offset in `out` just past the reply
    std::chrono::steady_clock::time_point start;
    void (*observe)(double seconds);
  };
  void observeSent();

  void startRequest();
  void reply(bool keepAlive);
  void streamHead();
  void errorReply(int status, std::string_view text);
  void compact();
  void trim();
  void uncharge();

  std::string in_;
  std::size_t inBegin_ = 0, inEnd_ = 0;
  std::optional<RequestParser> parser_;
  std::size_t charged_ = 0;  // body bytes counted against the process-wide total
  bool detached_ = false;
  bool completedOne_ = false;
  bool lingerDue_ = false;
  bool closing_ = false;   // no more requests: close once `out` is sent
  bool peerClosed_ = false;
  bool stopping_ = false;
  bool keepAlive_ = true;
  bool streaming_ = false;
  std::string streamOwner_;
  bool head_ = false;
  int version_ = 11;
  std::atomic<bool> gone_{false};
  std::chrono::steady_clock::time_point lastRead_{};      // time of the latest read
  std::chrono::steady_clock::time_point requestStart_{};  // of the request being handled
  std::vector<Timed> timed_;  // in `out` order
};

// Bytes of large request bodies held now, counted against kBodiesTotal.
std::size_t bodyBytesHeld();

// Splits a request target into its percent-decoded path and its raw query. An
// encoded "/" stays encoded, so it never joins two segments into another
// route. False when the target is not a usable origin-form or absolute URI.
bool splitTarget(std::string_view target, std::string& path, std::string& query);

}  // namespace orvane
