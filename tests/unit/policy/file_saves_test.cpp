// How the three policy files are written: whole-file replacement that never
// leaves a half-written or vanished file, saves that cannot overtake each
// other, symbolic links and permission bits kept, and a file that was not
// understood at start kept as "<file>.bak" before the first save replaces it.
#include "tests/unit/policy/policy_test_util.h"

#include "plugin/base/files_testing.h"

#include <atomic>
#include <csignal>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include <sys/resource.h>

using namespace orvane;
using namespace policy_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const Which kAll[] = {Which::Blocked, Which::Expiry, Which::Settings};

const char* nameOf(Which w) {
  switch (w) {
    case Which::Blocked: return "block list";
    case Which::Expiry: return "expiry list";
    case Which::Settings: return "settings";
  }
  return "";
}

// The search goes on one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// rfind with position 0 can match only at the start, so this asks whether the text begins with
// "1".
bool protectedHardlinks() { return readFile("/proc/sys/fs/protected_hardlinks").rfind("1", 0) == 0; }

}  // namespace

class FileSaves : public PolicyDirs {
 protected:
  // One successful-looking change of the file's collection, saved.
  static bool edit(Which w, int i) {
    // The number chooses the change. For the two lists, i % 3 == 2 removes the name of the edit
    // before it and anything else adds a name: 1 adds name-1, 2 removes name-1, 3 adds name-3. For
    // the settings, odd numbers save true and even ones false.
    std::string name = "name-" + std::to_string(i);
    switch (w) {
      case Which::Blocked:
        return bool(i % 3 == 2 ? removeBlocked("name-" + std::to_string(i - 1)) : addBlocked(name));
      case Which::Expiry:
        return bool(i % 3 == 2 ? removeExpiry("name-" + std::to_string(i - 1))
                               : addExpiry(name, (i % 2 ? "01-02-2030" : "03-04-2031")));
      case Which::Settings:
        // This save reports its error as text, so an empty string means success; it is turned
        // round here to match the other two.
        return saveExpiryAllowlistOnly(i % 2 == 1).empty();
    }
    return false;
  }

  // The bytes the file must hold for the state in memory.
  static std::string bytesNow(Which w) {
    // The bytes are built from what the public getters return, so comparing them with the file
    // shows whether memory and disk agree, whatever edits came before.
    switch (w) {
      case Which::Blocked: {
        auto list = getBlockedList();
        return blockedFileBytes(std::set<std::string>(list.begin(), list.end()));
      }
      case Which::Expiry: {
        std::map<std::string, std::string> m;
        for (const auto& e : getExpiryList()) m[e.name] = e.expiry;
        return expiryFileBytes(m);
      }
      case Which::Settings:
        return std::string("{\n  \"expiryAllowlistOnly\": ") + (getExpiryAllowlistOnly() ? "true" : "false") +
               "\n}\n";
    }
    return "";
  }

  // Content that decodes, for a file that must not be kept.
  static std::string goodContent(Which w) {
    switch (w) {
      case Which::Blocked: return blockedFileBytes({"old"});
      case Which::Expiry: return "{\"expiry\": {\"old\": \"01-01-2030\"}}\n";
      // The value is true so that the tests which save false attempt a real change.
      case Which::Settings: return "{\"expiryAllowlistOnly\": true}\n";
    }
    return "";
  }
};

