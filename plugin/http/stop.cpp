// The server's signals and its orderly stop (see stop.h).
#include "plugin/http/stop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <csignal>

namespace orvane::server_detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// How long a stop waits for requests in flight.
constexpr auto kStopWait = std::chrono::seconds(5);

}  // namespace

StopSequence::StopSequence(IoThread& home, const ServeHooks& hooks)
    : hooks_(hooks), signals_(home.ioc, SIGTERM, SIGINT), timer_(home.ioc) {
  if (hooks_.onHangup) signals_.add(SIGHUP);
  waitForSignal();
}

void StopSequence::waitForSignal() {
  signals_.async_wait([this](error_code e, int sig) {
    if (e) return;
    onSignal(sig);
    waitForSignal();
  });
}

void StopSequence::onSignal(int sig) {
  if (sig == SIGHUP) {
    // One thread for the whole process, so hangup calls never overlap.
    static net::thread_pool* hangupThread = new net::thread_pool(1);
    net::post(*hangupThread, hooks_.onHangup);
  } else if (gStopping.exchange(true)) {
    endLoops();  // a second stop signal: no more waiting
  } else {
    begin();
  }
}

void StopSequence::begin() {
  for (IoThread* t : *gThreads) net::post(t->ioc, [t] { t->beginStop(); });
  if (hooks_.onStop) {
    hookDone_.store(false);
    hookThread_ = std::thread([this] {
      hooks_.onStop();
      hookDone_.store(true);
    });
  }
  deadline_ = std::chrono::steady_clock::now() + kStopWait;
  check();
}

void StopSequence::check() {
  bool drained = gOpen.load(std::memory_order_relaxed) == 0 && hookDone_.load();
  if (drained || std::chrono::steady_clock::now() >= deadline_) return endLoops();
  timer_.expires_after(std::chrono::milliseconds(20));
  timer_.async_wait([this](error_code e) {
    if (!e) check();
  });
}

void StopSequence::endLoops() {
  for (IoThread* t : *gThreads) t->ioc.stop();
}

void StopSequence::join() {
  if (hookThread_.joinable()) hookThread_.join();
}

}  // namespace orvane::server_detail
