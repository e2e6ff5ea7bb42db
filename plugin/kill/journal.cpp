// The firewall journal: every rule a kill inserts is recorded in a small file in
// the plugin directory before the insert and removed from it after the delete,
// so that a process that ends inside a kill (kill -9, a crash, a power cut)
// leaves a record from which the next start deletes the rule.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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

std::string errorText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string tempPrefix() { return "." + std::string(kJournalFile) + ".tmp-"; }

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

// Replaces `path` by a file holding `data`: a new file beside it, written and
// synced, then renamed over it, so a reader sees the old or the new text whole.
std::string writeAtomically(const std::string& path, std::string_view data) {
  static std::atomic<unsigned long> counter{0};
  const std::string dir = dirOf(path);
  const std::string tmp = dir + "/" + tempPrefix() + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errorText("open", tmp, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return errorText(op, path, err);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errorText("close", path, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errorText("rename", path, err);
  }
  syncDir(dir);
  return {};
}

// Writes the records to the file, or removes the file when there are none.
// Called with journalMu held.
std::string save() {
  const std::string path = journalPath();
  if (records().empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errorText("remove", path, errno);
    syncDir(dirOf(path));
    return {};
  }
  return writeAtomically(path, journalText(records()));
}

// Temporary files of a write that was cut off.
void removeLeftoverTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = tempPrefix();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix)) ::unlink((dir + "/" + std::string(name)).c_str());
  }
  ::closedir(d);
}

bool readText(const std::string& path, std::string& text, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = errorText("open", path, errno);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errorText("read", path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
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
    logLine("kill journal: cannot record the rule for " + rule.ip + ": " + err + "; the kill is refused");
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
    logLine("kill journal: cannot update after removing the rule for " + rule.ip + ": " + err);
}

}  // namespace orvane::kill_detail

namespace orvane {

void clearJournalledRules() {
  using namespace kill_detail;
  std::lock_guard lock(journalMu);
  const std::string path = journalPath();
  removeLeftoverTemps(dirOf(path));

  std::string text, error;
  if (!readText(path, text, error)) {
    if (!error.empty()) logLine("kill journal " + path + ": " + error + "; its rules were not removed");
    return;
  }
  std::vector<JournalRule> rules;
  if (!parseJournal(text, rules, error)) {
    logLine("kill journal " + path + " unreadable: " + error + "; its rules were not removed");
    return;
  }
  std::vector<JournalRule> kept;
  for (const JournalRule& r : rules) {
    // A rule for a literal address of its program's family; an IPv4-mapped
    // address journalled for ip6tables by an earlier version is deleted there.
    const FirewallTarget target = firewallTargetFor(r.ip);
    const bool ours = !target.program.empty() &&
                      (target.program == r.program || (r.program == "ip6tables" && r.ip.find(':') != std::string::npos));
    if (!ours) {
      logLine("kill journal: ignored a record that names no rule of ours: " + quote(r.program) + " " + quote(r.ip));
      continue;
    }
    std::string err = deleteRule(r);
    if (err.empty()) {
      logLine("removed firewall rule left by an earlier run: " + describeDelete(r));
    } else {
      logLine("could not remove firewall rule left by an earlier run: " + describeDelete(r) + ": " + err);
      kept.push_back(r);  // tried again at the next start
    }
  }
  records() = std::move(kept);
  if (std::string err = save(); !err.empty()) logLine("kill journal: cannot rewrite " + path + ": " + err);
}

}  // namespace orvane
