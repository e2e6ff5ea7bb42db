// The I/O threads: accepting in batches, the epoll set of the connections that
// wait, the once-a-second sweep of the time limits, and the connection budget.
// Open connections stay within a budget below the descriptor limit: at the
// budget, the connection idle longest is closed to make room for the new one,
// so a flood of idle connections can never lock frps's hook calls out.
#include "plugin/http/io_thread.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/http/streams.h"

namespace orvane::server_detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

TimeLimits gLimits;
std::atomic<std::size_t> gOpen{0};
// The most connections open at once since memory was last given back.
static std::atomic<std::size_t> gPeakOpen{0};
std::size_t gBudget = kMaxConnections;
std::atomic<bool> gStopping{false};
std::vector<IoThread*>* gThreads = nullptr;

namespace {

std::atomic<std::int64_t> gLimitLogged{-1};

}  // namespace

std::int64_t monotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IoThread::openEpoll() {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return false;
  error_code ec;
  epollWatch.assign(epollFd, ec);
  return !ec;
}

bool IoThread::addToEpoll(ThreadConn* c) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &ev) == 0;
}

void IoThread::removeFromEpoll(ThreadConn* c) { ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr); }

void IoThread::watchEpoll() {
  epollArmed = true;
  epollWatch.async_wait(net::posix::stream_descriptor::wait_read, [this](error_code ec) {
    epollArmed = false;
    if (ec) return;
    drainEpoll();
    watchEpoll();
  });
}

// The connections that became ready since the last look; without waiting.
void IoThread::drainEpoll() {
  handshakeSteps = 0;
  epoll_event events[128];
  int n = ::epoll_wait(epollFd, events, 128, 0);
  for (int i = 0; i < n; ++i) {
    auto* c = static_cast<ThreadConn*>(events[i].data.ptr);
    guarded(*c, [&] { c->ready(events[i].events); });
  }
}

void IoThread::accept() {
  if (gStopping.load()) return;
  acceptArmed = true;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    acceptArmed = false;
    if (ec) {
      if (ec == net::error::operation_aborted || gStopping.load()) return;
      return acceptLater();
    }
    acceptReady();
  });
}

// Goes on accepting after a moment.
void IoThread::acceptLater() {
  acceptArmed = true;
  retry.expires_after(std::chrono::milliseconds(50));
  retry.async_wait([this](error_code e) {
    acceptArmed = false;
    if (!e) accept();
  });
}

// After an exception reached the loop: starts again whatever wait it cut.
void IoThread::rearm() {
  if (!acceptArmed && acceptor.is_open()) accept();
  if (!epollArmed) watchEpoll();
  if (!sweepArmed) sweepNow();
  if (!handshakesArmed && !handshakes.empty()) queueHandshake(nullptr);
}

// `c` (when not null) waits for its handshake's next step in a later turn.
void IoThread::queueHandshake(ThreadConn* c) {
  if (c) handshakes.push_back(c);
  if (handshakesArmed) return;
  handshakesArmed = true;
  net::post(ioc, [this] {
    handshakesArmed = false;
    runHandshakes();
  });
}

void IoThread::runHandshakes() {
  handshakeSteps = 0;
  while (!handshakes.empty() && handshakeSteps < kHandshakesPerTurn) {
    ThreadConn* c = handshakes.front();
    handshakes.pop_front();
    guarded(*c, [c] { c->handshakeTurn(); });
  }
  if (!handshakes.empty()) queueHandshake(nullptr);
}

void connectionFault(ThreadConn& c, const char* what) noexcept {
  try {
    logLine(std::string("connection closed after a fault: ") + what);
  } catch (...) {
  }
  c.close();
}

// Takes the connections that are waiting, a batch at a time: after a full
// batch the rest is taken in a later turn of the loop, so a burst of new
// connections does not hold up the others.
void IoThread::acceptReady() {
  if (gStopping.load() || !acceptor.is_open()) return;
  handshakeSteps = 0;
  for (int taken = 0; taken < 32; ++taken) {
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return accept();
      // A connection that failed before it was taken: go on with the next.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      // Out of descriptors and the like: free one if possible, wait a moment
      // and go on accepting.
      evictOne();
      return acceptLater();
    }
    ThreadConn* c = nullptr;
    try {
      c = makeConn(*this);
    } catch (...) {
      // No memory for one more connection: refuse this one.
      ::close(fd);
      continue;
    }
    c->fd = fd;
    c->open = true;
    const std::size_t open = gOpen.fetch_add(1, std::memory_order_relaxed) + 1;
    // The most open at once since the last trim, seen at every accept: a
    // flood that comes and goes between two sweeps still counts.
    for (std::size_t peak = gPeakOpen.load(std::memory_order_relaxed);
         open > peak && !gPeakOpen.compare_exchange_weak(peak, open, std::memory_order_relaxed);) {
    }
    if (open > gBudget) makeRoom();
    guarded(*c, [&] { c->start(peer, peerLen); });
  }
  acceptArmed = true;
  net::post(ioc, [this] {
    acceptArmed = false;
    acceptReady();
  });
}

// Closes the connection idle longest: first among those that have not sent a
// byte since they were accepted (a flood of bare connections), then among
// those that have not completed a request (half-sent heads, TLS handshakes
// never finished), and only then among the keep-alive connections of clients
// that have, such as frps's; else the one whose request has been arriving
// longest (a slow sender); an event stream last, as its client is signed in
// and their number is bounded. False when this thread has none.
bool IoThread::evictOne() {
  ThreadConn* victim = lingering.head ? lingering.head
                      : fresh.head   ? fresh.head
                      : first.head   ? first.head
                      : idle.head    ? idle.head
                      : busy.head    ? busy.head
                                     : streams.head;
  if (!victim) return false;
  victim->close();
  return true;
}

