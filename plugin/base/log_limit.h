// Log lines about refusals, at most one per kind and client address a minute,
// so that a flood of refused requests cannot flood the log.
#pragma once

#include <string_view>

#include "plugin/base/log.h"

namespace orvane {

// Writes `line` through the normal log at `level` unless a line of this kind
// about this address was written less than a minute ago.
void logOncePerMinute(std::string_view kind, std::string_view address, std::string_view line,
                      LogLevel level = LogLevel::Info);

// Test support: forget which lines were written.
void resetLogLimitForTests();

}  // namespace orvane
