// The frps dashboard lookup: which client serves a proxy, and at which address.
// Two GET requests through libcurl with Basic authentication, replies read the
// way the dashboard's Go peers read JSON, and each failure told by its kind.
#include <curl/curl.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/base/curl_init.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/text.h"
#include "plugin/kill/detail.h"
#include "plugin/kill/kill.h"
#include "plugin/base/settings.h"

namespace orvane {

using namespace kill_detail;

namespace {

constexpr std::string_view kDefaultDashboardURL = "http://127.0.0.1:6443";
constexpr std::string_view kDefaultDashboardUser = "admin";
constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 10000;
constexpr long kMaxRedirects = 10;

// Last member of `obj` whose name matches `field`, or nullptr. Later members
// override earlier ones, as when a Go decoder fills a struct field.
const json::Node* lastMember(const json::Node& obj, std::string_view field) {
  const json::Node* found = nullptr;
  if (obj.kind != json::Kind::Object) return nullptr;
  for (const auto& [key, value] : obj.members)
    if (json::keyMatches(key, field)) found = &value;
  return found;
}

// The member's text when it is a JSON string; anything else counts as absent.
std::string stringMember(const json::Node& obj, std::string_view field) {
  const json::Node* n = lastMember(obj, field);
  if (n == nullptr || n->kind != json::Kind::String) return {};
  return n->text;
}

bool hasStringMember(const json::Node& obj, std::string_view field) {
  const json::Node* n = lastMember(obj, field);
  return n != nullptr && n->kind == json::Kind::String;
}

// The client list of a reply: the array itself, or the one a {"msg": "<JSON
// text>"} wrapper carries (`wrapped` holds it then). nullptr for anything else.
const json::Node* clientList(const json::Node& doc, json::Node& wrapped) {
  if (doc.kind == json::Kind::Array) return &doc;
  if (doc.kind != json::Kind::Object) return nullptr;
  const std::string msg = stringMember(doc, "msg");
  if (!msg.empty() && json::parseWhole(msg, wrapped) && wrapped.kind == json::Kind::Array) return &wrapped;
  return nullptr;
}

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
  if (t->body.size() + len > kMaxDashboardReply) {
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

// Ends a transfer in flight once an orderly stop has begun.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return kill_detail::stopping() ? 1 : 0;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

struct Credentials {
  std::string user;
  std::string password;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // No usable reply: why, and which kind of failure that is.
  std::string error;
  KillStatus failure = KillStatus::Ok;
};

// What a transfer that ended without a reply counts as.
KillStatus failureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return KillStatus::DashboardTimeout;
    case CURLE_ABORTED_BY_CALLBACK: return KillStatus::Stopping;
    // A reply came, but not one the dashboard sends: endless redirects, one to
    // another scheme, bytes that are not HTTP.
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return KillStatus::DashboardReply;
    default: return KillStatus::DashboardUnreachable;
  }
}

// GET `url` with Basic authentication, following up to ten redirects.
HttpReply dashboardGet(const std::string& url, const Credentials& credentials) {
  HttpReply reply;
  if (!hasHTTPScheme(url)) {
    reply.error = "dashboard URL is not an http or https URL";
    reply.failure = KillStatus::DashboardUnreachable;
    return reply;
  }
  initCurlOnce();
  CurlHandle handle(curl_easy_init());
  CURL* curl = handle.get();
  if (curl == nullptr) {
    reply.error = "cannot create an HTTP client";
    reply.failure = KillStatus::DashboardUnreachable;
    return reply;
  }
  Transfer t;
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
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  handle.reset();

  if (t.tooLarge || t.outOfMemory) {
    reply.error = t.tooLarge ? "dashboard reply larger than the limit" : "out of memory reading the dashboard reply";
    reply.failure = KillStatus::DashboardReply;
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

// The failure a reply to `url` stands for, or nullopt when it is a 200 to read.
// A 404 means "not found" only for the proxy record; for the client list it
// is a status failure like any other.
std::optional<ClientIPResult> replyFailure(const HttpReply& reply, const std::string& url, bool proxyRecord) {
  ClientIPResult r;
  r.url = urlForLog(url);
  r.status = reply.status;
  if (!reply.error.empty()) {
    r.result = reply.failure;
    r.why = reply.error;
  } else if (reply.status == 200) {
    return std::nullopt;
  } else if (reply.status == 401 || reply.status == 403) {
    r.result = KillStatus::DashboardAuth;
  } else if (reply.status == 404 && proxyRecord) {
    r.result = KillStatus::NotFound;
  } else {
    r.result = KillStatus::DashboardStatus;
  }
  return r;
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
  return readDashboardPasswordFile(pluginDir() + "/" + std::string(kDashboardPasswordFile));
}

namespace kill_detail {

bool dashboardAnswers(std::string& why) {
  const Credentials credentials{getDashboardUser(), getDashboardPassword()};
  const HttpReply reply = dashboardGet(getDashboardURL() + "/api/serverinfo", credentials);
  if (reply.error.empty()) return true;
  why = reply.error;
  return false;
}

std::string readDashboardPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string proxyPathSegment(std::string_view name) {
  return boost::urls::encode(name, boost::urls::unreserved_chars);
}

ClientIDResult clientIDFromProxyReply(std::string_view body) {
  ClientIDResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.error = "proxy record is not JSON: " + err;
    return r;
  }
  if (doc.kind != json::Kind::Object && doc.kind != json::Kind::Null) {
    r.error = "proxy record is not a JSON object";
    return r;
  }
  r.id = stringMember(doc, "clientID");
  if (!r.id.empty()) return r;
  const std::string msg = stringMember(doc, "msg");
  if (msg.empty()) return r;
  json::Node inner;
  if (json::parseWhole(msg, inner) && inner.kind == json::Kind::Object)
    r.id = stringMember(inner, "clientID");
  return r;
}

ClientIPResult clientIPFromClientsReply(std::string_view body, std::string_view clientID) {
  ClientIPResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.result = KillStatus::DashboardReply;
    r.why = "client list is not JSON: " + err;
    return r;
  }
  json::Node wrapped;
  const json::Node* list = clientList(doc, wrapped);
  r.why = "client " + quote(clientID) + " with an address is not in the client list";
  if (list == nullptr || clientID.empty()) return r;
  for (const json::Node& client : list->items) {
    if (client.kind != json::Kind::Object) continue;
    const bool byID = hasStringMember(client, "clientID") && stringMember(client, "clientID") == clientID;
    const bool byKey = hasStringMember(client, "key") && stringMember(client, "key") == clientID;
    if (!byID && !byKey) continue;
    std::string ip = stringMember(client, "clientIP");
    if (!ip.empty()) {
      r.ip = std::move(ip);
      r.result = KillStatus::Ok;
      r.why.clear();
      return r;
    }
  }
  return r;
}

UserClientsResult userIPsFromClientsReply(std::string_view body, std::string_view user) {
  UserClientsResult r;
  json::Node doc;
  std::string err;
  if (!json::parseWhole(body, doc, &err)) {
    r.result = KillStatus::DashboardReply;
    r.why = "client list is not JSON: " + err;
    return r;
  }
  json::Node wrapped;
  const json::Node* list = clientList(doc, wrapped);
  r.why = "no online client of user " + quote(user) + " with an address in the client list";
  if (list == nullptr || user.empty()) return r;
  for (const json::Node& client : list->items) {
    if (client.kind != json::Kind::Object || stringMember(client, "user") != user) continue;
    const json::Node* online = lastMember(client, "online");
    if (online == nullptr || online->kind != json::Kind::Bool || !online->boolean) continue;
    std::string ip = stringMember(client, "clientIP");
    if (ip.empty() || std::find(r.ips.begin(), r.ips.end(), ip) != r.ips.end()) continue;
    r.ips.push_back(std::move(ip));
  }
  if (!r.ips.empty()) {
    r.result = KillStatus::Ok;
    r.why.clear();
  }
  return r;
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

}  // namespace kill_detail

ClientIPResult fetchClientIPForProxy(std::string_view proxyName, const std::function<bool()>& goOn) {
  const std::string base = getDashboardURL();
  const Credentials credentials{getDashboardUser(), getDashboardPassword()};

  const std::string proxyURL = base + "/api/proxies/" + proxyPathSegment(proxyName);
  HttpReply proxy = dashboardGet(proxyURL, credentials);
  if (auto failed = replyFailure(proxy, proxyURL, true)) return std::move(*failed);
  ClientIDResult id = clientIDFromProxyReply(proxy.body);
  if (!id.error.empty() || id.id.empty()) {
    ClientIPResult r;
    r.url = urlForLog(proxyURL);
    r.status = proxy.status;
    r.result = id.error.empty() ? KillStatus::NotFound : KillStatus::DashboardReply;
    r.why = id.error.empty() ? std::string("the proxy record names no client") : std::move(id.error);
    return r;
  }

  const std::string clientsURL = base + "/api/clients";
  if (goOn && !goOn()) {
    ClientIPResult r;
    r.result = KillStatus::Stopping;
    r.why = "withdrawn before the client list was asked for";
    return r;
  }
  HttpReply clients = dashboardGet(clientsURL, credentials);
  if (auto failed = replyFailure(clients, clientsURL, false)) return std::move(*failed);
  ClientIPResult r = clientIPFromClientsReply(clients.body, id.id);
  if (r.result != KillStatus::Ok) {
    r.url = urlForLog(clientsURL);
    r.status = clients.status;
  }
  return r;
}

UserClientsResult fetchUserClientIPs(std::string_view user, const std::function<bool()>& goOn) {
  const Credentials credentials{getDashboardUser(), getDashboardPassword()};
  const std::string clientsURL = getDashboardURL() + "/api/clients";
  if (goOn && !goOn()) {
    UserClientsResult r;
    r.result = KillStatus::Stopping;
    r.why = "withdrawn before the client list was asked for";
    return r;
  }
  HttpReply clients = dashboardGet(clientsURL, credentials);
  if (auto failed = replyFailure(clients, clientsURL, false)) {
    UserClientsResult r;
    r.result = failed->result;
    r.url = std::move(failed->url);
    r.status = failed->status;
    r.why = std::move(failed->why);
    return r;
  }
  UserClientsResult r = userIPsFromClientsReply(clients.body, user);
  if (r.result != KillStatus::Ok) {
    r.url = urlForLog(clientsURL);
    r.status = clients.status;
  }
  return r;
}

}  // namespace orvane
