// Settings from the environment: the debug switch, the listen address and the
// directory of the policy files.
#pragma once

#include <string>

namespace orvane {

// True when DEBUG was exactly "1" at start. Written once before serving.
extern bool debugLog;

// The environment variable's value; unset and empty both give "".
std::string getEnv(const char* name);

// "0.0.0.0:" plus PORT, or "0.0.0.0:7200" when PORT is unset or empty.
std::string getListenAddr();

// Directory of the expiry and settings files: PLUGIN_DIR, read once at start,
// or "/usr/local/frps/plugin" when it is unset or empty.
const std::string& pluginDir();

// Reads DEBUG and PLUGIN_DIR. Called once at start, before anything else.
void initSettings();

}  // namespace orvane
