// Settings from the environment. DEBUG, PORT and PLUGIN_DIR are read once at
// start; everything else is read by its user at each use through getEnv.
#include <cstdlib>

#include "plugin/base/settings.h"

namespace orvane {

bool debugLog = false;

namespace {
std::string& pluginDirValue() {
  static std::string dir = "/usr/local/frps/plugin";
  return dir;
}
}  // namespace

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string getListenAddr() {
  std::string port = getEnv("PORT");
  if (port.empty()) return "0.0.0.0:7200";
  return "0.0.0.0:" + port;
}

const std::string& pluginDir() { return pluginDirValue(); }

void initSettings() {
  debugLog = getEnv("DEBUG") == "1";
  std::string dir = getEnv("PLUGIN_DIR");
  pluginDirValue() = dir.empty() ? std::string("/usr/local/frps/plugin") : dir;
}

}  // namespace orvane
