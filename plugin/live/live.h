// What frps is doing now, read from its dashboard API by a background poller
// (never on an I/O thread, never on the hook's path): the server's totals,
// every proxy of every type with its client, kept with the time it was read.
// A dashboard that fails keeps the last good data and says why. In a fleet
// each instance publishes a compact summary of its rows through the shared
// store and lists every instance's rows. The routes GET /api/live and
// GET /api/live/traffic answer from here.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "plugin/http/http.h"

namespace orvane::live {

// LIVE_INTERVAL: seconds between two polls (default 10; 0 turns the poller
// off). False with a message fit for the operator when it does not read.
bool readSettings(std::string& error);

// Starts the poller (nothing when the interval is 0) as instance `instance`
// (the name the rows carry in the instance column; "" on a single host:
// PLUGIN_INSTANCE, else the host name). Called once the server listens.
void start(const std::string& instance);
// Ends the poller: a request in flight is cut short, the thread joined.
void stop();

// GET /api/live: a page of the rows of every instance (query q, type, status,
// instance, limit, cursor) and each instance's state. Work lane.
void handleAPILive(const Request& r, Response& w);
// GET /api/live/traffic?name=: the proxy's last 7 days of traffic from this
// host's dashboard, asked on demand. Work lane (it waits on the dashboard,
// a bounded number at a time).
void handleAPITraffic(const Request& r, Response& w);

// ---- New data: the listener (one; nullptr: none) hears of every poll done
// and of every other instance's summary that arrived or went, with a version
// that goes up each time. Called on the poller's or the store's thread; it
// must not block.
using ChangeListener = void (*)(std::uint64_t version);
void onChange(ChangeListener f);

// ---- The fleet. The shared store installs a publisher; the poller hands it
// this instance's summary when it changed (and again now and then, so that
// the others see it is alive), on the poller's thread.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual void publish(const std::string& summary) = 0;
};
// nullptr: nothing is published. Returns once no publish runs on the old one.
void usePublisher(Publisher* p);
// Another instance's summary as the store's watch saw it; `present` false: its
// key went away (its lease ended), and so do its rows.
void peerSummary(const std::string& instance, bool present, const std::string& value);
// A whole read of the store: every other instance's summary, by instance.
void peerSummaries(const std::map<std::string, std::string>& all);

}  // namespace orvane::live
