// The ctl's run: the command line read, its calls made in order, and each
// reply judged (a refusal is an HTTP error status or "ok": false) and shown:
// as it is with --json, else in short lines, lists one item a line with
// tab-separated fields.
#include "plugin/ctl/ctl.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/base/json.h"
#include "plugin/ctl/detail.h"

namespace orvane::ctl {

const char* const kUsageSummary =
    "       orvane-plugin ctl [--url URL] [--token TOKEN] [--json] COMMAND ...\n"
    "                          drive a running plugin over its HTTP API\n"
    "                          (block, expiry, allowlist, kill, user, token, status;\n"
    "                          orvane-plugin ctl --help)\n";

namespace {

using namespace ctl_detail;

const json::Node* member(const json::Node& n, std::string_view key) {
  if (n.kind != json::Kind::Object) return nullptr;
  const json::Node* found = nullptr;
  for (const auto& [k, v] : n.members)
    if (k == key) found = &v;  // the last one wins, as the server reads
  return found;
}

// A member's text as shown: a string as it is, true/false, a number as
// written, a list joined by commas; "-" for none or empty.
std::string text(const json::Node* n) {
  if (n == nullptr) return "-";
  std::string out;
  switch (n->kind) {
    case json::Kind::Null: break;
    case json::Kind::Bool: out = n->boolean ? "true" : "false"; break;
    case json::Kind::Number:
    case json::Kind::String: out = n->text; break;
    case json::Kind::Array:
      for (const json::Node& item : n->items) {
        const std::string one = text(&item);
        if (one != "-") out += (out.empty() ? "" : ",") + one;
      }
      break;
    case json::Kind::Object: out = "{...}"; break;
  }
  // One field of one line: tabs and line breaks would break the columns.
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out.empty() ? "-" : out;
}

void line(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) out += (out.empty() ? "" : "\t") + f;
  out += '\n';
  std::fputs(out.c_str(), stdout);
}

// The items of a list reply: the array under `key`, or the reply itself when
// it is an array, or else its first array member.
const std::vector<json::Node>* items(const json::Node& doc, std::string_view key) {
  if (doc.kind == json::Kind::Array) return &doc.items;
  if (const json::Node* n = member(doc, key); n != nullptr && n->kind == json::Kind::Array) return &n->items;
  if (doc.kind == json::Kind::Object)
    for (const auto& [k, v] : doc.members)
      if (v.kind == json::Kind::Array) return &v.items;
  return nullptr;
}

std::size_t count(const json::Node& doc, std::string_view key) {
  const auto* list = items(doc, key);
  return list == nullptr ? 0 : list->size();
}

bool isTrue(const json::Node* n) { return n != nullptr && n->kind == json::Kind::Bool && n->boolean; }

void show(Show how, const std::vector<json::Node>& docs, const Options& options) {
  const json::Node& doc = docs.front();
  switch (how) {
    case Show::Nothing: return;
    case Show::Names:
      if (const auto* list = items(doc, "names"))
        for (const json::Node& n : *list) line({text(&n)});
      return;
    case Show::Expiry:
      if (const auto* list = items(doc, "items"))
        for (const json::Node& n : *list) line({text(member(n, "Name")), text(member(n, "Expiry"))});
      return;
    case Show::Allowlist: line({isTrue(member(doc, "expiryAllowlistOnly")) ? "on" : "off"}); return;
    case Show::Users:
      if (const auto* list = items(doc, "users"))
        for (const json::Node& u : *list)
          line({text(member(u, "name")), isTrue(member(u, "disabled")) ? "disabled" : "enabled",
                text(member(u, "expiry")), text(member(u, "ports")), text(member(u, "domains")),
                text(member(u, "subdomains"))});
      return;
    case Show::Tokens:
      if (const auto* list = items(doc, "tokens"))
        for (const json::Node& t : *list)
          line(t.kind == json::Kind::Object
                   ? std::vector<std::string>{text(member(t, "name")), text(member(t, "scope")),
                                              text(member(t, "expiry")), text(member(t, "created")),
                                              text(member(t, "lastUsed"))}
                   : std::vector<std::string>{text(&t)});
      return;
    case Show::NewToken: line({text(member(doc, "token"))}); return;
    case Show::Killed:
      if (const json::Node* instance = member(doc, "instance"))
        line({text(member(doc, "clientIP")), text(instance)});
      else
        line({text(member(doc, "clientIP"))});
      return;
    case Show::KilledUser:
      if (const auto* list = items(doc, "clients"))
        for (const json::Node& c : *list) {
          if (const json::Node* instance = member(c, "instance"))
            line({text(member(c, "clientIP")), text(instance)});
          else
            line({text(member(c, "clientIP"))});
        }
      return;
    case Show::Status: {
      // The calls of `status`: store, settings, users, block list, expiry list.
      line({"url", options.url});
      const json::Node& store = docs[0];
      if (text(member(store, "store")) == "etcd") {
        line({"store", "etcd", isTrue(member(store, "connected")) ? "connected" : "disconnected",
              "instance=" + text(member(store, "instance")), "revision=" + text(member(store, "revision"))});
      } else {
        line({"store", text(member(store, "store"))});
      }
      line({"allowlist", isTrue(member(docs[1], "expiryAllowlistOnly")) ? "on" : "off"});
      line({"users-only", isTrue(member(docs[2], "usersOnly")) ? "on" : "off"});
      line({"users", std::to_string(count(docs[2], "users"))});
      line({"blocked", std::to_string(count(docs[3], "names"))});
      line({"expiry", std::to_string(count(docs[4], "items"))});
      return;
    }
  }
}

// The JSON text of a reply without the line end the server adds.
std::string trimmed(std::string body) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
  return body;
}