TEST_F(FileSaves, ContentNotUnderstoodIsKeptOnceBeforeTheFirstSave) {
  // The rows fail in different ways: broken JSON, JSON with a value of the wrong type, JSON
  // without the expected member, and text that is no JSON at all. Each of them must count as not
  // understood.
  struct Case {
    Which which;
    std::string content;
  } cases[] = {
      {Which::Blocked, "{ \"names\": [\"a\",\n  \"b\" ]] \n"},
      {Which::Expiry, "{\"expiry\": {\"a\": 5}}\n"},
      {Which::Expiry, "{\"names\": [\"not an expiry file\"]}\n"},
      {Which::Settings, "{\"expiryAllowlistOnly\": \"yes\"}\n"},
      {Which::Settings, "expiryAllowlistOnly: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.which)) + ": " + c.content);
    const std::string path = pathOf(c.which);
    const std::string copy = path + ".bak";
    // Two kinds of file appear twice in the table, so the copy from the earlier row has to go
    // before this row can show that it makes its own.
    fs::remove(copy);
    writeFile(path, c.content);
    CaptureStderr();
    loadAtStart(c.which);
    // What the load itself logs is thrown away, so that the next capture holds the output of the
    // save alone and can be counted as exactly one line.
    GetCapturedStderr();

    CaptureStderr();
    ASSERT_TRUE(edit(c.which, 1));
    std::string log = GetCapturedStderr();
    EXPECT_EQ(readFile(copy), c.content);
    EXPECT_EQ(readFile(path), bytesNow(c.which));
    EXPECT_NE(log.find(" kept unreadable " + path + " as " + copy + " before overwriting it\n"), std::string::npos)
        << log;
    EXPECT_EQ(countOf(log, "\n"), 1) << log;

    // With a marker in place of the copy, a second attempt to keep the file would show up as
    // changed content. By now the policy file holds bytes this program wrote, and keeping those
    // would lose the user's original.
    writeFile(copy, "marker");
    CaptureStderr();
    ASSERT_TRUE(edit(c.which, 3));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(readFile(copy), "marker") << "kept only once";
    EXPECT_EQ(readFile(path), bytesNow(c.which));
  }
}

TEST_F(FileSaves, UnderstoodOrMissingFilesAreNotKept) {
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    for (bool present : {true, false}) {
      // The save in the pass before left a file here, so it is removed to make the second pass a
      // true start without one.
      fs::remove(pathOf(w));
      if (present) writeFile(pathOf(w), goodContent(w));
      loadAtStart(w);
      CaptureStderr();
      ASSERT_TRUE(edit(w, 1));
      EXPECT_EQ(GetCapturedStderr(), "");
      EXPECT_FALSE(exists(pathOf(w) + ".bak"));
      EXPECT_EQ(readFile(pathOf(w)), bytesNow(w));
    }
  }
  // Line-form content is understood as such, and is not kept either.
  writeFile(pathOf(Which::Blocked), "web\n");
  loadAtStart(Which::Blocked);
  ASSERT_TRUE(edit(Which::Blocked, 1));
  EXPECT_FALSE(exists(pathOf(Which::Blocked) + ".bak"));
}

TEST_F(FileSaves, UnreadableFileIsKeptBeforeTheFirstSave) {
  const uid_t uid = unprivilegedUid();
  // A group of -1 tells chown to leave the group as it is, which is what a run without root needs.
  const gid_t gid = runningAsRoot() ? 65534 : static_cast<gid_t>(-1);
  // The child has to create and rename entries in these directories, so they must belong to the
  // user it runs as.
  for (const auto& d : {work, plugin}) ASSERT_EQ(::chown(d.c_str(), uid, gid), 0);
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    const std::string path = pathOf(w);
    const std::string original = goodContent(w);
    writeFile(path, original);
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    // The load fails on this mode, but the bytes are intact. They must reach the copy although the
    // file cannot be opened for reading.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);  // its owner may write but not read it

    CaptureStderr();
    // Load and edit run in the same call, because the save must know that the load before it
    // failed.
    int rc = runUnprivileged([&] {
      loadAtStart(w);
      return edit(w, 1) ? 0 : 1;
    });
    std::string log = GetCapturedStderr();
    ASSERT_EQ(rc, 0) << log;
    const char* what = w == Which::Blocked ? " blocked list read " : w == Which::Expiry ? " expiry list read "
                                                                                       : " plugin settings read ";
    EXPECT_NE(log.find(what + path + ": open " + path + ": permission denied\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" kept unreadable " + path + " as " + path + ".bak before overwriting it\n"),
              std::string::npos)
        << log;
    ::chmod((path + ".bak").c_str(), 0600);
    // The copy is made readable first, for a run without root. That does not touch the mode
    // checked next, since the save has put a different file at path.
    EXPECT_EQ(readFile(path + ".bak"), original);
    EXPECT_EQ(modeOf(path), 0200u) << "the replaced file keeps its permission bits";
    ::chmod(path.c_str(), 0600);
    EXPECT_NE(readFile(path), original);
  }
}

