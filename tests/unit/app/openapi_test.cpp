// The API description served at /api/openapi.json against the route table:
// every route is described with exactly the methods it answers, nothing is
// described that the table does not route, and a route is described as
// needing a session exactly when the guard stands in front of it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "plugin/app/routes_testing.h"
#include "plugin/http/http_conn_testing.h"
#include "plugin/http/routes.h"

using namespace orvane;
using orvane::testing::MemoryConn;
namespace bj = boost::json;

namespace {

// Splits on single blanks and lower-cases each part, since OpenAPI writes the method keys of a
// path in lower case: "GET POST" gives {"get", "post"}. The cast to unsigned char is needed
// because std::tolower is undefined for a negative char.
std::set<std::string> methodSet(std::string_view methods) {
  std::set<std::string> out;
  while (!methods.empty()) {
    const std::size_t end = methods.find(' ');
    std::string m(methods.substr(0, end));
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.insert(m);
    // The last method has no blank after it. Without this break, end + 1 would wrap round to 0,
    // nothing would be removed and the loop would not end.
    if (end == std::string_view::npos) break;
    methods.remove_prefix(end + 1);
  }
  return out;
}

// The document's path for a route's path.
std::string described(const std::string& path) { return path == "/assets/" ? "/assets/{file}" : path; }

class OpenAPITest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because served() sends its request through the
  // registered routes.
  static void SetUpTestSuite() { registerRoutes(); }
  void SetUp() override {
    ::unsetenv("PLUGIN_USER");
    ::unsetenv("PLUGIN_PASSWORD");
  }

  // Returns an empty object on failure. ASSERT macros cannot be used in a function that returns a
  // value, so the callers stop at their own ASSERT_TRUE on a key they need.
  static bj::object served() {
    MemoryConn conn;
    auto r = conn.run("GET /api/openapi.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 1 << 20);
    EXPECT_EQ(r.output.substr(0, r.output.find("\r\n")), "HTTP/1.1 200 OK");
    const std::size_t at = r.output.find("\r\n\r\n");
    // Without this return, at + 4 would wrap to 3 and the parser would start inside the status
    // line.
    if (at == std::string::npos) return {};
    boost::system::error_code ec;
    // This overload reports a syntax error through ec instead of throwing.
    bj::value v = bj::parse(r.output.substr(at + 4), ec);
    EXPECT_FALSE(ec) << ec.message();
    return !ec && v.is_object() ? v.as_object() : bj::object{};
  }
};

}  // namespace

TEST_F(OpenAPITest, EveryRouteIsDescribedWithItsMethodsAndGuard) {
  const bj::object doc = served();
  ASSERT_TRUE(doc.contains("paths"));
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  const bj::object& paths = doc.at("paths").as_object();
  // The top-level "security" applies to operations that have none of their own. A missing or empty
  // list there leaves them open by default.
  const bool securedByDefault = doc.contains("security") && !doc.at("security").as_array().empty();

  std::set<std::string> routed;
  for (const RouteEntry& route : routeTableForTesting()) {
    const std::string path = described(route.path);
    routed.insert(path);
    SCOPED_TRACE(path);
    auto it = paths.find(path);
    if (it == paths.end()) {
      ADD_FAILURE() << "route " << route.path << " is not described";
      // Goes on with the next route, so one run reports all that are missing and the end iterator
      // is not dereferenced.
      continue;
    }
    const bj::object& item = it->value().as_object();
    std::set<std::string> describedMethods;
    // Each key of the path item counts as a method, so a shared key such as "parameters" placed
    // beside the methods would break the comparison.
    for (const auto& kv : item) describedMethods.insert(std::string(kv.key()));
    if (route.methods.empty()) {
      // The handler takes any method: its description needs at least GET.
      EXPECT_TRUE(describedMethods.count("get"));
    } else {
      EXPECT_EQ(describedMethods, methodSet(route.methods));
    }
    for (const auto& kv : item) {
      const bj::object& op = kv.value().as_object();
      // An operation's own list overrides the default, and an empty one lifts it. With a secured
      // default, "security": [] gives open and not secured, while an operation without the key
      // gives secured and not open.
      const bool open = op.contains("security") && op.at("security").as_array().empty();
      const bool secured = op.contains("security") ? !op.at("security").as_array().empty() : securedByDefault;
      if (route.guarded) {
        EXPECT_FALSE(open) << kv.key() << " is described as open but is guarded";
      } else if (route.path != "/metrics") {  // its own token, else the session rule
        EXPECT_FALSE(secured) << kv.key() << " is described as needing a session but is open";
      }
      EXPECT_TRUE(op.contains("responses")) << kv.key();
      EXPECT_TRUE(op.contains("summary")) << kv.key();
    }
  }
  // The other direction: finds a description left behind after its route was removed or renamed.
  for (const auto& kv : paths) EXPECT_TRUE(routed.count(std::string(kv.key()))) << kv.key() << " is described but not routed";
}

TEST_F(OpenAPITest, ReferencesResolve) {
  const bj::object doc = served();
  ASSERT_TRUE(doc.contains("components"));
  // Every "$ref" in the document names a component that exists.
  std::vector<const bj::value*> todo{&doc.at("paths")};
  int refs = 0;
  while (!todo.empty()) {
    const bj::value* v = todo.back();
    todo.pop_back();
    if (v->is_array()) {
      for (const auto& e : v->as_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& kv : v->as_object()) {
        if (kv.key() == "$ref") {
          ++refs;
          const std::string ref(kv.value().as_string());
          ASSERT_TRUE(ref.starts_with("#/components/")) << ref;
          // 13 is the length of "#/components/". From "#/components/schemas/Item" this leaves
          // "schemas/Item": group "schemas", component "Item".
          const std::string rest = ref.substr(13);
          const std::size_t slash = rest.find('/');
          ASSERT_NE(slash, std::string::npos) << ref;
          // A group that does not exist makes at() throw, which fails the test as well.
          const bj::object& group = doc.at("components").at(rest.substr(0, slash)).as_object();
          EXPECT_TRUE(group.contains(rest.substr(slash + 1))) << ref;
        } else {
          todo.push_back(&kv.value());
        }
      }
    }
  }
  // Guards against a walk that found no reference and so checked nothing.
  EXPECT_GT(refs, 0);
}
