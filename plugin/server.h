// Frame internals shared by main.cpp, the route table and the HTTP server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "plugin/frame.h"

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

  // The reply in `res` is complete. Called on the routing thread before
  // handleRequest returns (Inline lane), or later on a worker thread after
  // detach().
  virtual void finish() = 0;
  // Called on the routing thread before the exchange is handed to a worker:
  // the transport then keeps the exchange alive and leaves it alone until
  // finish(), and watches for the client going away (req.gone).
  virtual void detach() = 0;

 protected:
  ~Exchange() = default;
};

// Routes one request to its handler on the handler's lane.
void handleRequest(Exchange& x);

// Largest request body the route of `path` accepts; the transport answers 413
// beyond it. The transport knows nothing else of the routes.
std::size_t bodyLimit(std::string_view path);

// What the server calls back on process signals.
struct ServeHooks {
  // SIGHUP: run on a thread of its own, never on an I/O thread; calls never
  // overlap. When null, SIGHUP keeps its default action.
  void (*onHangup)() = nullptr;
  // SIGTERM or SIGINT: run on a thread of its own as soon as the stop begins,
  // while requests in flight are still being answered, so that work they wait
  // on can be cut short. serve() returns once it and the requests are done
  // (or the stop wait has run out).
  void (*onStop)() = nullptr;
};

// Listens on "host:port" and serves. On SIGTERM or SIGINT it stops accepting,
// closes idle connections, runs hooks.onStop, lets requests in flight finish
// (at most a few seconds) and returns 0. When it cannot listen it writes one log line with the
// address and the reason and returns 1.
int serve(const std::string& listenAddr, const ServeHooks& hooks = {});

// Connections open right now (for metrics).
std::size_t openConnections();

}  // namespace orvane
