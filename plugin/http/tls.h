// The listener's own TLS: the certificate and key it serves (loaded at start,
// replaced at SIGHUP only when the new pair loads), and one connection's TLS
// over its non-blocking socket. A session moves bytes the way recv and send
// do and never waits: it says what the socket must become (readable or
// writable) before the call can go on, and the connection waits for that in
// its own event loop. The HTTP protocol above it is the same as in plain.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

typedef struct ssl_st SSL;

namespace orvane::tls {

// Loads a certificate (PEM, the chain after it allowed) and its private key
// (PEM, not encrypted) and makes them the pair new connections get: TLS 1.2
// and 1.3 only. False with the reason when a file cannot be read or the two
// do not make a pair; the pair in use then stays.
bool load(const std::string& certFile, const std::string& keyFile, std::string& error);
// True once a pair has been loaded: every connection of the listener is TLS.
bool enabled();
// The certificate file given to load().
const std::string& certFile();
// Loads the files of the first load() again (SIGHUP) and logs the outcome; a
// broken pair keeps the one in use.
void reload();

// Results of Session::read and Session::write besides a byte count.
inline constexpr ssize_t kWantRead = -1;   // call again once the socket is readable
inline constexpr ssize_t kWantWrite = -2;  // call again once the socket is writable
inline constexpr ssize_t kFailed = -3;     // a protocol or socket error: close

class Session {
 public:
  Session() = default;
  ~Session() { end(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the server side of a handshake over `fd` (non-blocking) with the
  // current pair. False when no session could be made.
  bool start(int fd);
  bool active() const { return ssl_ != nullptr; }
  // True while the handshake has not completed.
  bool handshaking() const;
  // As recv: the bytes read (the handshake runs first), 0 when the peer has
  // closed, or kWantRead, kWantWrite, kFailed.
  ssize_t read(char* p, std::size_t n);
  // As send: the bytes taken (at least one record's worth), or kWantRead,
  // kWantWrite, kFailed.
  ssize_t write(const char* p, std::size_t n);
  // True when the last read left nothing behind, neither on the socket nor
  // decrypted or undecrypted in the session: a further read would only wait.
  bool drained() const;
  // True when the client spoke plain HTTP to the TLS port (after kFailed).
  bool plainRequest() const { return plain_; }
  // Sends close_notify when the socket takes it at once, then frees the
  // session. Safe to call on an inactive session.
  void end();

  // For the socket layer under the session.
  int fd() const { return fd_; }
  void socketRead(bool shortRead) { shortRead_ = shortRead; }

 private:
  ssize_t failure(int ret);

  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool shortRead_ = false;  // the socket's last read got less than asked
  bool plain_ = false;
  bool broken_ = false;     // a fatal error: no close_notify
};

}  // namespace orvane::tls
