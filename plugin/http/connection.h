// A plain TCP connection of an I/O thread: reads into HttpConn's buffer, lets
// it parse and route what arrived, and sends the replies with one send() each
// time it has some. Internal to the transport.
#pragma once

#include "plugin/http/http_conn.h"
#include "plugin/http/io_thread.h"

namespace orvane::server_detail {

class Connection final : public ThreadConn, public HttpConn {
 public:
  explicit Connection(IoThread& t) : ThreadConn(t) {}

  void start(const sockaddr_storage& peer, socklen_t peerLen) override;
  void ready(std::uint32_t events) override;
  void close() override;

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
  void release();
  void finishedOnWorker() override;
};

// The factory of plain connections; objects are recycled per thread.
ThreadConn* makePlainConnection(IoThread& t);

}  // namespace orvane::server_detail
