// HTTPS and proxies in the download client: proxy selection rules, certificate verdicts
// against nginx with good and bad certificates, redirects between http and https, and
// transfers through a real tinyproxy (absolute-form requests, CONNECT tunnels, credentials).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "download_nocurl.h"
#include "proxy.h"
#include "test_util.h"
#include "tls_fixtures.h"
#include "transport.h"

using testutil::NginxServer;
using testutil::ServerCert;
using testutil::TempDir;
using testutil::TestPki;
using testutil::TinyProxy;

namespace {

const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

EnvLookup TableEnv(const std::map<std::string, std::string>& table) {
  return [table](const char* name) -> const char* {
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second.c_str();
  };
}

const EnvLookup kNoEnv = TableEnv({});

TEST(ProxyRules, NoProxyList) {
  const struct {
    const char* list;
    const char* host;
    bool exempt;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", true},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "Www.Example.COM", true},
      {" a.test , b.test ", "x.b.test", true},
      {"a.test,,b.test", "c.test", false},
      {"*", "anything.at.all", true},
      {"*.test", "x.test", false},  // "*" counts only alone
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", true},  // suffix rule, as curl
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
  }
}

TEST(ProxyRules, Selection) {
  NetOptions none;
  NetOptions given;
  given.proxy_given = true;
  given.proxy = "http://opt:1";
  NetOptions given_empty;
  given_empty.proxy_given = true;
  NetOptions noproxy_opt;
  noproxy_opt.noproxy_given = true;
  noproxy_opt.noproxy = "opt.test";
  const struct {
    const NetOptions* options;
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    const char* expected;
  } cases[] = {
      {&none, {}, "http", "h.test", ""},
      {&none, {{"http_proxy", "p:1"}}, "http", "h.test", "p:1"},
      {&none, {{"HTTP_PROXY", "p:1"}}, "http", "h.test", ""},  // never read
      {&none, {{"http_proxy", "p:1"}}, "https", "h.test", ""},
      {&none, {{"https_proxy", "s:1"}}, "https", "h.test", "s:1"},
      {&none, {{"HTTPS_PROXY", "S:1"}}, "https", "h.test", "S:1"},
      {&none, {{"https_proxy", "s:1"}, {"HTTPS_PROXY", "S:1"}}, "https", "h.test", "s:1"},
      {&none, {{"https_proxy", "s:1"}, {"no_proxy", "h.test"}}, "https", "h.test", ""},
      {&none, {{"https_proxy", "s:1"}, {"NO_PROXY", "*"}}, "https", "h.test", ""},
      {&none, {{"https_proxy", "s:1"}, {"no_proxy", "other"}}, "https", "h.test", "s:1"},
      {&given, {{"http_proxy", "p:1"}}, "http", "h.test", "http://opt:1"},
      {&given, {}, "https", "h.test", "http://opt:1"},
      {&given, {{"no_proxy", "h.test"}}, "https", "h.test", ""},
      {&given_empty, {{"http_proxy", "p:1"}}, "http", "h.test", ""},
      {&noproxy_opt, {{"http_proxy", "p:1"}, {"no_proxy", "h.test"}}, "http", "h.test", "p:1"},
      {&noproxy_opt, {{"http_proxy", "p:1"}}, "http", "x.opt.test", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseProxy(*c.options, c.scheme, c.host, TableEnv(c.env)), c.expected)
        << c.scheme << "://" << c.host << " with " << c.env.size() << " variables";
  }
}

TEST(ProxyRules, ProxyAddresses) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool credentials;
    const char* user;
    const char* password;
  } cases[] = {
      {"proxy.test", true, "proxy.test", 1080, false, "", ""},
      {"http://proxy.test:3128/", true, "proxy.test", 3128, false, "", ""},
      {"HTTP://u:p@proxy.test:8080", true, "proxy.test", 8080, true, "u", "p"},
      {"http://u%40x:p%3Aq%25@h:1", true, "h", 1, true, "u@x", "p:q%"},
      {"http://user@h", true, "h", 1080, true, "user", ""},
      {"http://a:b:c@h", true, "h", 1080, true, "a", "b:c"},
      {"[::1]:8888", true, "::1", 8888, false, "", ""},
      {"https://proxy.test", false, "", 0, false, "", ""},
      {"socks5://proxy.test", false, "", 0, false, "", ""},
      {"http://", false, "", 0, false, "", ""},
      {"http://h:0", false, "", 0, false, "", ""},
      {"http://h:65536", false, "", 0, false, "", ""},
      {"http://h:-1", false, "", 0, false, "", ""},
      {"http://h:8x", false, "", 0, false, "", ""},
      {"http://h/path", false, "", 0, false, "", ""},
      {"http://h\r\nX: y", false, "", 0, false, "", ""},
  };
  for (const auto& c : cases) {
    ProxyAddress address;
    std::string error;
    ASSERT_EQ(ParseProxyAddress(c.text, &address, &error), c.ok) << c.text << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(address.host, c.host) << c.text;
    EXPECT_EQ(address.port, c.port) << c.text;
    EXPECT_EQ(address.has_credentials, c.credentials) << c.text;
    EXPECT_EQ(address.user, c.user) << c.text;
    EXPECT_EQ(address.password, c.password) << c.text;
  }
  EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(Authority("::1", 443), "[::1]:443");
  EXPECT_EQ(Authority("h.test", 80), "h.test:80");
}

