// Reloading the policy files while serving: reloadPolicy() re-reads the three
// files and swaps in what decodes, and startReloadOnHangup() runs it on a
// thread of its own at every SIGHUP.
#include "plugin/frame.h"
#include "plugin/policy/detail.h"
#include "plugin/policy/policy.h"
#include "plugin/policy/policy_testing.h"

#include <csignal>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace orvane {

namespace pd = policy_detail;

void loadPolicyAtStart() {
  // The expiry file is read and decoded on a second thread while the block
  // list loads; its log lines still follow the block list's.
  std::future<pd::ExpiryStart> expiry;
  try {
    expiry = std::async(std::launch::async, pd::readExpiryForStart);
  } catch (const std::system_error&) {
    // No thread to be had: read it after the block list.
  }
  reloadBlocked();
  pd::ExpiryStart st = expiry.valid() ? expiry.get() : pd::readExpiryForStart();
  pd::finishExpiryStart(st);
  loadPluginSettings();
}

void reloadPolicy() {
  // One collection after the other, each under its own edit queue, so an edit
  // of one list never waits for the reading of another.
  logLine(pd::reloadBlockedFile().line);
  logLine(pd::reloadExpiryFile().line);
  logLine(pd::reloadSettingsFile().line);
}

void startReloadOnHangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    logLine(std::string("reload on SIGHUP not available: ") + std::strerror(rc));
    return;
  }
  // The waiting thread starts with every signal blocked, so that it never
  // takes a signal meant for another thread (SIGTERM for the orderly stop, for
  // one); SIGHUP it takes with sigwait.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      logLine("SIGHUP: reloading the policy files");
      reloadPolicy();
    }
  }).detach();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void resetPolicyForTests() {
  pd::resetBlockedForTests();
  pd::resetExpiryForTests();
  pd::resetSettingsForTests();
  setExecutablePathForTests(std::nullopt);
}

}  // namespace orvane