void errorLine(const std::string& message) { std::fprintf(stderr, "orvane-plugin ctl: %s\n", message.c_str()); }

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  Command cmd;
  std::string error;
  if (!parse(args, fromEnv, cmd, error)) {
    errorLine(error);
    std::fputs(kShortUsage, stderr);
    return kUsageError;
  }
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  std::vector<json::Node> docs;
  std::vector<std::string> bodies;
  for (const Call& call : cmd.calls) {
    Reply reply = send(cmd.options, call);
    if (!reply.reached) {
      errorLine("cannot reach the plugin at " + cmd.options.url + ": " + reply.error);
      return kUnreachable;
    }
    json::Node doc;
    const bool isJSON = json::parseWhole(reply.body, doc) && (doc.kind == json::Kind::Object || doc.kind == json::Kind::Array);
    // A proxy in front that answers for a plugin it cannot reach: its own
    // error page, never the plugin's JSON.
    if (!isJSON && (reply.status == 502 || reply.status == 503 || reply.status == 504)) {
      errorLine("cannot reach the plugin behind " + cmd.options.url + ": HTTP " + std::to_string(reply.status) +
                " from a proxy in front of it");
      return kUnreachable;
    }
    const json::Node* ok = member(doc, "ok");
    const bool refused = reply.status >= 300 || !reply.error.empty() || !isJSON ||
                         (ok != nullptr && !(ok->kind == json::Kind::Bool && ok->boolean));
    if (refused) {
      // --json: the refusal's JSON too, for the program that reads it.
      if (cmd.options.json && isJSON) std::printf("%s\n", trimmed(reply.body).c_str());
      std::string why = !reply.error.empty() ? reply.error : text(member(doc, "error"));
      if (why == "-")
        why = isJSON ? "refused (HTTP " + std::to_string(reply.status) + ")"
                     : call.method + " " + call.path + ": HTTP " + std::to_string(reply.status) +
                           " with a reply that is not the plugin's JSON (is " + cmd.options.url + " its console?)";
      if (reply.status == 401 && cmd.options.token.empty()) why += " (sign-in is on: give --token or ORVANE_TOKEN)";
      errorLine(why);
      return kRefused;
    }
    docs.push_back(std::move(doc));
    bodies.push_back(trimmed(std::move(reply.body)));
  }
  if (cmd.options.json) {
    if (cmd.show == Show::Status) {
      // One document of the replies of the status calls, each as it came.
      std::printf("{\"store\":%s,\"settings\":%s,\"counts\":{\"users\":%zu,\"blocked\":%zu,\"expiry\":%zu},"
                  "\"usersOnly\":%s}\n",
                  bodies[0].c_str(), bodies[1].c_str(), count(docs[2], "users"), count(docs[3], "names"),
                  count(docs[4], "items"), isTrue(member(docs[2], "usersOnly")) ? "true" : "false");
    } else {
      for (const std::string& b : bodies) std::printf("%s\n", b.c_str());
    }
    return kOk;
  }
  show(cmd.show, docs, cmd.options);
  return kOk;
}

}  // namespace orvane::ctl