// One certificate authority for the whole suite (making keys costs time).
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    ASSERT_TRUE(testutil::WriteFile(www_.Sub("data.bin"), Body()));
  }
  static std::string Body() { return std::string(100000, 'x') + "end"; }
  std::unique_ptr<NginxServer> Tls(ServerCert which, const std::string& conf = "") {
    std::unique_ptr<NginxServer> server(
        new NginxServer(www_.path(), conf, pki_->CertFile(which), pki_->KeyFile(which)));
    EXPECT_TRUE(server->ok()) << server->error();
    return server;
  }
  std::unique_ptr<NginxServer> Plain(const std::string& conf = "") {
    std::unique_ptr<NginxServer> server(new NginxServer(www_.path(), conf));
    EXPECT_TRUE(server->ok()) << server->error();
    return server;
  }
  NetOptions Trusting() const {
    NetOptions options;
    options.ca_file = pki_->CaFile();
    return options;
  }
  // Downloads url into a fresh file; the error code (0 on success), the body in *body and the
  // detailed error text in *detail.
  int Fetch(const std::string& url, const NetOptions& options, std::string* body,
            std::string* detail = nullptr, const EnvLookup& env = kNoEnv) {
    OrvexDownloadNoCurl client(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    client.SetFollowRedirects(true);
    client.SetNetOptions(options, env);
    std::string path = out_.Sub("out" + std::to_string(++fetches_));
    client.DownloadToFile(path.c_str());
    *body = testutil::ReadFileOr(path);
    if (detail) *detail = client.GetErrorDetail();
    return client.GetError();
  }

  static TestPki* pki_;
  TempDir www_;
  TempDir out_;
  int fetches_ = 0;
};

TestPki* HttpsTest::pki_ = nullptr;

