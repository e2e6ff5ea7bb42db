// Bad input in the list files costs only the part it is in: a byte that is
// not UTF-8 is read as U+FFFD (as frps reads such a name), a name or line
// holding a NUL is skipped alone with a line that names it, and every other
// name before and after it is read; content that is not a list at all and
// gives no entry is damaged, never an empty list, at start and at a reload.
#include "tests/unit/policy/policy_test_util.h"

#include <set>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Names = std::set<std::string>;

const std::string kFffd = "\xEF\xBF\xBD";

struct BadByte {
  const char* what;
  std::string bytes;
  std::string readAs;  // what the name holds in their place; "" when the name is skipped
};

const BadByte kBadBytes[] = {
    {"Latin-1 byte", "\xFF", kFffd},
    {"Latin-1 letter", "\xE9", kFffd},
    {"lone continuation byte", "\x80", kFffd},
    {"sequence cut short", "\xE2\x82", kFffd + kFffd},
    {"overlong form", "\xC0\xAF", kFffd + kFffd},
    {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"NUL", std::string(1, '\0'), ""},
};

enum class Form { Lines, Written, Compact };

const char* formName(Form f) {
  switch (f) {
    case Form::Lines: return "line form";
    case Form::Written: return "JSON, written form";
    case Form::Compact: return "JSON, one line";
  }
  return "";
}

// The line of the middle name in each form.
int middleLine(Form f) { return f == Form::Lines ? 2 : f == Form::Written ? 4 : 1; }

// A list file of three names (the expiry list: each dated 01-01-2000, so
// each is refused), in the given form.
std::string listFile(Which w, Form f, const std::vector<std::string>& names) {
  const bool blocked = w == Which::Blocked;
  std::string out;
  if (f == Form::Lines) {
    for (const auto& n : names) out += n + (blocked ? "\n" : ": 01-01-2000\n");
    return out;
  }
  const bool written = f == Form::Written;
  out = blocked ? "{" + std::string(written ? "\n  " : "") + "\"names\": [" : "{" + std::string(written ? "\n  " : "") + "\"expiry\": {";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (written) out += "\n    ";
    out += "\"" + names[i] + "\"" + (blocked ? "" : ": \"01-01-2000\"");
    if (i + 1 < names.size()) out += ",";
  }
  out += written ? (blocked ? "\n  ]\n}\n" : "\n  }\n}\n") : (blocked ? "]}" : "}}");
  return out;
}

class BadInput : public PolicyDirs {
 protected:
  static Names held(Which w) {
    Names out;
    if (w == Which::Blocked) {
      for (const auto& n : getBlockedList()) out.insert(n);
    } else {
      for (const auto& e : getExpiryList()) out.insert(e.name);
    }
    return out;
  }
  // The proxy of this name is refused by the list.
  static bool refused(Which w, const std::string& name) {
    return w == Which::Blocked ? isBlocked(name) : isExpired(name);
  }
  static std::string reload() {
    CaptureStderr();
    reloadPolicy();
    return GetCapturedStderr();
  }
  static std::string startLoad(Which w) {
    CaptureStderr();
    loadAtStart(w);
    return GetCapturedStderr();
  }
  static const char* noun(Which w) { return w == Which::Blocked ? "block list" : "expiry list"; }
  // A fresh policy without the list's file; for a reload, the list "old" in
  // force first, loaded at start. False when that list did not load.
  bool freshList(Which w, bool atStart) {
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    fs::remove(pathOf(w));
    if (atStart) return true;
    writeFile(pathOf(w), listFile(w, Form::Written, {"old"}));
    startLoad(w);
    EXPECT_EQ(held(w), Names{"old"});
    return held(w) == Names{"old"};
  }
};

const Which kLists[] = {Which::Blocked, Which::Expiry};

}  // namespace

