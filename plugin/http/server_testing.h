// Test hooks of the server: the pieces of connection set-up that tests check
// without a socket.
#pragma once

#include <sys/socket.h>

#include <string>

namespace orvane {

// The text of a peer address as accept4 returned it, as the request's
// `remote` carries it.
void peerAddressText(const sockaddr_storage& peer, socklen_t len, std::string& out);

}  // namespace orvane
