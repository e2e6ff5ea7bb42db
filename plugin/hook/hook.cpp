// The admission hook: frps asks at every new proxy and every new user
// connection whether to admit it; the answer comes from the policy in memory.
#include "plugin/hook/hook.h"

#include <boost/json/basic_parser_impl.hpp>
#include <strings.h>

#include <chrono>
#include <vector>

#include "plugin/activity/activity.h"
#include "plugin/http/http.h"
#include "plugin/base/addr_range.h"
#include "plugin/base/json.h"
#include "plugin/base/log.h"
#include "plugin/base/log_limit.h"
#include "plugin/base/metrics.h"
#include "plugin/policy/policy.h"
#include "plugin/base/settings.h"

namespace orvane {

namespace {

namespace bj = boost::json;

// json::keyMatches for the reader's fixed ASCII field names, quick for plain
// ASCII keys: Unicode folding makes an ASCII key match an ASCII field only
// when the two are equal without regard to ASCII case. Other keys take the
// general path.
bool fieldMatches(std::string_view key, std::string_view field) {
  for (char c : key)
    if (static_cast<unsigned char>(c) >= 0x80) return json::keyMatches(key, field);
  return key.size() == field.size() && ::strncasecmp(key.data(), field.data(), key.size()) == 0;
}

// Streams the body through a SAX parser and keeps only the members the hook
// reads (see HookBody), so it allocates nothing for the members it ignores.
// The proxy name follows the general reader's rules: the first value only,
// names matched exactly or else case-insensitively, the last matching member
// wins, null leaves a field alone, any other JSON type for it (or for
// "content") fails the body. The members of the user checks never fail a
// body: a value of another type is taken as absent.
struct HookBodyReader {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // What the next value is, as decided by the key before it.
  enum class Slot {
    Ignore,
    Root,
    Content,
    ProxyName,
    ProxyNameAlt,
    User,        // content.user: a text (Login) or an object
    UserUser,    // content.user.user
    UserMetas,   // content.user.metas
    UserToken,   // content.user.metas.token
    Metas,       // content.metas
    MetasToken,  // content.metas.token
    ProxyType,
    RemotePort,
    Domains,     // content.custom_domains
    Subdomain,
    ClientAddress,
    ClientVersion,
    Hostname,
  };

  HookBody* out = nullptr;
  bool userFields = true;   // false: the proxy name alone is read
  int depth = 0;            // open arrays and objects
  int contentDepth = -1;    // depth of the open "content" object, or -1
  int userDepth = -1;       // content.user
  int userMetasDepth = -1;  // content.user.metas
  int metasDepth = -1;      // content.metas
  int domainsDepth = -1;    // content.custom_domains
  Slot next = Slot::Root;
  std::string part;         // pieces of a string or key split across calls

  // fieldMatches for a field without the letters s and k (content,
  // proxy_name, proxyName): no character outside ASCII folds onto one of its
  // letters, so only a key of its length can match, and it matches when the
  // two are equal without regard to ASCII case. No walk over the key first.
  static bool sameLengthMatch(std::string_view key, std::string_view field) {
    return key.size() == field.size() &&
           (key == field || ::strncasecmp(key.data(), field.data(), key.size()) == 0);
  }

  // fieldMatches for a field in lower-case ASCII, quick for the keys that
  // cannot match it: a key matches only if its first character folds onto
  // the field's first letter, and only with the field's length in bytes or
  // more (a character outside ASCII that folds onto a letter, U+017F or
  // U+212A, takes two or three bytes for it); a key of the field's length
  // matches only when it is ASCII and equal without regard to case.
  static bool memberMatches(std::string_view key, std::string_view field) {
    if (key.empty()) return false;
    const auto c0 = static_cast<unsigned char>(key[0]);
    if (c0 < 0x80 && (c0 | 0x20) != static_cast<unsigned char>(field[0])) return false;
    if (key.size() == field.size()) return key == field || ::strncasecmp(key.data(), field.data(), key.size()) == 0;
    if (key.size() < field.size() || key.size() > 3 * field.size()) return false;
    return fieldMatches(key, field);
  }