TEST_F(FileSaves, FileThatCannotBeKeptIsNotOverwritten) {
  if (!runningAsRoot() || !protectedHardlinks()) {
    GTEST_SKIP() << "needs root (to own a file the child cannot read or link) and fs.protected_hardlinks=1";
  }
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    const std::string path = pathOf(w);
    const std::string original = goodContent(w);
    writeFile(path, original);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // Anyone may create and rename in the directory, so the refusal below can come only from the
    // file that cannot be kept. It belongs to root with mode 0600, which rules out reading it, and
    // fs.protected_hardlinks rules out linking to it.
    ASSERT_EQ(::chmod(dirOf(w).c_str(), 0777), 0);

    CaptureStderr();
    int rc = runUnprivileged([&] {
      loadAtStart(w);
      return edit(w, 1) ? 0 : 1;
    });
    std::string log = GetCapturedStderr();
    // The edit must report failure: losing the change is preferred to losing content that nobody
    // has seen.
    EXPECT_EQ(rc, 1) << log;
    EXPECT_EQ(readFile(path), original);
    EXPECT_FALSE(exists(path + ".bak"));
    EXPECT_NE(log.find(" keep unreadable " + path + " as " + path + ".bak: open " + path +
                       ": permission denied; not overwriting it\n"),
              std::string::npos)
        << log;
    ::chmod(dirOf(w).c_str(), 0755);
  }
}

TEST_F(FileSaves, FailedSaveLeavesTheOldFile) {
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    const std::string path = pathOf(w);
    const std::string original = goodContent(w);
    writeFile(path, original);
    loadAtStart(w);
    // The listing taken before the attempt is compared afterwards, which finds a leftover file
    // under any name.
    const auto before = listDir(dirOf(w));
    // Without write permission on the directory no new file can be created next to the old one, so
    // the save fails before it has written anything.
    ASSERT_EQ(::chmod(dirOf(w).c_str(), 0555), 0);
    int rc = runUnprivileged([&] {
      if (w == Which::Settings) {
        std::string err = saveExpiryAllowlistOnly(false);
        // For the settings, 1 stands for exactly this error, and 2 for any other outcome, success
        // included. For the lists, 1 is a refused edit, so the parent can expect 1 in each case.
        return err == "open " + path + ": permission denied" ? 1 : 2;
      }
      return edit(w, 1) ? 0 : 1;
    });
    ::chmod(dirOf(w).c_str(), 0755);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(listDir(dirOf(w)), before) << "no temporary file is left behind";
  }
}

TEST_F(FileSaves, AFailedDirectorySyncFailsTheSave) {
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    writeFile(pathOf(w), goodContent(w));
    loadAtStart(w);
    const std::string inForce = bytesNow(w);
    // From here on directory syncs report EIO, until the call with 0 below. That call comes before
    // the checks, as the last of them needs a save that works.
    orvane::files::failDirectorySyncsForTesting(EIO);
    const bool saved = edit(w, 1);
    std::string settingsError;
    // The file loaded above holds true and edit(w, 1) saves true as well, so only this attempt
    // with false could show a setting wrongly put in force.
    if (w == Which::Settings) settingsError = saveExpiryAllowlistOnly(false);
    orvane::files::failDirectorySyncsForTesting(0);
    EXPECT_FALSE(saved);
    if (w == Which::Settings) EXPECT_EQ(settingsError, "sync the directory of " + pathOf(w) + ": input/output error");
    EXPECT_EQ(bytesNow(w), inForce) << "nothing put in force";
    EXPECT_TRUE(edit(w, 1)) << "saves go on once syncs work";
  }
}

