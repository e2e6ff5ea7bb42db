// Decoding of the hook body and the hook's path and method checks.
#include <gtest/gtest.h>

#include "plugin/hook/hook.h"
#include "plugin/http/http.h"

using namespace orvane;

// The two spellings are kept apart: proxy_name fills proxyName and proxyName fills proxyNameAlt.
// Keys match whole but in either case, and a later match replaces an earlier one, so "a" under
// proxy_name and then "b" under Proxy_Name gives "b". A second content object adds to the first,
// and a null one changes nothing. A value of the wrong type fails the whole body, even after a
// good one.
TEST(HookBody, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    std::string name, alt;
  } cases[] = {
      {R"({"content":{"proxy_name":"web"}})", true, "web", ""},
      {R"({"content":{"proxyName":"web"}})", true, "", "web"},
      {R"({"content":{"proxy_name":"a","proxyName":"b"}})", true, "a", "b"},
      {R"({"Content":{"PROXY_NAME":"web"}})", true, "web", ""},
      {R"({"content":{"proxy_name":"a","Proxy_Name":"b"}})", true, "b", ""},
      {R"({"content":{"proxy_name":"a"},"content":{"proxyName":"b"}})", true, "a", "b"},
      {R"({"content":{"proxyname":"web"}})", true, "", "web"},
      {R"({"content":{"proxy_name":"a","proxyname":"b","PROXYNAME":"c"}})", true, "a", "c"},
      {R"({"CONTENT":{"proxy_name":"a"},"contents":{"proxy_name":"b"}})", true, "a", ""},
      {R"({"content":{"proxy_names":"a","proxy_nam":"b","remote_port":"c","user":"d"}})", true, "", ""},
      {R"({"content":{"proxy_name":"a"},"content":null})", true, "a", ""},
      {R"({"content":{"proxy_name":null}})", true, "", ""},
      {R"({"content":null})", true, "", ""},
      {R"({})", true, "", ""},
      {R"(null)", true, "", ""},
      {R"({"content":{"proxy_name":"web"}} trailing {)", true, "web", ""},
      {R"({"version":"0.1.0","op":"NewUserConn","content":{"user":{"user":"","metas":null,"run_id":"x"},)"
       R"("proxy_name":"web-42","proxy_type":"tcp","remote_addr":"203.0.113.7:51234"}})",
       true, "web-42", ""},
      {R"({"content":{"proxy_name":" web "}})", true, " web ", ""},
      {"", false, "", ""},
      {"   \n", false, "", ""},
      {"{", false, "", ""},
      {R"([1,2])", false, "", ""},
      {R"("text")", false, "", ""},
      {R"(42)", false, "", ""},
      {R"({"content":"x"})", false, "", ""},
      {R"({"content":[]})", false, "", ""},
      {R"({"content":{"proxy_name":5}})", false, "", ""},
      {R"({"content":{"proxyName":true}})", false, "", ""},
      {R"({"content":{"proxy_name":"ok"},"content":{"proxy_name":1}})", false, "", ""},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that no name from the row before can satisfy a check.
    HookBody b;
    EXPECT_EQ(decodeHookBody(c.body, b), c.ok) << c.body;
    // After a failed decode the fields are not checked, so callers have no promise about what they
    // hold.
    if (c.ok) {
      EXPECT_EQ(b.proxyName, c.name) << c.body;
      EXPECT_EQ(b.proxyNameAlt, c.alt) << c.body;
    }
  }
}

// A body that cannot be decoded is refused whatever the operation, even for Login or an empty
// name. The refusal is carried by the reply's body; the status stays 200.
TEST(HookHandler, InvalidJSONForEveryOperation) {
  for (const char* op : {"NewProxy", "NewUserConn", "Login", ""}) {
    Request r;
    r.path = "/handler";
    r.method = "POST";
    r.query = std::string("op=") + op;
    r.body = "not json";
    Response w;
    handleHook(r, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"reject\":true,\"reject_reason\":\"Invalid JSON\"}\n") << op;
  }
}
