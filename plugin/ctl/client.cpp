// One call of the ctl over libcurl: the JSON body and the bearer token sent,
// no Origin (a program, not a page), no redirect followed, the reply read
// whole up to a bound.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "plugin/base/curl_init.h"
#include "plugin/ctl/detail.h"

namespace orvane::ctl_detail {

namespace {

// The largest reply read: a block list of millions of names fits.
constexpr std::size_t kMaxReply = 512u << 20;
constexpr long kConnectTimeoutMs = 10000;
// A kill waits for the frps dashboard and holds its rule for seconds.
constexpr long kTimeoutMs = 120000;

struct Body {
  std::string text;
  bool tooLarge = false;
  bool outOfMemory = false;
};

// Called from C: nothing may be thrown through it.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) noexcept {
  auto* b = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (b->text.size() + len > kMaxReply) {
    b->tooLarge = true;
    return 0;
  }
  try {
    b->text.append(data, len);
  } catch (...) {
    b->outOfMemory = true;
    return 0;
  }
  return len;
}

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Appends a header line; false when libcurl could not take it.
bool addHeader(std::unique_ptr<curl_slist, ListCleanup>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

Reply send(const Options& options, const Call& call) {
  Reply reply;
  initCurlOnce();
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  CURL* curl = handle.get();
  std::unique_ptr<curl_slist, ListCleanup> headers;
  if (curl == nullptr || !addHeader(headers, "Accept: application/json") ||
      // libcurl would otherwise wait for a 100 Continue before a large body.
      !addHeader(headers, "Expect:") ||
      (call.method == "POST" && !addHeader(headers, "Content-Type: application/json")) ||
      (!options.token.empty() && !addHeader(headers, "Authorization: Bearer " + options.token))) {
    reply.error = "cannot make an HTTP request (out of memory)";
    return reply;
  }
  const std::string url = options.url + call.path;
  char errorText[CURL_ERROR_SIZE] = {};
  Body body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (!options.cacert.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.cacert.c_str());
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  reply.status = status;
  reply.reached = status > 0;
  if (body.tooLarge) {
    reply.error = "the reply is larger than " + std::to_string(kMaxReply >> 20) + " MiB";
  } else if (body.outOfMemory) {
    reply.error = "out of memory reading the reply";
  } else if (rc != CURLE_OK) {
    reply.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    // A reply cut short is no reply to act on.
    reply.reached = false;
  }
  reply.body = std::move(body.text);
  return reply;
}

}  // namespace orvane::ctl_detail
