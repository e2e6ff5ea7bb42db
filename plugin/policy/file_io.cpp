// File helpers of the policy files: lexical path handling, whole-file reads
// and reads a piece at a time into one reused buffer, atomic replacement
// (temporary file, fsync, rename) that follows symbolic links and keeps
// permission bits, and keeping a file that was not understood at start as
// "<file>.bak" before the first write replaces it.
#include "plugin/base/log.h"
#include "plugin/policy/detail.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::policy_detail {

FileGuard blockedFile;
FileGuard expiryFile;
FileGuard settingsFile;

namespace {

// Error text of an errno value in the lower-case form used in messages
// ("permission denied").
std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string cleanPath(std::string_view path);

std::string keptLogLine(const std::string& original, const std::string& copy) {
  return "kept unreadable " + original + " as " + copy + " before overwriting it";
}

std::string opError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += errnoText(err);
  return s;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Name for a temporary file beside `target`; unique within this process, and
// created with O_EXCL so a leftover of another process is never reused.
std::string tempNameBeside(const std::string& target, std::string_view tag) {
  static std::atomic<unsigned long> counter{0};
  std::string dir = dirName(target);
  std::string name = "." + baseName(target) + "." + std::string(tag) + "-" +
                     std::to_string(::getpid()) + "-" + std::to_string(++counter);
  return joinPath(dir, name);
}

struct Target {
  std::string real;  // path after following symbolic links
  bool exists = false;
  struct stat st {};
  std::string error;
};

// Follows symbolic links from `path` to the file that a write replaces. A
// link whose target is missing resolves to that target, which is then created.
Target resolveTarget(const std::string& path) {
  Target t;
  if (path.empty()) {
    t.error = opError("open", path, ENOENT);
    return t;
  }
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        t.real = p;
        return t;
      }
      t.error = opError("open", path, errno);
      return t;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode)) {
        t.error = opError("open", path, EISDIR);
        return t;
      }
      t.real = p;
      t.exists = true;
      t.st = st;
      return t;
    }
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
      t.error = opError("open", path, errno);
      return t;
    }
    std::string link(buf.data(), static_cast<std::size_t>(n));
    p = (!link.empty() && link[0] == '/') ? cleanPath(link) : joinPath(dirName(p), link);
  }
  t.error = opError("open", path, ELOOP);
  return t;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Outcome of keeping an unread file: `error` empty when it was kept or there
// was nothing to keep; `log` says the error is about the keeping itself (and
// not a path problem that the write would report the same way).
struct KeepResult {
  std::string error;
  bool log = false;
};

// Keeps the file that `path` leads to as "<file>.bak": a hard link when the
// file system allows it (no need to read the file), else a copy.
KeepResult keepOldFile(const std::string& path) {
  Target t = resolveTarget(path);
  if (!t.error.empty()) return {t.error, false};
  if (!t.exists) return {};  // gone since start: nothing to keep
  std::string copy = t.real + ".bak";
  std::string tmp = tempNameBeside(copy, "tmp");
  bool kept = false;
  if (::link(t.real.c_str(), tmp.c_str()) == 0) {
    if (::rename(tmp.c_str(), copy.c_str()) == 0) {
      kept = true;
    } else {
      ::unlink(tmp.c_str());
    }
  }
  if (!kept) {
    ReadResult old = readWholeFile(t.real);
    if (!old.ok) return {"keep unreadable " + t.real + " as " + copy + ": " + old.error, true};
    std::string err = writeFileAtomic(copy, old.data, t.st.st_mode & 07777);
    if (!err.empty()) return {"keep unreadable " + t.real + " as " + copy + ": " + err, true};
  }
  syncDirectory(dirName(t.real));
  logLine(keptLogLine(t.real, copy));
  return {};
}

// Lexical clean of a path: no ".", ".." resolved, no doubled or trailing "/".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

std::optional<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buf(PATH_MAX + 1);
  if (!::getcwd(buf.data(), buf.size())) return std::nullopt;
  return joinPath(buf.data(), path);
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string s(dir);
  s += '/';
  s += name;
  return cleanPath(s);
}

void adviseHugePages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (bytes < 2 * kHuge) return;
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Opens the file for reading; on failure -1, with the error in `r`.
int openToRead(const std::string& path, ReadResult& r) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.missing = errno == ENOENT;
    r.error = opError("open", path, errno);
  }
  return fd;
}

}  // namespace