  // The slot of a member of "content" the user checks or a Login read.
  // Only the fields that begin with the key's first letter are tried.
  static Slot contentMember(std::string_view key) {
    struct Member {
      std::string_view name;
      Slot slot;
    };
    static constexpr Member kMembers[] = {
        {"user", Slot::User},           {"metas", Slot::Metas},
        {"proxy_type", Slot::ProxyType}, {"remote_port", Slot::RemotePort},
        {"custom_domains", Slot::Domains}, {"subdomain", Slot::Subdomain},
        {"client_address", Slot::ClientAddress}, {"version", Slot::ClientVersion},
        {"hostname", Slot::Hostname},
    };
    if (key.empty()) return Slot::Ignore;
    auto one = [&](std::size_t i) { return memberMatches(key, kMembers[i].name) ? kMembers[i].slot : Slot::Ignore; };
    switch (static_cast<unsigned char>(key[0]) | 0x20) {
      case 'u': return one(0);
      case 'm': return one(1);
      case 'p': return one(2);
      case 'r': return one(3);
      case 'c': return one(4) != Slot::Ignore ? one(4) : one(6);
      case 's': return one(5);
      case 'v': return one(7);
      case 'h': return one(8);
      default: break;
    }
    if (static_cast<unsigned char>(key[0]) < 0x80) return Slot::Ignore;
    for (const Member& m : kMembers)  // a key that begins outside ASCII
      if (fieldMatches(key, m.name)) return m.slot;
    return Slot::Ignore;
  }

  // The slot of a key inside content.user, its metas or content.metas.
  Slot nestedMember(std::string_view key) const {
    if (depth == userDepth) {
      if (memberMatches(key, "user")) return Slot::UserUser;
      if (memberMatches(key, "metas")) return Slot::UserMetas;
    } else if (depth == userMetasDepth) {
      if (key == "token") return Slot::UserToken;
    } else if (depth == metasDepth) {
      if (key == "token") return Slot::MetasToken;
    }
    return Slot::Ignore;
  }

  static bool watchedText(Slot s) { return s != Slot::Ignore && s != Slot::Root && s != Slot::Content; }

