// The console's page routes called directly: sign-in page, control page,
// sign-in and sign-out API, and the font files under /assets/.
#include <gtest/gtest.h>

#include <string>

#include "plugin/http/http.h"
#include "plugin/pages/pages.h"
#include "tests/unit/console/console_fixture.h"

namespace orvane::testing {
namespace {

// Calls the handlers for the pages, sign-in, sign-out and assets directly and checks status,
// headers and body. Expected pages are not stored here but derived from loginPageText and
// indexPageText and passed through localisedPage, so new page texts need no new expectations. Only
// the header-actions tag is spelled out, because the control page with sign-in off differs from
// the other by its hidden attribute. Tests that need a session take a ready Cookie value from
// signIn.
constexpr std::string_view kActions = R"(<div class="header-actions">)";
// Has to match the served tag byte for byte, since page bodies are compared whole.
constexpr std::string_view kActionsHidden = R"(<div class="header-actions" hidden>)";

class PageRoutesTest : public ConsoleTest {
 protected:
  // Creates the session directly, without credentials or the sign-in handler. EXPECT is used
  // because a fatal ASSERT needs a function that returns void.
  std::string signIn() {
    Response w;
    EXPECT_TRUE(newSession(w));
    return "frp_plugin_sid=" + sessionIdFrom(w);
  }
};

void expectPageHeaders(const Response& w) {
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
  // Two headers for one rule, that no page may frame this one: browsers that know frame-ancestors
  // follow it, older ones follow X-Frame-Options.
  EXPECT_EQ(w.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.get("Content-Security-Policy"), "frame-ancestors 'none'");
  EXPECT_EQ(w.get("Referrer-Policy"), "no-referrer");
}

// The text is passed without its line end, which the reply has to carry.
void expectPlain(const Response& w, int status, const std::string& text) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, text + "\n");
  EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(PageRoutesTest, PageTextsArePresent) {
  EXPECT_FALSE(loginPageText().empty());
  // The control page test swaps this tag for its hidden form. Were it missing, find would return
  // npos and replace would throw.
  ASSERT_NE(indexPageText().find(kActions), std::string_view::npos);
  // An empty result means the file is not embedded, and then there is nothing to compare with; the
  // checks above apply in either case.
  if (!pages::embeddedFile("index.html").empty()) {
    EXPECT_EQ(indexPageText(), pages::embeddedFile("index.html"));
  }
  if (!pages::embeddedFile("login.html").empty()) {
    EXPECT_EQ(loginPageText(), pages::embeddedFile("login.html"));
  }
}

// A page as served to a browser that asks for no language: English.
std::string served(std::string_view page) {
  // Takes the headers that localisedPage sets and is then dropped; only the text is wanted.
  Response w;
  return localisedPage(page, Request{}, w);
}

TEST_F(PageRoutesTest, LoginPage) {
  // Sign-in off: always back to the control page.
  Response off;
  handleLoginPage(makeRequest("GET", "/login"), off);
  EXPECT_EQ(off.status, 303);
  // Being relative, the address also works under a public prefix: from /frp-plugin/login it leads
  // to /frp-plugin/.
  EXPECT_EQ(off.get("Location"), "./");

  setSignIn("admin", "pw");
  Response page;
  handleLoginPage(makeRequest("GET", "/login"), page);
  expectPageHeaders(page);
  EXPECT_EQ(page.body, served(loginPageText()));

  Response signedIn;
  handleLoginPage(makeRequest("GET", "/login", "", signIn()), signedIn);
  EXPECT_EQ(signedIn.status, 303);
  EXPECT_EQ(signedIn.get("Location"), "./");
}

TEST_F(PageRoutesTest, ControlPageHidesSignOutOnlyWhenSignInIsOff) {
  std::string hidden(indexPageText());
  hidden.replace(hidden.find(kActions), kActions.size(), kActionsHidden);

  // The handler goes by the path and not by the method, so POST and DELETE get the page too.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    Response w;
    handleIndex(makeRequest(method, "/"), w);
    expectPageHeaders(w);
    EXPECT_EQ(w.body, served(hidden)) << method;
  }

  setSignIn("admin", "pw");
  Response on;
  handleIndex(makeRequest("GET", "/"), on);
  expectPageHeaders(on);
  EXPECT_EQ(on.body, served(indexPageText()));
  // The comparison above would still hold if the page text itself contained the hidden tag, so its
  // absence is checked separately.
  EXPECT_EQ(on.body.find(kActionsHidden), std::string::npos);

  // Only the exact path / is the control page; even /index.html gets a 404 here.
  for (const char* path : {"/favicon.ico", "/index.html", "/api/list/", "/handler/"}) {
    Response w;
    handleIndex(makeRequest("GET", path), w);
    expectPlain(w, 404, "404 page not found");
  }
}

