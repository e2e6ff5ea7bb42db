// The etcd client against a real etcd member started for the test (on free
// loopback ports, data in a temporary directory, killed at the end): base64,
// prefix ends, the range messages of gRPC, fail-over past dead and silent
// endpoints, deadlines, paging at one revision (through gRPC, or the gateway
// behind a proxy that speaks only HTTP/1.1), the watch stream, and etcd's own
// authentication and TLS.
#include "plugin/store/detail.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

// POSIX leaves the declaration of this variable to the program. It is handed to the spawn calls so
// that the children get this process's environment, PATH included.
extern char** environ;

namespace orvane::store_detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Base64, KnownValuesAndRoundTrips) {
  // The rows cover one, two and three bytes left in the last group, which end in two, one and no
  // padding signs. The last row needs an explicit length, as a plain literal would stop at its
  // zero byte.
  const std::pair<std::string, std::string> table[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff", 2), "AP8="}};
  for (const auto& [raw, enc] : table) {
    EXPECT_EQ(base64Encode(raw), enc);
    std::string back;
    ASSERT_TRUE(base64Decode(enc, back)) << enc;
    EXPECT_EQ(back, raw);
  }
  // The fixed seed gives the same bytes in each run, so a failure can be repeated. Lengths 0 to
  // 199 meet each remainder modulo 3 many times.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::string raw(n, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    std::string back;
    ASSERT_TRUE(base64Decode(base64Encode(raw), back));
    EXPECT_EQ(back, raw);
  }
  std::string out;
  EXPECT_FALSE(base64Decode("Zm9v!", out));
  // One character carries six bits, which is less than a byte, so it cannot be a whole encoding.
  EXPECT_FALSE(base64Decode("Z", out));
}

