// GET /metrics: the Prometheus page. With METRICS_TOKEN set, only a request
// carrying "Authorization: Bearer <token>" gets it, and wrong tokens are held
// back per address like failed sign-ins (and logged once a minute per
// address); without the token the console's sign-in rule applies (open when
// sign-in is off).
#include <ctime>
#include <string>
#include <string_view>

#include "plugin/console/console.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/secret.h"
#include "plugin/policy/policy.h"
#include "plugin/base/settings.h"

namespace orvane {

using namespace console_detail;

namespace console_detail {

bool bearerToken(std::string_view authorization, std::string_view& token) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  std::string_view presented = authorization.substr(scheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  token = presented;
  return true;
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  std::string_view presented;
  return bearerToken(authorization, presented) && secretMatches(presented, token);
}

}  // namespace console_detail

namespace {

metrics::PolicySizes policySizes() {
  metrics::PolicySizes s;
  const PolicyCounts c = policyCounts();
  s.blocked = c.blocked;
  s.expiry = c.expiry;
  s.expired = c.expired;
  s.expiringSoon = c.expiringSoon;
  return s;
}

}  // namespace

void handleMetrics(const Request& r, Response& w) {
  const std::string token = getEnv("METRICS_TOKEN");
  if (!token.empty()) {
    const std::string client = clientAddress(r);
    if (LimitCheck gate = checkAttempt(Limit::MetricsToken, client); !gate.allowed) {
      if (gate.logDue) logLine(metricsTokenFailedLine(r));
      return sendTooManyAttempts(w, gate, false);
    }
    if (!bearerMatches(r.header("Authorization"), token)) {
      if (noteFailure(Limit::MetricsToken, client)) logLine(metricsTokenFailedLine(r));
      sendPlainError(w, 401, "Unauthorized");
      w.set("WWW-Authenticate", "Bearer");
      return;
    }
    noteSuccess(Limit::MetricsToken, client);
  } else if (authRequired() && !isValidSession(r)) {
    return redirectSeeOther(r, w, consoleURL(r, "login"));
  }
  w.status = 200;
  w.set("Content-Type", std::string(metrics::kContentType));
  w.set("Cache-Control", "no-store");
  w.body = metrics::render(policySizes());
}

}  // namespace orvane
