// The HTTP server: one io_context per I/O thread, each with its own accept on
// the one listening socket and its own connections, so a connection's work
// never leaves its thread and needs no strand. A connection reads into its
// buffer, lets HttpConn parse and route what arrived, and sends the replies
// with one send() each time it has some.
//
// A new connection is accepted once its first bytes have arrived and is read
// at once: a client that sends its request with the connection (frps's hook
// calls on a new connection) is answered and closed with accept4, recv, send
// and close alone. A connection that has to wait joins its thread's epoll set,
// once, for reading and writing, edge-triggered; the set itself is one
// descriptor on the thread's io_context. So a keep-alive request costs one
// recv and one send, with no re-arming call in between.
//
// Limits: idle keep-alive connections stay open for kIdleSeconds; once a
// request has begun it must arrive whole within kRequestSeconds, and a reply
// that cannot be sent must drain within kWriteSeconds. Open connections stay
// within a budget below the descriptor limit: at the budget, the connection
// idle longest is closed to make room for the new one, so a flood of idle
// connections can never lock frps's hook calls out.
#include "plugin/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

#include "plugin/http/http_conn.h"
#include "plugin/base/log.h"
#include "plugin/http/server_testing.h"

namespace orvane {

// The peer's address as text, the way Asio writes it ("192.0.2.7",
// "2001:db8::1", "::ffff:192.0.2.7"); IPv4 without the printf of inet_ntop.
void peerAddressText(const sockaddr_storage& peer, socklen_t len, std::string& out) {
  out.clear();
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      unsigned v = b[i];
      if (v >= 100) out += static_cast<char>('0' + v / 100);
      if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
      out += static_cast<char>('0' + v % 10);
    }
    return;
  }
  boost::asio::ip::tcp::endpoint endpoint;
  if (len > endpoint.capacity()) return;
  std::memcpy(endpoint.data(), &peer, len);
  endpoint.resize(len);
  out = endpoint.address().to_string();
}

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::uint32_t kIdleSeconds = 300;
constexpr std::uint32_t kRequestSeconds = 30;
constexpr std::uint32_t kWriteSeconds = 30;
// How long a stop waits for requests in flight.
constexpr auto kStopWait = std::chrono::seconds(5);
// Descriptors kept free for what is not a client connection: the policy
// files, the dashboard requests and iptables runs of the kill lane, the
// listening socket and the event loops' own descriptors.
constexpr std::size_t kReservedDescriptors = 128;
// Upper bound on connections whatever the descriptor limit: about 5 KiB of
// memory each while idle, so at most some 80 MiB.
constexpr std::size_t kMaxConnections = 16384;
// Recycled connection objects kept per thread.
constexpr std::size_t kFreeConnections = 64;

std::atomic<std::size_t> gOpen{0};
std::size_t gBudget = kMaxConnections;
std::atomic<bool> gStopping{false};
std::atomic<std::int64_t> gLimitLogged{-1};

std::int64_t monotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Connection;
struct IoThread;

// Connections in the order they entered the list, oldest first.
struct ConnList {
  Connection* head = nullptr;
  Connection* tail = nullptr;
};

class Connection final : public HttpConn {
 public:
  explicit Connection(IoThread& t);

  IoThread& thread;
  int fd = -1;
  // Place in the thread's idle or busy list (or in none while a worker has
  // the request): since = tick at which it entered.
  Connection* prev = nullptr;
  Connection* next = nullptr;
  ConnList* list = nullptr;
  std::uint32_t since = 0;
  bool open = false;

  void start();
  void close();
  void release();
  // Readiness from the thread's epoll set.
  void ready(std::uint32_t events);

 private:
  // What readiness the connection waits for in the epoll set.
  enum class Waiting { None, Read, Write, Watch };

  int ops_ = 0;  // turns of the loop posted for it (a read that goes on later)
  bool registered_ = false;  // `fd` is in the thread's epoll set
  Waiting waiting_ = Waiting::None;
  bool waitingToSend_ = false;
  bool nodelay_ = false;
  unsigned flushes_ = 0;

  void read();
  void waitToRead();
  bool process();
  void step();
  bool flush();
  bool registerSocket();
  void watch();
  void finishedOnWorker() override;
  void moveTo(ConnList* l);
};

struct IoThread {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // The connections that wait, edge-triggered; the set is read when the
  // io_context reports it readable.
  int epollFd = -1;
  net::posix::stream_descriptor epollWatch{ioc};
  net::steady_timer sweep{ioc};
  net::steady_timer retry{ioc};
  ConnList fresh;  // accepted, nothing received yet; oldest first
  ConnList idle;   // keep-alive between requests; oldest idle first
  ConnList busy;  // a request arriving or a reply draining; oldest first
  std::vector<Connection*> spare;
  std::uint32_t tick = 0;
  std::int64_t epoch = 0;
  std::thread runner;

