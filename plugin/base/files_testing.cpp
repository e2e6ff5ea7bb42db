// The test hook of the file helpers (files_testing.h), built into tests only.
#include "plugin/base/files_testing.h"

#include <atomic>

namespace orvane::files {

extern std::atomic<int> gDirectorySyncFault;

void failDirectorySyncsForTesting(int err) { gDirectorySyncFault.store(err); }

}  // namespace orvane::files
