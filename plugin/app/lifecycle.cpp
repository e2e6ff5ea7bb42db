// The process's signals, from the first line of main to its end: SIGHUP,
// SIGTERM and SIGINT are blocked in every thread and taken by one thread of
// their own with sigwait, so none of them ever has its default action. During
// the start a reload is remembered and a stop ends the start after the step in
// progress; once the server listens a reload runs on the reload thread and a
// stop goes to the server.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/app/detail.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/http/server.h"

namespace orvane::app_detail {

namespace {

enum class Phase { Starting, Serving, Ended };

struct Life {
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Starting;
  bool reloadWanted = false;  // a SIGHUP not yet acted on
  int stopSignal = 0;         // a stop signal that came during the start
  void (*reload)() = nullptr;
  sigset_t signals;
  std::thread waiter;    // sigwait
  std::thread reloader;  // runs the reloads one after the other
};

Life& life() {
  static Life l;
  return l;
}

// MONOTONIC_USEC= of a reload's notice: the time it begins, in the clock
// the service manager compares it with.
std::string monotonicNow() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

const char* signalName(int sig) { return sig == SIGHUP ? "SIGHUP" : sig == SIGINT ? "SIGINT" : "SIGTERM"; }

void onSignal(Life& l, int sig) {
  std::unique_lock lock(l.mu);
  if (l.phase == Phase::Ended) return;
  if (sig == SIGHUP) {
    // Signals that come while a reload waits merge into it.
    if (l.phase == Phase::Starting && !l.reloadWanted)
      logLine("SIGHUP during the start: the policy files are reloaded once the start is done");
    l.reloadWanted = true;
    l.cv.notify_all();
    return;
  }
  if (l.phase == Phase::Serving) {
    lock.unlock();
    requestStop(sig);
    return;
  }
  if (l.stopSignal) {
    // Nothing of the start is half-written by an end here: files are
    // replaced whole, and the journalled firewall rules are cleared at the
    // next start.
    logWarning(std::string("second stop signal during the start: ending now"));
    std::_Exit(0);
  }
  l.stopSignal = sig;
  logLine(std::string(signalName(sig)) + " during the start: stopping once the step in progress is done");
}

void waitLoop(Life& l) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&l.signals, &sig) != 0) continue;
    {
      std::lock_guard lock(l.mu);
      if (l.phase == Phase::Ended) return;
    }
    onSignal(l, sig);
  }
}

void reloadLoop(Life& l) {
  std::unique_lock lock(l.mu);
  for (;;) {
    l.cv.wait(lock, [&] { return l.phase == Phase::Ended || (l.phase == Phase::Serving && l.reloadWanted); });
    if (l.phase == Phase::Ended) return;
    l.reloadWanted = false;
    lock.unlock();
    notifyManager("RELOADING=1\nMONOTONIC_USEC=" + monotonicNow());
    try {
      l.reload();
    } catch (const std::exception& e) {
      logError(std::string("reload failed: ") + e.what());
    } catch (...) {
      logError("reload failed");
    }
    notifyManager("READY=1");
    lock.lock();
  }
}

}  // namespace

void takeSignals(void (*reload)()) {
  Life& l = life();
  l.reload = reload;
  sigemptyset(&l.signals);
  sigaddset(&l.signals, SIGHUP);
  sigaddset(&l.signals, SIGTERM);
  sigaddset(&l.signals, SIGINT);
  // Every thread started from here on inherits the mask.
  ::pthread_sigmask(SIG_BLOCK, &l.signals, nullptr);
  l.waiter = std::thread([&l] { waitLoop(l); });
  l.reloader = std::thread([&l] { reloadLoop(l); });
}

bool stopWanted() {
  Life& l = life();
  std::lock_guard lock(l.mu);
  return l.stopSignal != 0;
}

void nowServing() {
  Life& l = life();
  std::lock_guard lock(l.mu);
  if (l.phase != Phase::Starting) return;
  l.phase = Phase::Serving;
  notifyManager("READY=1");
  // A stop that came after main last looked is the server's now.
  if (l.stopSignal) requestStop(l.stopSignal);
  l.cv.notify_all();
}

void endSignals() {
  Life& l = life();
  {
    std::lock_guard lock(l.mu);
    if (l.phase == Phase::Ended) return;
    l.phase = Phase::Ended;
    l.cv.notify_all();
  }
  // A reload in progress finishes first: it may still use the store.
  if (l.reloader.joinable()) l.reloader.join();
  // The waiter takes this one, sees the end and returns.
  if (l.waiter.joinable()) {
    ::pthread_kill(l.waiter.native_handle(), SIGHUP);
    l.waiter.join();
  }
}

void notifyManager(const std::string& state) {
  const std::string path = getEnv("NOTIFY_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || (path[0] != '/' && path[0] != '@') || path.size() >= sizeof addr.sun_path) return;
  path.copy(addr.sun_path, path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
      logWarning("cannot tell the service manager " + quote(state) + " at " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
}

void holdStartForTesting() {
  const std::string path = getEnv("ORVANE_TEST_HOLD_START");
  if (path.empty()) return;
  logLine("test hold: the start waits until " + path + " is written and closed");
  // A FIFO: the open waits for the writer, the reads for its close.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logWarning("test hold: cannot open " + path + ": " + std::strerror(errno));
    return;
  }
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd);
}

}  // namespace orvane::app_detail