  bool openEpoll();
  void watchEpoll();
  void drainEpoll();
  void accept();
  void acceptReady();
  void sweepNow();
  bool evictOne();
  void beginStop();
  void makeRoom();
};

std::vector<IoThread*>* gThreads = nullptr;  // never freed: workers may still post replies at exit

void listPush(ConnList& l, Connection* c) {
  c->list = &l;
  c->prev = l.tail;
  c->next = nullptr;
  if (l.tail) l.tail->next = c; else l.head = c;
  l.tail = c;
}

void listRemove(Connection* c) {
  if (!c->list) return;
  ConnList& l = *c->list;
  if (c->prev) c->prev->next = c->next; else l.head = c->next;
  if (c->next) c->next->prev = c->prev; else l.tail = c->prev;
  c->prev = c->next = nullptr;
  c->list = nullptr;
}

Connection::Connection(IoThread& t) : thread(t) {}

void Connection::moveTo(ConnList* l) {
  if (list == l) return;
  listRemove(this);
  if (l) {
    since = thread.tick;
    listPush(*l, this);
  }
}

void Connection::start() {
  moveTo(&thread.fresh);
  read();
}

// Reads what has arrived and handles it, without waiting; waits on the event
// loop once the socket is drained. A few reads at most in one go, then the
// rest in a later turn of the loop, so a client that keeps sending cannot hold
// the thread.
void Connection::read() {
  for (int reads = 0; reads < 8; ++reads) {
    std::size_t room = 0;
    char* p = readRoom(room);
    if (room == 0) return close();
    ssize_t n = ::recv(fd, p, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitToRead();
    if (n <= 0) {
      peerClosed();
      return step();
    }
    received(static_cast<std::size_t>(n));
    moveTo(&thread.busy);  // the first bytes of a request start its clock
    if (!process()) return;
    // Less than there was room for: the socket is empty, wait without asking.
    if (static_cast<std::size_t>(n) < room) return waitToRead();
  }
  ++ops_;
  net::post(thread.ioc, [this] {
    --ops_;
    if (!open) return release();
    read();
  });
}

void Connection::waitToRead() {
  if (!registerSocket()) return close();
  waiting_ = Waiting::Read;
}

// Puts the descriptor in the thread's epoll set, once: for reading and
// writing, edge-triggered, so nothing is re-armed between requests.
bool Connection::registerSocket() {
  if (registered_) return true;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = this;
  if (::epoll_ctl(thread.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  registered_ = true;
  return true;
}

// An edge of the epoll set. Edges for what the connection does not wait for
// are dropped: every path that stops waiting reads or writes before it waits
// again, so nothing that arrived meanwhile is missed.
void Connection::ready(std::uint32_t events) {
  switch (waiting_) {
    case Waiting::None:
      return;
    case Waiting::Read:
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
      waiting_ = Waiting::None;
      return read();
    case Waiting::Write:
      if (!(events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) return;
      waiting_ = Waiting::None;
      return step();
    case Waiting::Watch:
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
      waiting_ = Waiting::None;
      if (detached()) watch();
      return;
  }
}

// Runs the protocol on what has arrived, sends the replies and sets up what
// comes next: a wait for a worker or the close (false), or more reading (true).
bool Connection::process() {
  if (gStopping.load(std::memory_order_relaxed)) closeAfterThisRequest();
  Next next = advance();
  if (sent < out.size() && !flush()) return false;  // closed, or waiting to send the rest
  switch (next) {
    case Next::Read:
      moveTo(midRequest() ? &thread.busy : &thread.idle);
      return true;
    case Next::Wait:
      moveTo(nullptr);
      watch();
      return false;
    case Next::Close:
      close();
      return false;
  }
  return false;
}

void Connection::step() {
  if (process()) read();
}

// Sends what `out` holds. True when all of it went; false when the connection
// was closed or the rest waits for the socket to drain (step() runs again then).
bool Connection::flush() {
  if (!nodelay_ && ++flushes_ > 1) {
    // A second reply on this connection: keep small replies from waiting for
    // the client's delayed acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nodelay_ = true;
  }
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      waitingToSend_ = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (list != &thread.busy || !waitingToSend_) {
        moveTo(nullptr);  // the write time-out counts from here
        moveTo(&thread.busy);
      }
      if (!registerSocket()) {
        close();
        return false;
      }
      waitingToSend_ = true;
      waiting_ = Waiting::Write;
      return false;
    }
    close();
    return false;
  }
  sentAll();
  return true;
}

// While a worker has the request: notice the client going away (and keep
// what it sends meanwhile, up to the buffer's bound).
void Connection::watch() {
  for (;;) {
    std::size_t room = 0;
    char* p = readRoom(room);
    if (room == 0) return;  // buffer full: stop watching until the reply
    ssize_t n = ::recv(fd, p, room, MSG_DONTWAIT);
    if (n > 0) {
      received(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    peerClosed();
    return;
  }
  if (!registerSocket()) return close();
  waiting_ = Waiting::Watch;
}

void Connection::finishedOnWorker() {
  // Called on a worker thread; the reply goes back to the connection's thread.
  net::post(thread.ioc, [this] {
    waiting_ = Waiting::None;
    if (gStopping.load(std::memory_order_relaxed)) closeAfterThisRequest();
    resume();
    if (!open) return release();
    step();
  });
}

void Connection::close() {
  if (!open) return;
  open = false;
  moveTo(nullptr);
  markGone();
  // Out of the set before the close: a child process between fork and exec
  // may still hold the descriptor, and the set would keep reporting it.
  if (registered_) ::epoll_ctl(thread.epollFd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  fd = -1;
  waiting_ = Waiting::None;
  gOpen.fetch_sub(1, std::memory_order_relaxed);
  release();
}

// Returns the object to its thread once nothing refers to it any more.
void Connection::release() {
  if (open || ops_ > 0 || detached()) return;
  reset();
  registered_ = false;
  flushes_ = 0;
  nodelay_ = false;
  waitingToSend_ = false;
  if (thread.spare.size() < kFreeConnections)
    thread.spare.push_back(this);
  else
    delete this;
}

bool IoThread::openEpoll() {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return false;
  error_code ec;
  epollWatch.assign(epollFd, ec);
  return !ec;
}

void IoThread::watchEpoll() {
  epollWatch.async_wait(net::posix::stream_descriptor::wait_read, [this](error_code ec) {
    if (ec) return;
    drainEpoll();
    watchEpoll();
  });
}

// The connections that became ready since the last look; without waiting.
void IoThread::drainEpoll() {
  epoll_event events[128];
  int n = ::epoll_wait(epollFd, events, 128, 0);
  for (int i = 0; i < n; ++i) static_cast<Connection*>(events[i].data.ptr)->ready(events[i].events);
}

void IoThread::accept() {
  if (gStopping.load()) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec) {
      if (ec == net::error::operation_aborted || gStopping.load()) return;
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    acceptReady();
  });
}

// Takes the connections that are waiting, a batch at a time: after a full
// batch the rest is taken in a later turn of the loop, so a burst of new
// connections does not hold up the others.
void IoThread::acceptReady() {
  if (gStopping.load() || !acceptor.is_open()) return;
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
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    Connection* c;
    if (!spare.empty()) {
      c = spare.back();
      spare.pop_back();
    } else {
      c = new Connection(*this);
    }
    c->fd = fd;
    c->open = true;
    peerAddressText(peer, peerLen, c->req.remote);
    if (gOpen.fetch_add(1, std::memory_order_relaxed) + 1 > gBudget) makeRoom();
    c->start();
  }
  net::post(ioc, [this] { acceptReady(); });
}

// Closes the connection idle longest: first among those that have not sent a
// byte since they were accepted (a flood of bare connections goes before the
// keep-alive connections of real clients), then among the keep-alive ones,
// else the one whose request has been arriving longest (a slow sender). False
// when this thread has none.
bool IoThread::evictOne() {
  Connection* victim = fresh.head ? fresh.head : idle.head ? idle.head : busy.head;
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

void IoThread::sweepNow() {
  tick = static_cast<std::uint32_t>(monotonicSeconds() - epoch);

  while (fresh.head && tick - fresh.head->since >= kIdleSeconds) fresh.head->close();
  while (idle.head && tick - idle.head->since >= kIdleSeconds) idle.head->close();
  while (busy.head && tick - busy.head->since >= std::min(kRequestSeconds, kWriteSeconds)) busy.head->close();
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([this](error_code ec) {
    if (!ec) sweepNow();
  });
}

void IoThread::beginStop() {
  error_code ignore;
  acceptor.close(ignore);
  while (fresh.head) fresh.head->close();
  while (idle.head) idle.head->close();
}

// One I/O thread per core this process may run on (its CPU affinity), so a
// plugin pinned to one core does not time-slice two threads on it.
unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Port of "host:port": a decimal number up to 65535, or a TCP service name.
bool parsePort(const std::string& text, unsigned short& port) {
  if (text.empty()) return false;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (text.size() > 5) return false;
    unsigned long v = std::stoul(text);
    if (v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) return false;
  port = ntohs(static_cast<unsigned short>(found->s_port));
  return true;
}

// Raises the soft descriptor limit to the hard one and sets the connection
// budget below it.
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

void runLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      logError(std::string("I/O thread: ") + e.what());
    } catch (...) {
      logError("I/O thread: unknown exception");
    }
  }
}

}  // namespace