TEST_F(BadInput, OneBadByteCostsAtMostItsOwnName) {
  for (Which w : kLists) {
    for (Form f : {Form::Lines, Form::Written, Form::Compact}) {
      for (const BadByte& b : kBadBytes) {
        for (bool atStart : {true, false}) {
          SCOPED_TRACE(std::string(noun(w)) + ", " + formName(f) + ", " + b.what + (atStart ? ", at start" : ", at a reload"));
          ASSERT_TRUE(freshList(w, atStart));
          const std::string content = listFile(w, f, {"alpha", "be" + b.bytes + "ta", "gamma"});
          writeFile(pathOf(w), content);
          fs::remove(pathOf(w) + ".bak");
          const std::string log = atStart ? startLoad(w) : reload();

          Names want{"alpha", "gamma"};
          if (!b.readAs.empty()) want.insert("be" + b.readAs + "ta");
          EXPECT_EQ(held(w), want) << log;
          for (const char* name : {"alpha", "gamma"}) EXPECT_TRUE(refused(w, name)) << name;
          for (const char* fragment : {"be", "ta", "beta"}) EXPECT_FALSE(refused(w, fragment)) << fragment;
          if (!b.readAs.empty()) EXPECT_TRUE(refused(w, "be" + b.readAs + "ta")) << "as frps sends the name";
          EXPECT_EQ(log.find("kept the"), std::string::npos) << log;
          if (b.readAs.empty()) {
            // The skipped name is named by its line.
            const std::string note = pathOf(w) + ": line " + std::to_string(middleLine(f)) + ": ";
            EXPECT_NE(log.find(note), std::string::npos) << log;
            EXPECT_NE(log.find("skipped it"), std::string::npos) << log;
          } else {
            EXPECT_NE(log.find(pathOf(w) + ": "), std::string::npos) << log;
            EXPECT_NE(log.find("not UTF-8 text"), std::string::npos) << log;
          }
          // The file as it was is kept before the first save rewrites it.
          CaptureStderr();
          ASSERT_TRUE(w == Which::Blocked ? bool(addBlocked("new")) : bool(addExpiry("new", "01-01-2090")));
          GetCapturedStderr();
          EXPECT_EQ(readFile(pathOf(w) + ".bak"), content);
        }
      }
    }
  }
}

TEST_F(BadInput, OlderTextFileIsConvertedKeepingEveryName) {
  const std::string txt = work + "/blocked_proxies.txt";
  const std::string original = "x\xFFy\np\xE2\x80\xA8q\na<b>&c\n";
  writeFile(txt, original);
  const std::string log = startLoad(Which::Blocked);
  const Names want{"x" + kFffd + "y", "p\xE2\x80\xA8q", "a<b>&c"};
  EXPECT_EQ(held(Which::Blocked), want) << log;
  EXPECT_EQ(readFile(work + "/blocked_proxies.json"), blockedFileBytes(want));
  EXPECT_FALSE(exists(txt));
  EXPECT_EQ(readFile(txt + ".bak"), original) << "the bytes that were replaced are kept";
  EXPECT_NE(log.find(txt + ": line 1: not UTF-8 text"), std::string::npos) << log;
}

// An entry of the JSON form that is not a string (a number, a bool, an array
// or an object, whatever it holds) is skipped alone: the names around it are
// read, a string nested in it is never taken for a name, and the file is kept
// as .bak before a save rewrites it.
TEST_F(BadInput, AnEntryThatIsNotAStringCostsOnlyItself) {
  const char* kEntries[] = {"12", "true", "[\"nested\"]", "{\"nested\": \"01-01-2000\"}", "[[], {}]"};
  for (Which w : kLists) {
    for (const char* entry : kEntries) {
      for (bool atStart : {true, false}) {
        SCOPED_TRACE(std::string(noun(w)) + ", entry " + entry + (atStart ? ", at start" : ", at a reload"));
        ASSERT_TRUE(freshList(w, atStart));
        const std::string content = w == Which::Blocked
                                        ? std::string("{\"names\": [\"alpha\", ") + entry + ", \"gamma\"]}\n"
                                        : std::string("{\"expiry\": {\"alpha\": \"01-01-2000\", \"beta\": ") + entry +
                                              ", \"gamma\": \"01-01-2000\"}}\n";
        writeFile(pathOf(w), content);
        fs::remove(pathOf(w) + ".bak");
        const std::string log = atStart ? startLoad(w) : reload();

        EXPECT_EQ(held(w), (Names{"alpha", "gamma"})) << log;
        for (const char* name : {"alpha", "gamma"}) EXPECT_TRUE(refused(w, name)) << name;
        EXPECT_FALSE(refused(w, "nested"));
        EXPECT_NE(log.find("is not a string"), std::string::npos) << log;
        CaptureStderr();
        ASSERT_TRUE(w == Which::Blocked ? bool(addBlocked("new")) : bool(addExpiry("new", "01-01-2090")));
        GetCapturedStderr();
        EXPECT_EQ(readFile(pathOf(w) + ".bak"), content);
      }
    }
  }
}

