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
#include <thread>
#include <vector>

namespace orvane::server_detail {

// Idle keep-alive connections stay open this long; once a request has begun
// it must arrive whole within the request limit, and a reply that cannot be
// sent must drain within the write limit (seconds).
constexpr std::uint32_t kIdleSeconds = 300;
constexpr std::uint32_t kRequestSeconds = 30;
constexpr std::uint32_t kWriteSeconds = 30;
// Descriptors kept free for what is not a client connection: the policy
// files, the dashboard requests and iptables runs of the kill lane, the
// listening socket and the event loops' own descriptors.
constexpr std::size_t kReservedDescriptors = 128;
// Upper bound on connections whatever the descriptor limit: about 5 KiB of
// memory each while idle, so at most some 80 MiB.
constexpr std::size_t kMaxConnections = 16384;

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
  // Place in the thread's fresh, idle or busy list (or in none while a worker
  // has the request): since = tick at which it entered.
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

  void moveTo(ConnList* l);
};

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
  ConnList fresh;  // accepted, nothing received yet; oldest first
  ConnList idle;   // keep-alive between requests; oldest idle first
  ConnList busy;   // a request arriving or a reply draining; oldest first
  std::uint32_t tick = 0;
  std::int64_t epoch = 0;
  std::thread runner;

  bool openEpoll();
  // Puts `c` in the epoll set for reading and writing, edge-triggered.
  bool addToEpoll(ThreadConn* c);
  void removeFromEpoll(ThreadConn* c);
  void watchEpoll();
  void drainEpoll();
  void accept();
  void acceptReady();
  void sweepNow();
  bool evictOne();
  void beginStop();
  void makeRoom();
};

// Raises the soft descriptor limit to the hard one and sets the connection
// budget below it.
void setConnectionBudget();

// Runs an I/O thread's loop until it is stopped.
void runLoop(IoThread& t);

}  // namespace orvane::server_detail
