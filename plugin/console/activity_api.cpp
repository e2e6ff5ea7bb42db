// GET /api/activity: what the hook has been deciding (the per-minute series of
// the last 24 hours and the names seen, most recent first), for the control
// page. Query: q, a part of the name to match (ASCII case ignored); limit, the
// most names to list (a whole number; all when absent).
#include <charconv>
#include <limits>
#include <string>

#include "plugin/activity/activity.h"
#include "plugin/base/json.h"
#include "plugin/console/console.h"
#include "plugin/http/http.h"

namespace orvane {

void handleAPIActivity(const Request& r, Response& w) {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  const std::string limitText = r.queryParam("limit");
  if (!limitText.empty()) {
    const char* end = limitText.data() + limitText.size();
    auto [at, ec] = std::from_chars(limitText.data(), end, limit);
    if (ec != std::errc() || at != end) {
      return send(w, json::map({{"error", "limit must be a whole number"}, {"ok", false}}));
    }
  }
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body = activity::activityJSON(r.queryParam("q"), limit);
}

}  // namespace orvane