TEST(PrefixEnd, NextKeyAfterThePrefix) {
  // The last byte goes up by one, from "/" (0x2f) to "0" (0x30). A byte of 0xff cannot go up, so
  // it is dropped and the one before it is raised. When nothing is left to raise, the answer is a
  // single zero byte, which etcd takes as a range end meaning all keys from the start key on.
  EXPECT_EQ(prefixEnd("/orvane/"), "/orvane0");
  EXPECT_EQ(prefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(prefixEnd(std::string("\xff\xff", 2)), std::string(1, '\0'));
}

// Protobuf fields as etcd writes them.
std::string varint(std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set on each byte but the last. 300
  // becomes 0xac 0x02: the low seven bits are 0x2c, plus 0x80, and 300 >> 7 is 2.
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  return out + static_cast<char>(v);
}
// The tag is the field number shifted by three bits plus wire type 2, then come the length and the
// bytes. Field 1 with "/p/a" starts 0x0a 0x04.
std::string bytesField(unsigned field, std::string_view b) { return varint(field << 3 | 2) + varint(b.size()) + std::string(b); }
std::string intField(unsigned field, std::uint64_t v) { return varint(field << 3) + varint(v); }

TEST(RangeResponse, DecodesEtcdsMessage) {
  // The first number has its top bit set, so it takes the full ten bytes a varint may have. The
  // revision is field 3 of this header.
  const std::string header = intField(1, 0xbc0193a4de5b5a82ull) + intField(2, 77) + intField(3, 15627) + intField(4, 2);
  const std::string binaryKey("/p/\0\xff name", 10);
  const std::string kv1 = bytesField(1, "/p/a") + intField(2, 3) + intField(3, 4) + intField(4, 1) + bytesField(5, "31-12-2030");
  // This entry has no field 5, as protobuf leaves out an empty value; it must read back as an
  // empty string and not take the value of the entry before it.
  const std::string kv2 = bytesField(1, binaryKey) + intField(2, 5) + intField(3, 5) + intField(4, 1) + intField(6, 9);
  // Unknown fields of every wire type are passed over.
  const std::string unknown = intField(9, 1) + varint(10 << 3 | 1) + std::string(8, 'x') + varint(11 << 3 | 5) +
                              std::string(4, 'y') + bytesField(12, "z");
  const std::string msg = bytesField(1, header) + bytesField(2, kv1) + unknown + bytesField(2, kv2) + intField(3, 1) +
                          intField(4, 512);
  RangePage page;
  ASSERT_TRUE(decodeRangeResponse(msg, page));
  EXPECT_EQ(page.revision, 15627);
  EXPECT_TRUE(page.more);
  ASSERT_EQ(page.kvs.size(), 2u);
  EXPECT_EQ(page.kvs[0].key, "/p/a");
  EXPECT_EQ(page.kvs[0].value, "31-12-2030");
  EXPECT_EQ(page.kvs[1].key, binaryKey);
  EXPECT_EQ(page.kvs[1].value, "");

  // The page still holds two keys and a set more flag from the message above, so this also shows
  // that decoding clears what was there.
  ASSERT_TRUE(decodeRangeResponse("", page));  // every field at its default
  EXPECT_TRUE(page.kvs.empty());
  EXPECT_FALSE(page.more);
}

TEST(RangeResponse, RefusesBrokenMessages) {
  const std::string kv = bytesField(1, "/p/a");
  // Each row breaks one rule of the wire format. The length near 2^64 is there for bounds checks
  // that add it to a position, where the sum would wrap round to a small number. In the last two
  // rows the outer length is right and only the nested message is broken, so the failure has to
  // come up from inside.
  const std::pair<const char*, std::string> table[] = {
      {"a length past the end", varint(2 << 3 | 2) + varint(50) + kv},
      {"a length near 2^64", varint(2 << 3 | 2) + varint(~0ull - 3) + kv},
      {"a varint of eleven bytes", varint(3 << 3) + std::string(10, '\x80') + '\x01'},
      {"a varint cut at the end", varint(3 << 3) + "\x80"},
      {"a tag cut at the end", std::string("\x80")},
      {"field number 0", varint(0 << 3) + varint(1)},
      {"a group", varint(7 << 3 | 3) + varint(1)},
      {"wire type 6", varint(7 << 3 | 6) + varint(1)},
      {"a fixed64 cut short", varint(9 << 3 | 1) + "1234"},
      {"a fixed32 cut short", varint(9 << 3 | 5) + "12"},
      {"a broken key-value inside", bytesField(2, varint(1 << 3 | 2) + varint(9) + "/p/")},
      {"a broken header inside", bytesField(1, varint(3 << 3) + "\xff")},
  };
  for (const auto& [what, msg] : table) {
    RangePage page;
    EXPECT_FALSE(decodeRangeResponse(msg, page)) << what;
  }
}

TEST(RangeRequest, EncodesTheFieldsEtcdReads) {
  // key = 1, range_end = 2, limit = 3, revision = 4; a zero is left out.
  EXPECT_EQ(encodeRangeRequest("/a/", "/a0", 50000, 0),
            bytesField(1, "/a/") + bytesField(2, "/a0") + intField(3, 50000));
  // An empty range end is still written, as a field of length 0 (bytes 0x12 0x00), whereas the
  // zero limit is missing from the expected bytes.
  EXPECT_EQ(encodeRangeRequest(std::string("\0", 1), "", 0, 15627),
            bytesField(1, std::string("\0", 1)) + bytesField(2, "") + intField(4, 15627));
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel for a free one; getsockname then tells which it chose.
  // The socket is closed before the return, so the caller can bind the port, and until someone
  // does a connection to it is refused. The tests use that for a dead endpoint.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A listening socket that accepts and never answers.
struct SilentServer {
  int fd = -1;
  int port = 0;
  // There is no accept call: the kernel completes connections into the backlog by itself. A client
  // therefore connects at once and then waits for an answer, so only its own time limit gets it
  // away.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

// Runs a program to its end; its exit status.
int runProgram(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is taken by value and so stays alive and
  // writable until the program has ended.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be started or was ended by a signal gives -1, which no exit status
  // can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own directory and starts its own member by calling startEtcd, so keys,
// revisions and sign-in settings never pass from one test to another.
class RealEtcd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs; it then finds pid_ at -1 and
    // dir_ empty and does nothing.
    if (!fs::exists("/usr/bin/etcd")) GTEST_SKIP() << "etcd-server is not installed (scripts/install-deps.sh test)";
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-etcd-unit-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Starts the member; `tls` adds server and client certificates (made here).
  void startEtcd(bool tls = false) {
    const int cp = freePort(), pp = freePort();
    url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(cp);
    const std::string peer = "http://127.0.0.1:" + std::to_string(pp);
    std::vector<std::string> args = {"etcd", "--name", "u", "--data-dir", dir_ + "/d",
                                     "--listen-client-urls", url_, "--advertise-client-urls", url_,
                                     "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                                     "--initial-cluster", "u=" + peer, "--log-outputs", dir_ + "/log",
                                     "--logger", "zap"};
    EtcdOptions probe{{url_}};
    if (tls) {
      makeCertificates();
      for (std::string a : {"--cert-file=" + dir_ + "/server.pem", "--key-file=" + dir_ + "/server.key",
                            "--trusted-ca-file=" + dir_ + "/ca.pem", std::string("--client-cert-auth")}) {
        args.push_back(a);
      }
      // The values go in this order: endpoints, user, password, CA file, certificate, key. The
      // probe needs the certificate too, because the member turns away clients without one and
      // would otherwise never seem to start.
      probe = {{url_}, "", "", dir_ + "/ca.pem", dir_ + "/client.pem", dir_ + "/client.key"};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, "/usr/bin/etcd", nullptr, nullptr, argv.data(), environ), 0);
    EtcdClient c(probe);
    for (int i = 0; i < 200; ++i) {
      // "AA==" is a single zero byte, a key these tests never write. The member answers such a
      // read with an empty range, which is still a success and shows that it serves requests.
      if (c.call("/v3/kv/range", "{\"key\":\"AA==\"}", 500ms).ok) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "etcd did not start";
  }
  void makeCertificates() {
    const std::string d = dir_ + "/";
    // The CA comes first because both certificates below are signed with its key. The -nodes
    // option leaves the keys without a passphrase, so openssl does not stop to ask for one.
    ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
                          d + "ca.pem", "-days", "1", "-subj", "/CN=test-ca"}), 0);
    std::ofstream(d + "ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n";
    for (std::string who : {"server", "client"}) {
      ASSERT_EQ(runProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + who + ".key", "-out",
                            d + who + ".csr", "-subj", "/CN=" + who}), 0);
      ASSERT_EQ(runProgram({"openssl", "x509", "-req", "-in", d + who + ".csr", "-CA", d + "ca.pem", "-CAkey",
                            d + "ca.key", "-CAcreateserial", "-out", d + who + ".pem", "-days", "1", "-extfile",
                            d + "ext"}), 0);
    }
  }
  void TearDown() override {
    // The check matters beyond tidiness: kill with -1 would signal every process this user may
    // signal. The wait comes before the directory is removed, so the member no longer writes
    // there.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void put(const std::string& k, const std::string& v) {
    // A client of its own for each write keeps the state of the client under test, such as its
    // current endpoint, untouched, and lets the watch test write from a second thread.
    EtcdClient c({{url_}});
    ASSERT_TRUE(c.call("/v3/kv/txn", txnBody({}, {putOp(k, v)}), 2s).ok);
  }
  std::string dir_, url_;
  pid_t pid_ = -1;
};