TEST_F(HttpsTest, CertificateVerdicts) {
  enum Trust { kCaFile, kCaDir, kSystem, kMissingFile };
  const struct {
    const char* name;
    ServerCert cert;
    Trust trust;
    const char* host;
    int expected;
    const char* reason;  // in the detailed text
  } cases[] = {
      {"good, CA file", ServerCert::kGood, kCaFile, "127.0.0.1", ODL_ERROR_NONE, ""},
      {"good, by name", ServerCert::kGood, kCaFile, "localhost", ODL_ERROR_NONE, ""},
      {"good, CA directory", ServerCert::kGood, kCaDir, "127.0.0.1", ODL_ERROR_NONE, ""},
      {"good, system store", ServerCert::kGood, kSystem, "127.0.0.1", ODL_ERROR_TLS_UNTRUSTED,
       "is not trusted"},
      {"expired", ServerCert::kExpired, kCaFile, "127.0.0.1", ODL_ERROR_TLS_EXPIRED,
       "certificate has expired"},
      {"other name", ServerCert::kOtherName, kCaFile, "127.0.0.1", ODL_ERROR_TLS_NAME,
       "IP address mismatch"},
      {"other name, by name", ServerCert::kOtherName, kCaFile, "localhost", ODL_ERROR_TLS_NAME,
       "hostname mismatch"},
      {"unknown CA", ServerCert::kUnknownCa, kCaFile, "127.0.0.1", ODL_ERROR_TLS_UNTRUSTED,
       "is not trusted"},
      {"trust file missing", ServerCert::kGood, kMissingFile, "127.0.0.1",
       ODL_ERROR_TLS_TRUST_STORE, "no-such-ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NginxServer> server = Tls(c.cert);
    NetOptions options;
    if (c.trust == kCaFile) options.ca_file = pki_->CaFile();
    if (c.trust == kCaDir) options.ca_path = pki_->CaDir();
    if (c.trust == kMissingFile) options.ca_file = out_.Sub("no-such-ca.pem");
    std::string url =
        "https://" + std::string(c.host) + ":" + std::to_string(server->port()) + "/data.bin";
    std::string body, detail;
    EXPECT_EQ(Fetch(url, options, &body, &detail), c.expected) << detail;
    if (c.expected == ODL_ERROR_NONE) {
      EXPECT_EQ(body, Body());
      EXPECT_NE(server->AccessLog().find("GET /data.bin"), std::string::npos);
      continue;
    }
    EXPECT_EQ(body, "");
    EXPECT_EQ(server->AccessLog(), "") << "a request went to a server that was not trusted";
    EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    if (c.expected != ODL_ERROR_TLS_TRUST_STORE) {
      EXPECT_NE(detail.find(c.host), std::string::npos) << detail;
    }
  }
}

// A server with a certificate per name (openssl s_server: another name by default, the good one
// for "localhost") shows the good one only when the client names the host in its hello.
TEST_F(HttpsTest, ServerNameIndication) {
  int port = testutil::FreePort();
  testutil::PeerProcess server;
  ASSERT_TRUE(server.Start(
      {testutil::FindProgram("openssl"), "s_server", "-accept", std::to_string(port), "-cert",
       pki_->CertFile(ServerCert::kOtherName), "-key", pki_->KeyFile(ServerCert::kOtherName),
       "-servername", "localhost", "-cert2", pki_->CertFile(ServerCert::kGood), "-key2",
       pki_->KeyFile(ServerCert::kGood), "-www"},
      "", out_.Sub("s_server.log")));
  ASSERT_TRUE(testutil::WaitForPort(port, 60000)) << server.Output();
  std::string body, detail;
  EXPECT_EQ(Fetch("https://localhost:" + std::to_string(port) + "/", Trusting(), &body, &detail),
            ODL_ERROR_NONE)
      << detail;
  EXPECT_NE(body.find("<HTML>"), std::string::npos) << body;
  server.Stop();
}

TEST_F(HttpsTest, PlainServerBehindAnHttpsAddress) {
  std::unique_ptr<NginxServer> plain = Plain();
  std::string body, detail;
  EXPECT_EQ(Fetch("https://127.0.0.1:" + std::to_string(plain->port()) + "/data.bin", Trusting(),
                  &body, &detail),
            ODL_ERROR_TLS_HANDSHAKE);
  EXPECT_NE(detail.find("TLS handshake with 127.0.0.1 failed"), std::string::npos) << detail;
  EXPECT_EQ(body, "");
}

TEST_F(HttpsTest, RedirectsKeepOrGainEncryption) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  std::string to_secure = "https://127.0.0.1:" + std::to_string(secure->port()) + "/data.bin";
  std::unique_ptr<NginxServer> plain = Plain("location = /up { return 302 " + to_secure + "; }");
  std::unique_ptr<NginxServer> downgrading =
      Tls(ServerCert::kGood, "location = /down { return 302 " + plain->Url("/data.bin") + "; }\n" +
                                 "location = /across { return 302 " + to_secure + "; }");
  std::string body, detail;
  EXPECT_EQ(Fetch(plain->Url("/up"), Trusting(), &body), ODL_ERROR_NONE);
  EXPECT_EQ(body, Body());
  EXPECT_EQ(Fetch(downgrading->Url("/across"), Trusting(), &body), ODL_ERROR_NONE);
  EXPECT_EQ(body, Body());

  EXPECT_EQ(Fetch(downgrading->Url("/down"), Trusting(), &body, &detail),
            ODL_ERROR_INSECURE_REDIRECT);
  EXPECT_EQ(body, "");
  EXPECT_NE(detail.find(plain->Url("/data.bin")), std::string::npos) << detail;
  EXPECT_EQ(plain->AccessLog().find("/data.bin"), std::string::npos) << plain->AccessLog();
}

