// A connection of an I/O thread. A new connection is read at once: a client
// that sends its request with the connection (frps's hook calls on a new
// connection) is answered and closed with accept4, recv, send and close
// alone. A connection that has to wait joins its thread's epoll set, once, for
// reading and writing, edge-triggered; so a keep-alive request costs one recv
// and one send, with no re-arming call in between.
//
// When the listener serves TLS, the same connection moves its bytes through a
// TLS session (receive and transmit) instead of recv and send; the handshake
// runs inside the first reads and writes, driven by the same readiness. The
// session is made only once the client's first record (its ClientHello) has
// arrived whole, so a connection that sends nothing, or half a hello, costs
// its object and the kernel's buffers, not OpenSSL's. From its start until
// its first request has arrived, a TLS connection is on the request clock: a
// handshake that never completes is closed like a request that never does.
// Handshake steps, which sign with the server's key, take a bounded share of
// each turn of the thread's loop; the others wait in the thread's queue, so a
// flood of handshakes never holds up a hook call for long (io_thread.h).
//
// Until a connection has completed a request it is on its thread's `fresh`
// list (nothing received) or `first` list (its first request or the TLS
// handshake under way); the connection budget closes those before the
// keep-alive connections of clients that have been answered (io_thread.cpp).
#include "plugin/base/metrics.h"
#include "plugin/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <vector>

#include "plugin/http/streams.h"
#include "plugin/http/tls.h"