TEST_F(RealEtcd, FailsOverPastDeadAndSilentMembers) {
  startEtcd();
  SilentServer silent;
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  const std::string hung = "http://127.0.0.1:" + std::to_string(silent.port);
  // The live member is last, so the call has to get past a refused connection and then a silent
  // one, all within its 4 seconds.
  EtcdClient c({{dead, hung, url_}});
  EtcdReply r = c.call("/v3/kv/txn", txnBody({}, {putOp("k", "v")}), 4s);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(c.currentEndpoint(), url_);
  // An empty etcd store is at revision 1, so the first write answers with a higher one.
  EXPECT_GT(headerRevision(r.body), 1);
}

TEST_F(RealEtcd, NothingReachableAnswersUnavailableWithinTheDeadline) {
  startEtcd();
  SilentServer silent;
  // The member runs but is left out of the list, so neither endpoint can answer.
  EtcdClient c({{"http://127.0.0.1:" + std::to_string(freePort()), "http://127.0.0.1:" + std::to_string(silent.port)}});
  const auto t0 = std::chrono::steady_clock::now();
  EtcdReply r = c.call("/v3/kv/range", "{\"key\":\"AA==\"}", 1500ms);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.unreachable);
  // The deadline is 1.5 seconds; the extra second allows for a slow machine while still catching a
  // client that gives each endpoint the full time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST_F(RealEtcd, DefiniteErrorsAreNotOutages) {
  startEtcd();
  EtcdClient c({{url_}});
  // A new store is far below revision 999999, so etcd itself refuses the read. An answer was
  // received, hence not ok but not unreachable either.
  EtcdReply r = c.call("/v3/kv/range", "{\"key\":\"AA==\",\"revision\":999999}", 2s);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.unreachable);
  EXPECT_NE(r.error.find("future revision"), std::string::npos) << r.error;
}

