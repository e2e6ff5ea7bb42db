// Policy files that are damaged or are not files at all, at start and at a
// reload: what each collection keeps, the one line that names the file and
// the reason, and the old file kept as .bak before the next save replaces it.
#include "tests/unit/policy/policy_test_util.h"

#include <sys/stat.h>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

enum class Kind { Bom, Nul, Utf16, Fifo, Directory, Oversize, CutShort };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Bom: return "byte-order mark";
    case Kind::Nul: return "NUL bytes";
    case Kind::Utf16: return "UTF-16";
    case Kind::Fifo: return "FIFO";
    case Kind::Directory: return "directory";
    case Kind::Oversize: return "oversize";
    case Kind::CutShort: return "compact, cut short";
  }
  return "";
}

// UTF-16LE with its byte-order mark, as an editor saves it.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class DamagedFiles : public PolicyDirs {
 protected:
  // A document whose whole entries are a1 and b1 (the flag: true), then the
  // damage of kind `k`.
  static std::string damaged(Which w, Kind k) {
    const std::string head = w == Which::Blocked  ? R"({"names":["a1","b1",)"
                             : w == Which::Expiry ? R"({"expiry":{"a1":"01-01-2090","b1":"02-02-2090",)"
                                                  : R"({"expiryAllowlistOnly": true,)";
    const std::string whole = w == Which::Blocked  ? R"({"names":["a1","b1"]})"
                              : w == Which::Expiry ? R"({"expiry":{"a1":"01-01-2090","b1":"02-02-2090"}})"
                                                   : R"({"expiryAllowlistOnly": true})";
    switch (k) {
      case Kind::Bom: return "\xEF\xBB\xBF" + whole;
      case Kind::Nul: return head + std::string(64, '\0') + (w == Which::Expiry ? R"("zz":"03-03-2090"}})" : "\"zz\"]}");
      case Kind::Utf16: return utf16(whole);
      case Kind::CutShort: return head + (w == Which::Settings ? R"("x)" : R"("c)");
      default: return "";
    }
  }

  void make(Which w, Kind k) {
    const std::string path = pathOf(w);
    fs::remove_all(path);
    switch (k) {
      case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Kind::Directory: fs::create_directory(path); break;
      case Kind::Oversize:
        writeFile(path, damaged(w, Kind::Bom));
        fs::resize_file(path, (std::uintmax_t(256) << 20) + 1);  // sparse
        break;
      default: writeFile(path, damaged(w, k));
    }
  }

  // What the file's collection holds now, as text.
  static std::string held(Which w) {
    std::string out;
    if (w == Which::Blocked) {
      for (const auto& n : getBlockedList()) out += n + " ";
    } else if (w == Which::Expiry) {
      for (const auto& e : getExpiryList()) out += e.name + " ";
    } else {
      out = getExpiryAllowlistOnly() ? "on" : "off";
    }
    return out;
  }

  // What each kind leaves at start: the whole entries before the fault; NUL
  // bytes between the values of a list cost no entry.
  static std::string keptAtStart(Which w, Kind k) {
    if (k == Kind::Nul && w != Which::Settings) return "a1 b1 zz ";
    const bool salvaged = k == Kind::Bom || k == Kind::Nul || k == Kind::CutShort;
    if (w == Which::Settings) return salvaged ? "on" : "off";
    return salvaged ? "a1 b1 " : "";
  }

  // A list reads past NUL bytes between its values (and says so).
  static bool readPast(Which w, Kind k) { return k == Kind::Nul && w != Which::Settings; }

  static const char* reason(Which w, Kind k) {
    switch (k) {
      case Kind::Nul: return w == Which::Settings ? "holds NUL bytes" : "line 1: holds NUL bytes between values";
      case Kind::Utf16: return w == Which::Settings ? "not UTF-8 text" : "holds a NUL byte";
      case Kind::Fifo: return "not a regular file";
      case Kind::Directory: return "is a directory";
      case Kind::Oversize: return "larger than the 256 MiB limit";
      default: return "";
    }
  }

  static bool edit(Which w) {
    switch (w) {
      case Which::Blocked: return bool(addBlocked("new"));
      case Which::Expiry: return bool(addExpiry("new", "03-03-2090"));
      case Which::Settings: return saveExpiryAllowlistOnly(false).empty();
    }
    return false;
  }
};

