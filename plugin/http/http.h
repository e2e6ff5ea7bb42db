// Requests and replies as handlers see them, independent of the HTTP library:
// the request and reply records, the handler type, the JSON reply `send`, the
// plain-text error form and redirects.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/json.h"

namespace orvane {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;   // exactly as sent, e.g. "POST"
  std::string path;     // percent-decoded path, without the query
  std::string query;    // raw query text after "?", still encoded
  std::vector<Header> headers;
  std::string body;
  // The client's address as the transport saw it ("192.0.2.7", "2001:db8::1");
  // "" when the transport does not tell.
  std::string remote;
  // True when the request came over the listener's own TLS (https).
  bool tls = false;
  // True once the client is known to have gone away.
  bool clientGone() const { return gone_ && gone_->load(std::memory_order_relaxed); }
  // True while the transport watches the client for this request.
  bool clientWatched() const { return gone_ != nullptr; }
  // The transport: the flag it sets when the client goes away while the
  // request is being handled (it outlives the request); null: not watched.
  void watchClient(const std::atomic<bool>* flag) { gone_ = flag; }
  // First header of that name (case-insensitive), or "".
  std::string_view header(std::string_view name) const;
  // First value of the query parameter (form-decoded), or "".
  std::string queryParam(std::string_view name) const;
  // Value of the first cookie of that name; false when there is none.
  bool cookie(std::string_view name, std::string& value) const;

 private:
  const std::atomic<bool>* gone_ = nullptr;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces every header of that name by one with this value.
  void set(std::string_view name, std::string value);
  // Adds a header, keeping earlier ones of the same name (Set-Cookie).
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::string_view get(std::string_view name) const;

  // Set by openStream: the reply opens an event stream held by this owner.
  std::optional<std::string> stream;
};

using Handler = std::function<void(const Request&, Response&)>;

// ---------------------------------------------------------------------------
// Replies

// Status 200, "Content-Type: application/json", compact JSON and a newline.
void send(Response& w, const json::Value& v);
// As `send` with another status code (the sign-in answers and the guard).
void sendStatus(Response& w, int status, const json::Value& v);
// Plain-text error: "text/plain; charset=utf-8", nosniff, message and newline.
void sendPlainError(Response& w, int status, std::string_view message);
inline void notFound(Response& w) { sendPlainError(w, 404, "404 page not found"); }
inline void methodNotAllowed(Response& w) { sendPlainError(w, 405, "method not allowed"); }
// ---------------------------------------------------------------------------
// Event streams: a reply that stays open after its head, to which the server
// pushes text from then on, until the client goes or the server stops.

// Makes `w` (its status, headers and body already set; the body is the
// stream's first text) open a stream held by `owner` (a session). The reply
// goes out without a length and the connection carries what pushToStreams()
// is given from then on. False, with `w` holding the refusal, beyond the
// streams one owner may hold (429) or all streams together (503), each with
// Retry-After. The handler calls it last: the place it takes is the reply's.
bool openStream(Response& w, std::string owner);
// Sends `text` (whole events) to every open stream, from any thread, without
// blocking. A stream whose client has not taken more than a small amount is
// closed instead of growing; its client reconnects.
void pushToStreams(std::string_view text);
// Streams open now.
std::size_t openStreams();

// 303 redirect to `location`.
void redirectSeeOther(const Request& r, Response& w, std::string_view location);

}  // namespace orvane
