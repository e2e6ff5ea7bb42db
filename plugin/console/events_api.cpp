// GET /api/events: the console's event stream. An open page hears when the
// policy in force changes (from this console, another one, a reload, another
// host or etcdctl through a shared store) and when new live data is in, and
// re-reads what it shows. Events are small: which collection changed and its
// revision, or the live data's version.
#include <cstdint>
#include <string>

#include "plugin/console/console.h"
#include "plugin/console/detail.h"
#include "plugin/policy/policy.h"

namespace orvane {

namespace {

// The client's wait before it reconnects after the stream ended.
constexpr int kRetryMillis = 3000;

void pushPolicyEvent(PolicyCollection c, std::uint64_t revision) {
  std::string text = "event: policy\ndata: {\"collection\":\"";
  text += collectionLabel(c);
  text += "\",\"revision\":";
  text += std::to_string(revision);
  text += "}\n\n";
  pushToStreams(text);
}

}  // namespace

void handleAPIEvents(const Request& r, Response& w) {
  // Who the per-session bound counts: the session, or with sign-in off the
  // client's address.
  std::string owner;
  std::string id;
  if (authRequired() && r.cookie(console_detail::kSessionCookieName, id))
    owner = "session " + id;
  else
    owner = "address " + clientAddress(r);
  w.set("Content-Type", "text/event-stream; charset=utf-8");
  w.set("Cache-Control", "no-cache, no-store");
  // A proxy in front (nginx) passes each event on as it comes.
  w.set("X-Accel-Buffering", "no");
  w.body = "retry: " + std::to_string(kRetryMillis) + "\n: open\n\n";
  openStream(w, std::move(owner));
}

void startPolicyEvents() { onPolicyChange(pushPolicyEvent); }

void pushLiveEvent(std::uint64_t version) {
  pushToStreams("event: live\ndata: {\"version\":" + std::to_string(version) + "}\n\n");
}

}  // namespace orvane