// Reads /p/ in pages of 10 and checks what came back: the 25 keys put before
// the read, none of those written between its pages.
void expectPagedRead(EtcdClient& c, const std::function<void(const std::string&, const std::string&)>& put) {
  std::vector<std::string> keys;
  int pages = 0;
  std::int64_t rev = 0;
  EtcdReply r = readPrefix(c, "/p/", 10, 2s, 0, rev, [&](std::vector<KeyValue>& page) {
    ++pages;
    for (auto& kv : page) keys.push_back(kv.key + "=" + kv.value);
    // This key sorts ahead of k100, so a read that began again at a newer revision would return it
    // first and fail the checks on the front key and the count.
    put("/p/k000-later", "written between pages");  // after the read's revision
  });
  ASSERT_TRUE(r.ok) << r.error;
  // The store starts at revision 1 and each of the 25 puts adds one, so the read's revision is at
  // least 26. At 10 keys a page, 25 keys come as 10, 10 and 5.
  EXPECT_GT(rev, 25);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys.front(), "/p/k100=v0");
  EXPECT_EQ(keys.back(), "/p/k124=v24");
}

TEST_F(RealEtcd, ReadsAPrefixPageByPageAtOneRevision) {
  startEtcd();
  // Counting from 100 keeps the numbers at three digits, so key order matches the order of writing
  // and the first and last keys are known.
  for (int i = 0; i < 25; ++i) put("/p/k" + std::to_string(100 + i), std::string("v") + std::to_string(i));
  put("/q/outside", "x");
  EtcdClient c({{url_}});
  expectPagedRead(c, [&](const std::string& k, const std::string& v) { put(k, v); });
  EXPECT_TRUE(c.grpcReads());

  // Keys and values are bytes, whatever they hold.
  const std::string odd("/b/\0\xff\n\"", 7), value("\xff\0v", 3);
  // The write goes through the JSON gateway and the read through gRPC, so a zero byte, 0xff, a
  // line break and a quote must survive both encodings.
  put(odd, value);
  std::vector<KeyValue> got;
  std::int64_t rev = 0;
  ASSERT_TRUE(readPrefix(c, "/b/", 10, 2s, 0, rev, [&](std::vector<KeyValue>& page) {
    got.insert(got.end(), page.begin(), page.end());
  }).ok);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, odd);
  EXPECT_EQ(got[0].value, value);

  // A revision compacted away is a definite answer, not an outage.
  EtcdReply compact = c.call("/v3/kv/compaction", "{\"revision\":" + std::to_string(rev) + "}", 2s);
  ASSERT_TRUE(compact.ok) << compact.error;
  // Revision 2 is that of the first put. The compaction just made at the newest revision has
  // discarded it, so the read cannot be served.
  EtcdReply old = readPrefix(c, "/p/", 10, 2s, 2, rev, [](std::vector<KeyValue>&) {});
  EXPECT_FALSE(old.ok);
  EXPECT_FALSE(old.unreachable);
  EXPECT_NE(old.error.find("compacted"), std::string::npos) << old.error;
}

