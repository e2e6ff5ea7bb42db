// The HTTP server: listening, signals and an orderly stop. Internal to the frame.
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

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
  // Once the address is bound and listening, before the first connection is
  // served.
  void (*onListening)() = nullptr;
};

// Listens on "host:port" (an IPv6 host in brackets; "[::]" takes IPv4 too)
// and serves. On SIGTERM or SIGINT it stops accepting, closes idle
// connections, runs hooks.onStop, lets requests in flight finish (at most a
// few seconds) and returns 0. When it cannot listen it writes one log line
// with the address and the reason and returns 1.
int serve(const std::string& listenAddr, const ServeHooks& hooks = {});

// Connections open right now (for metrics).
std::size_t openConnections();

}  // namespace orvane