  bool fail(bj::error_code& ec) {
    ec = bj::error::syntax;  // any code: the caller only needs "failed"
    return false;
  }
  // A value that is not an object, array or string arrives at `next`.
  bool scalar(bool isNull, bj::error_code& ec) {
    Slot s = next;
    next = Slot::Ignore;
    if (s == Slot::Ignore || isNull) return true;
    if (s == Slot::Root || s == Slot::Content || s == Slot::ProxyName || s == Slot::ProxyNameAlt) return fail(ec);
    return true;  // a member of the user checks of another type: absent
  }
  bool open(bool isObject, bj::error_code& ec) {
    Slot s = next;
    next = Slot::Ignore;
    ++depth;
    switch (s) {
      case Slot::Ignore: return true;
      case Slot::Root: return isObject || fail(ec);
      case Slot::Content:
        if (!isObject) return fail(ec);
        contentDepth = depth;
        return true;
      case Slot::ProxyName:
      case Slot::ProxyNameAlt: return fail(ec);
      case Slot::User:
        if (isObject) userDepth = depth;
        return true;
      case Slot::UserMetas:
        if (isObject) userMetasDepth = depth;
        return true;
      case Slot::Metas:
        if (isObject) metasDepth = depth;
        return true;
      case Slot::Domains:
        if (!isObject) {
          domainsDepth = depth;
          out->domainCount = 0;
          out->domainsOverflow = false;
        }
        return true;
      default: return true;
    }
  }
  bool close() {
    if (depth == contentDepth) contentDepth = -1;
    if (depth == userDepth) userDepth = -1;
    if (depth == userMetasDepth) userMetasDepth = -1;
    if (depth == metasDepth) metasDepth = -1;
    if (depth == domainsDepth) domainsDepth = -1;
    --depth;
    return true;
  }
  void addDomain(std::string_view a, std::string_view b) {
    HookBody& o = *out;
    const std::size_t at = o.domainCount ? o.domainEnd[o.domainCount - 1] : 0;
    if (o.domainCount == HookBody::kDomains || at + a.size() + b.size() > sizeof o.domainText) {
      o.domainsOverflow = true;
      return;
    }
    a.copy(o.domainText + at, a.size());
    b.copy(o.domainText + at + a.size(), b.size());
    o.domainEnd[o.domainCount++] = static_cast<std::uint16_t>(at + a.size() + b.size());
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(); }
  bool on_object_begin(bj::error_code& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (watchedText(next) || (next == Slot::Ignore && depth == domainsDepth)) part.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    Slot slot = next;
    next = Slot::Ignore;
    if (slot == Slot::Ignore) {
      // A string nothing watches costs this test alone, as it did before there were users.
      if (depth == domainsDepth) takeDomain(std::string_view(s.data(), s.size()));
      return true;
    }
    return takeString(slot, std::string_view(s.data(), s.size()), ec);
  }
  void takeDomain(std::string_view tail) {
    addDomain(part, tail);
    part.clear();
  }
  bool takeString(Slot slot, std::string_view tail, bj::error_code& ec) {
    switch (slot) {
      case Slot::Ignore: break;
      case Slot::Root:
      case Slot::Content: return fail(ec);
      case Slot::ProxyName:
      case Slot::ProxyNameAlt: {
        part.append(tail);
        std::string& field = slot == Slot::ProxyName ? out->proxyName : out->proxyNameAlt;
        field.clear();
        json::appendValidUtf8(field, part);
        part.clear();
        return true;
      }
      case Slot::User: out->loginUser.set(part, tail); break;
      case Slot::UserUser: out->user.set(part, tail); break;
      case Slot::UserToken: out->userToken.set(part, tail); break;
      case Slot::MetasToken: out->loginToken.set(part, tail); break;
      case Slot::ProxyType: out->proxyType.set(part, tail); break;
      case Slot::Subdomain: out->subdomain.set(part, tail); break;
      case Slot::ClientAddress: out->clientAddress.set(part, tail); break;
      case Slot::ClientVersion: out->clientVersion.set(part, tail); break;
      case Slot::Hostname: out->hostname.set(part, tail); break;
      default: break;  // a text where an object, a list or a number belongs: absent
    }
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    std::string_view key(s.data(), s.size());
    if (!part.empty()) {
      part.append(key);
      key = part;
    }
    next = Slot::Ignore;
    if (depth == 1) {
      if (sameLengthMatch(key, "content")) next = Slot::Content;
    } else if (depth == contentDepth) {
      // The two fields never fold onto each other: their lengths differ.
      if (sameLengthMatch(key, "proxy_name")) {
        next = Slot::ProxyName;
      } else if (sameLengthMatch(key, "proxyName")) {
        next = Slot::ProxyNameAlt;
      } else if (userFields) {
        next = contentMember(key);
      }
    } else if (userFields) {
      next = nestedMember(key);
    }
    part.clear();
    return true;
  }
  bool port(std::int64_t v) {
    if (next == Slot::RemotePort) {
      out->hasRemotePort = true;
      out->remotePort = v;
    }
    next = Slot::Ignore;
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code& ec) {
    if (next == Slot::RemotePort) return port(v);
    return scalar(false, ec);
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code& ec) {
    if (next == Slot::RemotePort) return port(v > 65535 ? 65536 : static_cast<std::int64_t>(v));
    return scalar(false, ec);
  }
  bool on_double(double, bj::string_view, bj::error_code& ec) { return scalar(false, ec); }
  bool on_bool(bool, bj::error_code& ec) { return scalar(false, ec); }
  bool on_null(bj::error_code& ec) { return scalar(true, ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// HOOK_ALLOW_FROM, set once at start; empty (anyone may call) by default, and
// then the check costs one test of `hookCallersLimited`.
bool hookCallersLimited = false;
std::vector<AddressRange> hookCallers;

bool refuseCaller(const Request& r, Response& w) {
  IPAddress peer;
  const bool known = parseIPAddress(r.remote, peer);
  if (known && inRanges(hookCallers, peer)) return false;
  const std::string who = known ? ipAddressText(peer) : (r.remote.empty() ? std::string("-") : r.remote);
  logOncePerMinute("hook", who, "refused hook call: client=" + who + " is not in HOOK_ALLOW_FROM",
                   LogLevel::Warning);
  metrics::countHookCallerRefused();
  sendStatus(w, 403, json::map({{"error", "Caller not allowed"}, {"ok", false}}));
  return true;
}

using metrics::HookOp;
using metrics::HookResult;

// The hook's replies as `send` writes them (keys in byte order, compact, a
// final newline), put together directly: they are fixed but for the reason.
void allow(Response& w) {
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body.assign("{\"reject\":false,\"unchange\":true}\n");
}

void reject(Response& w, std::string_view reason) {
  constexpr std::string_view head = "{\"reject\":true,\"reject_reason\":";
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body.assign(head);
  json::appendQuoted(w.body, reason);
  w.body.append("}\n");
}

// What the hook decided and why, for the debug line.
struct Decision {
  HookResult result = HookResult::Allowed;
  std::string name;        // the proxy name as frps sent it
  std::string_view why;    // for an allowed call: why no rule refused it
  AdmitVerdict::Reason reason;  // for a refusal: the reason frps gets
  bool usersChecked = false;
  HookText<64> user;       // the frpc user the operation names, when checked
  // A Login's client, for the activity.
  HookText<64> clientAddress;
  HookText<32> clientVersion;
  HookText<64> hostname;
};

HookResult userResult(UserDecision d) {
  switch (d) {
    case UserDecision::InvalidToken: return HookResult::InvalidToken;
    case UserDecision::Disabled: return HookResult::UserDisabled;
    case UserDecision::Expired: return HookResult::UserExpired;
    case UserDecision::NotAllowed: return HookResult::UserNotAllowed;
    case UserDecision::PortNotAllowed: return HookResult::PortNotAllowed;
    case UserDecision::DomainNotAllowed: return HookResult::DomainNotAllowed;
    case UserDecision::SubdomainNotAllowed: return HookResult::SubdomainNotAllowed;
    case UserDecision::Allow: break;
  }
  return HookResult::Allowed;
}

// The operations that name the frpc user.
bool namesUser(HookOp op) {
  return op == HookOp::Login || op == HookOp::NewProxy || op == HookOp::NewUserConn || op == HookOp::Ping ||
         op == HookOp::NewWorkConn;
}

// The user checks of an operation, from its body.
UserVerdict checkBodyUser(HookOp op, const HookBody& body, std::string_view (&domains)[HookBody::kDomains]) {
  UserAsk a;
  const bool login = op == HookOp::Login;
  const HookText<64>& user = login ? body.loginUser : body.user;
  const HookText<128>& token = login ? body.loginToken : body.userToken;
  // A name longer than any user name is never listed (nor cut to one that is).
  a.user = user.tooLong ? std::string_view(" ") : user.view();
  a.token = token.view();
  a.tokenPresent = token.present;
  a.tokenTooLong = token.tooLong;
  if (op == HookOp::NewProxy) {
    a.checkLimits = true;
    a.proxyType = body.proxyType.view();
    a.hasRemotePort = body.hasRemotePort;
    a.remotePort = body.remotePort;
    std::size_t from = 0;
    for (std::size_t i = 0; i < body.domainCount; ++i) {
      domains[i] = std::string_view(body.domainText + from, body.domainEnd[i] - from);
      from = body.domainEnd[i];
    }
    a.domains = domains;
    a.domainCount = body.domainCount;
    a.domainsOverflow = body.domainsOverflow;
    a.subdomain = body.subdomain.tooLong ? std::string_view(" ") : body.subdomain.view();
  }
  return checkUser(a);
}

void refuse(Decision& d, HookResult result, const AdmitVerdict::Reason& reason, Response& w) {
  d.result = result;
  d.reason = reason;
  reject(w, d.reason.view());
}

// The decision for a request whose operation is `op`; fills the reply. The
// user checks come first (the token, disabled, expired, users-only), then
// the name checks of the policed operations, then a NewProxy's limits.
Decision decide(const Request& r, HookOp op, bool policed, Response& w) {
  Decision d;
  HookBody body;
  const bool checkUsers = namesUser(op) && usersInForce();
  if (!decodeHookBody(r.body, body, checkUsers || op == HookOp::Login)) {
    d.result = HookResult::InvalidJSON;
    constexpr std::string_view invalid = "Invalid JSON";
    invalid.copy(d.reason.text, invalid.size());
    d.reason.size = static_cast<std::uint8_t>(invalid.size());
    reject(w, d.reason.view());
    return d;
  }
  d.name = body.proxyName.empty() ? std::move(body.proxyNameAlt) : std::move(body.proxyName);
  if (op == HookOp::Login) {
    d.user = body.loginUser;
    d.clientAddress = body.clientAddress;
    d.clientVersion = body.clientVersion;
    d.hostname = body.hostname;
  }
  UserVerdict uv;
  if (checkUsers) {
    std::string_view domains[HookBody::kDomains];
    uv = checkBodyUser(op, body, domains);
    d.usersChecked = true;
    d.user = op == HookOp::Login ? body.loginUser : body.user;
    if (uv.access != UserDecision::Allow) {
      refuse(d, userResult(uv.access), uv.reason(uv.access), w);
      return d;
    }
  }
  if (!policed) {
    d.why = "operation not policed";
  } else if (d.name.empty()) {
    d.why = "no proxy name";
  } else {
    const AdmitVerdict v = admit(d.name);
    if (v.decision != AdmitDecision::Allow) {
      refuse(d,
             v.decision == AdmitDecision::Blocked      ? HookResult::Blocked
             : v.decision == AdmitDecision::NotAllowed ? HookResult::NotAllowed
                                                       : HookResult::Expired,
             v.reason(), w);
      return d;
    }
    d.why = "no rule refuses it";
  }
  if (uv.limit != UserDecision::Allow) {
    refuse(d, userResult(uv.limit), uv.reason(uv.limit), w);
    return d;
  }
  if (d.usersChecked && uv.listed && !policed) d.why = "user admitted";
  allow(w);
  return d;
}

// "hook op="NewProxy" proxy_name="web" decision=reject reason="Proxy Blocked"":
// every text from the request quoted, so a forged name never makes a line.
// The frpc user follows the proxy name when the users were checked; the
// token never appears.
std::string decisionLine(std::string_view op, const Decision& d) {
  std::string line = "hook op=" + quote(op) + " proxy_name=" + quote(d.name);
  if (d.usersChecked) line += " user=" + quote(d.user.tooLong ? std::string_view("(too long)") : d.user.view());
  if (d.result == HookResult::Allowed) {
    line += " decision=allow reason=";
    line += quote(d.why);
  } else {
    line += " decision=reject reason=" + quote(d.reason.view());
  }
  return line;
}

}  // namespace

bool decodeHookBody(std::string_view body, HookBody& out, bool userFields) {
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // replaced by U+FFFD when a name is taken
  bj::basic_parser<HookBodyReader> p(opt);
  p.handler().out = &out;
  p.handler().userFields = userFields;
  bj::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  return !ec && p.done();
}

bool configureHookAllowFrom(std::string_view list, std::string& error) {
  std::vector<AddressRange> ranges;
  std::string bad;
  if (!parseAddressRanges(list, ranges, bad)) {
    error = "HOOK_ALLOW_FROM: not an address or CIDR range: " + bad;
    return false;
  }
  if (ranges.empty() && list.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    // "," or ", ," was meant to limit the callers and names none: refused
    // rather than taken as no limit at all.
    error = "HOOK_ALLOW_FROM names no address or CIDR range (leave it unset to allow every caller)";
    return false;
  }
  hookCallersLimited = !ranges.empty();
  hookCallers = std::move(ranges);
  return true;
}

bool initHookAllowFrom(std::string& error) { return configureHookAllowFrom(getEnv("HOOK_ALLOW_FROM"), error); }

bool refuseHookCaller(const Request& r, Response& w) { return hookCallersLimited && refuseCaller(r, w); }

void handleHook(const Request& r, Response& w) {
  if (refuseHookCaller(r, w)) return;
  const auto start = std::chrono::steady_clock::now();
  std::string op = r.queryParam("op");
  const HookOp kind = metrics::hookOpNamed(op);
  const bool policed = kind == HookOp::NewProxy || kind == HookOp::NewUserConn;
  const Decision d = decide(r, kind, policed, w);
  const auto took = std::chrono::steady_clock::now() - start;
  metrics::countHookDecision(kind, d.result,
                             static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count()));
  // Every refusal the metrics count is in the series: a body that is not JSON
  // is refused whatever the operation.
  if (policed || d.result == HookResult::InvalidJSON) activity::record(kind, d.result, d.name);
  if (d.result == HookResult::UserExpired && !d.user.tooLong) activity::recordUserExpired(d.user.view());
  if (kind == HookOp::Login && !d.user.tooLong) {
    activity::recordLogin(d.user.view(), d.result, d.clientAddress.view(), d.clientVersion.view(), d.hostname.view());
  }
  if (debugLog) debugLine(decisionLine(op, d));
}

}  // namespace orvane
