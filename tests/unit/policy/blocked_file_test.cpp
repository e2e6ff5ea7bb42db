// The block list file: both reading forms, the written bytes, the search for
// the file with the conversion of the older text file, and the edits.
#include "tests/unit/policy/policy_test_util.h"

#include <set>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Names = std::set<std::string>;

// Finds overlapping matches too, since the search resumes one character after the last hit: "aa"
// in "aaa" gives 2. With "\n" as the needle it gives the number of log lines.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

// Each row goes straight to the parser, with no file involved. The expected value is a set, so the
// order of names and a repeated "b" do not show in it. The rows cover the two reading forms and,
// for JSON that does not decode, the names that can still be recovered.
TEST(BlockedData, ReadingForms) {
  const std::string bom = "\xEF\xBB\xBF";
  // U+00A0 in UTF-8. Around "api" in the line form it is trimmed like a blank, but in front of "{"
  // it leaves no names at all, unlike the plain newline and spaces that may precede a JSON
  // document.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string data;
    Names want;
  } cases[] = {
      // JSON form
      {R"({"names": ["b", " a ", "", "   ", "#c", "  #d", "b"]})", {"a", "b"}},
      {"\n  {\"names\": [\"x\"]}\n\n", {"x"}},
      {R"({"NAMES": ["x"]})", {"x"}},
      {R"({"Names": ["x"], "names": ["y"]})", {"y"}},  // the later member replaces
      {R"({"names": ["x"], "names": null})", {}},
      {R"({"names": null})", {}},
      {R"({})", {}},
      {R"({"other": [1, {"a": 2}], "names": ["k"]})", {"k"}},
      {R"({"names": ["a", null, "b"]})", {"a", "b"}},
      // An entry that is not a string costs itself alone.
      {R"({"names":["a1",{"bad":1},"b1",[2],3,true]})", {"a1", "b1"}},
      {R"({"names": ["\u003cx\u003e \u0026 y"]})", {"<x> & y"}},
      {"{\"names\": [\"a\xFF\"]}", {"a\xEF\xBF\xBD"}},
      {"{\"name\xC5\xBF\": [\"k\"]}", {"k"}},  // LONG S folds onto "s"
      // Content beginning with "{" that does not decode: the names complete
      // before the fault, and the lines that are one JSON string (with an
      // optional trailing comma)
      {R"({"names": "a"})", {}},
      {R"({"names": [1]})", {}},
      {R"({"names": ["a"]} x)", {"a"}},
      {R"({"names":["a1","b1","c)", {"a1", "b1"}},
      {"{\n  \"names\": [\n    \"a\",\n  ]\n}\n", {"a"}},
      {"{\n  \"names\": [\n    \"alpha\",\n    \" spaced \" ,\n    \"#c\",\n    \"x\\u0026y\",\n    \"be", {"alpha", "spaced", "x&y"}},
      {"{\n  \"names\": [\n    \"a\", \"b\",\n    plain,\n    \"c\"\n", {"a", "b", "c"}},
      {nbsp + R"({"names":["a"]})", {}},
      {bom + R"({"names": ["a"]})", {"a"}},  // a byte-order mark is skipped
      {bom + "a\nb\n", {"a", "b"}},
      // Line form
      {"a\r\n\r\n# c\r\n   # d\r\n  b  \r\nb\n", {"a", "b"}},
      {"web\tproxy\n" + nbsp + "api" + nbsp + "\n", {"web\tproxy", "api"}},
      {"", {}},
      {" \n\t\r\n", {}},
      {"null", {"null"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBlockedData(c.data), c.want) << c.data;
  }
}

// Compares whole documents byte for byte, so a change of indentation, order, escaping or the final
// newline fails here. An empty list keeps its brackets on one line.
TEST(BlockedData, WrittenBytes) {
  EXPECT_EQ(blockedFileBytes({"b", "a"}),
            "{\n"
            "  \"names\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(blockedFileBytes({}), "{\n  \"names\": []\n}\n");
  // Names are written in byte order, not alphabetical order: "C" (0x43) comes before "a" (0x61),
  // and the accented letter, which starts with 0xC3, comes after "z".
  EXPECT_EQ(blockedFileBytes({"b", "a", "C", "\xC3\xA9", "z"}),
            "{\n  \"names\": [\n    \"C\",\n    \"a\",\n    \"b\",\n    \"z\",\n    \"\xC3\xA9\"\n  ]\n}\n");
  EXPECT_EQ(blockedFileBytes({"<a>&b", "l\xE2\x80\xA8p\xE2\x80\xA9", "bad\xFFx", "q\"\\"}),
            "{\n  \"names\": [\n"
            "    \"\\u003ca\\u003e\\u0026b\",\n"
            "    \"bad\\ufffdx\",\n"
            "    \"l\\u2028p\\u2029\",\n"
            "    \"q\\\"\\\\\"\n"
            "  ]\n}\n");
}

// Holds for names that are valid UTF-8, have no blanks at either end and do not start with "#".
// The reader trims or drops the others, as the rows of ReadingForms show.
TEST(BlockedData, WrittenNamesReadBack) {
  Names names{"<web>", "a&b", "x\xE2\x80\xA8y", "plain", "with space"};
  EXPECT_EQ(parseBlockedData(blockedFileBytes(names)), names);
}

// Only a legacy path changes, and only from the last dot of its file name: "x.tar.gz" becomes
// "x.tar.json". A dot in a directory name is no extension, so "b.d/file" gains ".json", while
// ".hidden" counts as all extension and becomes ".json".
TEST(BlockedData, PathAfterLoad) {
  struct Case {
    const char* found;
    bool legacy;
    const char* want;
  } cases[] = {
      {"/a/b/blocked_proxies.txt", true, "/a/b/blocked_proxies.json"},
      {"/a/b/blocked_proxies.json", false, "/a/b/blocked_proxies.json"},
      {"/a/b/x.txt", false, "/a/b/x.txt"},
      {"/a/b.d/file", true, "/a/b.d/file.json"},
      {"/a/x.tar.gz", true, "/a/x.tar.json"},
      {"/a/.hidden", true, "/a/.json"},
      {"name.txt", true, "name.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonPathAfterLoad(c.found, c.legacy), c.want) << c.found;
}

class BlockedFile : public PolicyDirs {
 protected:
  // Creates a file (or, with a "dir:" prefix, a directory) below root.
  void make(const std::string& entry, const std::string& data = "x\n") {
    // rfind with position 0 can match only at the start, so this is a prefix test. substr(4) then
    // drops the four characters of "dir:".
    if (entry.rfind("dir:", 0) == 0) {
      fs::create_directories(root + "/" + entry.substr(4));
    } else {
      writeFile(root + "/" + entry, data);
    }
  }
};

// The JSON name is looked for in work, bin and root, in that order, before the text name is tried
// in any of them, so a JSON file in root beats a text file in work. A directory of the right name
// is passed over. When nothing is found, the answer is the JSON path in work, not marked legacy.
TEST_F(BlockedFile, SearchOrder) {
  struct Case {
    std::vector<std::string> make;
    std::string want;  // below root
    bool legacy;
  } cases[] = {
      {{}, "work/blocked_proxies.json", false},
      {{"bin/blocked_proxies.json", "work/blocked_proxies.txt"}, "bin/blocked_proxies.json", false},
      {{"blocked_proxies.json", "work/blocked_proxies.txt"}, "blocked_proxies.json", false},
      {{"work/blocked_proxies.json", "bin/blocked_proxies.json"}, "work/blocked_proxies.json", false},
      {{"bin/blocked_proxies.json", "blocked_proxies.json"}, "bin/blocked_proxies.json", false},
      {{"work/blocked_proxies.txt", "bin/blocked_proxies.txt"}, "work/blocked_proxies.txt", true},
      {{"bin/blocked_proxies.txt", "blocked_proxies.txt"}, "bin/blocked_proxies.txt", true},
      {{"blocked_proxies.txt"}, "blocked_proxies.txt", true},
      {{"dir:work/blocked_proxies.json", "bin/blocked_proxies.json"}, "bin/blocked_proxies.json", false},
      {{"dir:work/blocked_proxies.json", "work/blocked_proxies.txt"}, "work/blocked_proxies.txt", true},
      {{"dir:work/blocked_proxies.json"}, "work/blocked_proxies.json", false},
  };
  for (const auto& c : cases) {
    // The rows share the same three directories, so a file left by an earlier row could win the
    // search. remove_all is needed because some rows put a directory there.
    for (const auto& d : {root, work, bin}) {
      for (const char* f : {"/blocked_proxies.json", "/blocked_proxies.txt"}) fs::remove_all(d + f);
    }
    for (const auto& m : c.make) make(m);
    SearchResult r = searchDataFile("blocked_proxies.json", "blocked_proxies.txt");
    EXPECT_EQ(r.found, root + "/" + c.want) << testing::PrintToString(c.make);
    EXPECT_EQ(r.legacy, c.legacy) << testing::PrintToString(c.make);
  }
}

// An empty executable path leaves only the working directory to search. The files in bin and root
// are not seen, and the default path comes back.
TEST_F(BlockedFile, SearchWithoutExecutablePath) {
  make("bin/blocked_proxies.json");
  make("blocked_proxies.txt");
  setExecutablePathForTests("");
  SearchResult r = searchDataFile("blocked_proxies.json", "blocked_proxies.txt");
  EXPECT_EQ(r.found, work + "/blocked_proxies.json");
  EXPECT_FALSE(r.legacy);
}

// nullopt, unlike "", makes the search find the executable itself. The test program's own file
// name serves as the data file name, because that file is sure to exist beside the executable.
TEST_F(BlockedFile, SearchAsksTheSystemForTheExecutable) {
  setExecutablePathForTests(std::nullopt);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string base = fs::path(exe).filename().string();
  // The working directory is searched first, so a file of this name there would hide the one
  // beside the executable.
  ASSERT_FALSE(exists(work + "/" + base));
  SearchResult r = searchDataFile(base, "orvane-no-such-file.txt");
  EXPECT_EQ(r.found, exe);
  EXPECT_FALSE(r.legacy);
  // The same file is now offered as the text name, and the JSON name matches nothing, so the same
  // path must come back marked as legacy.
  r = searchDataFile("orvane-no-such-file.json", base);
  EXPECT_EQ(r.found, exe);
  EXPECT_TRUE(r.legacy);
}

// Symbolic links are followed: a link counts when its target is a regular file, and not when the
// target is a directory or is missing.
TEST_F(BlockedFile, FileExists) {
  make("work/f");
  make("dir:work/d");
  fs::create_symlink(work + "/f", work + "/link");
  fs::create_symlink(work + "/d", work + "/dirlink");
  fs::create_symlink(work + "/missing", work + "/dangling");
  EXPECT_TRUE(fileExists(work + "/f"));
  EXPECT_TRUE(fileExists(work + "/link"));
  EXPECT_FALSE(fileExists(work + "/d"));
  EXPECT_FALSE(fileExists(work + "/dirlink"));
  EXPECT_FALSE(fileExists(work + "/dangling"));
  EXPECT_FALSE(fileExists(work + "/none"));
}

// Having no file is normal at start and logs nothing. The load settles the path but creates no
// file; the first add does that.
TEST_F(BlockedFile, NoFileAnywhere) {
  CaptureStderr();
  loadBlockedAtStart();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(getBlockedList().empty());
  EXPECT_EQ(blockedPath(), work + "/blocked_proxies.json");
  EXPECT_FALSE(exists(blockedPath()));
  ASSERT_TRUE(addBlocked("web"));
  EXPECT_EQ(readFile(work + "/blocked_proxies.json"), blockedFileBytes({"web"}));
}

// Carriage returns, blanks and comment lines do not reach the JSON file. The text file is gone
// once the conversion succeeds, and later saves go to the JSON path.
TEST_F(BlockedFile, LegacyFileIsConverted) {
  make("work/blocked_proxies.txt", "zeta\r\n\r\n# comment\r\n   # indented comment\r\n  alpha  \r\nbeta\n");
  CaptureStderr();
  loadBlockedAtStart();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  EXPECT_EQ(blockedPath(), work + "/blocked_proxies.json");
  EXPECT_FALSE(exists(work + "/blocked_proxies.txt"));
  EXPECT_EQ(readFile(work + "/blocked_proxies.json"), blockedFileBytes({"alpha", "beta", "zeta"}));
}

// The JSON file is written where the text file was found, not in the working directory. An empty
// text file is a valid empty list and is converted as well.
TEST_F(BlockedFile, LegacyFileBesideTheExecutable) {
  make("bin/blocked_proxies.txt", "");
  loadBlockedAtStart();
  EXPECT_EQ(blockedPath(), bin + "/blocked_proxies.json");
  EXPECT_FALSE(exists(bin + "/blocked_proxies.txt"));
  EXPECT_EQ(readFile(bin + "/blocked_proxies.json"), "{\n  \"names\": []\n}\n");
}

// The search passes over the directory and finds the text file, but the directory then blocks
// writing the JSON file. The names are in force all the same, and the text file stays as the only
// copy on disk.
TEST_F(BlockedFile, FailedConversionKeepsTheTextFile) {
  make("dir:work/blocked_proxies.json");
  make("work/blocked_proxies.txt", "web\n");
  CaptureStderr();
  loadBlockedAtStart();
  std::string log = GetCapturedStderr();
  std::string path = work + "/blocked_proxies.json";
  EXPECT_NE(log.find(" migrate blocked list to " + path + ": open " + path + ": is a directory\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "\n"), 1);
  EXPECT_EQ(getBlockedList(), std::vector<std::string>{"web"});
  EXPECT_EQ(readFile(work + "/blocked_proxies.txt"), "web\n");
}

// The text file lies in the directory searched first, yet it is neither merged nor converted nor
// removed.
TEST_F(BlockedFile, JsonFileWinsOverTextFile) {
  make("bin/blocked_proxies.json", blockedFileBytes({"from-json"}));
  make("work/blocked_proxies.txt", "from-text\n");
  loadBlockedAtStart();
  EXPECT_EQ(getBlockedList(), std::vector<std::string>{"from-json"});
  EXPECT_EQ(blockedPath(), bin + "/blocked_proxies.json");
  EXPECT_EQ(readFile(work + "/blocked_proxies.txt"), "from-text\n");
}

// With no text file to fall back on, the search returns its default path, which here is the
// directory. Both the read at start and the later save fail on it.
TEST_F(BlockedFile, DirectoryInPlaceOfTheFile) {
  make("dir:work/blocked_proxies.json");
  CaptureStderr();
  loadBlockedAtStart();
  std::string log = GetCapturedStderr();
  std::string path = work + "/blocked_proxies.json";
  EXPECT_NE(log.find(" blocked list read " + path + ": read " + path + ": is a directory\n"), std::string::npos)
      << log;
  EXPECT_EQ(blockedPath(), path);
  EXPECT_TRUE(getBlockedList().empty());
  EXPECT_FALSE(addBlocked("web"));
  EXPECT_FALSE(isBlocked("web")) << "a change that is not on disk is not in force";
}

// An add trims the name before checking it, so "  #web" is refused like "#web", which the reader
// would drop as a comment. A "#" further in, as in "b#x", is allowed.
TEST_F(BlockedFile, AddAndRemove) {
  const std::string path = work + "/blocked_proxies.json";
  loadBlockedAtStart();
  EXPECT_FALSE(addBlocked("   "));
  EXPECT_FALSE(addBlocked("#web"));
  EXPECT_FALSE(addBlocked("  #web"));
  EXPECT_FALSE(exists(path)) << "a refused add writes nothing";

  EXPECT_TRUE(addBlocked("  web \t"));
  EXPECT_TRUE(addBlocked("b#x"));
  EXPECT_EQ(getBlockedList(), (std::vector<std::string>{"b#x", "web"}));
  EXPECT_EQ(readFile(path), blockedFileBytes({"b#x", "web"}));

  // With the file deleted first, finding it again proves that the call wrote it.
  fs::remove(path);
  EXPECT_TRUE(addBlocked("web"));  // already listed: still rewrites
  EXPECT_EQ(readFile(path), blockedFileBytes({"b#x", "web"}));

  // The true result means that the save succeeded, not that a name was removed: " web" does not
  // match "web", which stays blocked.
  EXPECT_TRUE(removeBlocked(" web"));  // not trimmed: nothing removed
  EXPECT_TRUE(isBlocked("web"));
  fs::remove(path);
  EXPECT_TRUE(removeBlocked("nope"));  // unlisted: still rewrites
  EXPECT_EQ(readFile(path), blockedFileBytes({"b#x", "web"}));

  EXPECT_TRUE(removeBlocked("web"));
  EXPECT_TRUE(removeBlocked("b#x"));
  EXPECT_TRUE(getBlockedList().empty());
  EXPECT_EQ(readFile(path), "{\n  \"names\": []\n}\n");
}

// Both names are trimmed first. A rename onto a listed name is refused rather than merged, as is
// one from an unlisted name. Equal names succeed before the list is looked at, so "x" to " x " is
// true although "x" is not listed.
TEST_F(BlockedFile, Rename) {
  const std::string path = work + "/blocked_proxies.json";
  struct Case {
    const char* from;
    const char* to;
    bool ok;
    Names after;
    bool writes;
  } cases[] = {
      {"a", "c", true, {"b", "c"}, true},
      {" a ", "\tc ", true, {"b", "c"}, true},
      {"a", "b", false, {"a", "b"}, false},
      {"x", "c", false, {"a", "b"}, false},
      {"a", "#c", false, {"a", "b"}, false},
      {"a", " #c", false, {"a", "b"}, false},
      {"", "c", false, {"a", "b"}, false},
      {"a", "  ", false, {"a", "b"}, false},
      {"x", " x ", true, {"a", "b"}, false},  // same name: true without a write
      {"a", "a", true, {"a", "b"}, false},
  };
  for (const auto& c : cases) {
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    writeFile(path, blockedFileBytes({"a", "b"}));
    loadBlockedAtStart();
    // The list is already in memory, so a file found here afterwards can come only from the
    // rename.
    fs::remove(path);
    EXPECT_EQ(bool(renameBlocked(c.from, c.to)), c.ok) << c.from << " -> " << c.to;
    auto list = getBlockedList();
    EXPECT_EQ(Names(list.begin(), list.end()), c.after) << c.from << " -> " << c.to;
    EXPECT_EQ(exists(path), c.writes) << c.from << " -> " << c.to;
    if (c.writes) EXPECT_EQ(readFile(path), blockedFileBytes(c.after));
  }
}

// The path is empty until a load sets it. A save made before that falls back to the JSON name in
// the working directory instead of failing.
TEST_F(BlockedFile, SaveBeforeAnyLoadUsesTheWorkingDirectory) {
  EXPECT_EQ(blockedPath(), "");
  EXPECT_TRUE(addBlocked("web"));
  EXPECT_EQ(readFile(work + "/blocked_proxies.json"), blockedFileBytes({"web"}));
}