const Which kWhich[] = {Which::Blocked, Which::Expiry, Which::Settings};
const Kind kKinds[] = {Kind::Bom, Kind::Nul, Kind::Utf16, Kind::Fifo, Kind::Directory, Kind::Oversize, Kind::CutShort};

}  // namespace

TEST_F(DamagedFiles, AtStartTheCollectionStartsFromWhatCouldBeSalvaged) {
  for (Which w : kWhich) {
    for (Kind k : kKinds) {
      SCOPED_TRACE(pathOf(w) + ": " + kindName(k));
      resetPolicyForTests();
      setExecutablePathForTests(bin + "/orvane-plugin");
      make(w, k);
      CaptureStderr();
      loadAtStart(w);
      const std::string log = GetCapturedStderr();
      EXPECT_EQ(held(w), keptAtStart(w, k));
      if (k == Kind::Bom) {
        EXPECT_EQ(log, "");
        continue;
      }
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find(pathOf(w) + ": "), std::string::npos) << log;
      EXPECT_NE(log.find(k == Kind::CutShort ? " parse " : reason(w, k)), std::string::npos) << log;
      if (w == Which::Settings && keptAtStart(w, k) == "off") {
        EXPECT_NE(log.find("allowlist-only is off because the file is damaged"), std::string::npos) << log;
      }
      if (k == Kind::Fifo || k == Kind::Directory) continue;
      // The refused file is kept before the first save replaces it.
      const auto size = fs::file_size(pathOf(w));
      ASSERT_TRUE(edit(w));
      EXPECT_EQ(fs::file_size(pathOf(w) + ".bak"), size);
      fs::remove(pathOf(w) + ".bak");
    }
  }
}

TEST_F(DamagedFiles, AtReloadTheCollectionInForceStays) {
  ASSERT_TRUE(addBlocked("g"));
  ASSERT_TRUE(addExpiry("g", "01-01-2090"));
  ASSERT_EQ(saveExpiryAllowlistOnly(true), "");
  for (Which w : kWhich) {
    for (Kind k : kKinds) {
      SCOPED_TRACE(pathOf(w) + ": " + kindName(k));
      const std::string before = held(w);
      make(w, k);
      CaptureStderr();
      reloadPolicy();
      const std::string log = GetCapturedStderr();
      if (k == Kind::Bom) {
        EXPECT_EQ(held(w), keptAtStart(w, Kind::Bom)) << "a byte-order mark is skipped";
      } else if (readPast(w, k)) {
        EXPECT_EQ(held(w), keptAtStart(w, k));
        EXPECT_NE(log.find(pathOf(w) + ": " + reason(w, k)), std::string::npos) << log;
      } else {
        EXPECT_EQ(held(w), before);
        const std::string kept = w == Which::Blocked  ? "reload: kept the block list ("
                                 : w == Which::Expiry ? "reload: kept the expiry list ("
                                                      : "reload: kept plugin settings (";
        const std::size_t at = log.find(kept);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string keptLine = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(keptLine.find(pathOf(w)), std::string::npos) << keptLine;
        EXPECT_NE(keptLine.find(k == Kind::CutShort ? " parse " : reason(w, k)), std::string::npos) << keptLine;
      }
      // Put a good file back for the next case (the flag on, so a reload that
      // turned it off would show).
      fs::remove_all(pathOf(w));
      if (w == Which::Settings) {
        ASSERT_EQ(saveExpiryAllowlistOnly(true), "");
      } else {
        ASSERT_TRUE(edit(w));
      }
      CaptureStderr();
      reloadPolicy();
      GetCapturedStderr();
    }
  }
}