TEST_F(FileSaves, SaveFailingMidWriteLeavesTheOldFile) {
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    const std::string path = pathOf(w);
    const std::string original = goodContent(w);
    writeFile(path, original);
    loadAtStart(w);
    const auto before = listDir(dirOf(w));
    int rc = runInChild(
        [&] {
          // Files may not grow past 8 bytes: every write of new content fails
          // part-way.
          std::signal(SIGXFSZ, SIG_IGN);
          // The limit holds for the whole process, and lowering the hard limit cannot be undone
          // without privileges, so this is done in a child. New content is longer than 8 bytes, so
          // a write can store its beginning at most.
          struct rlimit lim {8, 8};
          // 3 marks a failed set-up, so it is not mistaken for the failed save that is expected.
          if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 3;
          if (w == Which::Settings) {
            std::string err = saveExpiryAllowlistOnly(false);
            return err == "write " + path + ": file too large" ? 1 : 2;
          }
          return edit(w, 1) ? 0 : 1;
        },
        false);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(readFile(path), original);
    EXPECT_EQ(listDir(dirOf(w)), before) << "no temporary file is left behind";
  }
}

TEST_F(FileSaves, SymbolicLinkIsReplacedAtItsPathNeverWrittenThrough) {
  // A link at a policy path is read through, but a save replaces the link
  // itself: what it pointed to is never written.
  const std::string real = root + "/real";
  fs::create_directory(real);
  for (Which w : kAll) {
    for (bool targetExists : {true, false}) {
      SCOPED_TRACE(std::string(nameOf(w)) + (targetExists ? "" : ", dangling link"));
      const std::string path = pathOf(w);
      const std::string target = real + "/" + fileName(w);
      fs::remove(path);
      fs::remove(target);
      if (targetExists) {
        writeFile(target, goodContent(w));
        // 0640 differs from the 0644 a new file gets, so the check below can tell carried-over
        // bits from default ones.
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      }
      // A relative link is resolved from the directory it lies in, so this reaches root + "/real"
      // only while the policy directories are direct children of root.
      fs::create_symlink("../real/" + fileName(w), path);
      loadAtStart(w);
      ASSERT_TRUE(edit(w, 1));
      EXPECT_FALSE(fs::is_symlink(path));
      EXPECT_EQ(readFile(path), bytesNow(w));
      if (targetExists) {
        EXPECT_EQ(readFile(target), goodContent(w));
        EXPECT_EQ(modeOf(path), 0640u) << "the bits of the file the link led to";
      } else {
        // With a dangling link the save must not create the file the link names.
        EXPECT_FALSE(exists(target));
      }
      for (const auto& e : listDir(dirOf(w))) EXPECT_EQ(e.find(".tmp"), std::string::npos) << e;
    }
  }
}

TEST_F(FileSaves, PermissionBitsAndOwnerAreKept) {
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    const std::string path = pathOf(w);
    ASSERT_TRUE(edit(w, 1));
    // This exact value needs a umask that takes nothing from 0644, such as 022; 027 would give
    // 0640.
    EXPECT_EQ(modeOf(path), 0644u) << "a new file is 0644 less the umask";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (runningAsRoot()) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Edit 2 undoes edit 1, by removing name-1 or setting false again, so the file really is
    // replaced by different content.
    ASSERT_TRUE(edit(w, 2));
    EXPECT_EQ(modeOf(path), 0640u);
    if (runningAsRoot()) {
      struct stat st {};
      ::stat(path.c_str(), &st);
      EXPECT_EQ(st.st_uid, 65534u);
      EXPECT_EQ(st.st_gid, 65534u);
    }
  }
}

