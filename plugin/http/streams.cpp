// Event streams: the places they hold and the hand-over of pushed text to the
// I/O threads (see streams.h). Opening and closing a stream takes one short
// lock; a push takes each thread's outbox lock for an append and posts one
// turn to a thread only when none is pending there.
#include "plugin/http/streams.h"

#include <boost/asio/post.hpp>

#include <mutex>
#include <unordered_map>

#include "plugin/base/settings.h"
#include "plugin/http/http.h"
#include "plugin/http/io_thread.h"

namespace orvane {

namespace stream_detail {

StreamLimits gStreamLimits;

namespace {

struct Places {
  std::mutex mu;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> perOwner;
};
Places& places() {
  static Places p;
  return p;
}

}  // namespace

void loadTestStreamLimits() {
  const auto v = testNumbers("ORVANE_TEST_STREAM_LIMITS", 4);
  StreamLimits& l = gStreamLimits;
  if (v[0] > 0 && static_cast<std::size_t>(v[0]) < l.perOwner) l.perOwner = static_cast<std::size_t>(v[0]);
  if (v[1] > 0 && static_cast<std::size_t>(v[1]) < l.total) l.total = static_cast<std::size_t>(v[1]);
  if (v[2] > 0 && static_cast<std::size_t>(v[2]) < l.pending) l.pending = static_cast<std::size_t>(v[2]);
  if (v[3] > 0 && v[3] < l.pingSeconds) l.pingSeconds = static_cast<std::uint32_t>(v[3]);
}

void givePlace(const std::string& owner) noexcept {
  Places& p = places();
  std::lock_guard lock(p.mu);
  if (p.total > 0) --p.total;
  auto it = p.perOwner.find(owner);
  if (it == p.perOwner.end()) return;
  if (--it->second == 0) p.perOwner.erase(it);
}

}  // namespace stream_detail

using namespace stream_detail;

bool openStream(Response& w, std::string owner) {
  auto refuse = [&](int status, std::string_view text) {
    w = Response{};
    w.status = status;
    w.set("Content-Type", "application/json");
    w.set("Retry-After", std::to_string(kRetryAfterSeconds));
    w.body = "{\"error\":\"";
    w.body += text;  // plain ASCII, nothing to escape
    w.body += "\",\"ok\":false}\n";
    return false;
  };
  {
    Places& p = places();
    std::lock_guard lock(p.mu);
    if (p.total >= gStreamLimits.total) return refuse(503, "too many event streams open, try again later");
    std::size_t& mine = p.perOwner[owner];
    if (mine >= gStreamLimits.perOwner) {
      if (mine == 0) p.perOwner.erase(owner);
      return refuse(429, "too many event streams for this session");
    }
    ++mine;
    ++p.total;
  }
  w.stream = std::move(owner);
  return true;
}

std::size_t openStreams() {
  Places& p = places();
  std::lock_guard lock(p.mu);
  return p.total;
}

void pushToStreams(std::string_view text) {
  using namespace server_detail;
  std::vector<IoThread*>* threads = gThreads;
  if (!threads || text.empty()) return;
  for (IoThread* t : *threads) {
    if (t->streamCount.load(std::memory_order_acquire) == 0) continue;
    std::lock_guard lock(t->pushMu);
    if (t->pushed.size() + text.size() > gStreamLimits.pending) {
      // The thread has not taken what waits: its streams would miss this.
      t->pushOverflow = true;
    } else {
      t->pushed.append(text);
    }
    if (t->pushPosted) continue;
    t->pushPosted = true;
    boost::asio::post(t->ioc, [t] { t->deliverPushed(); });
  }
}

}  // namespace orvane
