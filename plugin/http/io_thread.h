// The I/O threads of the server and what they share: each thread has its own
// io_context, its own accept on the one listening socket, its epoll set of the
// connections that wait, and the lists the sweep and the connection budget
// walk. A connection of any kind derives from ThreadConn; the thread knows it
// only through that base. Internal to the transport.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvane::server_detail {

// Idle keep-alive connections stay open `idle` seconds; once a request has
// begun it must arrive whole within `request`, and replies the client does
// not take must all be taken within `write`.
struct TimeLimits {
  std::uint32_t idle = 300;
  std::uint32_t request = 30;
  std::uint32_t write = 30;
};
extern TimeLimits gLimits;
// Shorter limits for tests, from ORVANE_TEST_TIME_LIMITS ("idle,request,write"
// in seconds); a value that is not shorter than the default is ignored.
void loadTestTimeLimits();
// Descriptors kept free for what is not a client connection: the policy
// files, the dashboard requests and iptables runs of the kill lane, the
// listening socket and the event loops' own descriptors.
constexpr std::size_t kReservedDescriptors = 128;
// Upper bound on connections whatever the descriptor limit: about 5 KiB of
// memory each while idle, so at most some 80 MiB.
constexpr std::size_t kMaxConnections = 16384;
// How long a connection closing after a refusal keeps reading (see lingering).
constexpr std::uint32_t kLingerSeconds = 2;
// TLS handshake steps (each may sign with the server's key) a thread runs
// between two looks at its epoll set: a flood of handshakes delays a hook call
// by a few of them at most.
constexpr unsigned kHandshakesPerTurn = 2;

// State the threads share.
extern std::atomic<std::size_t> gOpen;   // connections open
extern std::size_t gBudget;              // most connections open at once
extern std::atomic<bool> gStopping;      // the stop has begun
struct IoThread;
extern std::vector<IoThread*>* gThreads;  // never freed: workers may still post replies at exit

std::int64_t monotonicSeconds();

class ThreadConn;

// Connections in the order they entered the list, oldest first.
struct ConnList {
  ThreadConn* head = nullptr;
  ThreadConn* tail = nullptr;
};

// What the I/O thread knows of a connection: its place in the thread's lists,
// its readiness events and its close.
class ThreadConn {
 public:
  explicit ThreadConn(IoThread& t) : thread(t) {}
  virtual ~ThreadConn() = default;
  ThreadConn(const ThreadConn&) = delete;
  ThreadConn& operator=(const ThreadConn&) = delete;

  IoThread& thread;
  int fd = -1;
  bool open = false;
  // Place in the thread's fresh, first, idle or busy list (or in none while a
  // worker has the request): since = tick at which it entered.
  ThreadConn* prev = nullptr;
  ThreadConn* next = nullptr;
  ConnList* list = nullptr;
  std::uint32_t since = 0;

  // Starts serving a connection just accepted (fd and open are set) from
  // the peer's address as accept4 gave it.
  virtual void start(const sockaddr_storage& peer, socklen_t peerLen) = 0;
  // Readiness from the thread's epoll set.
  virtual void ready(std::uint32_t events) = 0;
  // Closes the socket; the object goes back to its thread once nothing refers
  // to it any more.
  virtual void close() = 0;
  // Its turn has come in the thread's queue of TLS handshakes.
  virtual void handshakeTurn() {}
  // An event stream's connection: appends `text` and sends what it can, or
  // closes when its client has too much not taken yet. Leaves the head of
  // the thread's `streams` list: to its tail, or closed.
  virtual void push(std::string_view text) { (void)text; }

  // Leaves its list for `l` (none: null); entering one starts its clock.
  inline void moveTo(ConnList* l);
};

// Logs a step of `c` that threw and closes `c`.
void connectionFault(ThreadConn& c, const char* what) noexcept;

