// The firewall side of a kill: a TCP reset rule for one client address on the
// frps bind port, held for two seconds and removed again. The rule program
// runs directly (no shell) and only for a literal IP address. Kills of the same address and
// port at the same time share one rule; every rule is journalled while it may
// be in the firewall, and a failed delete is retried.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"
#include "plugin/base/log.h"
#include "plugin/base/settings.h"

extern char** environ;

namespace orvane {

namespace kill_detail {

// Time limit of one rule program run; tests shorten it.
std::atomic<long> programTimeLimitMs{10000};

std::string runQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return "cannot prepare " + program;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // The child starts with default signal handling and nothing blocked, whatever
  // this process ignores (SIGPIPE) or a worker thread has masked.
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return "cannot prepare " + program;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return "cannot run " + program + ": " + std::strerror(rc);

  // A rule program that hangs must not hold a kill (and the lane) forever:
  // after the time limit it is killed and counts as failed.
  int status = 0;
  const long limitMs = programTimeLimitMs.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return "cannot wait for " + program + ": " + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return program + " did not finish within " + std::to_string(limitMs) + " ms";
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return program + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return program + " killed by signal " + std::to_string(WTERMSIG(status));
  return program + " ended abnormally";
}

}  // namespace kill_detail

namespace {

using kill_detail::JournalRule;
using kill_detail::runQuiet;

constexpr std::int64_t kDefaultBindPort = 7000;
constexpr auto kRulePause = std::chrono::seconds(2);
constexpr int kDeleteAttempts = 4;
constexpr auto kDeleteRetryPause = std::chrono::milliseconds(250);

// A rule in the firewall (or going in) and the kills that share it.
struct SharedRule {
  enum class State { Inserting, Live, Failed, Removed, Stayed };
  State state = State::Inserting;
  int holding = 0;    // kills that have not yet ended their pause
  std::string error;  // of the insert (Failed) or of the delete (Stayed)
};

using RuleKey = std::tuple<std::string, std::string, std::int64_t>;  // program, address, port

std::mutex rulesMu;
std::condition_variable rulesCv;  // a rule changed state, or the pauses are to end
std::map<RuleKey, std::shared_ptr<SharedRule>>& activeRules() {
  static std::map<RuleKey, std::shared_ptr<SharedRule>> m;
  return m;
}

}  // namespace

namespace kill_detail {

void endPauses() {
  std::lock_guard lock(rulesMu);
  rulesCv.notify_all();
}

std::string deleteRule(const JournalRule& rule) {
  std::string err;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    err = runQuiet(rule.program, firewallRuleArgs(false, rule.ip, rule.port));
    if (err.empty()) return {};
    if (attempt < kDeleteAttempts) std::this_thread::sleep_for(kDeleteRetryPause);
  }
  return err;
}

}  // namespace kill_detail

std::int64_t getFrpsBindPort() {
  const std::string text = getEnv("FRPS_BIND_PORT");
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return kDefaultBindPort;
  for (char c : digits)
    if (c < '0' || c > '9') return kDefaultBindPort;
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = text.front() == '+' ? digits : std::string_view(text);
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), port);
  if (ec != std::errc() || end != number.data() + number.size()) return kDefaultBindPort;
  return port;
}

namespace kill_detail {

FirewallTarget firewallTargetFor(std::string_view ip) {
  if (ip.empty() || ip.size() >= INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) return {};
  const std::string text(ip);
  in_addr v4{};
  char canonical[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // Only the dotted-decimal form the system writes back: no octal or short forms.
    if (inet_ntop(AF_INET, &v4, canonical, sizeof canonical) == nullptr || text != canonical) return {};
    return {"iptables", text};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    // Packets of a mapped address reach the firewall as IPv4: an ip6tables
    // rule would never match them.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (inet_ntop(AF_INET, &v4, canonical, sizeof canonical) == nullptr) return {};
    return {"iptables", canonical};
  }
  if (inet_ntop(AF_INET6, &v6, canonical, sizeof canonical) == nullptr) return {};
  return {"ip6tables", canonical};
}

std::vector<std::string> firewallRuleArgs(bool insert, std::string_view ip, std::int64_t port) {
  return {insert ? "-I" : "-D", "INPUT", "-s", std::string(ip), "-p", "tcp", "--dport",
          std::to_string(port), "-j", "REJECT", "--reject-with", "tcp-reset"};
}

}  // namespace kill_detail

KillResult killClientConnections(std::string_view clientIP, std::int64_t port) {
  using kill_detail::firewallRuleArgs;
  if (clientIP.empty()) return {};
  const kill_detail::FirewallTarget target = kill_detail::firewallTargetFor(clientIP);
  if (target.program.empty()) return {KillFailure::BadAddress, "not a literal IP address: " + quote(clientIP)};
  const std::string& program = target.program;
  const std::string& ip = target.address;
  const JournalRule rec{program, ip, port};
  const RuleKey key{program, ip, port};

  std::unique_lock lock(rulesMu);
  if (kill_detail::stopping()) return {KillFailure::Firewall, "the plugin is stopping"};
  auto& slot = activeRules()[key];
  const bool first = slot == nullptr;
  if (first) slot = std::make_shared<SharedRule>();
  std::shared_ptr<SharedRule> rule = slot;
  ++rule->holding;
  if (first) {
    // This kill puts the rule in; others arriving meanwhile wait for it.
    lock.unlock();
    std::string err = kill_detail::journalAdd(rec);
    if (err.empty()) {
      err = runQuiet(program, firewallRuleArgs(true, ip, port));
      if (!err.empty()) kill_detail::journalRemove(rec);
    }
    lock.lock();
    if (!err.empty()) {
      rule->state = SharedRule::State::Failed;
      rule->error = err;
      activeRules().erase(key);
    } else {
      rule->state = SharedRule::State::Live;
    }
    rulesCv.notify_all();
  } else {
    rulesCv.wait(lock, [&] { return rule->state != SharedRule::State::Inserting; });
  }
  if (rule->state == SharedRule::State::Failed) {
    --rule->holding;
    return {KillFailure::Firewall, rule->error};
  }

  // Hold the rule for the pause, or until an orderly stop ends it early.
  const auto until = std::chrono::steady_clock::now() + kRulePause;
  rulesCv.wait_until(lock, until, [] { return kill_detail::stopping(); });

  if (--rule->holding > 0) {
    // Another kill still holds the rule; answer once it has removed it.
    rulesCv.wait(lock, [&] {
      return rule->state == SharedRule::State::Removed || rule->state == SharedRule::State::Stayed;
    });
  } else {
    // From here on a new kill of this address puts in a rule of its own.
    activeRules().erase(key);
    lock.unlock();
    std::string err = kill_detail::deleteRule(rec);
    if (err.empty()) {
      kill_detail::journalRemove(rec);
    } else {
      // The record stays in the journal: the next start deletes the rule.
      logLine("could not remove firewall rule after " + std::to_string(kDeleteAttempts) +
              " attempts: " + kill_detail::describeDelete(rec) + ": " + err);
    }
    lock.lock();
    rule->state = err.empty() ? SharedRule::State::Removed : SharedRule::State::Stayed;
    rule->error = err;
    rulesCv.notify_all();
  }
  if (rule->state == SharedRule::State::Stayed) return {KillFailure::RuleStayed, rule->error};
  lock.unlock();
  debugLine("killed connections from " + ip);
  return {};
}

void setProgramTimeLimitForTests(long ms) { kill_detail::programTimeLimitMs.store(ms); }

}  // namespace orvane
