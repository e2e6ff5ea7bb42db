// The frps dashboard's settings and its one GET (see dashboard.h).
#include "plugin/base/dashboard.h"

#include <curl/curl.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>

#include "plugin/base/curl_init.h"
#include "plugin/base/settings.h"
#include "plugin/base/text.h"

namespace orvane {

namespace {

constexpr std::string_view kDefaultDashboardURL = "http://127.0.0.1:6443";
constexpr std::string_view kDefaultDashboardUser = "admin";
constexpr long kMaxRedirects = 10;

bool hasHTTPScheme(std::string_view url) {
  auto startsNoCase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return startsNoCase("http://") || startsNoCase("https://");
}

struct Transfer {
  std::size_t maxBody = dashboard::kMaxReply;
  std::string body;
  bool tooLarge = false;
  bool outOfMemory = false;
  // The header block of the reply that is not followed further has ended, so
  // an error after this point happened while reading its body.
  long blockStatus = 0;
  bool blockHasLocation = false;
  bool finalHeadersDone = false;
};

// libcurl's callbacks are called from C: nothing may be thrown through them.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->body.size() + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  try {
    t->body.append(data, len);
  } catch (...) {
    t->outOfMemory = true;
    return 0;
  }
  return len;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->blockStatus = 0;
    t->blockHasLocation = false;
    t->finalHeadersDone = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t->blockStatus = code;
    }
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = t->blockStatus >= 100 && t->blockStatus < 200;
    const bool followed = t->blockHasLocation &&
                          (t->blockStatus == 301 || t->blockStatus == 302 || t->blockStatus == 303 ||
                           t->blockStatus == 307 || t->blockStatus == 308);
    t->finalHeadersDone = !informational && !followed;
  } else if (line.size() >= 9 && iequals(line.substr(0, 9), "location:")) {
    t->blockHasLocation = true;
  }
  return len;
}

// Ends a transfer in flight once the caller's abort says so.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto abort = reinterpret_cast<bool (*)()>(user);
  return abort != nullptr && abort() ? 1 : 0;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// What a transfer that ended without a reply counts as.
dashboard::Failure failureOf(CURLcode rc) {
  using dashboard::Failure;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::Timeout;
    case CURLE_ABORTED_BY_CALLBACK: return Failure::Aborted;
    // A reply came, but not one the dashboard sends: endless redirects, one to
    // another scheme, bytes that are not HTTP.
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::Reply;
    default: return Failure::Unreachable;
  }
}

}  // namespace

std::string getDashboardURL() {
  std::string url = getEnv("FRPS_DASHBOARD_URL");
  if (url.empty()) return std::string(kDefaultDashboardURL);
  if (url.back() == '/') url.pop_back();
  return url;
}

std::string getDashboardUser() {
  std::string user = getEnv("FRPS_USER");
  if (user.empty()) return std::string(kDefaultDashboardUser);
  return user;
}

std::string getDashboardPassword() {
  std::string pass = getEnv("FRPS_PASSWORD");
  if (!pass.empty()) return pass;
  return dashboard::readPasswordFile(pluginDir() + "/" + std::string(dashboard::kPasswordFile));
}

namespace dashboard {

std::string readPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string pathSegment(std::string_view name) {
  return boost::urls::encode(name, boost::urls::unreserved_chars);
}

std::string urlForLog(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t hostStart = scheme + 3;
  const std::size_t hostEnd = std::min(url.find_first_of("/?#", hostStart), url.size());
  const std::size_t at = url.substr(0, hostEnd).rfind('@');
  if (at == std::string_view::npos || at < hostStart) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out.append(url.substr(at + 1));
  return out;
}

Credentials credentials() { return {getDashboardUser(), getDashboardPassword()}; }

Reply get(const std::string& url, const Credentials& credentials, const GetOptions& options) {
  Reply reply;
  if (!hasHTTPScheme(url)) {
    reply.error = "dashboard URL is not an http or https URL";
    reply.failure = Failure::Unreachable;
    return reply;
  }
  initCurlOnce();
  CurlHandle handle(curl_easy_init());
  CURL* curl = handle.get();
  if (curl == nullptr) {
    reply.error = "cannot create an HTTP client";
    reply.failure = Failure::Unreachable;
    return reply;
  }
  Transfer t;
  t.maxBody = options.maxBody;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Sent with the first request, not after a 401 challenge.
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl, CURLOPT_USERNAME, credentials.user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials.password.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // The path is sent as built; "." and ".." in a proxy name stay as they are.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // The credentials go only to the host, port and scheme of the first request
  // (libcurl's default); a redirect elsewhere gets none.
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(options.abort));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  handle.reset();

  if (t.tooLarge || t.outOfMemory) {
    reply.error = t.tooLarge ? "dashboard reply larger than the limit" : "out of memory reading the dashboard reply";
    reply.failure = Failure::Reply;
    return reply;
  }
  if (rc != CURLE_OK) {
    // A failure while the final reply's body was being read still leaves a
    // reply: its status and whatever body arrived are used.
    const bool readFailure = t.finalHeadersDone && rc != CURLE_TOO_MANY_REDIRECTS &&
                             (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR ||
                              rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_HTTP2_STREAM ||
                              rc == CURLE_HTTP2 || rc == CURLE_BAD_CONTENT_ENCODING ||
                              rc == CURLE_GOT_NOTHING);
    if (!readFailure || status == 0) {
      reply.error = curl_easy_strerror(rc);
      reply.failure = failureOf(rc);
      return reply;
    }
  }
  reply.status = status;
  reply.body = std::move(t.body);
  return reply;
}

}  // namespace dashboard
}  // namespace orvane