// Runs a step of connection `c` from the event loop. A step that throws
// closes the connection, so nothing is left half-handled and the loop, with
// its accept and its epoll wait, goes on.
template <class F>
void guarded(ThreadConn& c, F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    connectionFault(c, e.what());
  } catch (...) {
    connectionFault(c, "unknown exception");
  }
}

// Gives a connection object for a socket the thread has just accepted (one
// kind per listening socket); called on the thread.
using ConnFactory = ThreadConn* (*)(IoThread& t);

struct IoThread {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  ConnFactory makeConn = nullptr;
  // The connections that wait, edge-triggered; the set is read when the
  // io_context reports it readable.
  int epollFd = -1;
  boost::asio::posix::stream_descriptor epollWatch{ioc};
  boost::asio::steady_timer sweep{ioc};
  boost::asio::steady_timer retry{ioc};
  // The lists, in the order the connection budget closes from them: a
  // connection that has not completed a request goes before any keep-alive
  // connection of a client that has.
  ConnList fresh;  // accepted, nothing received yet; oldest first
  ConnList first;  // its first request (or the TLS handshake before it) under way; oldest first
  ConnList idle;   // keep-alive between requests; oldest idle first
  ConnList busy;   // a later request arriving or a reply draining; oldest first
  // Refused and answered, the write side shut: what the client still sends is
  // read and dropped for kLingerSeconds, then the connection closes. Closed
  // first at the budget.
  ConnList lingering;
  // Event streams, silent longest first: the heartbeat goes to the head. They
  // are closed last at the budget and never by the idle clock.
  ConnList streams;
  std::atomic<std::size_t> streamCount{0};
  // Text pushed to the streams from other threads, waiting for a turn of
  // this thread's loop (one posted at a time); `pushOverflow`: some was left
  // out, so the streams here are closed and their clients reconnect.
  std::mutex pushMu;
  std::string pushed;
  bool pushPosted = false;
  bool pushOverflow = false;
  void deliverPushed();
  void pingStreams();
  std::uint32_t tick = 0;
  std::int64_t epoch = 0;
  std::thread runner;
  // A wait (or a posted turn) of the accept, the epoll set or the sweep is
  // outstanding; rearm() starts the ones that are not.
  bool acceptArmed = false;
  bool epollArmed = false;
  bool sweepArmed = false;
  bool handshakesArmed = false;
  // TLS handshake steps run since the last look at the epoll set or the last
  // turn of the queue; beyond kHandshakesPerTurn a connection waits in the
  // queue, which is taken kHandshakesPerTurn at a time, one turn of the loop
  // each, so the epoll set is looked at in between.
  unsigned handshakeSteps = 0;
  std::deque<ThreadConn*> handshakes;
  bool takeHandshakeStep() { return handshakeSteps < kHandshakesPerTurn && ++handshakeSteps; }
  void queueHandshake(ThreadConn* c);
  void runHandshakes();

  bool openEpoll();
  // Puts `c` in the epoll set for reading and writing, edge-triggered.
  bool addToEpoll(ThreadConn* c);
  void removeFromEpoll(ThreadConn* c);
  void watchEpoll();
  void drainEpoll();
  void accept();
  void acceptLater();
  void acceptReady();
  void sweepNow();
  bool evictOne();
  void beginStop();
  void makeRoom();
  void rearm();
};

void ThreadConn::moveTo(ConnList* l) {
  if (list == l) return;
  if (list) {
    if (prev) prev->next = next; else list->head = next;
    if (next) next->prev = prev; else list->tail = prev;
    prev = next = nullptr;
  }
  list = l;
  if (!l) return;
  since = thread.tick;
  prev = l->tail;
  if (l->tail) l->tail->next = this; else l->head = this;
  l->tail = this;
}

// Raises the soft descriptor limit to the hard one and sets the connection
// budget below it.
void setConnectionBudget();

// Runs an I/O thread's loop until it is stopped.
void runLoop(IoThread& t);

}  // namespace orvane::server_detail
