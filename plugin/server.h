// Frame internals shared by main.cpp, the route table and the HTTP server.
#pragma once

#include <functional>
#include <string>

#include "plugin/frame.h"

namespace orvane {

// Where a route's handler runs. The hook and the pages answer from memory on
// the I/O thread; console edits write files and run on a worker pool; the kill
// waits seconds on the network and the firewall and has a pool of its own.
enum class Lane { Inline, Work, Kill };

// Registers the route table. Called once at start.
void registerRoutes();

// Routes one request and calls `done` exactly once with the reply, on the
// calling thread (Inline) or on a worker thread.
void handleRequest(Request&& req, std::function<void(Response&&)> done);

// Listens on "host:port" and serves until the listener fails. Returns when
// it cannot listen; otherwise never.
void serve(const std::string& listenAddr);

}  // namespace orvane