void IoThread::makeRoom() {
  std::int64_t now = monotonicSeconds();
  std::int64_t last = gLimitLogged.load();
  if ((last < 0 || now - last >= 60) && gLimitLogged.compare_exchange_strong(last, now))
    logWarning("connection limit reached (" + std::to_string(gBudget) +
            " open): closing the connections idle longest");
  if (evictOne()) return;
  // Nothing to close here: ask another thread.
  for (IoThread* t : *gThreads)
    if (t != this) {
      net::post(t->ioc, [t] { t->evictOne(); });
      return;
    }
}

// Once a flood of connections has gone (kTrimAfter fewer open than at the
// peak since the last look), the memory they left free is given back to the
// system: the allocator keeps freed blocks between live ones otherwise, and
// the process would stay at its size under the flood. Run by the first I/O
// thread's sweep, at most every kTrimEvery seconds; a walk of the free blocks
// that takes a few milliseconds after a flood, never on a hook call's path.
static void trimAfterFlood(std::uint32_t tick) {
  constexpr std::size_t kTrimAfter = 256;
  constexpr std::uint32_t kTrimEvery = 10;
  static std::optional<std::uint32_t> last;
  const std::size_t open = gOpen.load(std::memory_order_relaxed);
  if (gPeakOpen.load(std::memory_order_relaxed) < open + kTrimAfter || (last && tick - *last < kTrimEvery)) return;
  ::malloc_trim(0);
  gPeakOpen.store(open, std::memory_order_relaxed);  // an accept meanwhile raises it again
  last = tick;
}

void IoThread::sweepNow() {
  tick = static_cast<std::uint32_t>(monotonicSeconds() - epoch);
  if (this == gThreads->front()) trimAfterFlood(tick);

  const TimeLimits l = gLimits;
  while (fresh.head && tick - fresh.head->since >= l.idle) fresh.head->close();
  while (lingering.head && tick - lingering.head->since >= kLingerSeconds) lingering.head->close();
  while (first.head && tick - first.head->since >= l.request) first.head->close();
  while (idle.head && tick - idle.head->since >= l.idle) idle.head->close();
  while (busy.head && tick - busy.head->since >= std::min(l.request, l.write)) busy.head->close();
  pingStreams();
  sweepArmed = true;
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([this](error_code ec) {
    sweepArmed = false;
    if (!ec) sweepNow();
  });
}

void IoThread::beginStop() {
  error_code ignore;
  acceptor.close(ignore);
  while (lingering.head) lingering.head->close();
  while (fresh.head) fresh.head->close();
  while (idle.head) idle.head->close();
  while (streams.head) streams.head->close();
}

// The text other threads pushed, to every stream of this thread in one go.
void IoThread::deliverPushed() {
  std::string text;
  bool overflow = false;
  {
    std::lock_guard lock(pushMu);
    text.swap(pushed);
    overflow = pushOverflow;
    pushOverflow = false;
    pushPosted = false;
  }
  if (overflow) {
    while (streams.head) streams.head->close();
    return;
  }
  if (text.empty()) return;
  // Each push moves its stream from the head to the tail (or closes it).
  for (std::size_t n = streamCount.load(std::memory_order_relaxed); n > 0 && streams.head; --n) {
    ThreadConn* c = streams.head;
    guarded(*c, [&] { c->push(text); });
    if (streams.head == c && c->list == &streams && n > 1) {
      // Not moved (a fault left it): the others still get the text.
      c->moveTo(nullptr);
      c->moveTo(&streams);
    }
  }
}

// A heartbeat to the streams silent for the ping interval, so that proxies in
// between keep them open.
void IoThread::pingStreams() {
  const std::uint32_t every = std::max<std::uint32_t>(1, stream_detail::gStreamLimits.pingSeconds);
  for (std::size_t n = streamCount.load(std::memory_order_relaxed); n > 0 && streams.head; --n) {
    ThreadConn* c = streams.head;
    if (tick - c->since < every) break;
    guarded(*c, [&] { c->push(stream_detail::kPing); });
    if (streams.head == c && c->list == &streams) break;  // not moved: leave the rest to the next sweep
  }
}

void setConnectionBudget() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      // The hard limit may lie above what the kernel allows a process.
      unsigned long nrOpen = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
      if (nrOpen > rl.rlim_cur) {
        want.rlim_cur = std::min<rlim_t>(rl.rlim_max, nrOpen);
        setrlimit(RLIMIT_NOFILE, &want);
      }
    }
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 : static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = std::min(kReservedDescriptors, limit / 2);
  gBudget = std::max<std::size_t>(1, std::min(kMaxConnections, limit - reserve));
}

void loadTestTimeLimits() {
  const auto v = testNumbers("ORVANE_TEST_TIME_LIMITS", 3);
  std::uint32_t* fields[] = {&gLimits.idle, &gLimits.request, &gLimits.write};
  for (std::size_t i = 0; i < 3; ++i)
    if (v[i] > 0 && v[i] < *fields[i]) *fields[i] = static_cast<std::uint32_t>(v[i]);
}

void runLoop(IoThread& t) {
  for (;;) {
    try {
      t.ioc.run();
      return;
    } catch (const std::exception& e) {
      logError(std::string("I/O thread: ") + e.what());
    } catch (...) {
      logError("I/O thread: unknown exception");
    }
    // The loop goes on; every handler clears its flag as it starts, so what
    // the exception cut short is started again.
    try {
      t.rearm();
    } catch (...) {
    }
  }
}

}  // namespace orvane::server_detail
