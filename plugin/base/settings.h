// Settings from the environment: the debug switch, the listen address and the
// directory of the policy files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// True when DEBUG was exactly "1" at start. Written once before serving.
extern bool debugLog;

// The environment variable's value; unset and empty both give "".
std::string getEnv(const char* name);

// The listen address "host:port": BIND_ADDRESS (an IPv4 or IPv6 address,
// the latter with or without brackets; 0.0.0.0 when unset or empty) and PORT
// verbatim (7200 when unset or empty); an IPv6 host is written in brackets.
// False with a message when BIND_ADDRESS is not an IP address.
bool getListenAddr(std::string& addr, std::string& error);

// Directory of the expiry and settings files: PLUGIN_DIR, read once at start,
// or "/usr/local/frps/plugin" when it is unset or empty.
const std::string& pluginDir();

// A test setting that shortens time limits: the environment variable holds
// comma-separated numbers, one per limit in order. Each item is its positive
// number, or 0 when it is missing, empty or not a whole positive number.
std::vector<std::int64_t> testNumbers(const char* name, std::size_t count);

// Reads DEBUG and PLUGIN_DIR. Called once at start, before anything else.
void initSettings();

}  // namespace orvane
