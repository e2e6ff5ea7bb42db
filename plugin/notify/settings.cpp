// The notification settings: the webhooks with their formats and filters,
// the reminder days and hour. A webhook's URL may hold a secret (a chat
// service's hook path): messages name only its scheme, host and port.
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>

#include "plugin/base/log.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_detail {

namespace {

std::string& instance() {
  static std::string name;
  return name;
}

}  // namespace

// Compares the name with each label in turn; the match is exact, and `out` is written only when
// one is found.
bool eventNamed(std::string_view name, Event& out) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(Event::Count); ++i) {
    if (notify::eventLabel(static_cast<Event>(i)) == name) {
      out = static_cast<Event>(i);
      return true;
    }
  }
  return false;
}

namespace {

// The whole text must be one number: "12x", " 5" and an empty text are refused, and "-1" parses
// but fails the range. `out` is written only on success.
bool smallNumber(std::string_view text, int max, int& out) {
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

std::string& instanceName() { return instance(); }

// Rebuilds the text from scheme, host and port alone, so a user name, path or query does not reach
// `shown`, which goes into the hook's label. On false `shown` is left as it was.
bool shownPart(std::string_view url, std::string& shown) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  const auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  if (u->encoded_host().empty()) return false;
  shown = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  return true;
}

// Stops at the first bad entry. `out` then still holds the entries before it, so a caller must
// discard it on false, as readSettings does with its local Settings.
bool parseWebhooks(std::string_view text, std::vector<Webhook>& out, std::string& error) {
  out.clear();
  for (const std::string_view entry : listItems(text)) {
    const std::string where = "NOTIFY_WEBHOOKS entry " + std::to_string(out.size() + 1);
    // The first '=' splits the entry, so later ones, as in a query string, stay in the URL.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      error = where + ": write it as format=url (format json or slack)";
      return false;
    }
    Webhook w;
    std::string_view head = entry.substr(0, eq), format = head, filter;
    if (const std::size_t colon = head.find(':'); colon != std::string_view::npos) {
      format = head.substr(0, colon);
      filter = head.substr(colon + 1);
    }
    if (format == "json") {
      w.format = Format::Json;
    } else if (format == "slack") {
      w.format = Format::Slack;
    } else {
      error = where + ": unknown format " + quote(format) + " (json or slack)";
      return false;
    }
    // The size test catches "json:", where the filter is empty but the colon is there: it is
    // looked up as one empty name instead of passing as a hook without a filter.
    if (!filter.empty() || head.size() != format.size()) {
      w.filtered = true;
      std::size_t at = 0;
      // With `<=` a trailing '+' yields an empty name too: for "a+" the second round starts at 2,
      // the size, and looks up "".
      while (at <= filter.size()) {
        std::size_t plus = filter.find('+', at);
        if (plus == std::string_view::npos) plus = filter.size();
        const std::string_view name = filter.substr(at, plus - at);
        at = plus + 1;
        Event e;
        if (!eventNamed(name, e) || e == Event::Test) {
          error = where + ": unknown event " + quote(name) + " in its filter";
          return false;
        }
        w.takes[static_cast<std::size_t>(e)] = true;
      }
    }
    w.url = std::string(entry.substr(eq + 1));
    if (!shownPart(w.url, w.shown)) {
      error = where + ": the URL must be an absolute http:// or https:// URL with a host";
      return false;
    }
    // Numbered from 1 in the order of the setting. sentKey builds on the id, so moving an entry
    // makes its earlier deliveries look unsent.
    w.id = std::to_string(out.size() + 1);
    w.label = w.id + ":" + w.shown;
    out.push_back(std::move(w));
  }
  return true;
}

bool parseExpiryDays(std::string_view text, std::vector<int>& out, std::string& error) {
  out.clear();
  for (const std::string_view item : listItems(text)) {
    int days = 0;
    if (!smallNumber(item, 366, days)) {
      error = "NOTIFY_EXPIRY_DAYS: " + quote(item) + " is not a number of days from 0 to 366";
      return false;
    }
    // Repeats are dropped in the order given: 7, 1, 7 becomes 7, 1.
    if (std::find(out.begin(), out.end(), days) == out.end()) out.push_back(days);
  }
  return true;
}

bool parseHour(std::string_view text, int& out, std::string& error) {
  if (!smallNumber(trimmedView(text), 23, out)) {
    error = "NOTIFY_HOUR: " + quote(text) + " is not an hour from 0 to 23";
    return false;
  }
  return true;
}

}  // namespace orvane::notify_detail

namespace orvane::notify {

// Parses into a local Settings and puts it in force only when every part was accepted, so a
// refusal leaves the current settings whole. An unset day list or hour keeps the default of
// Settings.
bool readSettings(std::string& error) {
  using namespace notify_detail;
  Settings s;
  if (!parseWebhooks(getEnv("NOTIFY_WEBHOOKS"), s.webhooks, error)) return false;
  if (const std::string days = getEnv("NOTIFY_EXPIRY_DAYS"); !days.empty()) {
    if (!parseExpiryDays(days, s.expiryDays, error)) return false;
  }
  if (const std::string hour = getEnv("NOTIFY_HOUR"); !hour.empty()) {
    if (!parseHour(hour, s.hour, error)) return false;
  }
  settings() = std::move(s);
  publishHooks({});
  loadTestTiming();
  return true;
}

}  // namespace orvane::notify
