// File helpers of the files the service keeps (the policy files, the kill
// journal): lexical path handling, reads that never block and refuse what is
// not a regular file of bounded size, reads a piece at a time into one reused
// buffer, atomic replacement (temporary file, fsync, rename, directory sync)
// of the file at a path, keeping a file as "<file>.bak", and removing the
// temporary files of an interrupted write.
#include "plugin/base/files.h"
#include "plugin/base/utf8.h"

#include <algorithm>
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

namespace orvane::files {

std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

namespace {

std::string cleanPath(std::string_view path);

std::string tooLarge(const std::string& path, std::size_t limit) {
  return "read " + path + ": larger than the " + std::to_string(limit >> 20) + " MiB limit";
}

}  // namespace

std::string opError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += errnoText(err);
  return s;
}

namespace {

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
  bool exists = false;
  struct stat st {};  // of the file a link leads to, when it exists
  std::string error;
};

// What a write to `path` replaces: the entry at the path itself, also when it
// is a symbolic link (the link is replaced, never written through). The
// permission bits and owner kept are those of the file a link leads to.
Target statTarget(const std::string& path) {
  Target t;
  if (path.empty()) {
    t.error = opError("open", path, ENOENT);
    return t;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) t.error = opError("open", path, errno);
    return t;
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat to {};
    if (::stat(path.c_str(), &to) == 0) {
      if (S_ISDIR(to.st_mode)) {
        t.error = opError("open", path, EISDIR);
        return t;
      }
      t.exists = true;
      t.st = to;
    }
    return t;
  }
  if (S_ISDIR(st.st_mode)) {
    t.error = opError("open", path, EISDIR);
    return t;
  }
  t.exists = true;
  t.st = st;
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

}  // namespace

// Set by the test hook (files_testing.h): every directory sync fails with it.
std::atomic<int> gDirectorySyncFault{0};

int syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  if (int fault = gDirectorySyncFault.load(std::memory_order_relaxed)) err = fault;
  ::close(fd);
  return err;
}

namespace {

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

// Opens the file for reading without ever blocking (a FIFO or a device at the
// path does not stall the caller) and refuses what is not a regular file of
// at most `limit` bytes. On failure -1, with the error in `r`.
int openToRead(const std::string& path, ReadResult& r, std::size_t limit, std::size_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.missing = errno == ENOENT;
    r.error = opError("open", path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.error = opError("read", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    r.error = opError("read", path, EISDIR);
    r.damaged = true;
  } else if (!S_ISREG(st.st_mode)) {
    r.error = "read " + path + ": not a regular file";
    r.damaged = true;
  } else if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    r.error = tooLarge(path, limit);
    r.damaged = true;
  } else {
    size = static_cast<std::size_t>(st.st_size);
    return fd;
  }
  ::close(fd);
  return -1;
}

// Checks text a piece at a time: no NUL byte, valid UTF-8 as utf8.h rules it
// (sequences may span pieces), at most `limit` bytes in all.
class TextCheck {
 public:
  explicit TextCheck(std::size_t limit) : limit_(limit) {}

  // False at the first fault; `at` is then the offset in the piece of the
  // sequence that holds it (0 when that began in an earlier piece).
  bool feed(std::string_view piece, std::size_t& at) {
    at = 0;
    std::size_t i = 0;
    if (held_ > 0) {
      // The rest of a sequence begun in the piece before.
      const std::size_t want = utf8LengthFromLead(static_cast<unsigned char>(part_[0]));
      while (held_ < want && i < piece.size()) part_[held_++] = piece[i++];
      if (held_ == want) {
        if (utf8SequenceAt(std::string_view(part_, held_), 0) != want) return fault("not UTF-8 text");
        held_ = 0;
      }
    }
    while (i < piece.size()) {
      const auto c = static_cast<unsigned char>(piece[i]);
      if (c == 0) {
        at = i;
        return fault("holds NUL bytes");
      }
      if (c < 0x80) {
        ++i;
        continue;
      }
      const std::size_t want = utf8LengthFromLead(c);
      if (want == 0) {
        at = i;
        return fault("not UTF-8 text");
      }
      if (piece.size() - i < want) {
        held_ = piece.size() - i;
        piece.copy(part_, held_, i);
        break;
      }
      if (utf8SequenceAt(piece, i) != want) {
        at = i;
        return fault("not UTF-8 text");
      }
      i += want;
    }
    seen_ += piece.size();
    if (seen_ > limit_) return fault(nullptr);
    return true;
  }
  // False when the text ends inside a sequence.
  bool finish() { return held_ == 0 || fault("not UTF-8 text"); }
  // The fault's text; null when the text grew past the limit.
  const char* problem() const { return problem_; }

 private:
  bool fault(const char* what) {
    problem_ = what;
    return false;
  }
  std::size_t limit_;
  std::size_t seen_ = 0;
  char part_[4] = {};
  std::size_t held_ = 0;  // bytes of part_ in use
  const char* problem_ = nullptr;
};

}  // namespace

std::string_view skipBom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

