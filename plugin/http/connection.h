// A TCP connection of an I/O thread: reads into HttpConn's buffer, lets it
// parse and route what arrived, and sends the replies with one send() each
// time it has some; through a TLS session when the listener serves TLS.
// Internal to the transport.
//
// A connection's life, by the thread list it is on (which clock runs, and
// the order in which the connection budget closes: lingering, fresh, first,
// idle, busy):
//
//   accept4 ──plain──> fresh (idle clock) ──first bytes──┐
//      └─────TLS─────> first (request clock) <───────────┘
//                        │  TLS: no session until the first record is whole;
//                        │  handshake steps may wait in the thread's queue
//                        │  (ops_ counts the turns it is owed)
//                        v  a request arrives whole
//   (no list) <──route on a worker── request handled ──inline──> reply sent
//      │ worker done: finishedOnWorker posts                          │
//      └────────────────────────────────> reply sent <────────────────┘
//                                           │
//            ┌──────────────────────────────┼─────────────────────────┐
//            v                              v                         v
//   idle (idle clock)           busy (request or write clock)   lingering (2 s)
//   keep-alive, nothing         a next request arriving, or     a refusal sent,
//   buffered; its next bytes    replies the client has not      write side shut,
//   move it to busy             taken yet                       input dropped
//
// A reply that opens an event stream moves the connection to `streams`
// instead (no clock but the heartbeat's and the write limit's): nothing more
// is parsed, what the client sends is dropped, pushed text goes out as it
// comes, and more of it not taken than the stream's cap closes it.
//
// Any state ends in close(): the socket goes at once; the object goes back to
// the thread's spares (holding no buffer) once no worker has its request and
// no posted turn refers to it (release()).
#pragma once

#include <sys/socket.h>

#include "plugin/http/http_conn.h"
#include "plugin/http/io_thread.h"
#include "plugin/http/tls.h"

namespace orvane::server_detail {

class Connection final : public ThreadConn, public HttpConn {
 public:
  explicit Connection(IoThread& t) : ThreadConn(t) {}

  void start(const sockaddr_storage& peer, socklen_t peerLen) override;
  void ready(std::uint32_t events) override;
  void close() override;
  void handshakeTurn() override;
  void push(std::string_view text) override;

 private:
  // What readiness the connection waits for in the epoll set.
  enum class Waiting { None, Read, Write, Watch, Linger, Stream };

  int ops_ = 0;  // turns of the loop posted for it (a read that goes on later)
  bool registered_ = false;  // `fd` is in the thread's epoll set
  Waiting waiting_ = Waiting::None;
  bool writeBlocked_ = false;  // a send was not taken; the write limit runs
  bool nodelay_ = false;
  unsigned flushes_ = 0;
  std::uint32_t streamBlockedSince_ = 0;  // tick of the first send a stream's client did not take
  tls::Session tls_;  // active on a TLS listener's connections

  // recv and send, or their TLS forms: bytes, 0 at the client's end (reading),
  // or -1 with errno (EAGAIN: wait for readiness).
  ssize_t receive(char* p, std::size_t n) {
    return tls_.active() ? tlsReceive(p, n) : ::recv(fd, p, n, MSG_DONTWAIT);
  }
  // On a TLS listener, before the session exists: whether the client's first
  // record has arrived whole, so that the session can start.
  enum class FirstRecord { Wait, Whole, Closed };
  FirstRecord firstRecord();
  bool startTls();
  // The list a connection waiting to read belongs on.
  ConnList* readingList() {
    if (!completedOne()) return &thread.first;
    return midRequest() ? &thread.busy : &thread.idle;
  }
  ssize_t transmit(const char* p, std::size_t n) {
    return tls_.active() ? tlsTransmit(p, n) : ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // True when a read of `n` bytes into `room` left the socket empty, so the
  // next read would only say EAGAIN: a short read on a plain socket; for TLS
  // the session knows.
  bool drained(std::size_t n, std::size_t room) const { return tls_.active() ? tls_.drained() : n < room; }
  ssize_t tlsReceive(char* p, std::size_t n);
  ssize_t tlsTransmit(const char* p, std::size_t n);
  void answerPlainRequest();
  void read();
  void waitToRead();
  bool process();
  void step();
  bool flush();
  bool registerSocket();
  void watch();
  void release();
  void linger();
  void discard();
  void finishedOnWorker() override;
  void enterStream();
  void streamReady(std::uint32_t events);
  bool streamRead();
};

// The factory of connections (plain, or TLS when the listener serves it);
// objects are recycled per thread.
ThreadConn* makePlainConnection(IoThread& t);

}  // namespace orvane::server_detail

namespace orvane {

// The text of a peer address as accept4 returned it, as the request's
// `remote` carries it (server.cpp).
void peerAddressText(const sockaddr_storage& peer, socklen_t len, std::string& out);

}  // namespace orvane
