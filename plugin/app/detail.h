// Internals of the composition shared by its own files: adding one route to
// the table (the route table and its test hook use it); the process's signals
// (main).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/http/routes.h"

namespace orvane::app_detail {

// One route: its path, the methods it answers (others get 405; "" lets the
// handler decide), its handler, who may call it (kOpenRoute: anyone), and
// its lane.
void addRoute(const std::string& path, std::string_view methods, Handler h, Access access, Lane lane);

// A route as registered: its path ("/" for every path no route names,
// "/assets/" for the files under it), its methods ("" when the handler
// takes any) and whether the guard stands in front of it.
struct RouteInfo {
  std::string path;
  std::string methods;
  bool guarded = false;
};
std::vector<RouteInfo> routeList();

}  // namespace orvane::app_detail

namespace orvane::app_detail {

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread, which must be the
// first (every thread started later inherits the mask), and starts the
// thread that waits for them and the one that runs `reload` for SIGHUP.
// Until nowServing() a SIGHUP is kept for later and a stop signal is only
// noted (stopWanted()); a second one ends the process at once.
void takeSignals(void (*reload)());
// A stop signal came during the start: main ends it after the step in
// progress.
bool stopWanted();
// The server listens: a SIGHUP kept from the start is reloaded now, and stop
// signals go to the server (requestStop), a noted one at once. Called from
// ServeHooks::onListening.
void nowServing();
// After serve(): waits for the requests still on the edit and work pools and
// for the kill lane's threads, and joins them all. Before the store stops.
void joinPools();
// After serve(): waits for a reload in progress, then ends both threads;
// signals are ignored from here on.
void endSignals();
// Tells the service manager `state` ("READY=1", ...) when it started the
// process with NOTIFY_SOCKET set: one datagram on that unix socket, as
// sd_notify does. READY=1 goes once the server listens, RELOADING=1 and
// READY=1 around each reload.
void notifyManager(const std::string& state);
// ORVANE_TEST_HOLD_START names a FIFO: the start waits until a writer has
// opened and closed it (tests send signals during the start this way).
void holdStartForTesting();

}  // namespace orvane::app_detail
