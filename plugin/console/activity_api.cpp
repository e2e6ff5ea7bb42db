// GET /api/activity: what the hook has been deciding (the per-minute series of
// the last 24 hours and a page of the names seen, most recent first), for the
// control page. Query: q, a part of the name to match (ASCII case ignored);
// limit, the most names to list (a whole number; kPageNames when absent, at
// most kMaxPageNames); after, the "next" of the page before. A limit or after
// that does not read answers 400.
#include <charconv>
#include <string>

#include "plugin/activity/activity.h"
#include "plugin/base/json.h"
#include "plugin/console/console.h"
#include "plugin/http/http.h"

namespace orvane {

void handleAPIActivity(const Request& r, Response& w) {
  std::size_t limit = activity::kPageNames;
  const std::string limitText = r.queryParam("limit");
  if (!limitText.empty()) {
    const char* end = limitText.data() + limitText.size();
    auto [at, ec] = std::from_chars(limitText.data(), end, limit);
    if (ec == std::errc::result_out_of_range && at == end && limitText.front() != '-') {
      limit = activity::kMaxPageNames;  // larger than any page: the largest
    } else if (ec != std::errc() || at != end) {
      return sendStatus(w, 400, json::map({{"error", "limit must be a whole number"}, {"ok", false}}));
    }
  }
  activity::Cursor after;
  const std::string afterText = r.queryParam("after");
  if (!afterText.empty() && !activity::parseCursor(afterText, after))
    return sendStatus(w, 400, json::map({{"error", "after must be the next of an earlier reply"}, {"ok", false}}));
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body = activity::activityJSON(r.queryParam("q"), limit, afterText.empty() ? nullptr : &after);
}

}  // namespace orvane
