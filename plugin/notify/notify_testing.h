// Test hooks of the notifications; only tests include it.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/notify/notify.h"

namespace orvane::notify_testing {

// Replaces the settings as NOTIFY_WEBHOOKS, NOTIFY_EXPIRY_DAYS and NOTIFY_HOUR
// would give them ("" for the defaults); false with the start's message.
bool configure(std::string_view webhooks, std::string_view days, std::string_view hour, std::string& error);
// From now on every raised event is also kept here (before the webhooks'
// filters); take() hands them over and empties the list.
void captureRaised();
std::vector<notify::Notice> takeRaised();
// The sender thread's look at the reminders, by the service's clock.
bool lookAtReminders();
// Settings back to their defaults, capture off, days forgotten.
void reset();

}  // namespace orvane::notify_testing
