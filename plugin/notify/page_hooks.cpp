// The webhooks set on the page: parsed and checked like NOTIFY_WEBHOOKS
// entries, kept as one small JSON text (a file in PLUGIN_DIR, or with the
// shared store one etcd key), put in force beside the environment's. An edit
// replaces the stored text whole, and only when it is still the text this
// instance last read, so two instances editing at once never lose an entry
// silently: the later one is refused and asked to try again.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_detail {

namespace {

constexpr std::string_view kFileName = "notify_webhooks.json";
constexpr std::size_t kMaxPageHooks = 50;

struct Page {
  std::mutex mu;                 // one edit or load at a time
  HookList list;                 // in force, in the order added
  std::string stored;            // the stored text last read or written ("" : none)
  notify::WebhookWriter writer = nullptr;  // nullptr: the file
};
Page& page() {
  static Page* p = new Page;  // never destroyed: edited from the edit lane until exit
  return *p;
}

std::string filePath() { return pluginDir() + "/" + std::string(kFileName); }

std::string newId() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%08x", static_cast<unsigned>(gen() & 0xffffffffu));
  return buf;
}

bool idShape(std::string_view id) {
  if (id.size() != 9 || id[0] != 'p') return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One stored entry; false for one that is not whole or not usable.
bool entryOf(const json::Node& n, Webhook& out) {
  if (n.kind != json::Kind::Object) return false;
  const json::Node *id = nullptr, *format = nullptr, *url = nullptr, *events = nullptr;
  for (const auto& [k, v] : n.members) {
    if (k == "id") id = &v;
    if (k == "format") format = &v;
    if (k == "url") url = &v;
    if (k == "events") events = &v;
  }
  if (!id || !format || !url || id->kind != json::Kind::String || format->kind != json::Kind::String ||
      url->kind != json::Kind::String || !idShape(id->text))
    return false;
  std::vector<std::string> names;
  const bool all = !events || events->kind == json::Kind::Null;
  if (!all) {
    if (events->kind != json::Kind::Array) return false;
    for (const json::Node& e : events->items) {
      if (e.kind != json::Kind::String) return false;
      names.push_back(e.text);
    }
  }
  std::string error;
  if (!pageWebhook(format->text, url->text, all, names, out, error)) return false;
  out.id = id->text;
  out.label = out.id + ":" + out.shown;
  return true;
}

void publish(Page& p) {
  publishHooks(p.list);
}

// Reads a stored text into the page (under p.mu). A damaged text keeps its
// whole entries; `damaged` tells the caller to keep the text aside.
void takeText(Page& p, const std::string& text, bool& damaged) {
  p.list = readPageHooks(text, damaged);
  p.stored = text;
  publish(p);
}

bool writeText(Page& p, const std::string& text, std::string& error) {
  if (p.writer) return p.writer(p.stored, text, error);
  error = files::writeFileAtomic(filePath(), text, 0600);
  return error.empty();
}

}  // namespace

bool pageWebhook(std::string_view format, std::string_view url, bool all, const std::vector<std::string>& events,
                 Webhook& out, std::string& error) {
  out = Webhook{};
  out.fromPage = true;
  if (format == "json") {
    out.format = Format::Json;
  } else if (format == "slack") {
    out.format = Format::Slack;
  } else {
    error = "format must be json or slack";
    return false;
  }
  if (url.size() > 2048 || !shownPart(url, out.shown)) {
    error = "the URL must be an absolute http:// or https:// URL with a host";
    return false;
  }
  out.url = std::string(url);
  if (!all) {
    out.filtered = true;
    for (const std::string& name : events) {
      Event e;
      if (!eventNamed(name, e) || e == Event::Test) {
        error = "unknown event " + quote(name.substr(0, 40));
        return false;
      }
      out.takes[static_cast<std::size_t>(e)] = true;
    }
    if (events.empty()) {
      error = "choose at least one event (or every event)";
      return false;
    }
  }
  return true;
}

std::string pageHooksText(const HookList& list) {
  json::Array items;
  for (const HookPtr& h : list) {
    json::Value events = nullptr;
    if (h->filtered) {
      json::Array names;
      for (std::size_t e = 0; e < static_cast<std::size_t>(Event::Count); ++e)
        if (h->takes[e]) names.push_back(notify::eventLabel(static_cast<Event>(e)));
      events = std::move(names);
    }
    items.push_back(json::record({{"id", h->id},
                                  {"format", h->format == Format::Json ? "json" : "slack"},
                                  {"url", h->url},
                                  {"events", std::move(events)}}));
  }
  return json::indented(json::record({{"webhooks", std::move(items)}})) + "\n";
}

