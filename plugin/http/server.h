// The HTTP server: listening, signals and an orderly stop. Internal to the frame.
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

// What the server calls back during its life.
struct ServeHooks {
  // A stop request: run on a thread of its own as soon as the stop begins,
  // while requests in flight are still being answered, so that work they wait
  // on can be cut short. serve() returns once it and the requests are done
  // (or the stop wait has run out).
  void (*onStop)() = nullptr;
  // Once the address is bound and listening, before the first connection is
  // served.
  void (*onListening)() = nullptr;
};

// Listens on "host:port" (an IPv6 host in brackets; "[::]" takes IPv4 too)
// and serves. On a stop request it stops accepting, closes idle connections,
// runs hooks.onStop, lets requests in flight finish (at most a few seconds)
// and returns 0. When it cannot listen it writes one log line with the
// address and the reason and returns 1. The server takes no signals itself:
// the process waits for them and hands the stop over through requestStop().
int serve(const std::string& listenAddr, const ServeHooks& hooks = {});

// Asks the running server to stop, from any thread; `signal` (SIGTERM or
// SIGINT) names the cause in the log. A second request ends the loops
// without waiting for requests in flight. False when no server runs (before
// hooks.onListening, or once serve() is returning).
bool requestStop(int signal);

// Connections open right now (for metrics).
std::size_t openConnections();

}  // namespace orvane
