// The pages' language. The pages are written in English; each other language
// is one translation table compiled in (plugin/pages/lang-<tag>.json:
// {"name": "<the language's own name>", "texts": {"<English text>": "..."}}).
// The server picks the language per request and hands the page its table,
// so the page is drawn once, in its language, with no second request.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/text.h"
#include "plugin/console/detail.h"
#include "plugin/pages/pages.h"

namespace orvane::console_detail {

namespace {

constexpr std::string_view kTablePrefix = "lang-";
constexpr std::string_view kTableSuffix = ".json";

struct Table {
  std::string tag;
  std::string name;
  std::string json;  // the file as compiled in
};

// Every table that reads as one: a broken one is left out with a warning (the
// pages then show English for it), never served half.
std::vector<Table> loadTables() {
  std::vector<Table> out;
  for (std::string_view file : pages::embeddedFileNames()) {
    if (!file.starts_with(kTablePrefix) || !file.ends_with(kTableSuffix)) continue;
    const std::string_view tag = file.substr(kTablePrefix.size(), file.size() - kTablePrefix.size() - kTableSuffix.size());
    const std::string_view text = pages::embeddedFile(file);
    json::Node doc;
    const json::Node* name = nullptr;
    const json::Node* texts = nullptr;
    if (json::parseWhole(text, doc) && doc.kind == json::Kind::Object) {
      for (const auto& member : doc.members) {
        if (member.first == "name" && member.second.kind == json::Kind::String) name = &member.second;
        if (member.first == "texts" && member.second.kind == json::Kind::Object) texts = &member.second;
      }
    }
    if (tag.empty() || !name || !texts) {
      logWarning("the page translation " + std::string(file) + " does not read as {\"name\":…,\"texts\":{…}}: left out");
      continue;
    }
    out.push_back(Table{std::string(tag), name->text, std::string(text)});
  }
  return out;
}

const std::vector<Table>& tables() {
  static const std::vector<Table> loaded = loadTables();
  return loaded;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view primary(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// Whether a language the browser asks for (lower case) is served by the
// table `tag`.
bool serves(std::string_view asked, std::string_view tag) {
  const std::string t = lower(tag);
  if (asked == t) return true;
  if (primary(asked) != primary(t)) return false;
  if (primary(t) == "zh") {
    // Chinese tables are per script: simplified (zh-CN) or traditional (zh-TW).
    auto simplified = [](std::string_view x) {
      return x == "zh" || x == "zh-cn" || x == "zh-sg" || x.starts_with("zh-hans");
    };
    return simplified(asked) && simplified(t);
  }
  return asked == primary(asked);  // "pt" takes "pt-BR"; "pt-PT" does not
}

// The weight of one Accept-Language item ("q=0.8"); -1 when malformed.
double weight(std::string_view params) {
  double q = 1.0;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    p.remove_prefix(2);
    // 0, 1, or 0.ddd / 1.000 (at most three decimals).
    if (p.empty() || p.size() > 5 || (p[0] != '0' && p[0] != '1')) return -1;
    double v = p[0] - '0';
    if (p.size() > 1) {
      if (p[1] != '.') return -1;
      double scale = 0.1;
      for (char c : p.substr(2)) {
        if (c < '0' || c > '9') return -1;
        v += (c - '0') * scale;
        scale /= 10;
      }
    }
    if (v > 1.0) return -1;
    q = v;
  }
  return q;
}

}  // namespace

std::string chooseLanguage(std::string_view cookie, std::string_view acceptLanguage,
                           const std::vector<std::string>& available) {
  if (cookie == "en") return "en";
  for (const std::string& tag : available)
    if (iequals(cookie, tag)) return tag;

  struct Asked {
    std::string tag;
    double q;
    std::size_t order;
  };
  std::vector<Asked> asked;
  std::size_t order = 0;
  for (std::string_view item : listItems(acceptLanguage)) {
    const std::size_t semi = item.find(';');
    std::string tag = lower(trimBlanks(item.substr(0, semi)));
    const double q = semi == std::string_view::npos ? 1.0 : weight(item.substr(semi + 1));
    if (tag.empty() || tag.size() > 35 || q <= 0) continue;
    asked.push_back(Asked{std::move(tag), q, order++});
    if (asked.size() == 32) break;  // enough for any browser; bounds the work
  }
  std::stable_sort(asked.begin(), asked.end(), [](const Asked& a, const Asked& b) { return a.q > b.q; });
  for (const Asked& a : asked) {
    if (a.tag == "en" || a.tag.starts_with("en-")) return "en";
    for (const std::string& tag : available)
      if (serves(a.tag, tag)) return tag;
  }
  return "en";
}

std::vector<std::string> languageTags() {
  std::vector<std::string> out;
  for (const Table& t : tables()) out.push_back(t.tag);
  return out;
}

std::string localisedPage(std::string_view page, const Request& r, Response& w) {
  w.set("Vary", "Accept-Language, Cookie");
  std::string cookie;
  r.cookie(kLanguageCookieName, cookie);
  const std::string lang = chooseLanguage(cookie, r.header("Accept-Language"), languageTags());

  std::string out(page);
  constexpr std::string_view htmlTag = "<html lang=\"en\">";
  if (const std::size_t at = out.find(htmlTag); at != std::string::npos)
    out.replace(at, htmlTag.size(), "<html lang=\"" + lang + "\">");

  // The page's switch lists every language; the table is the chosen one's.
  std::string data = "{\"lang\":";
  json::appendQuoted(data, lang);
  data += ",\"languages\":[{\"tag\":\"en\",\"name\":\"English\"}";
  const Table* chosen = nullptr;
  for (const Table& t : tables()) {
    data += ",{\"tag\":";
    json::appendQuoted(data, t.tag);
    data += ",\"name\":";
    json::appendQuoted(data, t.name);
    data += '}';
    if (t.tag == lang) chosen = &t;
  }
  data += "],\"table\":";
  data += chosen ? chosen->json : "null";
  data += '}';
  // '<' written \u003c, so nothing in the data can end the <script>: JSON
  // has it only inside strings, where the escape means the same.
  std::string script = "<script id=\"orvane-lang\" type=\"application/json\">";
  for (char c : data) {
    if (c == '<')
      script += "\\u003c";
    else
      script += c;
  }
  script += "</script>\n";
  if (const std::size_t at = out.find("</head>"); at != std::string::npos) out.insert(at, script);
  return out;
}

}  // namespace orvane::console_detail
