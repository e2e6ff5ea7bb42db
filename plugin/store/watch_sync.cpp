// Following the watch: the messages of the gateway's watch stream read into
// their kinds (checked field by field, so no reply of another shape is taken
// for one), and the revision this host holds, which moves only with the
// events it put in force and with etcd's progress notices. The creation
// reply of a watch carries etcd's current revision but none of the changes
// up to it (they follow, a thousand revisions a message), so it moves
// nothing: a stream cut during that catch-up resumes where the events
// stopped. A revision below the one held (a cluster restored from a backup,
// or a member answering with a wrong one) asks for the whole policy again.
#include "plugin/store/detail.h"

namespace orvane::store_detail {

namespace bj = boost::json;

namespace {

const bj::value* member(const bj::object& o, std::string_view name) {
  auto it = o.find(bj::string_view(name.data(), name.size()));
  return it == o.end() ? nullptr : &it->value();
}

// A bool member: false when absent; false with `ok` cleared when not a bool.
bool boolMember(const bj::object& o, std::string_view name, bool& ok) {
  const bj::value* v = member(o, name);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) {
    ok = false;
    return false;
  }
  return v->get_bool();
}

WatchMessage bad(std::string why) {
  WatchMessage m;
  m.kind = WatchMessage::Kind::Bad;
  m.error = std::move(why);
  return m;
}

}  // namespace

WatchMessage readWatchMessage(const bj::value& msg) {
  const bj::object* o = msg.if_object();
  if (!o) return bad("a watch message that is not a JSON object");
  if (const bj::value* e = member(*o, "error"); e && !e->is_null()) {
    WatchMessage m;
    m.kind = WatchMessage::Kind::Error;
    EtcdReply r;
    readErrorBody(msg, r);
    m.error = r.error.empty() ? "an error without a message" : r.error;
    return m;
  }
  const bj::value* res = member(*o, "result");
  const bj::object* ro = res ? res->if_object() : nullptr;
  if (!ro) return bad("a watch message without a result object");
  WatchMessage m;
  m.headerRevision = headerRevision(*res);
  bool ok = true;
  const bool created = boolMember(*ro, "created", ok);
  const bool canceled = boolMember(*ro, "canceled", ok);
  if (!ok) return bad("a watch result whose created or canceled is not true or false");
  if (canceled) {
    m.kind = WatchMessage::Kind::Canceled;
    m.compactRevision = intField(*res, "compact_revision");
    if (const bj::value* why = member(*ro, "cancel_reason"); why && why->is_string()) {
      m.error = std::string(why->get_string().subview(0, std::min<std::size_t>(why->get_string().size(), 512)));
    }
    return m;
  }
  if (const bj::value* ev = member(*ro, "events"); ev && !ev->is_null()) {
    const bj::array* events = ev->if_array();
    if (!events) return bad("a watch result whose events are not a list");
    m.events.reserve(events->size());
    for (const bj::value& e : *events) {
      const bj::object* eo = e.if_object();
      if (!eo) return bad("a watch event that is not an object");
      WatchEvent out;
      if (const bj::value* type = member(*eo, "type"); type && !type->is_null()) {
        if (!type->is_string() || (type->get_string() != "PUT" && type->get_string() != "DELETE")) {
          return bad("a watch event of an unknown type");
        }
        out.present = type->get_string() == "PUT";
      }
      const bj::value* kv = member(*eo, "kv");
      const bj::object* kvo = kv ? kv->if_object() : nullptr;
      if (!kvo) return bad("a watch event whose kv is not an object");
      const bj::value* key = member(*kvo, "key");
      if (!key || !key->is_string() || !base64Decode(key->get_string(), out.key)) {
        return bad("a watch event without a readable key");
      }
      if (const bj::value* value = member(*kvo, "value"); value && !value->is_null()) {
        if (!value->is_string() || !base64Decode(value->get_string(), out.value)) {
          return bad("a watch event with an unreadable value");
        }
      }
      out.modRevision = intField(*kv, "mod_revision");
      if (out.modRevision <= 0) return bad("a watch event without a revision");
      if (!m.events.empty() && out.modRevision < m.events.back().modRevision) {
        return bad("watch events out of revision order");
      }
      m.events.push_back(std::move(out));
    }
  }
  if (!m.events.empty()) {
    if (created) return bad("a watch creation reply with events");
    m.kind = WatchMessage::Kind::Events;
    return m;
  }
  if (m.headerRevision <= 0) return bad("a watch result without a revision");
  m.kind = created ? WatchMessage::Kind::Created : WatchMessage::Kind::Progress;
  return m;
}

