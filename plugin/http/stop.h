// The server's orderly stop: a stop request (requestStop) stops accepting and
// closes idle connections on every I/O thread, runs the stop hook on a thread
// of its own and waits (a few seconds at most) for the requests in flight
// before it ends the loops; a second request ends them at once. Internal to
// the transport.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin/http/io_thread.h"
#include "plugin/http/server.h"

namespace orvane::server_detail {

class StopSequence {
 public:
  // Takes stop requests from now on, on `home`'s io_context.
  StopSequence(IoThread& home, const ServeHooks& hooks);
  // Takes no more requests.
  ~StopSequence();
  StopSequence(const StopSequence&) = delete;
  StopSequence& operator=(const StopSequence&) = delete;

  // After the loops have ended: waits for the stop hook, which bounds its own
  // wait and may outlast the wait for the connections.
  void join();

 private:
  friend bool orvane::requestStop(int signal);
  void onRequest(int sig);
  void begin();
  void check();
  void endLoops();

  ServeHooks hooks_;
  IoThread& home_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> hookDone_{true};
  std::thread hookThread_;
};

}  // namespace orvane::server_detail
