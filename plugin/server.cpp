// The HTTP server: one io_context run by one thread per core, one strand per
// connection. The connection reads a request, hands it to handleRequest, writes
// the reply and reads the next; it knows nothing of what the routes do.
// Idle keep-alive connections stay open for kIdle; once a request has begun it
// must arrive whole within kRequest. Bodies over kMaxBody get 413, malformed
// requests 400, and both close the connection.
#include <netdb.h>
#include <sched.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "plugin/server.h"

namespace orvane {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kIdle = std::chrono::minutes(5);
constexpr auto kRequest = std::chrono::seconds(30);
constexpr auto kWrite = std::chrono::seconds(30);
constexpr std::uint64_t kMaxBody = 1024 * 1024;
constexpr std::uint32_t kMaxHeader = 64 * 1024;

// Splits a request target into decoded path and raw query. False when the
// target is not a usable origin-form or absolute URI.
bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  if (target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return false;
    path = u->path();
    query = u->encoded_query();
    return true;
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return false;
  path = u->path();
  if (path.empty()) path = "/";
  query = u->encoded_query();
  return true;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket&& socket) : stream_(std::move(socket)) {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string();
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;  // the peer's address, taken once per connection

  // Waits (up to kIdle) for the first byte of the next request unless one is
  // already buffered, then reads the whole request under the kRequest limit.
  void awaitRequest() {
    if (buffer_.size() > 0) {
      readRequest();
      return;
    }
    stream_.expires_after(kIdle);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readRequest();
                            });
  }

  void readRequest() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    stream_.expires_after(kRequest);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof) return close();
    if (ec == http::error::body_limit) return replyAndClose(413, "request body too large");
    if (ec == http::error::header_limit) return replyAndClose(431, "request header fields too large");
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) return replyAndClose(400, "bad request");
      return close();
    }
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();

    Request req;
    if (!splitTarget(msg.target(), req.path, req.query)) return replyAndClose(400, "bad request");
    req.method = std::string(msg.method_string());
    req.headers.reserve(8);
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.body = std::move(msg.body());
    req.remote = remote_;
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    unsigned version = msg.version();

    auto self = shared_from_this();
    handleRequest(std::move(req), [self, keepAlive, head, version](Response&& res) {
      // Handlers may answer on a worker thread; the write goes back to the
      // connection's strand.
      net::post(self->stream_.get_executor(), [self, keepAlive, head, version, res = std::move(res)]() mutable {
        self->write(std::move(res), keepAlive, head, version);
      });
    });
  }

  void write(Response&& r, bool keepAlive, bool head, unsigned version) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(r.status));
    for (auto& h : r.headers) res->insert(h.name, h.value);
    res->keep_alive(keepAlive);
    if (head) {
      res->content_length(r.body.size());
    } else {
      res->body() = std::move(r.body);
      res->prepare_payload();
    }
    stream_.expires_after(kWrite);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->close();
      self->awaitRequest();
    });
  }

  void replyAndClose(unsigned status, const char* text) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::string(text) + "\n";
    res->prepare_payload();
    res->keep_alive(false);
    stream_.expires_after(kWrite);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc) {}

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec,
                                                                                tcp::socket socket) {
      if (ec) {
        // Out of descriptors and the like: wait a moment and go on accepting.
        self->retry_.expires_after(std::chrono::milliseconds(50));
        self->retry_.async_wait([self](beast::error_code) { self->accept(); });
        return;
      }
      beast::error_code ignore;
      socket.set_option(tcp::no_delay(true), ignore);
      std::make_shared<Connection>(std::move(socket))->start();
      self->accept();
    });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

// One I/O thread per core this process may run on (its CPU affinity), so a
// plugin pinned to one core does not time-slice two threads on it.
unsigned ioThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Port of "host:port": a decimal number up to 65535, or a TCP service name.
bool parsePort(const std::string& text, unsigned short& port) {
  if (text.empty()) return false;
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (text.size() > 5) return false;
    unsigned long v = std::stoul(text);
    if (v > 65535) return false;
    port = static_cast<unsigned short>(v);
    return true;
  }
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(text.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found) return false;
  port = ntohs(static_cast<unsigned short>(found->s_port));
  return true;
}

}  // namespace

void serve(const std::string& listenAddr) {
  size_t colon = listenAddr.find(':');
  if (colon == std::string::npos) return;
  std::string host = listenAddr.substr(0, colon);
  unsigned short port = 0;
  if (!parsePort(listenAddr.substr(colon + 1), port)) return;

  unsigned threads = ioThreads();
  net::io_context ioc(static_cast<int>(threads));
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return;
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return;
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return;

  std::make_shared<Listener>(ioc, std::move(acceptor))->accept();
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

}  // namespace orvane
