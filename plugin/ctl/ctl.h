// `orvane-plugin ctl ...`: a client of the console's HTTP API for scripts and
// operators at a shell. It reads no policy file and no store, and starts no
// server; its settings are its options and ORVANE_URL / ORVANE_TOKEN.
#pragma once

#include <string>
#include <vector>

namespace orvane::ctl {

// Exit statuses of the command line.
inline constexpr int kOk = 0;            // done
inline constexpr int kRefused = 1;       // the plugin answered with a refusal (reason on standard error)
inline constexpr int kUsageError = 2;    // the command line is wrong (usage on standard error)
inline constexpr int kUnreachable = 3;   // no answer: connection refused, timeout, TLS failure

// The lines the process's own usage gives the ctl.
extern const char* const kUsageSummary;

// Runs the ctl with the words after "ctl"; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace orvane::ctl
