// One refusal line per kind and client address a minute. The table is bounded:
// when full, entries older than a minute go, and if none has, all of them (a
// few repeated lines are better than unbounded memory).
#include "plugin/base/log_limit.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "plugin/base/log.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEvery = std::chrono::minutes(1);
constexpr std::size_t kMaxEntries = 10000;

std::mutex mu;
std::unordered_map<std::string, Clock::time_point> lastWritten;

}  // namespace

void logOncePerMinute(std::string_view kind, std::string_view address, std::string_view line, LogLevel level) {
  std::string key(kind);
  key += ' ';
  key += address;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    auto it = lastWritten.find(key);
    if (it != lastWritten.end()) {
      if (now - it->second < kEvery) return;
      it->second = now;
    } else {
      if (lastWritten.size() >= kMaxEntries) {
        std::erase_if(lastWritten, [now](const auto& kv) { return now - kv.second >= kEvery; });
        if (lastWritten.size() >= kMaxEntries) lastWritten.clear();
      }
      lastWritten.emplace(std::move(key), now);
    }
  }
  logAt(level, line);
}

void resetLogLimitForTests() {
  std::lock_guard lock(mu);
  lastWritten.clear();
}

}  // namespace orvane
