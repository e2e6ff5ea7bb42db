// Test support: drives one HttpConn from memory the way the server drives it
// from a socket, for the unit tests and the fuzz target.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "plugin/http/http_conn.h"

namespace orvane::testing {

class MemoryConn : public HttpConn {
 public:
  struct Result {
    std::string output;   // every byte the connection sent back
    bool closed = false;  // the connection closed itself
    bool stuck = false;   // a worker never answered
  };

  // Feeds `input` in pieces of at most `chunk` bytes. At the end of the input
  // the client closes its side when `clientCloses`. `onDetach` runs each time
  // a request has gone to a worker, before waiting for it.
  Result run(std::string_view input, std::size_t chunk, bool clientCloses = false,
             const std::function<void(MemoryConn&)>& onDetach = {}) {
    Result r;
    std::size_t pos = 0;
    chunk = std::max<std::size_t>(chunk, 1);
    for (;;) {
      Next next = advance();
      r.output.append(out, sent, std::string::npos);
      sent = out.size();
      sentAll();
      if (next == Next::Drain) continue;
      if (next == Next::Close) {
        r.closed = true;
        return r;
      }
      if (next == Next::Wait) {
        if (onDetach) onDetach(*this);
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_; })) {
          r.stuck = true;
          return r;
        }
        finished_ = false;
        lock.unlock();
        resume();
        continue;
      }
      if (pos == input.size()) {
        if (!clientCloses) return r;
        clientCloses = false;
        peerClosed();
        continue;
      }
      std::size_t room = 0;
      char* p = readRoom(room);
      if (room == 0) return r;
      std::size_t n = std::min({room, chunk, input.size() - pos});
      std::memcpy(p, input.data() + pos, n);
      received(n);
      pos += n;
    }
  }

  void clientGoesAway() { peerClosed(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool finished_ = false;

  void finishedOnWorker() override {
    std::lock_guard lock(m_);
    finished_ = true;
    cv_.notify_one();
  }
};

}  // namespace orvane::testing