ReadResult readWholeFile(const std::string& path, ReadOptions opt) {
  ReadResult r;
  std::size_t size = 0;
  int fd = openToRead(path, r, opt.limit, size);
  if (fd < 0) return r;
  // Read straight into a buffer of the file's size (one more byte tells the
  // end), growing only when the file grew meanwhile, never past the limit.
  std::size_t want = size > 0 ? size + 1 : 65536;
  std::size_t used = 0;
  r.data.reserve(want);
  adviseHugePages(r.data.data(), r.data.capacity());
  r.data.resize(want);
  for (;;) {
    if (used == r.data.size()) {
      if (used > opt.limit) break;
      r.data.resize(std::min(r.data.size() * 2, opt.limit + 1));
    }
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
  ::close(fd);
  r.data.resize(used);
  if (used > opt.limit) {
    r.data.clear();
    r.error = tooLarge(path, opt.limit);
    r.damaged = true;
    return r;
  }
  if (opt.text || opt.skipBom) {
    if (skipBom(r.data).size() != r.data.size()) r.data.erase(0, 3);
  }
  if (opt.text) {
    TextCheck check(opt.limit);
    std::size_t at = 0;
    if (!check.feed(r.data, at) || !check.finish()) {
      r.data.resize(std::min(at, r.data.size()));  // the text before the fault
      r.error = "read " + path + ": " + check.problem();
      r.damaged = true;
      return r;
    }
  }
  r.ok = true;
  return r;
}

ReadResult readFileInPieces(const std::string& path,
                            const std::function<bool(const NextPiece& next, std::size_t size)>& decode,
                            bool& decoded, ReadOptions opt, std::size_t pieceSize) {
  decoded = false;
  ReadResult r;
  std::size_t size = 0;
  int fd = openToRead(path, r, opt.limit, size);
  if (fd < 0) return r;
  // One buffer for every piece: the pages of a large file are never all
  // resident at once.
  std::unique_ptr<char[]> buf(new char[pieceSize]);
  int readError = 0;
  bool first = true, faulty = false;
  TextCheck check(opt.limit);
  NextPiece next = [&](std::string_view& piece) {
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), pieceSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        readError = errno;
        return false;
      }
      piece = std::string_view(buf.get(), static_cast<std::size_t>(n));
      if ((opt.text || opt.skipBom) && first) piece = skipBom(piece);
      if (opt.text) {
        std::size_t at = 0;
        if (!check.feed(piece, at) || (n == 0 && !check.finish())) {
          faulty = true;
          return false;
        }
      }
      first = false;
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
  if (decoded && !faulty) {
    r.ok = true;
    return r;
  }
  decoded = false;
  buf.reset();
  return readWholeFile(path, opt);  // also what tells a fault and keeps the text before it
}

std::string writeFileAtomic(const std::string& path, std::string_view data,
                            std::optional<mode_t> mode) {
  Target t = statTarget(path);
  if (!t.error.empty()) return t.error;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempNameBeside(path, "tmp");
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
    if (::fchown(fd, t.st.st_uid, t.st.st_gid) != 0) {
      // left as it is: the save goes on with the file owned by this process
    }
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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return opError("rename", path, err);
  }
  // The new content is in place but may not last a crash: the save has failed.
  if (int err = syncDirectory(dirName(path))) return opError("sync the directory of", path, err);
  return "";
}

std::vector<std::string> removeLeftoverTemps(const std::string& path, bool evenOfRunning) {
  std::vector<std::string> lines;
  if (path.empty()) return lines;
  const std::string dir = dirName(path);
  const std::string base = baseName(path);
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
      bool running = !evenOfRunning && pid != ::getpid() && pid > 0 && pid < 1L << 30 &&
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

KeepResult keepAsBak(const std::string& path) {
  KeepResult k;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) k.error = opError("open", path, errno);
    return k;  // gone: nothing to keep
  }
  const std::string copy = path + ".bak";
  bool kept = false;
  if (S_ISREG(st.st_mode)) {
    // A hard link: no need to read the file.
    std::string tmp = tempNameBeside(copy, "tmp");
    if (::link(path.c_str(), tmp.c_str()) == 0) {
      if (::rename(tmp.c_str(), copy.c_str()) == 0) {
        kept = true;
      } else {
        ::unlink(tmp.c_str());
      }
    }
  }
  if (!kept) {
    ReadResult old = readWholeFile(path);
    if (!old.ok && !old.damaged) {
      k.error = "keep unreadable " + path + " as " + copy + ": " + old.error;
      k.aboutKeeping = true;
      return k;
    }
    std::string err = writeFileAtomic(copy, old.data, st.st_mode & 07777);
    if (!err.empty()) {
      k.error = "keep unreadable " + path + " as " + copy + ": " + err;
      k.aboutKeeping = true;
      return k;
    }
  }
  if (int err = syncDirectory(dirName(path))) {
    k.error = "keep unreadable " + path + " as " + copy + ": " + opError("sync the directory of", copy, err);
    k.aboutKeeping = true;
    return k;
  }
  k.copy = copy;
  return k;
}

}  // namespace orvane::files
