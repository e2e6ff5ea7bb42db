// Writing a policy file that was not understood at start: the old file is
// kept as "<file>.bak" once, before the first write replaces it; and the log
// line of a save that failed.
#include "plugin/base/log.h"
#include "plugin/notify/notify.h"
#include "plugin/policy/detail.h"

namespace orvane::policy_detail {

std::string writeGuarded(FileGuard& g, const std::string& path, std::string_view data, std::optional<mode_t> mode) {
  if (g.keepPending) {
    files::KeepResult k = files::keepAsBak(path);
    if (!k.error.empty()) {
      if (k.aboutKeeping) logError(k.error + "; not overwriting it");
      return k.error;
    }
    if (!k.copy.empty()) {
      logWarning("kept unreadable " + path + " as " + k.copy + " before overwriting it");
      notify::raise({notify::Event::PolicyKept, path, {}, -1,
                     "Damaged policy file " + path + " kept as " + k.copy + " before it was rewritten"});
    }
    g.keepPending = false;
  }
  return writeFileAtomic(path, data, mode);
}

void logFailedSave(const std::string& path, const std::vector<std::string>& operations,
                   const std::string& reason) {
  std::string ops;
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < operations.size() && i < kShown; ++i) {
    if (i > 0) ops += ", ";
    ops += operations[i];
  }
  if (operations.size() > kShown) ops += " and " + std::to_string(operations.size() - kShown) + " more";
  logError("save " + path + " failed (" + ops + "): " + reason + "; the change is not in force");
}

}  // namespace orvane::policy_detail