TEST_F(FileSaves, ConcurrentEditsLeaveTheNewestState) {
  // Rounds of edits started together from several threads; after each round
  // the file must hold what memory holds, whichever save finished last.
  for (Which w : kAll) {
    SCOPED_TRACE(nameOf(w));
    loadAtStart(w);
    int mismatches = 0;
    for (int round = 0; round < 10; ++round) {
      // The latch count must equal the number of threads, or they would wait forever. It lets them
      // go together, so that their saves overlap.
      std::latch start(4);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          // Round 0 runs edits 0 to 3, where edit 2 may remove name-1 before or after edit 1 adds
          // it. The final state thus depends on timing, and the file is compared with memory
          // instead of a fixed text.
          if (!edit(w, round * 10 + t)) ++failures;
        });
      }
      // Joining first means no edit is still running when file and memory are read, and the latch
      // and counter outlive the threads that refer to them.
      for (auto& th : threads) th.join();
      EXPECT_EQ(failures.load(), 0);
      if (readFile(pathOf(w)) != bytesNow(w)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0);
    for (const auto& e : listDir(dirOf(w))) {
      EXPECT_EQ(e.find(".tmp"), std::string::npos) << "temporary file left: " << e;
    }
  }
}

TEST_F(FileSaves, EditsOfFailedSavesAreNotInForceAndLaterSavesLeaveThemOut) {
  // Edits from several threads at once while the directory cannot be written,
  // then again once it can: none of the first is in force or on disk, all of
  // the second are.
  for (const auto& d : {work, plugin}) ASSERT_EQ(::chown(d.c_str(), unprivilegedUid(), static_cast<gid_t>(-1)), 0);
  CaptureStderr();
  int rc = runUnprivileged([&] {
    for (Which w : {Which::Blocked, Which::Expiry}) loadAtStart(w);
    // Each burst makes 12 edits, one to each list from six threads, and returns how many did not
    // end as expected. The names run from n0 to n5 in the first burst and from n100 to n105 in the
    // second.
    auto burst = [](int from, bool wantOk) {
      std::atomic<int> wrong{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
          std::string name = "n" + std::to_string(from + t);
          if (bool(addBlocked(name)) != wantOk) ++wrong;
          if (bool(addExpiry(name, "01-02-2030")) != wantOk) ++wrong;
        });
      }
      for (auto& th : threads) th.join();
      return wrong.load();
    };
    ::chmod(work.c_str(), 0555);
    ::chmod(plugin.c_str(), 0555);
    // Each step has its own return code, so a failure seen in the parent tells which step it was.
    if (burst(0, false) != 0) return 2;
    if (!getBlockedList().empty() || !getExpiryList().empty()) return 3;
    ::chmod(work.c_str(), 0755);
    ::chmod(plugin.c_str(), 0755);
    if (burst(100, true) != 0) return 4;
    // Exactly six entries in each list show that no edit of the failed burst came back with a
    // later save.
    if (getBlockedList().size() != 6 || getExpiryList().size() != 6) return 5;
    if (readFile(pathOf(Which::Blocked)) != bytesNow(Which::Blocked)) return 6;
    if (readFile(pathOf(Which::Expiry)) != bytesNow(Which::Expiry)) return 7;
    return 0;
  });
  std::string log = GetCapturedStderr();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(readFile(pathOf(Which::Blocked)).find("\"n0\""), std::string::npos);
  EXPECT_NE(readFile(pathOf(Which::Blocked)).find("\"n100\""), std::string::npos);
  // Each failed save is logged once, naming every edit it carried.
  int added = 0;
  // The closing quote keeps "n1" from matching "n100". Six names in two lists make 12 mentions,
  // however the edits were grouped into saves.
  for (int i = 0; i < 6; ++i) added += countOf(log, "add \"n" + std::to_string(i) + "\"");
  EXPECT_EQ(added, 12) << log;
  // Equal counts mean that each logged line ends this way. The number of lines is left open, since
  // one save may carry several edits.
  EXPECT_EQ(countOf(log, "permission denied; the change is not in force\n"), countOf(log, "\n")) << log;
}
