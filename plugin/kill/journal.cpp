// The firewall journal: every rule a kill inserts is recorded in a small file in
// the plugin directory before the insert and removed from it after the delete,
// so that a process that ends inside a kill (kill -9, a crash, a power cut)
// leaves a record from which the next start deletes the rule.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/base/files.h"
#include "plugin/base/json.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"

namespace orvane::kill_detail {

namespace {

constexpr std::string_view kJournalFile = "kill_journal.json";

std::mutex journalMu;                   // guards `records` and serialises the file writes
std::vector<JournalRule>& records() {   // rules that are or may be in the firewall
  static std::vector<JournalRule> r;
  return r;
}

// A journal that could not be read at start is kept as "<file>.bak" before
// the next write replaces it. Guarded by journalMu.
bool keepPending = false;

// Writes the records to the file, or removes the file when there are none.
// Called with journalMu held.
std::string save() {
  const std::string path = journalPath();
  if (keepPending) {
    files::KeepResult k = files::keepAsBak(path);
    if (!k.error.empty()) return k.error;
    keepPending = false;
  }
  if (records().empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return files::opError("remove", path, errno);
    if (int err = files::syncDirectory(files::dirName(path))) return files::opError("sync the directory of", path, err);
    return {};
  }
  return files::writeFileAtomic(path, journalText(records()));
}

// The records of a journal that does not decode: every rule object that is
// whole and complete, wherever it stands.
std::vector<JournalRule> salvageRecords(std::string_view text) {
  std::vector<JournalRule> out;
  for (std::size_t open = text.find('{', 1); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    if (text.substr(open + 1, close - open - 1).find('{') != std::string_view::npos) continue;
    std::vector<JournalRule> one;
    std::string ignored;
    const std::string doc = "{\"rules\":[" + std::string(text.substr(open, close - open + 1)) + "]}";
    if (parseJournal(doc, one, ignored)) out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

}  // namespace

std::string describeDelete(const JournalRule& r) {
  std::string out = r.program;
  for (const auto& a : firewallRuleArgs(false, r.ip, r.port)) out += " " + a;
  return out;
}

std::string journalPath() { return pluginDir() + "/" + std::string(kJournalFile); }

std::string journalText(const std::vector<JournalRule>& rules) {
  json::Array items;
  for (const auto& r : rules)
    items.emplace_back(json::record({{"program", r.program}, {"ip", r.ip}, {"port", r.port}}));
  return json::indented(json::record({{"rules", std::move(items)}})) + "\n";
}

bool parseJournal(std::string_view text, std::vector<JournalRule>& rules, std::string& error) {
  json::Node doc;
  if (!json::parseWhole(text, doc, &error)) return false;
  const json::Node* list = nullptr;
  if (doc.kind == json::Kind::Object)
    for (const auto& [key, value] : doc.members)
      if (key == "rules") list = &value;
  if (list == nullptr || list->kind != json::Kind::Array) {
    error = "no \"rules\" array";
    return false;
  }
  rules.clear();
  for (const json::Node& item : list->items) {
    JournalRule r;
    bool havePort = false;
    if (item.kind == json::Kind::Object) {
      for (const auto& [key, value] : item.members) {
        if (key == "program" && value.kind == json::Kind::String) r.program = value.text;
        if (key == "ip" && value.kind == json::Kind::String) r.ip = value.text;
        if (key == "port" && value.kind == json::Kind::Number) {
          const char* end = value.text.data() + value.text.size();
          auto [p, ec] = std::from_chars(value.text.data(), end, r.port);
          havePort = ec == std::errc() && p == end;
        }
      }
    }
    if (!havePort || r.program.empty() || r.ip.empty()) {
      error = "a record without program, ip and port";
      return false;
    }
    rules.push_back(std::move(r));
  }
  return true;
}

std::string journalAdd(const JournalRule& rule) {
  std::lock_guard lock(journalMu);
  records().push_back(rule);
  std::string err = save();
  if (!err.empty()) {
    records().pop_back();
    logError("kill journal: cannot record the rule for " + rule.ip + ": " + err + "; the kill is refused");
  }
  return err;
}

void journalRemove(const JournalRule& rule) {
  std::lock_guard lock(journalMu);
  auto& all = records();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (*it == rule) {
      all.erase(it);
      break;
    }
  }
  if (std::string err = save(); !err.empty())
    logWarning("kill journal: cannot update after removing the rule for " + rule.ip + ": " + err);
}

}  // namespace orvane::kill_detail

namespace orvane {

void clearJournalledRules() {
  using namespace kill_detail;
  std::lock_guard lock(journalMu);
  const std::string path = journalPath();
  files::removeLeftoverTemps(path, true);

  files::ReadResult read = files::readWholeFile(path, files::ReadOptions{.text = true});
  if (!read.ok && !read.damaged) {
    if (!read.missing) logError("kill journal " + path + ": " + read.error + "; its rules were not removed");
    return;
  }
  std::vector<JournalRule> rules;
  std::string error = read.error;
  if (!read.ok || !parseJournal(read.data, rules, error)) {
    // Damaged: kept for the operator, and the rules of its readable records
    // are still deleted.
    rules = salvageRecords(read.data);
    keepPending = true;
    logWarning("kill journal " + path + " unreadable: " + error + "; kept as " + path + ".bak, " +
            std::to_string(rules.size()) + " readable records salvaged");
  }
  std::vector<JournalRule> kept;
  for (const JournalRule& r : rules) {
    // A rule for a literal address of its program's family; an IPv4-mapped
    // address journalled for ip6tables by an earlier version is deleted there.
    const FirewallTarget target = firewallTargetFor(r.ip);
    const bool ours = !target.program.empty() &&
                      (target.program == r.program || (r.program == "ip6tables" && r.ip.find(':') != std::string::npos));
    if (!ours) {
      logWarning("kill journal: ignored a record that names no rule of ours: " + quote(r.program) + " " + quote(r.ip));
      continue;
    }
    std::string err = deleteRule(r);
    if (err.empty()) {
      logLine("removed firewall rule left by an earlier run: " + describeDelete(r));
    } else {
      logError("could not remove firewall rule left by an earlier run: " + describeDelete(r) + ": " + err);
      kept.push_back(r);  // tried again at the next start
    }
  }
  records() = std::move(kept);
  if (std::string err = save(); !err.empty()) logError("kill journal: cannot rewrite " + path + ": " + err);
}

}  // namespace orvane