ReadResult readWholeFile(const std::string& path) {
  ReadResult r;
  int fd = openToRead(path, r);
  if (fd < 0) return r;
  // Read straight into a buffer of the file's size (one more byte tells the
  // end), growing only when the file grew meanwhile.
  struct stat st {};
  std::size_t want = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::size_t used = 0;
  r.data.reserve(want);
  adviseHugePages(r.data.data(), r.data.capacity());
  r.data.resize(want);
  for (;;) {
    if (used == r.data.size()) r.data.resize(r.data.size() * 2);
    ssize_t n = ::read(fd, r.data.data() + used, r.data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = opError("read", path, errno);
      ::close(fd);
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  r.data.resize(used);
  ::close(fd);
  r.ok = true;
  return r;
}

ReadResult readFileInPieces(const std::string& path,
                            const std::function<bool(const NextPiece& next, std::size_t size)>& decode,
                            bool& decoded, std::size_t pieceSize) {
  decoded = false;
  ReadResult r;
  int fd = openToRead(path, r);
  if (fd < 0) return r;
  struct stat st {};
  std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One buffer for every piece: the pages of a large file are never all
  // resident at once.
  std::unique_ptr<char[]> buf(new char[pieceSize]);
  int readError = 0;
  NextPiece next = [&](std::string_view& piece) {
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), pieceSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        readError = errno;
        return false;
      }
      piece = std::string_view(buf.get(), static_cast<std::size_t>(n));
      return true;
    }
  };
  decoded = decode(next, size);
  ::close(fd);
  if (readError != 0) {
    decoded = false;
    r.error = opError("read", path, readError);
    return r;
  }
  if (decoded) {
    r.ok = true;
    return r;
  }
  buf.reset();
  return readWholeFile(path);
}

std::string writeFileAtomic(const std::string& path, std::string_view data,
                            std::optional<mode_t> mode) {
  Target t = resolveTarget(path);
  if (!t.error.empty()) return t.error;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempNameBeside(t.real, "tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return opError("open", path, errno);

  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return opError(op, path, err);
  };
  if (t.exists && (t.st.st_uid != ::geteuid() || t.st.st_gid != ::getegid())) {
    // Only possible with the right to change owners; otherwise the new file
    // stays ours, which still lets this process write it next time.
    (void)::fchown(fd, t.st.st_uid, t.st.st_gid);
  }
  if (mode || t.exists) {
    mode_t bits = mode ? *mode : (t.st.st_mode & 07777);
    if (::fchmod(fd, bits) != 0) return fail("chmod", errno);
  }
  if (!writeAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return opError("close", path, err);
  }
  if (::rename(tmp.c_str(), t.real.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return opError("rename", path, err);
  }
  syncDirectory(dirName(t.real));
  return "";
}

std::vector<std::string> removeLeftoverTemps(const std::string& path) {
  std::vector<std::string> lines;
  Target t = resolveTarget(path);
  if (!t.error.empty() || t.real.empty()) return lines;
  const std::string dir = dirName(t.real);
  const std::string base = baseName(t.real);
  const std::string prefixes[] = {"." + base + ".tmp-", "." + base + ".bak.tmp-"};
  DIR* d = ::opendir(dir.c_str());
  if (!d) return lines;
  std::vector<std::string> leftovers;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    for (const std::string& prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      // ".<file>.tmp-<pid>-<n>": the temporary file of a save by process <pid>.
      std::string_view rest = name.substr(prefix.size());
      std::size_t dash = rest.find('-');
      if (dash == std::string_view::npos || dash == 0) break;
      long pid = 0;
      bool digits = true;
      for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') digits = false;
        pid = digits ? pid * 10 + (c - '0') : 0;
      }
      if (!digits) break;
      bool running = pid != ::getpid() && pid > 0 && pid < 1L << 30 &&
                     (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
      if (!running) leftovers.emplace_back(name);
      break;
    }
  }
  ::closedir(d);
  for (const std::string& name : leftovers) {
    std::string full = joinPath(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) {
      lines.push_back("removed " + full + " left by an interrupted save");
    } else {
      lines.push_back("remove " + full + " left by an interrupted save: " + errnoText(errno));
    }
  }
  return lines;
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
  logLine("save " + path + " failed (" + ops + "): " + reason + "; the change is not in force");
}

std::string writeGuarded(FileGuard& g, const std::string& path, std::string_view data) {
  if (g.keepPending) {
    KeepResult k = keepOldFile(path);
    if (!k.error.empty()) {
      if (k.log) logLine(k.error + "; not overwriting it");
      return k.error;
    }
    g.keepPending = false;
  }
  return writeFileAtomic(path, data);
}

}  // namespace orvane::policy_detail