TEST_F(HttpsTest, ThroughAProxy) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  std::unique_ptr<NginxServer> plain = Plain();
  for (bool with_credentials : {false, true}) {
    SCOPED_TRACE(with_credentials ? "proxy with credentials" : "open proxy");
    TinyProxy proxy(with_credentials ? "alice" : "", with_credentials ? "s3cret" : "");
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    NetOptions options = Trusting();
    options.proxy_given = true;
    options.proxy = proxy.Url();
    std::string body, detail;
    ASSERT_EQ(Fetch(plain->Url("/data.bin"), options, &body, &detail), ODL_ERROR_NONE) << detail;
    EXPECT_EQ(body, Body());
    ASSERT_EQ(Fetch(secure->Url("/data.bin"), options, &body, &detail), ODL_ERROR_NONE) << detail;
    EXPECT_EQ(body, Body());

    std::string requests = proxy.Requests();
    EXPECT_NE(requests.find("GET " + plain->Url("/data.bin") + " HTTP/1.0"), std::string::npos)
        << requests;
    EXPECT_NE(requests.find("CONNECT 127.0.0.1:" + std::to_string(secure->port())),
              std::string::npos)
        << requests;
    // The origins saw the requests, and never the proxy's credentials.
    for (NginxServer* origin : {plain.get(), secure.get()}) {
      std::string log = origin->HeaderLog();
      EXPECT_NE(log.find("\"GET /data.bin HTTP/1"), std::string::npos) << log;
      EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
    }
  }
}

TEST_F(HttpsTest, ProxyRefusals) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  std::unique_ptr<NginxServer> plain = Plain();
  TinyProxy proxy("alice", "s3cret");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const struct {
    const char* name;
    std::string proxy;
    std::string url;
    const char* reason;
  } cases[] = {
      {"wrong password, tunnel", "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port()),
       secure->Url("/data.bin"), "wants credentials"},
      {"no credentials, tunnel", "http://127.0.0.1:" + std::to_string(proxy.port()),
       secure->Url("/data.bin"), "407"},
      {"unusable proxy address", "socks5://127.0.0.1:1", secure->Url("/data.bin"), "only http://"},
      {"proxy not listening", "http://127.0.0.1:" + std::to_string(testutil::FreePort()),
       plain->Url("/data.bin"), "Proxy 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetOptions options = Trusting();
    options.proxy_given = true;
    options.proxy = c.proxy;
    std::string body, detail;
    int code = Fetch(c.url, options, &body, &detail);
    EXPECT_TRUE(code == ODL_ERROR_PROXY || code == ODL_ERROR_CONNECT) << code << " " << detail;
    EXPECT_EQ(body, "");
    if (code == ODL_ERROR_PROXY) {
      EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
    }
  }
  // A plain request with the wrong password reaches the proxy, which answers 407 itself.
  NetOptions options = Trusting();
  options.proxy_given = true;
  options.proxy = "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port());
  std::string body;
  EXPECT_NE(Fetch(plain->Url("/data.bin"), options, &body), ODL_ERROR_NONE);
  EXPECT_EQ(secure->AccessLog(), "");
  EXPECT_EQ(plain->AccessLog(), "");
}