std::size_t openConnections() { return gOpen.load(std::memory_order_relaxed); }

int serve(const std::string& listenAddr, const ServeHooks& hooks) {
  auto fail = [&](const std::string& reason) {
    logError("cannot listen on " + listenAddr + ": " + reason);
    return 1;
  };
  std::size_t colon = listenAddr.rfind(':');
  if (colon == std::string::npos) return fail("missing port");
  std::string host = listenAddr.substr(0, colon);
  unsigned short port = 0;
  if (!parsePort(listenAddr.substr(colon + 1), port)) return fail("invalid port");
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail("invalid address");

  setConnectionBudget();
  unsigned n = ioThreads();
  gThreads = new std::vector<IoThread*>();
  for (unsigned i = 0; i < n; ++i) gThreads->push_back(new IoThread());
  IoThread& first = *gThreads->front();

  tcp::endpoint endpoint(address, port);
  tcp::acceptor& acceptor = first.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  // Shared by the duplicates below: accept4 never blocks a thread.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return fail(ec.message());
  // A connection is handed over once its first bytes have arrived (or after a
  // second without any), so a hook call on a new connection is read, answered
  // and closed without a wait on the event loop in between.
  int deferSeconds = 1;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  // The other threads accept on duplicates of the one listening socket: no
  // SO_REUSEPORT, so a second copy of the plugin cannot share the port.
  for (unsigned i = 1; i < n; ++i) {
    int fd = ::dup(acceptor.native_handle());
    if (fd < 0) return fail(std::strerror(errno));
    (*gThreads)[i]->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) return fail(ec.message());
    (*gThreads)[i]->acceptor.non_blocking(true, ec);
    if (ec) return fail(ec.message());
  }
  for (IoThread* t : *gThreads)
    if (!t->openEpoll()) return fail(std::string("epoll: ") + std::strerror(errno));

  std::int64_t epoch = monotonicSeconds();
  for (IoThread* t : *gThreads) {
    t->epoch = epoch;
    t->sweepNow();
    t->watchEpoll();
    t->accept();
  }

  // Signals: SIGTERM and SIGINT stop; SIGHUP goes to the hook on a thread of
  // its own.
  net::signal_set signals(first.ioc, SIGTERM, SIGINT);
  if (hooks.onHangup) signals.add(SIGHUP);
  static net::thread_pool* hangupThread = nullptr;
  net::steady_timer stopTimer(first.ioc);
  std::chrono::steady_clock::time_point stopDeadline;
  auto stopAll = [] {
    for (IoThread* t : *gThreads) t->ioc.stop();
  };
  static std::atomic<bool> onStopDone;
  onStopDone.store(hooks.onStop == nullptr);
  std::thread stopThread;
  std::function<void()> checkStop = [&] {
    bool drained = openConnections() == 0 && onStopDone.load();
    if (drained) return stopAll();
    if (std::chrono::steady_clock::now() >= stopDeadline) {
      logWarning("stop: " + std::to_string(openConnections()) + " connections still open at the end of the wait; closing them");
      return stopAll();
    }
    stopTimer.expires_after(std::chrono::milliseconds(20));
    stopTimer.async_wait([&](error_code e) {
      if (!e) checkStop();
    });
  };
  std::function<void(error_code, int)> onSignal = [&](error_code e, int sig) {
    if (e) return;
    if (sig == SIGHUP) {
      if (!hangupThread) hangupThread = new net::thread_pool(1);
      net::post(*hangupThread, hooks.onHangup);
    } else if (gStopping.exchange(true)) {
      logWarning("second stop signal: ending without waiting for requests in flight");
      return stopAll();
    } else {
      logLine(std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping; requests in flight finish first");
      for (IoThread* t : *gThreads) net::post(t->ioc, [t] { t->beginStop(); });
      if (hooks.onStop) {
        stopThread = std::thread([f = hooks.onStop] {
          f();
          onStopDone.store(true);
        });
      }
      stopDeadline = std::chrono::steady_clock::now() + kStopWait;
      checkStop();
    }
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);
  if (hooks.onListening) hooks.onListening();

  for (unsigned i = 1; i < n; ++i) {
    IoThread* t = (*gThreads)[i];
    t->runner = std::thread([t] { runLoop(t->ioc); });
  }
  runLoop(first.ioc);
  for (unsigned i = 1; i < n; ++i) (*gThreads)[i]->runner.join();
  // The stop hook may outlast the wait for the connections (it bounds its own
  // wait); it finishes before serve() returns and the process ends.
  if (stopThread.joinable()) stopThread.join();
  return 0;
}

}  // namespace orvane
