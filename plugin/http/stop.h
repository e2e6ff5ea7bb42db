// The server's signals and its orderly stop: SIGTERM or SIGINT stops accepting
// and closes idle connections on every I/O thread, runs the stop hook on a
// thread of its own and waits (a few seconds at most) for the requests in
// flight before it ends the loops; a second stop signal ends them at once.
// SIGHUP goes to the hook on a thread of its own. Internal to the transport.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "plugin/http/io_thread.h"
#include "plugin/http/server.h"

namespace orvane::server_detail {

class StopSequence {
 public:
  // Listens for the signals on `home`'s io_context.
  StopSequence(IoThread& home, const ServeHooks& hooks);
  StopSequence(const StopSequence&) = delete;
  StopSequence& operator=(const StopSequence&) = delete;

  // After the loops have ended: waits for the stop hook, which bounds its own
  // wait and may outlast the wait for the connections.
  void join();

 private:
  void waitForSignal();
  void onSignal(int sig);
  void begin();
  void check();
  void endLoops();

  ServeHooks hooks_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> hookDone_{true};
  std::thread hookThread_;
};

}  // namespace orvane::server_detail
