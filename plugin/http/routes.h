// The route table: which handler answers each path, on which lane, and the
// exchange through which the transport hands a request to it. Internal to the
// frame.
#pragma once

#include <cstddef>
#include <string_view>

#include "plugin/http/http.h"

namespace orvane {

// Where a route's handler runs. The hook and the pages answer from memory on
// the I/O thread; the lists, the metrics page and the sign-in run on a worker
// pool; edits wait for their save on a pool of their own; the kill waits
// seconds on the network and the firewall and has a bounded lane of its own.
enum class Lane { Inline, Work, Edit, Kill };

// Registers the route table. Called once at start.
void registerRoutes();

// One request on its way through the routes. The transport fills `req` and
// leaves `res` empty (status 200, no headers, no body); the route fills `res`
// and calls finish() exactly once.
class Exchange {
 public:
  Request req;
  Response res;
  // Set by the route to have the transport observe the request's whole time,
  // from its first byte read to the last byte of its reply sent (seconds).
  void (*observeWhole)(double seconds) = nullptr;

  // The reply in `res` is complete. Called on the routing thread before
  // handleRequest returns (Inline lane), or later on a worker thread after
  // detach().
  virtual void finish() = 0;
  // Called on the routing thread before the exchange is handed to a worker:
  // the transport then keeps the exchange alive and leaves it alone until
  // finish(), and watches for the client going away (req.clientGone()).
  virtual void detach() = 0;

 protected:
  ~Exchange() = default;
};

// Routes one request to its handler on the handler's lane.
void handleRequest(Exchange& x);

// Called once a request's head has arrived, before any byte of its body is
// kept: true when the route has answered from the head alone (into x.res, its
// reply counted), as for a hook caller the allowed addresses leave out. The
// transport then reads the body without keeping it and sends that answer.
bool answerFromHead(Exchange& x);

// Largest request body the route of `path` accepts; the transport answers 413
// beyond it. The transport knows nothing else of the routes.
std::size_t bodyLimit(std::string_view path);

}  // namespace orvane
