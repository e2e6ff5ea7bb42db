// What a webhook receives: the json form, every field in a fixed order (those
// an event has no value for left out), or the chat form {"text":...}.
#include <ctime>

#include "plugin/base/json.h"
#include "plugin/notify/detail.h"

namespace orvane::notify {

// Builds the text sent to a webhook from a notice, its time and the instance name, keeping no
// state. The labels given here are also what the test and status routes answer with; a value
// without a label reads "other".
std::string_view eventLabel(Event e) {
  switch (e) {
    case Event::Test: return "test";
    case Event::Expiring: return "expiring";
    case Event::Expired: return "expired";
    case Event::NotAllowed: return "not_allowed";
    case Event::KillDone: return "kill_done";
    case Event::KillFailed: return "kill_failed";
    case Event::StoreLost: return "store_lost";
    case Event::StoreBack: return "store_back";
    case Event::SignInLocked: return "signin_locked";
    case Event::PolicyKept: return "policy_kept";
    case Event::DashboardDown: return "dashboard_down";
    case Event::DashboardBack: return "dashboard_back";
    case Event::Count: break;
  }
  return "other";
}

}  // namespace orvane::notify

namespace orvane::notify_detail {

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  // strftime returns the length without the end mark; a four-digit year gives 20 characters, well
  // within the buffer.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string body(Format f, const Notice& n, const std::string& instance, std::time_t when) {
  // The chat form carries the finished sentence alone, so that text must make sense without the
  // other fields.
  if (f == Format::Slack) return json::compact(json::record({{"text", n.text}}));
  std::vector<json::Member> m;
  m.push_back({"event", notify::eventLabel(n.event)});
  if (!n.name.empty()) m.push_back({"name", n.name});
  if (n.user) m.push_back({"kind", "user"});
  if (!n.date.empty()) m.push_back({"date", n.date});
  // Negative days mean no value; 0 is written, as it means the expiry is today.
  if (n.days >= 0) m.push_back({"days", n.days});
  m.push_back({"instance", instance});
  m.push_back({"time", rfc3339(when)});
  m.push_back({"text", n.text});
  return json::compact(json::record(std::move(m)));
}

}  // namespace orvane::notify_detail