TEST_F(HttpsTest, EnvironmentProxiesAndExemptions) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  std::unique_ptr<NginxServer> plain = Plain();
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  std::string dead = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool secure_url;
    bool proxied;
  } cases[] = {
      {"https_proxy", {{"https_proxy", proxy.Url()}}, true, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.Url()}}, true, true},
      {"http_proxy", {{"http_proxy", proxy.Url()}}, false, true},
      {"HTTP_PROXY ignored", {{"HTTP_PROXY", dead}}, false, false},
      {"no_proxy bypass",
       {{"https_proxy", dead}, {"no_proxy", "localhost,127.0.0.1"}},
       true,
       false},
      {"NO_PROXY everything", {{"http_proxy", dead}, {"NO_PROXY", "*"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = proxy.Requests();
    NginxServer* origin = c.secure_url ? secure.get() : plain.get();
    std::string body, detail;
    ASSERT_EQ(Fetch(origin->Url("/data.bin"), Trusting(), &body, &detail, TableEnv(c.env)),
              ODL_ERROR_NONE)
        << detail;
    EXPECT_EQ(body, Body());
    EXPECT_EQ(proxy.Requests() != before, c.proxied) << proxy.Requests();
  }
}

// Opens a TCP connection to 127.0.0.1:port and sends text; -1 on failure.
int DawdlingClient(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

TEST_F(HttpsTest, BuiltinServerServesOthersWhileClientsDawdle) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TempDir run;
    std::vector<std::string> argv = {testutil::BinPath("updater-publish"),
                                     "serve",
                                     www_.path(),
                                     "--port",
                                     "0",
                                     "--port-file",
                                     run.Sub("port")};
    if (tls) {
      argv.insert(argv.end(), {"--tls-cert", pki_->CertFile(ServerCert::kGood), "--tls-key",
                               pki_->KeyFile(ServerCert::kGood)});
    }
    testutil::PeerProcess server;
    ASSERT_TRUE(server.Start(argv, "", run.Sub("log")));
    ASSERT_TRUE(server.WaitForOutput(tls ? "on https://" : "on http://", 60000)) << server.Output();
    // The port is in the announcement ("Serving SITE on http://127.0.0.1:PORT/ ..."), which
    // comes before the port file is written.
    std::string said = server.Output();
    size_t colon = said.find(':', said.find("://127.0.0.1") + 3);
    int port = atoi(said.c_str() + colon + 1);
    ASSERT_GT(port, 0) << said;
    // A client that connects and sends nothing, and one that sends a request head a byte at a
    // time for as long as the fetch below runs (at most two minutes). A server that served
    // one connection after the other could answer the fetch only after the dribbling ended.
    int silent = DawdlingClient(port, "");
    int dribbling = DawdlingClient(port, "GET /data.bin HTT");
    ASSERT_GE(silent, 0);
    ASSERT_GE(dribbling, 0);
    std::atomic<bool> fetched{false};
    std::atomic<bool> gave_up{false};
    std::thread dribbler([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!fetched) {
        if (std::chrono::steady_clock::now() > until) {
          gave_up = true;
          return;
        }
        if (write(dribbling, "P", 1) != 1) {
          // The server dropped the slow client: it waits no longer, and nor do we.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/data.bin";
    std::string body, detail;
    EXPECT_EQ(Fetch(url, Trusting(), &body, &detail), ODL_ERROR_NONE) << detail;
    fetched = true;
    dribbler.join();
    EXPECT_FALSE(gave_up) << "the fetch waited for the dribbling client";
    EXPECT_EQ(body, Body());
    close(silent);
    close(dribbling);
    server.Stop();
  }
}

TEST_F(HttpsTest, BuiltinServerRefusesUnusableCertificates) {
  const struct {
    std::vector<std::string> options;
    int code;
    const char* message;
  } cases[] = {
      {{"--tls-cert", pki_->CertFile(ServerCert::kGood)}, 2, "go together"},
      {{"--tls-cert", pki_->CertFile(ServerCert::kGood), "--tls-key",
        pki_->KeyFile(ServerCert::kOtherName)},
       1,
       "Private Key"},
      {{"--tls-cert", www_.Sub("none.pem"), "--tls-key", pki_->KeyFile(ServerCert::kGood)},
       1,
       "none.pem"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testutil::BinPath("updater-publish"), "serve", www_.path(),
                                     "--port", "0"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    std::string out;
    EXPECT_EQ(testutil::RunProgram(argv, &out), c.code) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

// The updater itself over https: a full install, then an update through a proxy (--proxy),
// whose log shows the tunnel; without the CA the server is refused.
TEST_F(HttpsTest, UpdaterInstallsAndUpdatesOverHttps) {
  TempDir site, install, work;
  std::unique_ptr<NginxServer> server(new NginxServer(
      site.path(), "", pki_->CertFile(ServerCert::kGood), pki_->KeyFile(ServerCert::kGood)));
  ASSERT_TRUE(server->ok()) << server->error();
  std::string origin = "https://localhost:" + std::to_string(server->port());
  // The second release is signed, and the updater then checks the signature it fetches too.
  std::string out;
  ASSERT_EQ(testutil::RunProgram({testutil::BinPath("updater-publish"), "keygen", "--secret-key",
                                  work.Sub("vendor.key"), "--public-key", work.Sub("vendor.pub")},
                                 &out),
            0)
      << out;
  auto publish = [&](const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> argv = {testutil::BinPath("updater-publish"),
                                     "publish",
                                     testutil::SourcePath("examples/vantorex-" + version),
                                     site.path(),
                                     "--site-url",
                                     origin + "/",
                                     "--groups",
                                     testutil::SourcePath("examples/vantorex.groups.ini"),
                                     "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testutil::RunProgram(argv, &out);
  };

  auto update = [&](std::vector<std::string> extra, std::string* out) {
    std::vector<std::string> argv = {testutil::BinPath("updater"),
                                     "--server",
                                     origin,
                                     "-d",
                                     install.path(),
                                     "--ca-file",
                                     pki_->CaFile()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testutil::RunProgram(argv, out, nullptr, work.path());
  };
  auto same_as_release = [&](const std::string& version, const std::string& name) {
    return testutil::ReadFileOr(install.Sub(name), "(missing)") ==
           testutil::ReadFileOr(testutil::SourcePath("examples/vantorex-" + version + "/" + name));
  };
  ASSERT_EQ(publish("1.0", {}), 0) << out;
  ASSERT_EQ(update({}, &out), 0) << out;
  EXPECT_NE(out.find("Update Complete!"), std::string::npos) << out;
  EXPECT_TRUE(same_as_release("1.0", "vantorex"));
  EXPECT_TRUE(same_as_release("1.0", "docs/plugins.txt"));

  TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  ASSERT_EQ(publish("1.1", {"--sign-key", work.Sub("vendor.key")}), 0) << out;
  ASSERT_EQ(update({"--proxy", proxy.Url(), "--trusted-key", work.Sub("vendor.pub")}, &out), 0)
      << out;
  EXPECT_TRUE(same_as_release("1.1", "vantorex"));
  EXPECT_TRUE(same_as_release("1.1", "plugins/fun/8ball.plugin"));
  EXPECT_FALSE(testutil::FileExists(install.Sub("docs/plugins.txt")));
  EXPECT_NE(proxy.Requests().find("CONNECT localhost:" + std::to_string(server->port())),
            std::string::npos)
      << proxy.Requests();

  // Without the CA the same server is refused before any request reaches it.
  std::string requests_before = server->AccessLog();
  std::vector<std::string> argv = {testutil::BinPath("updater"), "--server", origin, "-d",
                                   install.path()};
  EXPECT_EQ(testutil::RunProgram(argv, &out, nullptr, work.path()), 1);
  EXPECT_NE(out.find("The certificate of localhost is not trusted"), std::string::npos) << out;
  EXPECT_EQ(server->AccessLog(), requests_before);
}

// The transport over the same connector: https, the refused downgrade, proxies, and
// certificate failures that are final (no retry).
TEST_F(HttpsTest, TransportThroughTheConnector) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  std::unique_ptr<NginxServer> plain = Plain();
  std::unique_ptr<NginxServer> expired = Tls(ServerCert::kExpired);
  std::unique_ptr<NginxServer> downgrading =
      Tls(ServerCert::kGood, "location = /down { return 302 " + plain->Url("/data.bin") + "; }");
  TinyProxy proxy("bob", "pw");
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  NetOptions proxied = Trusting();
  proxied.proxy_given = true;
  proxied.proxy = proxy.Url();
  const struct {
    const char* name;
    NetOptions options;
    std::string url;
    TransferFailure failure;
    int code;
  } cases[] = {
      {"https", Trusting(), secure->Url("/data.bin"), TransferFailure::kNone, ODL_ERROR_NONE},
      {"https via proxy", proxied, secure->Url("/data.bin"), TransferFailure::kNone,
       ODL_ERROR_NONE},
      {"http via proxy", proxied, plain->Url("/data.bin"), TransferFailure::kNone, ODL_ERROR_NONE},
      {"downgrade", Trusting(), downgrading->Url("/down"), TransferFailure::kInsecureRedirect,
       ODL_ERROR_INSECURE_REDIRECT},
      {"expired", Trusting(), expired->Url("/data.bin"), TransferFailure::kTls,
       ODL_ERROR_TLS_EXPIRED},
      {"untrusted", NetOptions(), secure->Url("/data.bin"), TransferFailure::kTls,
       ODL_ERROR_TLS_UNTRUSTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetConnector connector(c.options, kNoEnv);
    TransportSettings settings;
    settings.retries = 2;
    Transport transport(settings, &connector);
    int retries = 0;
    transport.SetRetryMessage([&](const std::string&) { retries++; });
    TransferRequest request;
    request.url = c.url;
    StringSink sink;
    TransferError error;
    bool ok = transport.Fetch(request, &sink, &error);
    EXPECT_EQ(ok, c.failure == TransferFailure::kNone) << error.text;
    EXPECT_EQ(error.failure, c.failure) << error.text;
    EXPECT_EQ(error.DownloadCode(), c.code) << error.text;
    EXPECT_EQ(retries, 0);
    EXPECT_EQ(sink.data(), ok ? Body() : "");
  }
  std::string requests = proxy.Requests();
  EXPECT_NE(requests.find("GET " + plain->Url("/data.bin") + " HTTP/1.1"), std::string::npos)
      << requests;
  EXPECT_NE(requests.find("CONNECT 127.0.0.1:" + std::to_string(secure->port())), std::string::npos)
      << requests;
  EXPECT_EQ(plain->HeaderLog().find("Basic"), std::string::npos) << plain->HeaderLog();
  // The plain server saw the proxied request only, not the refused downgrade.
  std::string plain_log = plain->AccessLog();
  EXPECT_EQ(plain_log.find("GET /data.bin"), plain_log.rfind("GET /data.bin")) << plain_log;
}

// updater-fetch takes the same trust and proxy options.
TEST_F(HttpsTest, FetchProgramOptions) {
  std::unique_ptr<NginxServer> secure = Tls(ServerCert::kGood);
  TinyProxy proxy;
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string url = secure->Url("/data.bin");
  const struct {
    std::vector<std::string> options;
    int code;
    const char* err;
    bool proxied;
  } cases[] = {
      {{"--ca-file", pki_->CaFile()}, 0, "", false},
      {{"--ca-path", pki_->CaDir()}, 0, "", false},
      {{}, 1, "The certificate of 127.0.0.1 is not trusted", false},
      {{"--ca-file", pki_->CaFile(), "--proxy", proxy.Url()}, 0, "", true},
      {{"--ca-file", pki_->CaFile(), "--proxy", proxy.Url(), "--noproxy", "127.0.0.1"},
       0,
       "",
       false},
      {{"--ca-file"}, 1, "usage: updater-fetch", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testutil::BinPath("updater-fetch")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {url, out_.Sub("fetched")});
    SCOPED_TRACE(argv.size());
    std::string before = proxy.Requests();
    std::string out, err;
    EXPECT_EQ(testutil::RunProgram(argv, &out, &err), c.code) << err;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.code == 0) {
      EXPECT_EQ(testutil::ReadFileOr(out_.Sub("fetched")), Body());
    }
    EXPECT_EQ(proxy.Requests() != before, c.proxied) << proxy.Requests();
  }
}

}  // namespace
