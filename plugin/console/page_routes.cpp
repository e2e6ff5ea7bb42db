// The console's page routes: the sign-in page, the control page, the sign-in
// (with its per-address attempt limit) and sign-out API, and the embedded font
// files under /assets/.
#include <string>
#include <string_view>

#include "plugin/console/console.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/pages/pages.h"
#include "plugin/base/text.h"

namespace orvane {

using namespace console_detail;

namespace {

constexpr std::string_view kHeaderActions = R"(<div class="header-actions">)";
// The replacement works on the exact text, so the control page must contain the opening tag above
// character for character; otherwise the page goes out unchanged.
constexpr std::string_view kHeaderActionsHidden = R"(<div class="header-actions" hidden>)";

// Stand-ins served when a page was not built into the executable, so that the
// routes still answer (and the control page's sign-out button can be hidden).
constexpr std::string_view kLoginPlaceholder =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head>\n"
    "<body><p>The sign-in page is not part of this build.</p></body></html>\n";
constexpr std::string_view kIndexPlaceholder =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Proxy control</title></head>\n"
    "<body><div class=\"header-actions\"><button type=\"button\">Sign out</button></div>\n"
    "<p>The control page is not part of this build.</p></body></html>\n";

// The first two headers after the type both forbid showing the page in a frame; browsers that do
// not know frame-ancestors go by X-Frame-Options.
void sendPage(Response& w, std::string body) {
  w.status = 200;
  w.set("Content-Type", "text/html; charset=utf-8");
  w.set("X-Frame-Options", "DENY");
  w.set("Content-Security-Policy", "frame-ancestors 'none'");
  w.set("Referrer-Policy", "no-referrer");
  w.body = std::move(body);
}

void sendJSONStatus(Response& w, int status, json::Object reply) {
  sendStatus(w, status, json::Value(std::move(reply)));
}

}  // namespace

namespace console_detail {

std::string_view loginPageText() {
  auto page = pages::embeddedFile("login.html");
  return page.empty() ? kLoginPlaceholder : page;
}

std::string_view indexPageText() {
  auto page = pages::embeddedFile("index.html");
  return page.empty() ? kIndexPlaceholder : page;
}

}  // namespace console_detail

void handleLoginPage(const Request& r, Response& w) {
  // With sign-in off or a valid session there is nothing to sign in to, so the browser is sent on
  // to the control page.
  if (!authRequired() || isValidSession(r)) return redirectSeeOther(r, w, consoleURL(r, ""));
  sendPage(w, localisedPage(loginPageText(), r, w));
}

void handleIndex(const Request& r, Response& w) {
  if (r.path != "/") return notFound(w);
  std::string page(indexPageText());
  // With sign-in off there is no session to end, so the header's actions are hidden.
  if (!authRequired()) {
    auto at = page.find(kHeaderActions);
    if (at != std::string::npos) page.replace(at, kHeaderActions.size(), kHeaderActionsHidden);
  }
  sendPage(w, localisedPage(page, r, w));
}

void handleAPILogin(const Request& r, Response& w) {
  if (refuseCrossOrigin(r, w)) return;
  if (!authRequired()) return sendJSONStatus(w, 200, json::map({{"ok", true}}));
  const std::string client = clientAddress(r);
  // Comes before the credentials are looked at, so an address being held back costs no password
  // hash.
  if (LimitCheck gate = checkAttempt(Limit::SignIn, client); !gate.allowed) {
    metrics::countSignIn("limited");
    if (gate.logDue) logLine(signInFailedLine(r));
    return sendTooManyAttempts(w, gate, true);
  }
  std::string username, password;
  if (!json::decodeStringFields(r.body, {{"username", &username}, {"password", &password}})) {
    metrics::countSignIn("invalid");
    return sendJSONStatus(w, 400, json::map({{"error", "Invalid JSON"}, {"ok", false}}));
  }
  // The built-in account, else an operator account.
  Right right = Right::Admin;
  // Stays empty for the built-in account; an operator's session gets the account name, by which
  // endSessionsOf later finds it.
  std::string who;
  bool ok = credentialsOK(trimSpace(username), password);
  // Tried only after the built-in account has failed. operatorSignIn replaces the Admin right only
  // when it succeeds. With no operators, the count check spares the hash.
  if (!ok && operatorCount() > 0 && operatorSignIn(trimSpace(username), password, right)) {
    ok = true;
    who = trimSpace(username);
  }
  if (!ok) {
    metrics::countSignIn("failed");
    // noteFailure counts the attempt and tells whether a log line is due.
    if (noteFailure(Limit::SignIn, client)) logLine(signInFailedLine(r));
    return sendJSONStatus(w, 401,
                          json::map({{"error", "Invalid username or password"}, {"ok", false}}));
  }
  noteSuccess(Limit::SignIn, client);
  if (!newSession(w, cookieScope(r), who, right)) {
    // The random source failed: refuse rather than hand out a guessable id.
    return sendJSONStatus(w, 500,
                          json::map({{"error", "Failed to create session"}, {"ok", false}}));
  }
  metrics::countSignIn("ok");
  sendJSONStatus(w, 200, json::map({{"ok", true}}));
}

void handleAPILogout(const Request& r, Response& w) {
  if (refuseCrossOrigin(r, w)) return;
  invalidateSession(r);
  // Uses the same cookieScope as the sign-in, because a browser drops a cookie only when its name
  // and path match the one it holds.
  clearSessionCookie(w, cookieScope(r));
  send(w, json::map({{"ok", true}}));
}

void handleOpenAPI(const Request&, Response& w) {
  const std::string_view doc = pages::embeddedFile("openapi.json");
  if (doc.empty()) return notFound(w);
  w.status = 200;
  w.set("Content-Type", "application/json");
  // no-cache lets a browser store the document but makes it ask again before using it.
  w.set("Cache-Control", "no-cache");
  w.body.assign(doc);
}

void handleAsset(const Request& r, Response& w) {
  constexpr std::string_view prefix = "/assets/";
  constexpr std::string_view fontSuffix = ".woff2";
  std::string_view path = r.path;
  if (!path.starts_with(prefix)) return notFound(w);
  std::string_view file = path.substr(prefix.size());
  // Only a plain font name passes, which keeps the other embedded files out of this route.
  // "/assets/a.woff2" leaves "a.woff2", 7 characters against the suffix's 6; a bare ".woff2" is
  // refused.
  if (file.size() <= fontSuffix.size() || !file.ends_with(fontSuffix) ||
      file.find('/') != std::string_view::npos) {
    return notFound(w);
  }
  std::string_view data = pages::embeddedFile(file);
  if (data.empty()) return notFound(w);
  // Checked after the lookup, so an unknown font is a 404 whatever the method.
  if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed(w);
  w.status = 200;
  w.set("Content-Type", "font/woff2");
  // 31536000 seconds are 365 days, in which a browser need not ask again. A changed font therefore
  // needs a new file name to be seen.
  w.set("Cache-Control", "public, max-age=31536000, immutable");
  w.body.assign(data);
}

}  // namespace orvane