namespace orvane::server_detail {

namespace net = boost::asio;

namespace {

// Recycled connection objects kept per thread.
constexpr std::size_t kFreeConnections = 64;

// Objects are made, closed and released only on their own I/O thread; the
// ones kept for reuse are freed when the thread ends.
struct SpareConnections {
  std::vector<Connection*> list;
  ~SpareConnections() {
    for (Connection* c : list) delete c;
  }
};
thread_local SpareConnections spare;

}  // namespace

ThreadConn* makePlainConnection(IoThread& t) {
  if (spare.list.empty()) return new Connection(t);
  Connection* c = spare.list.back();
  spare.list.pop_back();
  return c;
}

void Connection::start(const sockaddr_storage& peer, socklen_t peerLen) {
  peerAddressText(peer, peerLen, req.remote);
  req.tls = tls::enabled();
  if (req.tls) {
    // The handshake's flights and the replies go out as written.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nodelay_ = true;
    moveTo(&thread.first);
  } else {
    moveTo(&thread.fresh);
  }
  read();
}

// A TLS record's header: its type, version and length. The first record of a
// handshake is at most 2^14 bytes of plaintext.
constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kMaxFirstRecord = 16384;

Connection::FirstRecord Connection::firstRecord() {
  unsigned char h[kRecordHeader];
  ssize_t n;
  do n = ::recv(fd, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n == 0) return FirstRecord::Closed;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? FirstRecord::Wait : FirstRecord::Closed;
  // Anything but a handshake record (plain HTTP, say) is the session's to refuse.
  if (h[0] != 0x16) return FirstRecord::Whole;
  std::size_t length = static_cast<std::size_t>(n) < sizeof h ? 0 : static_cast<std::size_t>(h[3]) << 8 | h[4];
  if (length > kMaxFirstRecord) return FirstRecord::Whole;
  int queued = 0;
  if (length > 0 && ::ioctl(fd, FIONREAD, &queued) != 0) return FirstRecord::Whole;
  if (length > 0 && static_cast<std::size_t>(queued) >= sizeof h + length) return FirstRecord::Whole;
  // Part of a record: a client that has also closed its side sends no more.
  pollfd pfd{fd, POLLRDHUP, 0};
  if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return FirstRecord::Closed;
  return FirstRecord::Wait;
}

bool Connection::startTls() {
  switch (firstRecord()) {
    case FirstRecord::Wait:
      waitToRead();
      return false;
    case FirstRecord::Closed:
      close();
      return false;
    case FirstRecord::Whole:
      break;
  }
  if (tls_.start(fd)) return true;
  close();
  return false;
}

// A read through the TLS session, as recv: the bytes read, 0 at the client's
// end, or -1 with errno (EAGAIN: wait for readiness).
ssize_t Connection::tlsReceive(char* p, std::size_t n) {
  ssize_t r = tls_.read(p, n);
  if (r >= 0) return r;
  if (r == tls::kFailed) {
    if (tls_.plainRequest()) answerPlainRequest();
    errno = ECONNRESET;
  } else {
    errno = EAGAIN;  // for either direction: a TLS connection wakes on both
  }
  return -1;
}

// A write through the TLS session, as send: the bytes taken, or -1 with errno.
ssize_t Connection::tlsTransmit(const char* p, std::size_t n) {
  ssize_t r = tls_.write(p, n);
  if (r >= 0) return r;
  errno = r == tls::kFailed ? EPIPE : EAGAIN;
  return -1;
}

// A client that spoke plain HTTP to the TLS port: one plain-text answer that
// says so, sent as it is, before the close.
void Connection::answerPlainRequest() {
  static constexpr std::string_view kReply =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 42\r\n\r\nplain HTTP request sent to the HTTPS port\n";
  ::send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  metrics::countReply(400);
}

// Replies not yet taken stop the parsing (Next::Drain) and so the reading:
// each connection holds at most about kUnsentReplies plus one reply. The
// write limit runs from the first send the client does not take until it has
// taken every reply and has no further request queued, so a pipelining client
// that takes a little now and then cannot hold the connection open.

// Reads what has arrived and handles it, without waiting; waits on the event
// loop once the socket is drained. A few reads at most in one go, then the
// rest in a later turn of the loop, so a client that keeps sending cannot hold
// the thread.
void Connection::read() {
  if (req.tls && !tls_.active() && !startTls()) return;
  if (tls_.handshaking() && !thread.takeHandshakeStep()) {
    // This turn's share of handshake work is used up: wait in the queue,
    // reading nothing meanwhile (the turn reads what arrived).
    ++ops_;
    thread.queueHandshake(this);
    return;
  }
  for (int reads = 0; reads < 8; ++reads) {
    std::size_t room = 0;
    char* p = readRoom(room);
    if (room == 0) return close();
    ssize_t n = receive(p, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitToRead();
    if (n <= 0) {
      peerClosed();
      return step();
    }
    received(static_cast<std::size_t>(n));
    // The first bytes of a request start its clock.
    moveTo(completedOne() ? &thread.busy : &thread.first);
    if (!process()) return;
    // The socket is empty (less than there was room for): wait without asking.
    if (drained(static_cast<std::size_t>(n), room)) return waitToRead();
  }
  ++ops_;
  net::post(thread.ioc, [this] {
    --ops_;
    if (!open) return release();
    guarded(*this, [this] { read(); });
  });
}

void Connection::waitToRead() {
  if (writeBlocked_) {
    // Every reply taken and nothing more asked for: the write limit ends.
    writeBlocked_ = false;
    moveTo(nullptr);
    moveTo(readingList());
  }
  if (!registerSocket()) return close();
  waiting_ = Waiting::Read;
}

// Puts the descriptor in the thread's epoll set, once: for reading and
// writing, edge-triggered, so nothing is re-armed between requests.
bool Connection::registerSocket() {
  if (registered_) return true;
  if (!thread.addToEpoll(this)) return false;
  registered_ = true;
  return true;
}

// An edge of the epoll set. Edges for what the connection does not wait for
// are dropped: every path that stops waiting reads or writes before it waits
// again, so nothing that arrived meanwhile is missed.
void Connection::ready(std::uint32_t events) {
  // A TLS session may need the other direction to go on (the handshake
  // writes while the connection reads), so either edge wakes it.
  std::uint32_t either = tls_.active() ? EPOLLIN | EPOLLOUT : 0;
  switch (waiting_) {
    case Waiting::None:
      return;
    case Waiting::Read:
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | either))) return;
      waiting_ = Waiting::None;
      return read();
    case Waiting::Write:
      if (!(events & (EPOLLOUT | EPOLLHUP | EPOLLERR | either))) return;
      waiting_ = Waiting::None;
      return step();
    case Waiting::Watch:
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | either))) return;
      waiting_ = Waiting::None;
      if (detached()) watch();
      return;
    case Waiting::Linger:
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
      waiting_ = Waiting::None;
      return discard();
    case Waiting::Stream:
      return streamReady(events | either);
  }
}

// Runs the protocol on what has arrived, sends the replies and sets up what
// comes next: a wait for a worker or the close (false), or more reading (true).
bool Connection::process() {
  if (gStopping.load(std::memory_order_relaxed)) closeAfterThisRequest();
  for (;;) {
    Next next = advance();
    if (next == Next::Stream && list != &thread.streams) {
      enterStream();
      if (!open) return false;
    }
    if (sent < out.size() && !flush()) return false;  // closed, or waiting to send the rest
    switch (next) {
      case Next::Stream:
        waiting_ = Waiting::Stream;
        return false;
      case Next::Drain:
        continue;  // all sent: parse on
      case Next::Read:
        // Replies not taken earlier keep the write limit running until the
        // client has no more requests queued (waitToRead).
        if (!writeBlocked_) moveTo(readingList());
        return true;
      case Next::Wait:
        writeBlocked_ = false;
        moveTo(nullptr);
        watch();
        return false;
      case Next::Close:
        if (lingerDue())
          linger();
        else
          close();
        return false;
    }
    return false;
  }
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
    ssize_t n = transmit(out.data() + sent, out.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      sentSome();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (streaming()) {
        // A stream's own bound and clock apply (push), not the write list's.
        if (!writeBlocked_) streamBlockedSince_ = thread.tick;
        writeBlocked_ = true;
        waiting_ = Waiting::Stream;
        return false;
      }
      if (!writeBlocked_) {
        writeBlocked_ = true;
        moveTo(nullptr);  // the write limit counts from here
        moveTo(&thread.busy);
      }
      if (!registerSocket()) {
        close();
        return false;
      }
      waiting_ = Waiting::Write;
      return false;
    }
    close();
    return false;
  }
  sentAll();
  writeBlocked_ = writeBlocked_ && !streaming();
  return true;
}