// etcd behind nginx, which passes HTTP/1.1 only: gRPC does not get through,
// the gateway does, and the read goes on through it.
TEST_F(RealEtcd, ReadsThroughTheGatewayWhenOnlyHttp11GetsThrough) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh test)";
  startEtcd();
  for (int i = 0; i < 25; ++i) put("/p/k" + std::to_string(100 + i), std::string("v") + std::to_string(i));
  const int port = freePort();
  const std::string d = dir_ + "/nginx";
  fs::create_directories(d);
  // Running without a daemon or a master process keeps nginx in the one process spawned here, so
  // killing that pid ends all of it. The pid file, the log and the temporary paths all lie in the
  // test's directory.
  std::ofstream(d + "/nginx.conf") << (::getuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\n"
      << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\nevents { worker_connections 64; }\n"
      << "http {\n access_log off;\n client_body_temp_path " << d << "/body;\n proxy_temp_path " << d
      << "/proxy;\n fastcgi_temp_path " << d << "/fastcgi;\n uwsgi_temp_path " << d << "/uwsgi;\n scgi_temp_path " << d
      << "/scgi;\n server {\n  listen 127.0.0.1:" << port << ";\n  location / { proxy_pass " << url_
      << "; proxy_http_version 1.1; }\n }\n}\n";
  std::vector<std::string> args = {"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t nginx = -1;
  ASSERT_EQ(::posix_spawn(&nginx, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ), 0);
  // The destructor also runs when an ASSERT leaves the test early, and it runs before TearDown, so
  // nginx is gone before its directory is removed.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{nginx};
  const std::string proxied = "http://127.0.0.1:" + std::to_string(port);
  EtcdClient c({{proxied}});
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = c.call("/v3/kv/range", "{\"key\":\"AA==\"}", 500ms).ok;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << "nginx did not pass the gateway through";
  RangePage page;
  // A direct range call speaks gRPC and has no second way, so it fails here. readPrefix below
  // turns to the gateway, and grpcReads then reports false.
  EtcdReply direct = c.range("/p/", "/p0", 10, 0, 2s, page);
  EXPECT_FALSE(direct.ok);
  expectPagedRead(c, [&](const std::string& k, const std::string& v) { put(k, v); });
  EXPECT_FALSE(c.grpcReads());
}

TEST_F(RealEtcd, WatchDeliversEventsAndStopsOnRequest) {
  startEtcd();
  EtcdClient c({{url_}});
  // Both flags are shared between the writer thread and the stream's callback, so they are atomic.
  std::atomic<bool> stop{false}, created{false};
  std::vector<std::string> seen;
  std::thread writer([&] {
    // The changes go in once the watch is set up (its first message).
    while (!created && !stop) std::this_thread::sleep_for(1ms);
    put("/w/a", "1");
    put("/w/b", "2");
  });
  const std::string body = "{\"create_request\":{\"key\":\"" + base64Encode("/w/") + "\",\"range_end\":\"" +
                           base64Encode(prefixEnd("/w/")) + "\"}}";
  EtcdReply r = c.stream("/v3/watch", body, [&](const boost::json::value& msg) {
    created = true;
    const auto& res = msg.at("result").as_object();
    // The first message only confirms the watch and has no events. Later ones may bring both
    // changes together or one at a time, so the loop takes as many as there are.
    if (auto ev = res.find("events"); ev != res.end()) {
      for (auto& e : ev->value().as_array()) {
        std::string k;
        base64Decode(e.at("kv").at("key").as_string(), k);
        seen.push_back(k);
      }
    }
    if (seen.size() >= 2) stop = true;
    return true;
  }, stop, 1s);
  stop = true;  // a stream that never came up leaves the writer no wait
  // The join comes before the checks and before the locals go: the writer uses the flags by
  // reference, and destroying a thread that was not joined ends the process.
  writer.join();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(seen, (std::vector<std::string>{"/w/a", "/w/b"}));
}

TEST_F(RealEtcd, SignsInWithEtcdsOwnUsers) {
  startEtcd();
  EtcdClient admin({{url_}});
  // The order is etcd's own rule: sign-in can be switched on only once a root user with the root
  // role exists. It comes last also because admin has no password and is refused from then on.
  for (const char* step : {"/v3/auth/user/add|{\"name\":\"root\",\"password\":\"rootpw\"}",
                           "/v3/auth/user/grant|{\"user\":\"root\",\"role\":\"root\"}",
                           "/v3/auth/enable|{}"}) {
    std::string s(step);
    auto bar = s.find('|');
    EtcdReply r = admin.call(s.substr(0, bar), s.substr(bar + 1), 2s);
    ASSERT_TRUE(r.ok) << s << ": " << r.error;
  }
  EtcdClient anonymous({{url_}});
  EtcdReply refused = anonymous.call("/v3/kv/range", "{\"key\":\"AA==\"}", 2s);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.unreachable);

  EtcdClient wrong({{url_}, "root", "nope"});
  EXPECT_FALSE(wrong.call("/v3/kv/range", "{\"key\":\"AA==\"}", 2s).ok);

  EtcdClient root({{url_}, "root", "rootpw"});
  EtcdReply ok = root.call("/v3/kv/txn", txnBody({}, {putOp("/a/k", "v")}), 2s);
  EXPECT_TRUE(ok.ok) << ok.error;

  // The token goes with the reads through gRPC as well.
  std::vector<std::string> keys;
  std::int64_t rev = 0;
  EtcdReply read = readPrefix(root, "/a/", 10, 2s, 0, rev, [&](std::vector<KeyValue>& page) {
    for (auto& kv : page) keys.push_back(kv.key);
  });
  EXPECT_TRUE(read.ok) << read.error;
  EXPECT_EQ(keys, std::vector<std::string>{"/a/k"});
  EXPECT_TRUE(root.grpcReads());
  // The same refusal must come through gRPC, and it counts as an answer, not as an outage.
  EtcdReply anonymousRead = readPrefix(anonymous, "/a/", 10, 2s, 0, rev, [](std::vector<KeyValue>&) {});
  EXPECT_FALSE(anonymousRead.ok);
  EXPECT_FALSE(anonymousRead.unreachable);
}

