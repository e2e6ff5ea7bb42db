// The record of a console change and the audit log and metric count made from
// it. The handler answers through its Change, so the record says exactly what
// the reply says; after the handler, one line records what was asked (names
// and date quoted), who asked (the configured user, or "-" with sign-in off,
// or token:<name> for a program with an API token),
// from which address, and how it ended:
//
//   audit action=block-add name="web" user="admin" client=192.0.2.7 result=ok
//   audit action=kill name="web" user=- client=192.0.2.7 result=ok clientIP="10.0.0.5"
//   audit action=block-add name="web" user=token:billing client=192.0.2.7 result=ok
//   audit action=expiry-add name="web" expiry="31-02-2026" user=- client=192.0.2.7 result=failed error="..."
//
// Passwords, cookies and session ids never appear. Each line is also counted
// in the console edit or kill metrics.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/console/console.h"
#include "plugin/console/detail.h"
#include "plugin/console/detail.h"
#include "plugin/http/http.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/metrics.h"
#include "plugin/base/settings.h"

namespace orvane {

namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  out += value;
}

}  // namespace

void Change::field(std::string_view name, std::string_view value) { appendField(fields_, name, quote(value)); }

void Change::wordField(std::string_view name, std::string_view word) { appendField(fields_, name, word); }

void Change::finish(bool ok, std::string_view outcome, std::string error, std::string clientIP) {
  answered_ = true;
  ok_ = ok;
  outcome_ = outcome;
  error_ = std::move(error);
  clientIP_ = std::move(clientIP);
}

void Change::succeed(std::string_view clientIP, std::string_view instance) {
  if (clientIP.empty())
    send(w_, json::map({{"ok", true}}));
  else if (instance.empty())
    send(w_, json::map({{"clientIP", clientIP}, {"ok", true}}));
  else
    send(w_, json::map({{"clientIP", clientIP}, {"instance", instance}, {"ok", true}}));
  finish(true, "ok", {}, std::string(clientIP));
}

void Change::succeedWithToken(std::string_view token) {
  send(w_, json::map({{"ok", true}, {"token", token}}));
  finish(true, "ok", {}, {});
}

void Change::answerCut(const std::vector<CutClient>& cut, std::string_view error, std::string_view outcome) {
  json::Array clients;
  std::string ips;
  for (const CutClient& c : cut) {
    clients.emplace_back(c.instance.empty() ? json::map({{"clientIP", c.clientIP}})
                                            : json::map({{"clientIP", c.clientIP}, {"instance", c.instance}}));
    ips += (ips.empty() ? "" : ",") + c.clientIP;
  }
  const bool ok = error.empty();
  if (ok)
    send(w_, json::map({{"clients", std::move(clients)}, {"ok", true}}));
  else if (cut.empty())
    send(w_, json::map({{"error", error}, {"ok", false}}));
  else
    send(w_, json::map({{"clients", std::move(clients)}, {"error", error}, {"ok", false}}));
  finish(ok, ok ? std::string_view("ok") : outcome, std::string(error), std::move(ips));
}

void Change::fail(std::string_view message, std::string_view outcome) {
  send(w_, json::map({{"error", message}, {"ok", false}}));
  finish(false, outcome, std::string(message), {});
}

void Change::failQuietly(std::string_view outcome) {
  send(w_, json::map({{"ok", false}}));
  finish(false, outcome, {}, {});
}

std::string Change::auditLine(std::string_view user, std::string_view client) const {
  std::string line = "audit action=";
  line += action_;
  line += fields_;
  appendField(line, "user", user);
  appendField(line, "client", client);
  line += ok_ ? " result=ok" : " result=failed";
  if (!error_.empty()) appendField(line, "error", quote(error_));
  if (!clientIP_.empty()) appendField(line, "clientIP", quote(clientIP_));
  return line;
}

CallerHandler auditedChange(ChangeHandler h, ChangeCount count) {
  const bool kill = !count.killOutcomes.empty();
  if (kill)
    for (auto outcome : count.killOutcomes) metrics::declareKill(outcome);
  else
    for (auto action : count.actions) metrics::declareConsoleEdit(action);
  const std::string_view first = count.actions.empty() ? std::string_view{} : count.actions.front();
  return [h, first, kill](const Request& r, Response& w, const Caller& who) {
    Change c(w, first);
    h(r, c);
    if (!c.answered()) return;  // a read, not a change
    logLine(c.auditLine(console_detail::auditUser(who), clientAddress(r)));
    if (kill)
      metrics::countKill(c.outcome());
    else
      metrics::countConsoleEdit(c.action(), c.ok());
  };
}

namespace console_detail {

std::string auditUser(const Caller& who) {
  // A token's name is of A-Z a-z 0-9 _ - alone: written as it is.
  if (!who.token.empty()) return "token:" + who.token;
  if (!who.user.empty()) return quote(who.user);
  return authRequired() ? quote(getEnv("PLUGIN_USER")) : std::string("-");
}

std::string signInFailedLine(const Request& r) { return "audit action=sign-in-failed client=" + clientAddress(r); }

std::string metricsTokenFailedLine(const Request& r) {
  return "audit action=metrics-token-failed client=" + clientAddress(r);
}

std::string apiTokenFailedLine(const Request& r) { return "audit action=api-token-failed client=" + clientAddress(r); }

}  // namespace console_detail

Handler unauditedForTests(ChangeHandler h, std::string_view action) {
  return [h, action](const Request& r, Response& w) {
    Change c(w, action);
    h(r, c);
  };
}

}  // namespace orvane
