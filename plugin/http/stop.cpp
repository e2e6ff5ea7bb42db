// The server's orderly stop (see stop.h).
#include "plugin/http/stop.h"

#include "plugin/base/log.h"

#include <boost/asio/post.hpp>

#include <csignal>
#include <mutex>

namespace orvane::server_detail {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// How long a stop waits for requests in flight.
constexpr auto kStopWait = std::chrono::seconds(5);

// The sequence of the running server, while it takes requests.
std::mutex gCurrentMu;
StopSequence* gCurrent = nullptr;

}  // namespace

StopSequence::StopSequence(IoThread& home, const ServeHooks& hooks)
    : hooks_(hooks), home_(home), timer_(home.ioc) {
  std::lock_guard lock(gCurrentMu);
  gCurrent = this;
}

StopSequence::~StopSequence() {
  std::lock_guard lock(gCurrentMu);
  if (gCurrent == this) gCurrent = nullptr;
}

void StopSequence::onRequest(int sig) {
  if (gStopping.exchange(true)) {
    logWarning("second stop signal: ending without waiting for requests in flight");
    endLoops();
  } else {
    logLine(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping; requests in flight finish first");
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
  if (drained) return endLoops();
  if (std::chrono::steady_clock::now() >= deadline_) {
    logWarning("stop: " + std::to_string(gOpen.load()) + " connections still open at the end of the wait; closing them");
    return endLoops();
  }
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

namespace orvane {

bool requestStop(int signal) {
  using namespace server_detail;
  std::lock_guard lock(gCurrentMu);
  if (!gCurrent) return false;
  StopSequence* s = gCurrent;
  // The sequence outlives every turn of its loop: it is destroyed only once
  // the loops have ended, after which a posted turn never runs.
  boost::asio::post(s->home_.ioc, [s, signal] { s->onRequest(signal); });
  return true;
}

}  // namespace orvane
