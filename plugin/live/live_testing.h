// Test hooks of the live room; only tests include this.
#pragma once

#include "plugin/live/detail.h"
#include "plugin/live/live.h"

namespace orvane {

using namespace live_detail;

}  // namespace orvane
