// The test hooks of the activity record (activity_testing.h), built into the
// tests only.
#include "plugin/activity/activity_testing.h"

#include "plugin/activity/detail.h"

namespace orvane::activity {

void resetForTests() {
  activity_detail::forgetEverything();
  activity_detail::forgetLogins();
}

}  // namespace orvane::activity
