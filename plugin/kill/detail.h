// Internals shared by the files of the kill folder: the stop flag, the rule
// program runner and the firewall journal. Nothing outside plugin/kill includes
// this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::kill_detail {

// True once stopKills has begun; never false again in a process (tests reset it
// through kill_testing.h).
bool stopping();
// Wakes every kill in its pause so that it sees stopping() and ends it.
void endPauses();

// Runs `program` (looked up on PATH) with `args`, no shell, output discarded,
// and waits for it. Error text, empty when it ran and exited with status 0.
std::string runQuiet(const std::string& program, const std::vector<std::string>& args);

// One firewall rule as the journal keeps it.
struct JournalRule {
  std::string program;  // "iptables" or "ip6tables"
  std::string ip;
  std::int64_t port = 0;
  bool operator==(const JournalRule&) const = default;
};

// The delete command line of `rule`, for the log.
std::string describeDelete(const JournalRule& rule);
// Runs the delete of `rule`, retried a few times with a short pause. Error text
// of the last attempt, empty once one succeeded.
std::string deleteRule(const JournalRule& rule);

// The journal file in pluginDir().
std::string journalPath();
// Records the rule (the file holds it when this returns empty). Error text when
// the file could not be written; the rule is then not recorded.
std::string journalAdd(const JournalRule& rule);
// Removes one record of the rule and rewrites the file; a failure is logged.
void journalRemove(const JournalRule& rule);

// The journal file's text for these rules, and back. Decoding fails on text
// that is not such a document.
std::string journalText(const std::vector<JournalRule>& rules);
bool parseJournal(std::string_view text, std::vector<JournalRule>& rules, std::string& error);

}  // namespace orvane::kill_detail