HookList readPageHooks(std::string_view text, bool& damaged) {
  HookList out;
  damaged = false;
  std::vector<std::string> seen;
  auto take = [&](const json::Node& n) {
    Webhook w;
    if (!entryOf(n, w) || out.size() >= kMaxPageHooks ||
        std::find(seen.begin(), seen.end(), w.id) != seen.end()) {
      damaged = true;
      return;
    }
    seen.push_back(w.id);
    out.push_back(std::make_shared<const Webhook>(std::move(w)));
  };
  if (trimmedView(text).empty()) return out;
  json::Node doc;
  if (json::parseWhole(text, doc) && doc.kind == json::Kind::Object) {
    bool found = false;
    for (const auto& [k, v] : doc.members) {
      if (k != "webhooks" || v.kind != json::Kind::Array) continue;
      found = true;
      for (const json::Node& item : v.items) take(item);
    }
    if (!found) damaged = true;
    return out;
  }
  // Not whole: each entry that still reads as a whole object is kept (a file
  // cut short loses the entry it was cut in, never the ones before it).
  damaged = true;
  for (std::size_t at = text.find('{', 1); at != std::string_view::npos; at = text.find('{', at + 1)) {
    json::Node n;
    if (!json::parseFirst(text.substr(at), n) || n.kind != json::Kind::Object) continue;
    bool hasId = false;
    for (const auto& [k, v] : n.members) hasId = hasId || k == "id";
    if (!hasId) continue;
    take(n);
  }
  return out;
}

}  // namespace orvane::notify_detail

namespace orvane::notify {

std::string maskedURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);  // a fragment too, unlike an absolute URI
  if (!u) return "(not a URL)";
  std::string shown = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  const bool more = (!u->encoded_path().empty() && u->encoded_path() != "/") || u->has_query() || u->has_fragment();
  return more ? shown + "/***" : shown + "/";
}

void setWebhookWriter(WebhookWriter w) {
  auto& p = notify_detail::page();
  std::lock_guard lock(p.mu);
  p.writer = w;
}

void loadPageWebhooks() {
  using namespace notify_detail;
  Page& p = page();
  std::lock_guard lock(p.mu);
  const std::string path = filePath();
  files::ReadResult r = files::readWholeFile(path);
  if (!r.ok && r.missing) return;
  if (!r.ok && !r.damaged) {
    logWarning("notify: cannot read " + path + " (" + r.error + "); no webhooks from the page");
    return;
  }
  bool damaged = r.damaged;
  bool more = false;
  takeText(p, r.data, more);
  damaged = damaged || more;
  if (!damaged) return;
  // The damaged file is kept aside whole; the entries that read are in force
  // and are what the next edit writes.
  const std::string bak = path + ".bak";
  if (const std::string err = files::writeFileAtomic(bak, r.data, 0600); !err.empty()) {
    logWarning("notify: " + path + " is damaged and could not be kept as " + bak + " (" + err + ")");
  } else {
    logWarning("notify: " + path + " is damaged; kept as " + bak + ", " + std::to_string(p.list.size()) +
               " whole webhooks read from it");
    notify::raise({Event::PolicyKept, path, {}, -1,
                   "Damaged notification settings " + path + " kept as " + bak + "; the whole webhooks in it are used"});
  }
}

void applyStoredWebhooks(bool present, const std::string& text) {
  using namespace notify_detail;
  Page& p = page();
  std::lock_guard lock(p.mu);
  const std::string now = present ? text : std::string();
  if (now == p.stored) return;
  bool damaged = false;
  takeText(p, now, damaged);
  if (damaged)
    logWarning("notify: the shared webhooks hold unusable entries; " + std::to_string(p.list.size()) +
               " usable webhooks in force");
}

WebhookEdit addPageWebhook(std::string_view format, std::string_view url, bool all,
                           const std::vector<std::string>& events) {
  using namespace notify_detail;
  WebhookEdit r;
  try {
    Webhook w;
    if (!pageWebhook(format, url, all, events, w, r.error)) return r;
    Page& p = page();
    std::lock_guard lock(p.mu);
    if (p.list.size() >= kMaxPageHooks) {
      r.error = "At most " + std::to_string(kMaxPageHooks) + " webhooks can be set on the page";
      return r;
    }
    w.id = newId();
    w.label = w.id + ":" + w.shown;
    HookList next = p.list;
    next.push_back(std::make_shared<const Webhook>(w));
    const std::string text = pageHooksText(next);
    if (!writeText(p, text, r.error)) return r;
    p.list = std::move(next);
    p.stored = text;
    publish(p);
    r.ok = true;
    r.id = w.id;
    r.shown = maskedURL(w.url);
  } catch (...) {
    r.ok = false;
    r.error = "out of memory";
  }
  return r;
}

WebhookEdit removePageWebhook(std::string_view id) {
  using namespace notify_detail;
  WebhookEdit r;
  try {
    for (const Webhook& w : settings().webhooks) {
      if (w.id == id) {
        r.error = "That webhook comes from NOTIFY_WEBHOOKS; change the environment to remove it";
        return r;
      }
    }
    Page& p = page();
    std::lock_guard lock(p.mu);
    auto it = std::find_if(p.list.begin(), p.list.end(), [&](const HookPtr& h) { return h->id == id; });
    if (it == p.list.end()) {
      r.error = "Unknown webhook";
      return r;
    }
    HookList next = p.list;
    next.erase(next.begin() + (it - p.list.begin()));
    r.shown = maskedURL((*it)->url);
    const std::string text = pageHooksText(next);
    if (!writeText(p, text, r.error)) return r;
    p.list = std::move(next);
    p.stored = text;
    publish(p);
    r.ok = true;
    r.id = std::string(id);
  } catch (...) {
    r.ok = false;
    r.error = "out of memory";
  }
  return r;
}

}  // namespace orvane::notify