TEST_F(PageRoutesTest, SignInReplies) {
  struct Case { std::string body; int status; std::string reply; bool cookie; };
  const std::string ok = "{\"ok\":true}\n";
  const std::string invalid = "{\"error\":\"Invalid JSON\",\"ok\":false}\n";
  const std::string wrong = "{\"error\":\"Invalid username or password\",\"ok\":false}\n";
  // 400 means the body could not be read as an object with text fields, 401 that it was read but
  // does not match. A missing or null password and a bare null therefore give 401, while a number
  // as password gives 400. Key case is ignored, the user name is trimmed and the password is not.
  // Text after a complete object is tolerated, but an object that is never closed is refused.
  const Case cases[] = {
      {R"({"username":"admin","password":"pw 1"})", 200, ok, true},
      {R"({"username":"  admin\t","password":"pw 1"})", 200, ok, true},
      {R"({"USERNAME":"admin","Password":"pw 1"})", 200, ok, true},
      {R"({"username":"admin","password":"pw 1"} trailing)", 200, ok, true},
      {R"({"username":"admin","password":"pw 1","extra":[1,2]})", 200, ok, true},
      {R"({"username":"admin","password":" pw 1"})", 401, wrong, false},
      {R"({"username":"admix","password":"pw 1"})", 401, wrong, false},
      {R"({"username":"admin","password":"pw 2"})", 401, wrong, false},
      {R"({"username":"admin"})", 401, wrong, false},
      {R"({"username":"admin","password":null})", 401, wrong, false},
      {"null", 401, wrong, false},
      {"", 400, invalid, false},
      {"   ", 400, invalid, false},
      {"not json", 400, invalid, false},
      {R"(["admin","pw 1"])", 400, invalid, false},
      {R"({"username":"admin","password":1})", 400, invalid, false},
      {R"({"username":"admin","password":"pw 1")", 400, invalid, false},
  };
  setSignIn("admin", "pw 1");
  int client = 0;
  for (const auto& c : cases) {
    Response w;
    // Each row from its own address, so the attempt limit stays out of the way.
    Request r = makeRequest("POST", "/api/login", c.body);
    r.remote = "192.0.2." + std::to_string(++client);
    handleAPILogin(r, w);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(setCookies(w).size(), c.cookie ? 1u : 0u);
    if (c.cookie) {
      // The cookie has to name a session that was really stored, not merely be present.
      EXPECT_TRUE(isValidSession(makeRequest("GET", "/", "", "frp_plugin_sid=" + sessionIdFrom(w))));
    }
  }

  // Sign-in off: ok whatever the body, and no cookie.
  setSignIn("admin", nullptr);
  // A user name without a password leaves sign-in off.
  for (const char* body : {"", "not json", R"({"username":"x","password":"y"})"}) {
    Response w;
    handleAPILogin(makeRequest("POST", "/api/login", body), w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, ok);
    EXPECT_TRUE(setCookies(w).empty());
  }
}

TEST_F(PageRoutesTest, SignOut) {
  setSignIn("admin", "pw");
  const std::string cookie = signIn();
  const std::string other = signIn();
  // Signing out without a session gets the same reply as with one, clearing cookie included.
  for (const std::string& c : {std::string(), cookie}) {
    Response w;
    handleAPILogout(makeRequest("POST", "/api/logout", "", c), w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    EXPECT_EQ(setCookies(w), std::vector<std::string>{"frp_plugin_sid=; Path=/; Max-Age=0"});
  }
  // Sign-out ends the presented session alone; another one of the same user goes on.
  EXPECT_FALSE(isValidSession(makeRequest("GET", "/", "", cookie)));
  EXPECT_TRUE(isValidSession(makeRequest("GET", "/", "", other)));

}

TEST_F(PageRoutesTest, FontAssets) {
  const std::string_view font = pages::embeddedFile("dm-sans-latin.woff2");
  // Without this, an empty body would pass the comparison below.
  ASSERT_FALSE(font.empty());
  // The handler fills in the body for HEAD just as for GET, so leaving it out is up to whoever
  // sends the reply.
  for (const char* method : {"GET", "HEAD"}) {
    Response w;
    handleAsset(makeRequest(method, "/assets/dm-sans-latin.woff2"), w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.get("Content-Type"), "font/woff2");
    // 31536000 seconds are 365 days, and immutable tells browsers not to ask again in that time. A
    // changed font therefore needs a new file name to reach them.
    EXPECT_EQ(w.get("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(w.body, font);
  }
  Response post;
  handleAsset(makeRequest("POST", "/assets/dm-sans-latin.woff2"), post);
  expectPlain(post, 405, "method not allowed");

  // Only fonts directly under /assets/ are served: not the pages, not a text file, not a
  // subdirectory, and not a name that merely begins with a font's.
  for (const char* path : {"/assets/login.html", "/assets/index.html", "/assets/missing.woff2",
                           "/assets/.woff2", "/assets/", "/assets/fonts/dm-sans-latin.woff2",
                           "/assets/dm-sans-latin.woff2x", "/assets/OFL.txt"}) {
    Response w;
    handleAsset(makeRequest("GET", path), w);
    SCOPED_TRACE(path);
    expectPlain(w, 404, "404 page not found");
  }
}

}  // namespace
}  // namespace orvane::testing
