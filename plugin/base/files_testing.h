// Test hook of the file helpers: a directory sync that fails, which no file
// system can be made to do on demand. Only tests include this.
#pragma once

namespace orvane::files {

// From now on every directory sync fails with `err` (0: they run as usual).
void failDirectorySyncsForTesting(int err);

}  // namespace orvane::files
