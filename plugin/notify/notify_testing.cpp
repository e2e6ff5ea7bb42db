// Test hooks of the notifications (built into the tests only).
#include "plugin/notify/notify_testing.h"

#include <mutex>

#include "plugin/base/clock.h"
#include "plugin/base/settings.h"
#include "plugin/notify/detail.h"

namespace orvane::notify_testing {

namespace {
// Guards the list below: raise() calls the observer on whichever thread raises the event, while a
// test takes the list from its own.
std::mutex capturedMu;
std::vector<notify::Notice> captured;

void keep(const notify::Notice& n) {
  std::lock_guard lock(capturedMu);
  captured.push_back(n);
}
}  // namespace

bool configure(std::string_view webhooks, std::string_view days, std::string_view hour, std::string& error) {
  using namespace notify_detail;
  // Parsed into a local, so a bad value returns false with the settings in force untouched; an
  // empty days or hour keeps the default.
  Settings s;
  if (!parseWebhooks(webhooks, s.webhooks, error)) return false;
  if (!days.empty() && !parseExpiryDays(days, s.expiryDays, error)) return false;
  if (!hour.empty() && !parseHour(hour, s.hour, error)) return false;
  settings() = std::move(s);
  // Must follow the assignment: this rebuilds the list raise() reads from settings().webhooks,
  // here with none from the page.
  publishHooks({});
  return true;
}

void captureRaised() { notify_detail::raisedObserver.store(keep); }

std::vector<notify::Notice> takeRaised() {
  std::lock_guard lock(capturedMu);
  return std::exchange(captured, {});
}

bool lookAtReminders() {
  // Runs the same two steps, in the same order, as the sender's takeDue.
  const bool due = notify_detail::runRemindersIfDue(clock::wallSeconds());
  notify_detail::feedReminders();  // without a sender nothing stays queued: all of them
  return due;
}

void reset() {
  notify_detail::raisedObserver.store(nullptr);
  notify_detail::settings() = {};
  notify_detail::publishHooks({});
  notify_detail::forgetDays();
  notify_detail::forgetSent();
  notify::setExpirySource(nullptr);
  notify::setExpiryDateSource(nullptr);
  notify::setZoneClock(nullptr);
  notify::setUserExpirySource(nullptr);
  notify::setUserExpiryDateSource(nullptr);
  // Discards what was captured, after the observer was cleared above.
  takeRaised();
}

}  // namespace orvane::notify_testing
