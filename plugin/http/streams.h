// Event streams inside the transport: their bounds, the places they hold (per
// owner and in all), and the text pushed to them. A stream is a connection of
// an I/O thread on its thread's `streams` list; text pushed from any thread
// waits in each thread's outbox for one turn of that thread's loop, which
// appends it to every stream there (io_thread.h). Internal to the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::stream_detail {

struct StreamLimits {
  std::size_t perOwner = 8;    // streams one owner (a session) may hold
  std::size_t total = 256;     // streams of the whole process
  // Text not yet taken by a stream's client beyond which the stream is closed.
  std::size_t pending = 16 * 1024;
  std::uint32_t pingSeconds = 15;  // silence after which a heartbeat comment goes
};
extern StreamLimits gStreamLimits;
// Kernel send buffer of a stream's socket: a stream carries little, so the
// kernel holds little for a client that stops reading.
constexpr int kStreamSendBuffer = 8 * 1024;
// Seconds a refused client is asked to wait.
constexpr int kRetryAfterSeconds = 5;
// The heartbeat: a comment, which the client's parser drops.
inline constexpr char kPing[] = ": ping\n\n";

// Smaller bounds for tests, from ORVANE_TEST_STREAM_LIMITS
// ("perOwner,total,pendingBytes,pingSeconds"); a value that is not smaller
// than the default is ignored.
void loadTestStreamLimits();

// Gives back the place a stream of `owner` held (its connection closed, or its
// reply never went out).
void givePlace(const std::string& owner) noexcept;

}  // namespace orvane::stream_detail