TEST_F(RealEtcd, SpeaksTlsWithClientCertificates) {
  startEtcd(true);
  const std::string d = dir_ + "/";
  EtcdClient withCert({{url_}, "", "", d + "ca.pem", d + "client.pem", d + "client.key"});
  EtcdReply ok = withCert.call("/v3/kv/txn", txnBody({}, {putOp("/t/k", "v")}), 3s);
  EXPECT_TRUE(ok.ok) << ok.error;
  RangePage page;
  EtcdReply read = withCert.range("/t/", "/t0", 10, 0, 3s, page);  // gRPC, HTTP/2 negotiated in TLS
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(page.kvs.size(), 1u);
  EXPECT_EQ(page.kvs[0].key, "/t/k");
  // This client trusts the server but shows no certificate, which the member's --client-cert-auth
  // option does not allow.
  EtcdClient noCert({{url_}, "", "", d + "ca.pem"});
  EXPECT_FALSE(noCert.call("/v3/kv/range", "{\"key\":\"AA==\"}", 2s).ok);
  // Here the client's own certificate and key are good and only the CA file is wrong: client.pem
  // did not sign the server's certificate, so the client has to refuse the server.
  EtcdClient wrongCa({{url_}, "", "", d + "client.pem", d + "client.pem", d + "client.key"});
  EXPECT_FALSE(wrongCa.call("/v3/kv/range", "{\"key\":\"AA==\"}", 2s).ok);
}

}  // namespace
}  // namespace orvane::store_detail