// While a worker has the request: notice the client going away (and keep
// what it sends meanwhile, a little ahead).
void Connection::watch() {
  for (;;) {
    std::size_t room = 0;
    char* p = readRoom(room);
    if (room == 0) {
      // Enough read ahead: only look whether the client has gone.
      pollfd pfd{fd, POLLRDHUP, 0};
      if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR))) return peerClosed();
      break;
    }
    ssize_t n = receive(p, room);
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

void Connection::handshakeTurn() {
  --ops_;
  if (!open) return release();
  read();
}

// A refusal has gone out whole and the client may still be sending the
// request it refused (a body over the limit): closing now, with its bytes
// unread, would reset the connection and the client could lose the reply.
// Instead the write side is shut (after TLS's close_notify) and what arrives
// is read and dropped, raw, until the client closes or kLingerSeconds pass.
void Connection::linger() {
  tls_.end();
  ::shutdown(fd, SHUT_WR);
  moveTo(&thread.lingering);
  discard();
}

void Connection::discard() {
  static thread_local char sink[16384];
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!registerSocket()) return close();
      waiting_ = Waiting::Linger;
      return;
    }
    return close();
  }
  ++ops_;
  net::post(thread.ioc, [this] {
    --ops_;
    if (!open) return release();
    guarded(*this, [this] { discard(); });
  });
}

void Connection::finishedOnWorker() {
  // Called on a worker thread; the reply goes back to the connection's thread.
  net::post(thread.ioc, [this] {
    waiting_ = Waiting::None;
    if (gStopping.load(std::memory_order_relaxed)) closeAfterThisRequest();
    guarded(*this, [this] {
      resume();
      if (!open) return release();
      step();
    });
  });
}

// The reply that opened a stream is written: the connection moves to the
// thread's streams, with a small kernel send buffer, and what it still has
// unread is dropped.
void Connection::enterStream() {
  writeBlocked_ = false;
  moveTo(nullptr);
  moveTo(&thread.streams);
  thread.streamCount.fetch_add(1, std::memory_order_release);
  int size = stream_detail::kStreamSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (!nodelay_) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nodelay_ = true;
  }
  if (!registerSocket()) return close();
  // Readiness that came before is not reported again (edge-triggered).
  streamRead();
}

// Reads and drops what the client of a stream sends (it has nothing to say),
// and notices its end. False when the connection was closed.
bool Connection::streamRead() {
  static thread_local char sink[4096];
  for (int reads = 0; reads < 4; ++reads) {
    ssize_t n = receive(sink, sizeof sink);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close();
    return false;
  }
  // A client that keeps sending on a stream is not one.
  close();
  return false;
}

void Connection::streamReady(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && !streamRead()) return;
  if (sent < out.size() && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) flush();
}

void Connection::push(std::string_view text) {
  const std::size_t pending = out.size() - sent;
  // A client that takes nothing: its stream ends at the cap, or once it has
  // taken nothing for the write limit (the heartbeat looks).
  if (pending + text.size() > stream_detail::gStreamLimits.pending ||
      (pending > 0 && writeBlocked_ && thread.tick - streamBlockedSince_ >= gLimits.write)) {
    close();
    return;
  }
  moveTo(nullptr);
  moveTo(&thread.streams);  // silent from now: at the tail
  out.append(text);
  if (pending == 0) flush();  // else the socket's next writable edge sends it
}

void Connection::close() {
  if (!open) return;
  open = false;
  if (list == &thread.streams) thread.streamCount.fetch_sub(1, std::memory_order_release);
  endStream();
  moveTo(nullptr);
  markGone();
  // Out of the set before the close: a child process between fork and exec
  // may still hold the descriptor, and the set would keep reporting it.
  if (registered_) thread.removeFromEpoll(this);
  tls_.end();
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
  writeBlocked_ = false;
  streamBlockedSince_ = 0;
  if (spare.list.size() < kFreeConnections)
    spare.list.push_back(this);
  else
    delete this;
}

}  // namespace orvane::server_detail