namespace {

struct Shape {
  Which which;
  const char* what;
  std::string content;
};

// UTF-16 as an editor saves it: every line holds NUL bytes.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

const Shape kShapes[] = {
    {Which::Blocked, "empty object", "{}"},
    {Which::Blocked, "null list", "{\"names\": null}\n"},
    {Which::Blocked, "misspelt member", "{\"name\": [\"a\", \"b\"]}\n"},
    {Which::Blocked, "empty file", ""},
    {Which::Blocked, "blanks", " \n\t\r\n  \n"},
    {Which::Blocked, "UTF-16", utf16("{\"names\": [\"a\"]}\n")},
    {Which::Expiry, "array", "[]\n"},
    {Which::Expiry, "empty file", ""},
    {Which::Expiry, "blanks", "\n \n\t"},
    {Which::Expiry, "plain text", "these are not the entries\n"},
    {Which::Expiry, "empty object", "{}"},
    {Which::Expiry, "null list", "{\"expiry\": null}"},
    {Which::Expiry, "UTF-16", utf16("a: 01-01-2000\n")},
};

}  // namespace

TEST_F(BadInput, ContentThatIsNotTheListIsDamagedAtStart) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::string(noun(s.which)) + ": " + s.what);
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    fs::remove(pathOf(s.which) + ".bak");
    writeFile(pathOf(s.which), s.content);
    const std::string log = startLoad(s.which);
    EXPECT_EQ(held(s.which), Names{});
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("[WARN]"), std::string::npos) << log;
    EXPECT_NE(log.find(pathOf(s.which) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("not a list in the form"), std::string::npos) << log;
    // Kept before the first save replaces it.
    CaptureStderr();
    ASSERT_TRUE(s.which == Which::Blocked ? bool(addBlocked("new")) : bool(addExpiry("new", "01-01-2090")));
    GetCapturedStderr();
    ASSERT_TRUE(exists(pathOf(s.which) + ".bak"));
    EXPECT_EQ(readFile(pathOf(s.which) + ".bak"), s.content);
  }
}

TEST_F(BadInput, ContentThatIsNotTheListKeepsTheListInForceAtReload) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(std::string(noun(s.which)) + ": " + s.what);
    resetPolicyForTests();
    setExecutablePathForTests(bin + "/orvane-plugin");
    writeFile(pathOf(s.which), listFile(s.which, Form::Written, {"a", "b"}));
    startLoad(s.which);
    ASSERT_EQ(held(s.which), (Names{"a", "b"}));
    writeFile(pathOf(s.which), s.content);
    const std::string log = reload();
    EXPECT_EQ(held(s.which), (Names{"a", "b"}));
    EXPECT_TRUE(refused(s.which, "a"));
    EXPECT_TRUE(refused(s.which, "b"));
    const std::string kept = std::string("[WARN] reload: kept the ") + noun(s.which) + " (2 ";
    const auto at = log.find(kept);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(pathOf(s.which) + ": "), std::string::npos) << line;
    EXPECT_NE(line.find("not a list in the form"), std::string::npos) << line;
  }
  // The empty documents do empty the lists.
  ASSERT_TRUE(addBlocked("a"));
  ASSERT_TRUE(addExpiry("a", "01-01-2000"));
  for (Which w : kLists) writeFile(pathOf(w), listFile(w, Form::Written, {}));
  const std::string log = reload();
  for (Which w : kLists) EXPECT_EQ(held(w), Names{}) << noun(w);
  EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
}

TEST_F(BadInput, MissingFilesAtReloadAreAsQuietAsAtStart) {
  loadAtStart(Which::Blocked);
  loadAtStart(Which::Expiry);
  loadAtStart(Which::Settings);
  for (int i = 0; i < 2; ++i) {
    const std::string log = reload();
    EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
    EXPECT_NE(log.find("reload: no block list at " + pathOf(Which::Blocked)), std::string::npos) << log;
    EXPECT_NE(log.find("reload: no expiry list at " + pathOf(Which::Expiry)), std::string::npos) << log;
    EXPECT_NE(log.find("reload: no plugin settings at " + pathOf(Which::Settings)), std::string::npos) << log;
  }
  // A file that goes away under a list in force is still worth a word; the
  // list stays.
  ASSERT_TRUE(addBlocked("a"));
  fs::remove(pathOf(Which::Blocked));
  const std::string log = reload();
  EXPECT_NE(log.find("[WARN] reload: kept the block list (1 names): "), std::string::npos) << log;
  EXPECT_TRUE(isBlocked("a"));
}
