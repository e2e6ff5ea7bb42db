// File helpers of the files the service keeps (the policy files, the kill
// journal): lexical paths, reads that never block and refuse what is not a
// regular file of bounded size (and, for text, NUL bytes and broken UTF-8),
// atomic replacement of the file at a path, keeping a file as "<file>.bak",
// and removing the temporary files of an interrupted write.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvane::files {

// The largest file read: a policy file of a few million names fits.
inline constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;

// Error text of an errno value in the lower-case form used in messages
// ("permission denied"), and "<op> <path>: <that text>".
std::string errnoText(int err);
std::string opError(std::string_view op, std::string_view path, int err);

// The path joined to the working directory and cleaned; nullopt when the
// working directory cannot be determined.
std::optional<std::string> absPath(std::string_view path);
std::string dirName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages. Harmless where the kernel does not do it.
void adviseHugePages(const void* p, std::size_t bytes);

struct ReadOptions {
  bool text = false;                  // refuse NUL bytes and broken UTF-8; skip a UTF-8 byte-order mark
  bool skipBom = false;               // skip a UTF-8 byte-order mark (without `text`: bad bytes are the reader's)
  std::size_t limit = kMaxFileBytes;  // refuse a larger file
};

struct ReadResult {
  bool ok = false;
  bool missing = false;  // the file (or its directory) does not exist
  // Refused for what it is or holds: a directory, not a regular file (a FIFO,
  // a device), larger than the limit, or text with NUL bytes or broken UTF-8.
  // For text, `data` then holds the text before the fault.
  bool damaged = false;
  std::string data;
  std::string error;  // "open /p: permission denied", "read /p: holds NUL bytes"
};
ReadResult readWholeFile(const std::string& path, ReadOptions opt = {});

// The text without a leading UTF-8 byte-order mark.
std::string_view skipBom(std::string_view text);

// A file's content handed out a piece at a time: `piece` is set to the next
// one, empty at the end. False when the file could not be read further.
using NextPiece = std::function<bool(std::string_view& piece)>;

// Reads the file a piece at a time and hands the pieces to `decode` (with the
// file's size); when `decode` declines (false), or the text has a fault, and
// the file was read without error, the whole file is read into `data` after
// all (as readWholeFile reads it). `decoded` tells whether `decode` took the
// file.
ReadResult readFileInPieces(const std::string& path,
                            const std::function<bool(const NextPiece& next, std::size_t size)>& decode,
                            bool& decoded, ReadOptions opt = {}, std::size_t pieceSize = 256 * 1024);

// Replaces the file at `path` with `data`: written to a temporary file in the
// same directory, synced, renamed over the path, the directory synced. A
// symbolic link at the path is itself replaced (never written through); the
// permission bits and owner of the file there (or that a link leads to) are
// kept; a new file gets 0644 less the umask, or `mode` when given. Returns ""
// or an error such as "open /p: permission denied".
[[nodiscard]] std::string writeFileAtomic(const std::string& path, std::string_view data,
                                          std::optional<mode_t> mode = std::nullopt);

// fsync of a directory, so a rename or removal in it lasts: 0, or the errno
// of a sync that failed. A directory that cannot be opened for it (no read
// permission) or a file system that cannot sync a directory (EINVAL) counts as
// synced: nothing more can be asked of it.
int syncDirectory(const std::string& dir);

// Keeps the file at `path` as "<path>.bak": a hard link for a regular file,
// else a copy of what can be read. `copy` is where it was kept ("" when there
// was no file). `aboutKeeping` tells the error is about the keeping itself
// (not a path problem a write to the path would report the same way).
struct KeepResult {
  std::string error;
  std::string copy;
  bool aboutKeeping = false;
};
KeepResult keepAsBak(const std::string& path);

// Removes temporary files that a write interrupted by a crash left beside
// `path` (".<name>.tmp-<pid>-<n>" and the same for its .bak); those of a
// process that still runs are left alone unless `evenOfRunning` (a file only
// this process writes). Returns a log line for each.
std::vector<std::string> removeLeftoverTemps(const std::string& path, bool evenOfRunning = false);

}  // namespace orvane::files
