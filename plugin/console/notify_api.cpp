// The console's edits of the webhooks set on the page: add one (its format,
// URL and event filter) and remove one by id. The audit line names a webhook
// by its URL with the path and query masked, never the secret they hold.
#include <string>
#include <vector>

#include "plugin/base/json.h"
#include "plugin/console/console.h"
#include "plugin/http/http.h"
#include "plugin/notify/notify.h"

namespace orvane {

namespace {

const json::Node* member(const json::Node& doc, std::string_view name) {
  const json::Node* found = nullptr;
  for (const auto& [k, v] : doc.members)
    if (k == name) found = &v;  // the last one wins
  return found;
}

}  // namespace

void handleAPIWebhookAdd(const Request& r, Change& c) {
  json::Node doc;
  if (!json::parseWhole(r.body, doc) || doc.kind != json::Kind::Object) return c.fail("Invalid JSON");
  const json::Node* format = member(doc, "format");
  const json::Node* url = member(doc, "url");
  const json::Node* events = member(doc, "events");
  if (!format || format->kind != json::Kind::String || !url || url->kind != json::Kind::String)
    return c.fail("format and url are required");
  c.field("webhook", notify::maskedURL(url->text));
  c.wordField("format", format->text == "json" || format->text == "slack" ? format->text : "-");
  std::vector<std::string> names;
  const bool all = !events || events->kind == json::Kind::Null;
  if (!all) {
    if (events->kind != json::Kind::Array) return c.fail("events must be a list of event names, or null for every event");
    for (const json::Node& e : events->items) {
      if (e.kind != json::Kind::String) return c.fail("events must be a list of event names, or null for every event");
      names.push_back(e.text);
    }
  }
  std::string filter = all ? "all" : "";
  for (const std::string& n : names) filter += (filter.empty() ? "" : "+") + n;
  c.field("events", filter);
  const notify::WebhookEdit done = notify::addPageWebhook(format->text, url->text, all, names);
  if (!done.ok) return c.fail(done.error);
  c.field("id", done.id);
  c.succeed();
}

void handleAPIWebhookRemove(const Request& r, Change& c) {
  json::Node doc;
  if (!json::parseWhole(r.body, doc) || doc.kind != json::Kind::Object) return c.fail("Invalid JSON");
  const json::Node* id = member(doc, "id");
  if (!id || id->kind != json::Kind::String || id->text.empty()) return c.fail("id is required");
  c.field("id", id->text.substr(0, 32));
  const notify::WebhookEdit done = notify::removePageWebhook(id->text);
  if (!done.shown.empty()) c.field("webhook", done.shown);
  if (!done.ok) return c.fail(done.error);
  c.succeed();
}

}  // namespace orvane