std::string WatchSync::wentBack(std::int64_t seen) const {
  return "etcd's revision went back from " + std::to_string(applied_) + " to " + std::to_string(seen) +
         " (restored from a backup, or a member answering wrongly)";
}

WatchStep WatchSync::onMessage(const WatchMessage& m) {
  WatchStep s;
  switch (m.kind) {
    case WatchMessage::Kind::Bad:
      s.what = WatchStep::Do::Reconnect;
      s.warn = true;
      s.why = "unusable watch message: " + m.error;
      return s;
    case WatchMessage::Kind::Error:
      s.what = WatchStep::Do::Reconnect;
      s.why = m.error;
      return s;
    case WatchMessage::Kind::Canceled:
      s.what = WatchStep::Do::ReadWhole;
      s.why = m.compactRevision > 0 ? "revision " + std::to_string(applied_ + 1) + " was compacted away (compacted at " +
                                          std::to_string(m.compactRevision) + ")"
                                    : "etcd ended the watch" + (m.error.empty() ? std::string() : " (" + m.error + ")");
      return s;
    case WatchMessage::Kind::Created:
      if (created_) return s;  // one watch a stream; a repeat says nothing new
      created_ = true;
      s.created = true;
      // Its revision is etcd's current one: the changes up to it are still
      // to come, so nothing is held more than before. One below what is held
      // means the history this host followed is gone.
      if (m.headerRevision < applied_) {
        s.what = WatchStep::Do::ReadWhole;
        s.warn = true;
        s.why = wentBack(m.headerRevision);
      }
      return s;
    case WatchMessage::Kind::Progress:
      if (!created_) {
        s.what = WatchStep::Do::Reconnect;
        s.warn = true;
        s.why = "unusable watch message: a result before the watch was created";
        return s;
      }
      // Every change up to its revision has been delivered.
      if (m.headerRevision < applied_) {
        s.what = WatchStep::Do::ReadWhole;
        s.warn = true;
        s.why = wentBack(m.headerRevision);
        return s;
      }
      s.what = WatchStep::Do::Advance;
      s.revision = m.headerRevision;
      return s;
    case WatchMessage::Kind::Events:
      if (!created_) {
        s.what = WatchStep::Do::Reconnect;
        s.warn = true;
        s.why = "unusable watch message: events before the watch was created";
        return s;
      }
      // The watch starts after the revision held: an event at or below it
      // comes from another history.
      if (m.events.front().modRevision <= applied_) {
        s.what = WatchStep::Do::ReadWhole;
        s.warn = true;
        s.why = wentBack(m.events.front().modRevision);
        return s;
      }
      s.what = WatchStep::Do::Apply;
      s.revision = m.events.back().modRevision;
      return s;
  }
  return s;
}

void WatchSync::advance(std::int64_t revision) {
  if (revision > applied_) applied_ = revision;
}

WatchStep WatchSync::onCurrentRevision(std::int64_t current) const {
  WatchStep s;
  if (current > 0 && current < applied_) {
    s.what = WatchStep::Do::ReadWhole;
    s.warn = true;
    s.why = wentBack(current);
  }
  return s;
}

}  // namespace orvane::store_detail
