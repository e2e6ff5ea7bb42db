// The listener's TLS over OpenSSL: the context with the certificate and key
// (swapped whole at a reload, so a connection keeps the pair it started
// with), and a session whose socket layer is a small BIO of our own over the
// non-blocking socket. That layer reads with one recv as much as the session
// has room for (read-ahead) and remembers whether the socket gave less than
// asked, so the connection knows the socket is drained without a further
// recv that would only say EAGAIN, as on the plain path.
#include "plugin/http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "plugin/base/log.h"

namespace orvane::tls {

namespace {

// TLS 1.2 suites: forward secrecy and AEAD only (TLS 1.3 suites are all such).
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

struct Pair {
  std::mutex m;
  SSL_CTX* ctx = nullptr;  // the pair new sessions get
  std::string cert, key;
};

Pair& current() {
  static Pair p;
  return p;
}

std::atomic<bool> gEnabled{false};

// ---------------------------------------------------------------------------
// The socket layer under a session. Its data is the Session; BIO_CTRL_EOF
// reports the peer's end, so that a close without close_notify reads as a
// close (SSL_OP_IGNORE_UNEXPECTED_EOF), not as an error.

int socketRead(BIO* b, char* buf, std::size_t len, std::size_t* got) {
  auto* s = static_cast<Session*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *got = 0;
  for (;;) {
    ssize_t n = ::recv(s->fd(), buf, len, MSG_DONTWAIT);
    if (n > 0) {
      s->socketRead(static_cast<std::size_t>(n) < len);
      *got = static_cast<std::size_t>(n);
      return 1;
    }
    s->socketRead(true);
    if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

int socketWrite(BIO* b, const char* buf, std::size_t len, std::size_t* put) {
  auto* s = static_cast<Session*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  *put = 0;
  for (;;) {
    ssize_t n = ::send(s->fd(), buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *put = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

long socketCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane socket");
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_ctrl(m, socketCtrl);
    return m;
  }();
  return method;
}

// ---------------------------------------------------------------------------
// Loading

// An encrypted key would make OpenSSL ask for its passphrase on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The reason of the first error OpenSSL queued (the cause; later ones only
// say which step failed), and the queue emptied.
std::string sslReason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* r = first ? ERR_reason_error_string(first) : nullptr;
  return r ? r : "unknown error";
}

// Opened without blocking and looked at before OpenSSL reads it: a FIFO or a
// device named by mistake would otherwise hold the start (or a reload) for
// good, waiting for a writer.
bool readable(const char* variable, const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::string(variable) + " " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  const bool statted = ::fstat(fd, &st) == 0;
  const int statErrno = errno;
  ::close(fd);
  if (!statted) {
    error = std::string(variable) + " " + path + ": " + std::strerror(statErrno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = std::string(variable) + " " + path + ": not a regular file";
    return false;
  }
  return true;
}

SSL_CTX* makeContext(const std::string& certFile, const std::string& keyFile, std::string& error) {
  ERR_clear_error();
  if (!readable("TLS_CERT_FILE", certFile, error) || !readable("TLS_KEY_FILE", keyFile, error)) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = "cannot make a TLS context: " + sslReason();
    return nullptr;
  }
  auto fail = [&](std::string message) {
    error = std::move(message) + " (" + sslReason() + ")";
    SSL_CTX_free(ctx);
    return nullptr;
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) return fail("cannot set the TLS 1.2 cipher suites");
  // Replies are written from a buffer that may move between tries, a record
  // at a time; idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  // One TLS 1.3 ticket per handshake: frps does not resume, browsers need one.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return fail("TLS_CERT_FILE " + certFile + ": no usable certificate in PEM form");
  std::string mismatch = "TLS_KEY_FILE " + keyFile + " is not the key of the certificate in " + certFile;
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long e = ERR_peek_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) return fail(mismatch);
    return fail("TLS_KEY_FILE " + keyFile + ": no private key in PEM form that reads without a passphrase");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) return fail(mismatch);
  return ctx;
}

}  // namespace

bool load(const std::string& certFile, const std::string& keyFile, std::string& error) {
  SSL_CTX* ctx = makeContext(certFile, keyFile, error);
  if (!ctx) return false;
  SSL_CTX* old;
  {
    Pair& p = current();
    std::lock_guard lock(p.m);
    old = p.ctx;
    p.ctx = ctx;
    p.cert = certFile;
    p.key = keyFile;
  }
  // Sessions made from the old context hold their own reference to it.
  if (old) SSL_CTX_free(old);
  gEnabled.store(true, std::memory_order_relaxed);
  return true;
}

bool enabled() { return gEnabled.load(std::memory_order_relaxed); }

const std::string& certFile() { return current().cert; }

void reload() {
  if (!enabled()) return;
  std::string cert, key;
  {
    Pair& p = current();
    std::lock_guard lock(p.m);
    cert = p.cert;
    key = p.key;
  }
  std::string error;
  if (load(cert, key, error))
    logLine("SIGHUP: TLS certificate and key reloaded from " + cert + " and " + key);
  else
    logWarning("SIGHUP: TLS certificate and key not reloaded, the ones in use stay: " + error);
}

// ---------------------------------------------------------------------------
// Sessions

bool Session::start(int fd) {
  end();
  {
    Pair& p = current();
    std::lock_guard lock(p.m);
    if (!p.ctx) return false;
    ssl_ = SSL_new(p.ctx);
  }
  if (!ssl_) {
    ERR_clear_error();
    return false;
  }
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return false;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  fd_ = fd;
  shortRead_ = false;
  plain_ = broken_ = false;
  return true;
}

ssize_t Session::read(char* p, std::size_t n) {
  std::size_t got = 0;
  int r = SSL_read_ex(ssl_, p, n, &got);
  if (r == 1) return static_cast<ssize_t>(got);
  return failure(r);
}

ssize_t Session::write(const char* p, std::size_t n) {
  std::size_t put = 0;
  int r = SSL_write_ex(ssl_, p, n, &put);
  if (r == 1) return static_cast<ssize_t>(put);
  ssize_t f = failure(r);
  return f == 0 ? kFailed : f;
}

ssize_t Session::failure(int ret) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      // The socket failed (a reset); OpenSSL's queue may be empty.
      broken_ = true;
      ERR_clear_error();
      return kFailed;
    default: {
      unsigned long e = ERR_peek_error();
      plain_ = ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_HTTP_REQUEST;
      broken_ = true;
      ERR_clear_error();
      return kFailed;
    }
  }
}

bool Session::handshaking() const { return ssl_ && !SSL_is_init_finished(ssl_); }

bool Session::drained() const { return shortRead_ && !SSL_has_pending(ssl_); }

void Session::end() {
  if (!ssl_) return;
  // One try at close_notify, never a wait for it or for the peer's.
  if (!broken_ && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  fd_ = -1;
}

}  // namespace orvane::tls
