// The HTTP server: the listening socket, one I/O thread per core, each with
// its own io_context, its own accept on the one listening socket and its own
// connections, so a connection's work never leaves its thread and needs no
// strand (io_thread.h); the plain connection (connection.h); the signals and
// the orderly stop (stop.h).
#include "plugin/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "plugin/base/log.h"
#include "plugin/http/connection.h"
#include "plugin/http/io_thread.h"
#include "plugin/http/stop.h"
#include "plugin/http/streams.h"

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
using namespace server_detail;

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
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port = 0;
  if (!parsePort(listenAddr.substr(colon + 1), port)) return fail("invalid port");
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail("invalid address");

  setConnectionBudget();
  loadTestTimeLimits();
  stream_detail::loadTestStreamLimits();
  unsigned n = ioThreads();
  gThreads = new std::vector<IoThread*>();
  for (unsigned i = 0; i < n; ++i) {
    gThreads->push_back(new IoThread());
    gThreads->back()->makeConn = makePlainConnection;
  }
  IoThread& first = *gThreads->front();

  tcp::endpoint endpoint(address, port);
  tcp::acceptor& acceptor = first.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  // "::" takes IPv4 as well, whatever the system's default.
  if (!ec && address.is_v6()) acceptor.set_option(net::ip::v6_only(false), ec);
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
  // Accepted connections inherit a fixed send buffer: the kernel then holds
  // at most about twice this for a client that does not read, where its own
  // tuning lets each such connection queue megabytes (a thousand of them
  // would push the whole machine's TCP memory into pressure). Replies the
  // kernel does not take wait in the connection, under its own bound.
  int sendBuffer = 128 * 1024;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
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

  StopSequence stop(first, hooks);
  if (hooks.onListening) hooks.onListening();
  for (unsigned i = 1; i < n; ++i) {
    IoThread* t = (*gThreads)[i];
    t->runner = std::thread([t] { runLoop(*t); });
  }
  runLoop(first);
  for (unsigned i = 1; i < n; ++i) (*gThreads)[i]->runner.join();
  // The stop hook finishes before serve() returns and the process ends.
  stop.join();
  return 0;
}

}  // namespace orvane
