// The admission hook that frps calls at POST /handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin/http/http.h"

namespace orvane {

// A text of a hook body kept in place, without allocating: at most N bytes;
// a longer one is marked and its bytes are not kept.
template <std::size_t N>
struct HookText {
  char data[N];
  std::uint16_t size = 0;
  bool present = false;
  bool tooLong = false;
  std::string_view view() const { return {data, size}; }
  void set(std::string_view a, std::string_view b) {
    present = true;
    tooLong = a.size() + b.size() > N;
    size = 0;
    if (tooLong) return;
    a.copy(data, a.size());
    b.copy(data + a.size(), b.size());
    size = static_cast<std::uint16_t>(a.size() + b.size());
  }
};

// What the hook reads of a body: the proxy name (content.proxy_name, else
// content.proxyName), the frpc user (content.user as Login sends it, or
// content.user.user) and its token (content.metas.token at Login,
// content.user.metas.token after it), and what a NewProxy asks for.
struct HookBody {
  static constexpr std::size_t kDomains = 16;
  std::string proxyName;
  std::string proxyNameAlt;
  HookText<64> loginUser;   // content.user as a text
  HookText<64> user;        // content.user.user
  HookText<128> loginToken;  // content.metas.token
  HookText<128> userToken;   // content.user.metas.token
  HookText<16> proxyType;
  // Login: what the activity keeps of it.
  HookText<64> clientAddress;  // content.client_address
  HookText<32> clientVersion;  // content.version
  HookText<64> hostname;       // content.hostname
  HookText<63> subdomain;
  bool hasRemotePort = false;
  std::int64_t remotePort = 0;
  // custom_domains: the texts one after another, domainEnd[i] the end of
  // the i-th; more than kDomains, or more bytes than the buffer holds, set
  // domainsOverflow.
  char domainText[2048];
  std::uint16_t domainEnd[kDomains] = {};
  std::size_t domainCount = 0;
  bool domainsOverflow = false;
};
// Decoding rules of the hook body; false means "Invalid JSON". Without
// `userFields` only the proxy name is read (the user checks are off and the
// operation is not a Login), which costs what it cost before there were users.
bool decodeHookBody(std::string_view body, HookBody& out, bool userFields = true);

// Reads HOOK_ALLOW_FROM (addresses and CIDR ranges allowed to call the hook;
// unset: anyone). False (with a message) when it is malformed.
bool initHookAllowFrom(std::string& error);
bool configureHookAllowFrom(std::string_view list, std::string& error);

// Route "/handler". A caller outside HOOK_ALLOW_FROM gets 403 with a JSON
// error, which frps takes as a failed call and so refuses the operation.
void handleHook(const Request& r, Response& w);
// That refusal alone, from the request's head: true (with the 403 in `w`)
// when HOOK_ALLOW_FROM leaves the caller out.
bool refuseHookCaller(const Request& r, Response& w);

}  // namespace orvane
