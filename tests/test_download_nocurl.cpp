// Download client: address parsing and settings, HTTP against nginx and scripted servers,
// passive FTP against pyftpdlib and scripted servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "download_nocurl.h"
#include "memleak.h"
#include "pyftpd_server.h"
#include "scripted_server.h"
#include "test_util.h"

using testutil::NginxServer;
using testutil::PyFtpdOptions;
using testutil::PyFtpdServer;
using testutil::ReadFileOr;
using testutil::ScriptConn;
using testutil::ScriptedServer;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Programs that use the client ignore SIGPIPE (a peer that closes first must give an error
// code, not end the process); so does this one.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Gives tests access to the protected error code and user data.
class ProbeClient : public OrvexDownloadNoCurl {
 public:
  using OrvexDownloadNoCurl::OrvexDownloadNoCurl;
  void SetErrorCode(int32_t code) { error_ = code; }
  void* UserData() const { return user_data_; }
  DownloadProgressCallback Callback() const { return callback_; }
};

// Records every progress call; answers false from call number abort_at on (1-based).
struct ProgressLog {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  size_t abort_at = 0;
};

std::pair<uint64_t, uint64_t> Call(uint64_t received, uint64_t total) {
  return std::make_pair(received, total);
}

bool RecordProgress(uint64_t received, uint64_t total, void* user_data) {
  ProgressLog* log = static_cast<ProgressLog*>(user_data);
  log->calls.emplace_back(received, total);
  return log->abort_at == 0 || log->calls.size() < log->abort_at;
}

std::string Pattern(size_t size, unsigned seed = 1) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  return data;
}

std::string HttpResponse(const std::string& status, const std::string& headers,
                         const std::string& body) {
  return status + "\r\n" + headers + "\r\n" + body;
}

// A server that answers every request with response, as many times as connections.
ScriptedServer::Script Answer(const std::string& response) {
  return [response](ScriptConn& conn, int) {
    conn.ReadRequest();
    conn.Send(response);
  };
}

// Waits (bounded) until the server has finished n connections; returns how many it finished.
int WaitConnections(const ScriptedServer& server, int n) {
  for (int i = 0; i < 250 && server.Connections() < n; i++) usleep(20000);
  return server.Connections();
}

std::string Htpasswd(const std::string& user, const std::string& password) {
  std::string out;
  int rc = testutil::RunProgram({"/usr/bin/openssl", "passwd", "-apr1", password}, &out);
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return user + ":" + out + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, settings and errors

TEST(DownloadAddress, SplitsHostPortAndPath) {
  OrvexDownloadNoCurl a("http://host/a/b.info", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(a.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(a.GetHost(), "host");
  EXPECT_EQ(a.GetPort(), 80);
  EXPECT_STREQ(a.GetPath(), "/a/b.info");
  EXPECT_EQ(a.GetProtocol(), ODL_PROTOCOL_HTTP);

  OrvexDownloadNoCurl b("HTTP://host:8080/x?y=1", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(b.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(b.GetHost(), "host");
  EXPECT_EQ(b.GetPort(), 8080);
  EXPECT_STREQ(b.GetPath(), "/x?y=1");

  // A colon after the host start only counts before the path.
  OrvexDownloadNoCurl c("http://h/p:99", nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(c.GetHost(), "h");
  EXPECT_EQ(c.GetPort(), 80);
  EXPECT_STREQ(c.GetPath(), "/p:99");

  // Not checked until connecting: empty host, port that is not a number.
  OrvexDownloadNoCurl d("http://:abc/", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(d.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(d.GetHost(), "");
  EXPECT_EQ(d.GetPort(), 0);
  EXPECT_STREQ(d.GetPath(), "/");
}

TEST(DownloadAddress, RejectsOtherSchemesAndMissingParts) {
  const std::pair<const char*, int> cases[] = {
      {"ftp://host/file", ODL_ERROR_INVALID_URL},
      {"gopher://host/file", ODL_ERROR_INVALID_URL},
      {"httpx://host/file", ODL_ERROR_INVALID_URL},
      {"no-slash-at-all", ODL_ERROR_INVALID_PROTOCOL},
      {"http:", ODL_ERROR_INVALID_PROTOCOL},
      {"http://host", ODL_ERROR_INVALID_URL},
      {"http:/", ODL_ERROR_INVALID_URL},
      {"http:/x", ODL_ERROR_INVALID_URL},
      {"xhttp://host/", ODL_ERROR_INVALID_URL},
      {"/just/a/path", ODL_ERROR_INVALID_URL},
  };
  for (const auto& c : cases) {
    OrvexDownloadNoCurl client(c.first, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(client.GetError(), c.second) << c.first;
  }
  OrvexDownloadNoCurl null_url(nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(null_url.GetError(), ODL_ERROR_NONE);
}

TEST(DownloadAddress, RefusesControlCharactersEverywhere) {
  const char* urls[] = {"http://host/a\r\nX-Evil: 1", "http://ho\tst/a", "http://host/a\x7f",
                        "http://host\n/a"};
  for (const char* url : urls) {
    OrvexDownloadNoCurl client(url, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_URL) << url;
  }
  OrvexDownloadNoCurl user("http://host/a", nullptr, "me\r\n", "pw", nullptr);
  EXPECT_EQ(user.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl password("http://host/a", nullptr, "me", "p\x01w", nullptr);
  EXPECT_EQ(password.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl ftp_path(ODL_PROTOCOL_FTP, "host", 21, "a\r\nDELE b", nullptr, nullptr,
                               nullptr, nullptr);
  EXPECT_EQ(ftp_path.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl ftp_user(ODL_PROTOCOL_FTP, "host", 21, "/a", nullptr, "x\nQUIT", nullptr,
                               nullptr);
  EXPECT_EQ(ftp_user.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl ftp_host(ODL_PROTOCOL_FTP, "ho\rst", 21, "/a", nullptr, nullptr, nullptr,
                               nullptr);
  EXPECT_EQ(ftp_host.GetError(), ODL_ERROR_INVALID_URL);
  // Bytes above 0x7F are not control characters.
  OrvexDownloadNoCurl high("http://host/\xc3\xa9", nullptr, "\xc3\xa9", nullptr, nullptr);
  EXPECT_EQ(high.GetError(), ODL_ERROR_NONE);
}

TEST(DownloadAddress, RefusesTextsLongerThanTheirFields) {
  std::string host127(127, 'h'), host128(128, 'h');
  std::string path511 = "/" + std::string(510, 'p'), path512 = "/" + std::string(511, 'p');
  OrvexDownloadNoCurl fits(("http://" + host127 + ":81" + path511).c_str(), nullptr,
                           std::string(127, 'u').c_str(), std::string(127, 'w').c_str(), nullptr);
  EXPECT_EQ(fits.GetError(), ODL_ERROR_NONE);
  EXPECT_EQ(std::string(fits.GetHost()), host127);
  EXPECT_EQ(std::string(fits.GetPath()), path511);
  EXPECT_EQ(fits.GetPort(), 81);

  OrvexDownloadNoCurl long_host(("http://" + host128 + "/a").c_str(), nullptr, nullptr, nullptr,
                                nullptr);
  EXPECT_EQ(long_host.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl long_path(("http://h" + path512).c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(long_path.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl long_user("http://h/a", nullptr, std::string(128, 'u').c_str(), nullptr,
                                nullptr);
  EXPECT_EQ(long_user.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl long_password("http://h/a", nullptr, nullptr, std::string(128, 'w').c_str(),
                                    nullptr);
  EXPECT_EQ(long_password.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl explicit_host(ODL_PROTOCOL_HTTP, host128.c_str(), 80, "/a", nullptr, nullptr,
                                    nullptr, nullptr);
  EXPECT_EQ(explicit_host.GetError(), ODL_ERROR_INVALID_URL);
  OrvexDownloadNoCurl explicit_path(ODL_PROTOCOL_FTP, "h", 21, path512.c_str(), nullptr, nullptr,
                                    nullptr, nullptr);
  EXPECT_EQ(explicit_path.GetError(), ODL_ERROR_INVALID_URL);
}

TEST(DownloadSettings, ExplicitConstructorAndDefaults) {
  OrvexDownloadNoCurl bad(1, "host", 21, "/f", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(bad.GetError(), ODL_ERROR_INVALID_PROTOCOL);
  EXPECT_STREQ(bad.GetErrorString(), "Invalid Protocol");
  EXPECT_STREQ(bad.GetHost(), "host");
  EXPECT_STREQ(bad.GetPath(), "/f");
  OrvexDownloadNoCurl bad_and_long(7, std::string(200, 'h').c_str(), 21, "/f", nullptr, nullptr,
                                   nullptr, nullptr);
  EXPECT_EQ(bad_and_long.GetError(), ODL_ERROR_INVALID_PROTOCOL);
  EXPECT_STREQ(bad_and_long.GetHost(), "");

  OrvexDownloadNoCurl ftp(ODL_PROTOCOL_FTP, "host", 2121, "/f", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ftp.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(ftp.GetUser(), "anonymous");
  EXPECT_EQ(strlen(ftp.GetPassword()), 15u);
  EXPECT_NE(strchr(ftp.GetPassword(), '@'), nullptr);
  EXPECT_EQ(ftp.GetPort(), 2121);
  EXPECT_EQ(ftp.GetProtocol(), ODL_PROTOCOL_FTP);

  OrvexDownloadNoCurl http(ODL_PROTOCOL_HTTP, "host", 0, "/f", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(http.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(http.GetUser(), "");
  EXPECT_STREQ(http.GetPassword(), "");
  EXPECT_EQ(http.GetPort(), 0);  // no default port on this path
  EXPECT_STREQ(http.GetUserAgent(), "Orvex HTTP Downloader Class (Mozilla)");
  EXPECT_EQ(strlen(http.GetUserAgent()), 37u);
  EXPECT_FALSE(http.GetFollowRedirects());
  EXPECT_TRUE(http.GetFailOnRedirect());
  EXPECT_EQ(http.GetTimeout(), 0u);
}

TEST(DownloadSettings, UserAgentIsCutNeverOverrun) {
  OrvexDownloadNoCurl client("http://h/a", nullptr, nullptr, nullptr, nullptr);
  client.SetUserAgent(std::string(600, 'a').c_str());
  EXPECT_EQ(std::string(client.GetUserAgent()), std::string(511, 'a'));
  client.SetUserAgent("agent/1.0\r\nX-Injected: yes");
  EXPECT_STREQ(client.GetUserAgent(), "agent/1.0");
  client.SetUserAgent("");
  EXPECT_STREQ(client.GetUserAgent(), "");
}

TEST(DownloadErrors, TextsOfEveryCode) {
  const char* texts[] = {"No Error",
                         "File Access Error",
                         "Error Connecting to Host",
                         "Invalid Response",
                         "Error Creating Socket",
                         "Error initializing libCURL",
                         "Error writing file",
                         "Invalid URL",
                         "Callback Abort",
                         "Invalid Protocol",
                         "File Not Found",
                         "Server tried to redirect, but FollowRedirects is Off",
                         "Transfer Timed Out",
                         "Authorization Needed or Bad Username/Password",
                         "Server Certificate Not Trusted",
                         "Server Certificate Expired or Not Yet Valid",
                         "Server Certificate Issued for Another Name",
                         "TLS Handshake Failed",
                         "Cannot Load Trusted Certificates",
                         "Proxy Error",
                         "Redirect from HTTPS to HTTP Refused"};
  ProbeClient client("http://h/a", nullptr, nullptr, nullptr, nullptr);
  for (int code = 0; code <= 20; code++) {
    client.SetErrorCode(code);
    EXPECT_EQ(client.GetError(), code);
    EXPECT_STREQ(client.GetErrorString(), texts[code]) << code;
  }
  client.SetErrorCode(21);
  EXPECT_STREQ(client.GetErrorString(), "Unkown Error");
  client.SetErrorCode(-1);
  EXPECT_STREQ(client.GetErrorString(), "Unkown Error");
}

TEST(DownloadErrors, StickyErrorTouchesNothing) {
  TempDir dir;
  std::string path = dir.Sub("keep.txt");
  ASSERT_TRUE(WriteFile(path, "old contents"));
  OrvexDownloadNoCurl client("ftp://host/file", nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(client.GetError(), ODL_ERROR_INVALID_URL);
  EXPECT_FALSE(client.DownloadToFile(path.c_str()));
  EXPECT_FALSE(client.DownloadToFile(dir.Sub("new.txt").c_str()));
  EXPECT_EQ(ReadFileOr(path), "old contents");
  EXPECT_FALSE(testutil::FileExists(dir.Sub("new.txt")));
  FILE* fp = fopen(path.c_str(), "ab");
  ASSERT_NE(fp, nullptr);
  EXPECT_FALSE(client.DownloadToFP(fp));
  fclose(fp);
  EXPECT_EQ(ReadFileOr(path), "old contents");
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_URL);
}

TEST(DownloadErrors, UnwritableDestinationIsFileAccess) {
  TempDir dir;
  OrvexDownloadNoCurl client("http://127.0.0.1:1/a", nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(dir.Sub("missing/dir/out").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_FILE_ACCESS);
}

TEST(DownloadSettings, ResetKeepsAgentProtocolAndUserData) {
  int marker = 0;
  ProbeClient client(ODL_PROTOCOL_FTP, "host", 21, "/f", RecordProgress, "u", "p", &marker);
  client.SetUserAgent("mine");
  client.SetTimeout(1234);
  client.SetFollowRedirects(true);
  client.SetFailOnRedirect(false);
  client.SetErrorCode(ODL_ERROR_CONNECT);
  client.Reset();
  EXPECT_EQ(client.GetError(), ODL_ERROR_NONE);
  EXPECT_STREQ(client.GetHost(), "");
  EXPECT_STREQ(client.GetPath(), "");
  EXPECT_STREQ(client.GetUser(), "");
  EXPECT_STREQ(client.GetPassword(), "");
  EXPECT_EQ(client.GetPort(), 0);
  EXPECT_EQ(client.GetTimeout(), 0u);
  EXPECT_FALSE(client.GetFollowRedirects());
  EXPECT_TRUE(client.GetFailOnRedirect());
  EXPECT_EQ(client.Callback(), nullptr);
  EXPECT_STREQ(client.GetUserAgent(), "mine");
  EXPECT_EQ(client.GetProtocol(), ODL_PROTOCOL_FTP);
  EXPECT_EQ(client.UserData(), &marker);
}

// ---------------------------------------------------------------------------------------------
// HTTP against nginx

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::HaveNginx()) GTEST_SKIP() << "nginx missing";
    ASSERT_TRUE(WriteFile(root_.Sub("files/small.txt"), "hello, loopback\n"));
    ASSERT_TRUE(WriteFile(root_.Sub("files/data.bin"), Pattern(200000)));
    ASSERT_TRUE(WriteFile(root_.Sub("private/secret.txt"), "the secret\n"));
    ASSERT_TRUE(WriteFile(conf_.Sub("htpasswd"), Htpasswd("alice", "wonder land")));
    std::string extra = "location /private/ { auth_basic \"area\"; auth_basic_user_file " +
                        conf_.Sub("htpasswd") +
                        "; }\n"
                        "location = /moved { return 302 /files/small.txt; }\n"
                        "location = /moved-private { return 302 /private/secret.txt; }\n"
                        "location = /twice { return 302 /moved; }\n";
    server_.reset(new NginxServer(root_.path(), extra));
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  std::string Url(const std::string& path) { return server_->Url(path); }

  TempDir root_;
  TempDir conf_;
  TempDir out_;
  std::unique_ptr<NginxServer> server_;
};

TEST_F(NginxDownload, PlainFileWithProgress) {
  ProgressLog log;
  OrvexDownloadNoCurl client(Url("/files/data.bin").c_str(), RecordProgress, nullptr, nullptr,
                             &log);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("data.bin").c_str())) << client.GetErrorString();
  EXPECT_EQ(client.GetError(), ODL_ERROR_NONE);
  EXPECT_EQ(ReadFileOr(out_.Sub("data.bin")), Pattern(200000));
  ASSERT_GE(log.calls.size(), 2u);
  EXPECT_EQ(log.calls.front(), Call(0, 200000));
  EXPECT_EQ(log.calls.back(), Call(200000, 200000));
  for (size_t i = 1; i < log.calls.size(); i++) {
    EXPECT_GT(log.calls[i].first, log.calls[i - 1].first);
    EXPECT_LE(log.calls[i].first - log.calls[i - 1].first, 16384u);
  }
  // A client whose download succeeded may run it again.
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("again.bin").c_str()));
  EXPECT_EQ(ReadFileOr(out_.Sub("again.bin")), Pattern(200000));
  EXPECT_NE(server_->AccessLog().find("\"GET /files/data.bin HTTP/1.0\" 200 200000 \"-\" "
                                      "\"Orvex HTTP Downloader Class (Mozilla)\""),
            std::string::npos)
      << server_->AccessLog();
}

TEST_F(NginxDownload, IntoOpenFileAtItsPosition) {
  std::string path = out_.Sub("joined.txt");
  FILE* fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fputs("before:", fp);
  OrvexDownloadNoCurl client(Url("/files/small.txt").c_str(), nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(client.DownloadToFP(fp)) << client.GetErrorString();
  // The FILE is still open and usable.
  EXPECT_EQ(fputs(":after", fp), 1);
  EXPECT_EQ(fclose(fp), 0);
  EXPECT_EQ(ReadFileOr(path), "before:hello, loopback\n:after");
}

TEST_F(NginxDownload, MissingFileIsNotFoundAndLeavesEmptyFile) {
  std::string path = out_.Sub("missing.txt");
  ASSERT_TRUE(WriteFile(path, "stale"));
  OrvexDownloadNoCurl client(Url("/files/nope.txt").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(path.c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_NOT_FOUND);
  EXPECT_STREQ(client.GetErrorString(), "File Not Found");
  EXPECT_TRUE(testutil::FileExists(path));
  EXPECT_EQ(ReadFileOr(path, "x"), "");
  // Sticky: the next attempt does nothing at all.
  ASSERT_TRUE(WriteFile(path, "stale"));
  EXPECT_FALSE(client.DownloadToFile(path.c_str()));
  EXPECT_EQ(ReadFileOr(path), "stale");
}

TEST_F(NginxDownload, BasicAuthentication) {
  OrvexDownloadNoCurl good(Url("/private/secret.txt").c_str(), nullptr, "alice", "wonder land",
                           nullptr);
  ASSERT_TRUE(good.DownloadToFile(out_.Sub("s1").c_str())) << good.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("s1")), "the secret\n");

  OrvexDownloadNoCurl wrong(Url("/private/secret.txt").c_str(), nullptr, "alice", "wonderland",
                            nullptr);
  EXPECT_FALSE(wrong.DownloadToFile(out_.Sub("s2").c_str()));
  EXPECT_EQ(wrong.GetError(), ODL_ERROR_AUTH);

  OrvexDownloadNoCurl none(Url("/private/secret.txt").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(none.DownloadToFile(out_.Sub("s3").c_str()));
  EXPECT_EQ(none.GetError(), ODL_ERROR_AUTH);
  EXPECT_STREQ(none.GetErrorString(), "Authorization Needed or Bad Username/Password");
}

TEST_F(NginxDownload, RedirectsByDefaultFail) {
  OrvexDownloadNoCurl client(Url("/moved").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(out_.Sub("r").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_REDIRECT);
  EXPECT_EQ(ReadFileOr(out_.Sub("r"), "x"), "");
}

TEST_F(NginxDownload, FollowsOneRedirectWithCredentialsOnSameHost) {
  OrvexDownloadNoCurl client(Url("/moved").c_str(), nullptr, nullptr, nullptr, nullptr);
  client.SetFollowRedirects(true);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("r").c_str())) << client.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("r")), "hello, loopback\n");

  OrvexDownloadNoCurl priv(Url("/moved-private").c_str(), nullptr, "alice", "wonder land", nullptr);
  priv.SetFollowRedirects(true);
  ASSERT_TRUE(priv.DownloadToFile(out_.Sub("p").c_str())) << priv.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("p")), "the secret\n");

  OrvexDownloadNoCurl twice(Url("/twice").c_str(), nullptr, nullptr, nullptr, nullptr);
  twice.SetFollowRedirects(true);
  EXPECT_FALSE(twice.DownloadToFile(out_.Sub("t").c_str()));
  EXPECT_EQ(twice.GetError(), ODL_ERROR_REDIRECT);
}

TEST_F(NginxDownload, RedirectBodyIsTheFileWhenIgnored) {
  OrvexDownloadNoCurl client(Url("/moved").c_str(), nullptr, nullptr, nullptr, nullptr);
  client.SetFailOnRedirect(false);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("r").c_str())) << client.GetErrorString();
  std::string body = ReadFileOr(out_.Sub("r"));
  EXPECT_NE(body.find("302"), std::string::npos) << body;
  EXPECT_EQ(body.find("hello, loopback"), std::string::npos);
}

TEST_F(NginxDownload, LargeFileArrivesIntact) {
  const size_t size = 48u << 20;
  std::string data = Pattern(size, 7);
  ASSERT_TRUE(WriteFile(root_.Sub("files/large.bin"), data));
  ProgressLog log;
  OrvexDownloadNoCurl client(Url("/files/large.bin").c_str(), RecordProgress, nullptr, nullptr,
                             &log);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("large.bin").c_str())) << client.GetErrorString();
  EXPECT_EQ(testutil::Sha256Hex(ReadFileOr(out_.Sub("large.bin"))), testutil::Sha256Hex(data));
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back().first, size);
  EXPECT_EQ(log.calls.back().second, size);
}

TEST(DownloadConnect, RefusedPortIsConnectError) {
  int port = testutil::FreePort();
  OrvexDownloadNoCurl client(("http://127.0.0.1:" + std::to_string(port) + "/a").c_str(), nullptr,
                             nullptr, nullptr, nullptr);
  client.SetTimeout(3000);
  TempDir dir;
  EXPECT_FALSE(client.DownloadToFile(dir.Sub("out").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_CONNECT);
}

// ---------------------------------------------------------------------------------------------
// HTTP against scripted servers

class ScriptedHttp : public ::testing::Test {
 protected:
  // Downloads url into a memory-free file and returns the result; the file's contents go to
  // *body.
  bool Fetch(OrvexDownloadNoCurl& client, std::string* body) {
    std::string path = dir_.Sub("out" + std::to_string(count_++));
    bool ok = client.DownloadToFile(path.c_str());
    *body = ReadFileOr(path);
    return ok;
  }
  TempDir dir_;
  int count_ = 0;
};

TEST_F(ScriptedHttp, ExactRequestBytes) {
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "", "x")), 4);
  ASSERT_TRUE(server.ok());
  std::string body;
  std::string port = std::to_string(server.port());

  OrvexDownloadNoCurl plain(server.Url("/a/b.info?q=1").c_str(), nullptr, nullptr, nullptr,
                            nullptr);
  ASSERT_TRUE(Fetch(plain, &body));
  EXPECT_EQ(body, "x");
  EXPECT_EQ(server.Received(0),
            "GET /a/b.info?q=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n"
            "User-Agent: Orvex HTTP Downloader Class (Mozilla)\r\nConnection: close\r\n\r\n");

  OrvexDownloadNoCurl auth(server.Url("/f").c_str(), nullptr, "Aladdin", "open sesame", nullptr);
  auth.SetUserAgent("tester/2");
  ASSERT_TRUE(Fetch(auth, &body));
  EXPECT_EQ(server.Received(1),
            "GET /f HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: tester/2\r\nConnection: close\r\n"
            "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");

  OrvexDownloadNoCurl user_only(server.Url("/f").c_str(), nullptr, "ab", "", nullptr);
  ASSERT_TRUE(Fetch(user_only, &body));
  EXPECT_NE(server.Received(2).find("\r\nAuthorization: Basic YWI6\r\n\r\n"), std::string::npos)
      << server.Received(2);

  OrvexDownloadNoCurl password_only(server.Url("/f").c_str(), nullptr, "", "pw", nullptr);
  ASSERT_TRUE(Fetch(password_only, &body));
  EXPECT_NE(server.Received(3).find("\r\nAuthorization: Basic OnB3\r\n\r\n"), std::string::npos)
      << server.Received(3);
}

TEST_F(ScriptedHttp, EmptyCredentialsSendNoAuthorization) {
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "", "")), 1);
  std::string body;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, "", "", nullptr);
  ASSERT_TRUE(Fetch(client, &body));
  EXPECT_EQ(server.Received(0).find("Authorization"), std::string::npos);
}

TEST_F(ScriptedHttp, StatusLineInPieces) {
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 2");
        conn.Sleep(250);
        conn.Send("00 OK\r\nContent-Len");
        conn.Sleep(250);
        conn.Send("gth: 5\r\n\r\nhello");
      },
      1);
  ProgressLog log;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, "hello");
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.front(), Call(0, 5));
  EXPECT_EQ(log.calls.back(), Call(5, 5));
}

TEST_F(ScriptedHttp, TooManyPartialLinesFail) {
  // A status line that never ends: 301 waits of 100 ms, then the client gives up.
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 200 OK");
        conn.WaitClosed(90000);
      },
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
  EXPECT_EQ(body, "");
}

TEST_F(ScriptedHttp, PartialLineCountIsNotResetByCompleteLines) {
  // About 150 partial results on the status line and as many on a header line: together they
  // pass the limit although neither line alone would.
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 200");
        conn.Sleep(16000);
        conn.Send(" OK\r\nServer: slow");
        conn.WaitClosed(60000);
      },
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedHttp, EmptyFirstLineMakesEverythingBody) {
  const std::string rest = "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";
  ScriptedServer server(Answer("\r\n" + rest), 1);
  ProgressLog log;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, rest);
  for (const auto& call : log.calls) EXPECT_EQ(call.second, 0u);
}

TEST_F(ScriptedHttp, StatusCodeDecides) {
  const std::pair<const char*, int> cases[] = {
      {"HTTP/1.0 301 Moved Permanently", ODL_ERROR_INVALID_RESPONSE},
      {"HTTP/1.0 403 Forbidden", ODL_ERROR_INVALID_RESPONSE},
      {"HTTP/1.0 500 Internal Server Error", ODL_ERROR_INVALID_RESPONSE},
      {"HTTP/1.1 401 Unauthorized", ODL_ERROR_AUTH},
      {"HTTP/1.0 404 Not Found", ODL_ERROR_NOT_FOUND},
      {"HTTP/1.0 500 404 and 401", ODL_ERROR_INVALID_RESPONSE},
      {"HTTP/1.0 500 Internal Error 2000", ODL_ERROR_INVALID_RESPONSE},
      {"HTTP/1.0 2000 OK", ODL_ERROR_INVALID_RESPONSE},
      {"ICY 200 OK", ODL_ERROR_INVALID_RESPONSE},
      {"garbage", ODL_ERROR_INVALID_RESPONSE},
  };
  for (const auto& c : cases) {
    // The 301 carries a Location: the status test runs first.
    ScriptedServer server(Answer(HttpResponse(c.first, "Location: /elsewhere\r\n", "body")), 1);
    OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
    client.SetFollowRedirects(true);
    std::string body;
    EXPECT_FALSE(Fetch(client, &body)) << c.first;
    EXPECT_EQ(client.GetError(), c.second) << c.first;
    EXPECT_EQ(body, "") << c.first;
  }
}

TEST_F(ScriptedHttp, BodyBounds) {
  const std::string sent = std::string(10, 'a') + std::string(300, 'b');
  struct Case {
    const char* name;
    bool stop_at_length;
    uint64_t max;
    bool ok;
    std::string body;
    bool limit;
  } cases[] = {
      {"whole connection by default", false, 0, true, sent, false},
      {"stop at Content-Length", true, 0, true, sent.substr(0, 10), false},
      {"announced length above the maximum", true, 5, false, "", true},
      {"longer body than the maximum", false, 100, false, sent.substr(0, 10), true},
  };
  for (const Case& c : cases) {
    ScriptedServer counted(
        [&](ScriptConn& conn, int) {
          conn.ReadRequest();
          conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + sent.substr(0, 10));
          conn.Sleep(20);
          conn.Send(sent.substr(10));
        },
        1);
    OrvexDownloadNoCurl client(counted.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
    client.SetStopAtContentLength(c.stop_at_length);
    client.SetMaxBodySize(c.max);
    std::string body;
    EXPECT_EQ(Fetch(client, &body), c.ok) << c.name;
    EXPECT_LE(body.size(), c.max ? c.max : body.size()) << c.name;
    if (c.ok) {
      EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_EQ(client.GetLimitExceeded(), c.limit) << c.name;
  }
}

TEST_F(ScriptedHttp, RelativeRedirectToSameServer) {
  ScriptedServer server(
      [](ScriptConn& conn, int index) {
        conn.ReadRequest();
        if (index == 0) {
          conn.Send(HttpResponse("HTTP/1.1 302 Found",
                                 "Content-Length: 11\r\nLocation: /new/file\r\n", "first body!"));
        } else {
          conn.Send(HttpResponse("HTTP/1.0 200 OK", "Content-Length: 6\r\n", "second"));
        }
      },
      2);
  ProgressLog log;
  OrvexDownloadNoCurl client(server.Url("/old").c_str(), RecordProgress, "u", "p", &log);
  client.SetFollowRedirects(true);
  client.SetUserAgent("custom-agent");
  client.SetTimeout(20000);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, "second");
  EXPECT_EQ(WaitConnections(server, 2), 2);
  EXPECT_EQ(server.Received(0).find("GET /old HTTP/1.0\r\n"), 0u);
  // The second request uses the default agent and keeps the credentials (same host and port).
  EXPECT_EQ(server.Received(1),
            "GET /new/file HTTP/1.0\r\nHost: 127.0.0.1\r\n"
            "User-Agent: Orvex HTTP Downloader Class (Mozilla)\r\nConnection: close\r\n"
            "Authorization: Basic dTpw\r\n\r\n");
  // Progress: the first response's Content-Length, then the second response.
  ASSERT_GE(log.calls.size(), 3u);
  EXPECT_EQ(log.calls[0], Call(0, 11));
  EXPECT_EQ(log.calls[1], Call(0, 6));
  EXPECT_EQ(log.calls.back(), Call(6, 6));
}

TEST_F(ScriptedHttp, SecondRedirectFails) {
  ScriptedServer server(
      [](ScriptConn& conn, int index) {
        conn.ReadRequest();
        conn.Send(HttpResponse("HTTP/1.0 302 Found",
                               "Location: /hop" + std::to_string(index + 1) + "\r\n", ""));
      },
      3);
  OrvexDownloadNoCurl client(server.Url("/hop0").c_str(), nullptr, nullptr, nullptr, nullptr);
  client.SetFollowRedirects(true);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_REDIRECT);
  EXPECT_EQ(WaitConnections(server, 2), 2);
  usleep(100000);
  EXPECT_EQ(server.Connections(), 2);  // the third hop is never requested
}

TEST_F(ScriptedHttp, RedirectToAnotherServerDropsCredentials) {
  ScriptedServer target(Answer(HttpResponse("HTTP/1.0 200 OK", "", "elsewhere")), 1);
  ScriptedServer origin(
      Answer(HttpResponse("HTTP/1.0 302 Found", "Location: " + target.Url("/x") + "\r\n", "")), 1);
  OrvexDownloadNoCurl client(origin.Url("/f").c_str(), nullptr, "user", "secret", nullptr);
  client.SetFollowRedirects(true);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, "elsewhere");
  EXPECT_NE(origin.Received(0).find("Authorization: Basic"), std::string::npos);
  EXPECT_EQ(target.Received(0),
            "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\n"
            "User-Agent: Orvex HTTP Downloader Class (Mozilla)\r\nConnection: close\r\n\r\n");
}

TEST_F(ScriptedHttp, RedirectTargetsTheConstructorRefuses) {
  const std::pair<std::string, int> cases[] = {
      {"ftp://127.0.0.1/file", ODL_ERROR_INVALID_URL},
      {"gopher://127.0.0.1/file", ODL_ERROR_INVALID_URL},
      {"nowhere", ODL_ERROR_INVALID_PROTOCOL},
      {"http://127.0.0.1/a\rX-Injected: 1", ODL_ERROR_INVALID_URL},
  };
  for (const auto& c : cases) {
    ScriptedServer server(
        Answer(HttpResponse("HTTP/1.0 302 Found", "Location: " + c.first + "\r\n", "")), 1);
    OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
    client.SetFollowRedirects(true);
    std::string body;
    EXPECT_FALSE(Fetch(client, &body)) << c.first;
    EXPECT_EQ(client.GetError(), c.second) << c.first;
  }
}

TEST_F(ScriptedHttp, LocationInA200IsARedirectToo) {
  ScriptedServer server(
      Answer(HttpResponse("HTTP/1.0 200 OK", "Location: /other\r\n", "body of the 200")), 1);
  OrvexDownloadNoCurl strict(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(strict, &body));
  EXPECT_EQ(strict.GetError(), ODL_ERROR_REDIRECT);

  ScriptedServer again(
      Answer(HttpResponse("HTTP/1.0 200 OK", "location:/other\r\n", "body of the 200")), 1);
  OrvexDownloadNoCurl lax(again.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  lax.SetFailOnRedirect(false);
  EXPECT_TRUE(Fetch(lax, &body));
  EXPECT_EQ(body, "body of the 200");
}

TEST_F(ScriptedHttp, CutMidBodyWithLengthFails) {
  ScriptedServer server(
      Answer(HttpResponse("HTTP/1.0 200 OK", "Content-Length: 1000\r\n", std::string(400, 'b'))),
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
  EXPECT_EQ(body, std::string(400, 'b'));  // what arrived stays
}

TEST_F(ScriptedHttp, HeadersWithLengthButNoBodyFail) {
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n");
      },
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedHttp, BodyLongerThanLengthIsReadToTheEnd) {
  ScriptedServer server(
      Answer(HttpResponse("HTTP/1.0 200 OK", "CONTENT-LENGTH:4\r\n", "0123456789")), 1);
  ProgressLog log;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, "0123456789");
  EXPECT_EQ(log.calls.front(), Call(0, 4));
  EXPECT_EQ(log.calls.back(), Call(10, 4));
}

TEST_F(ScriptedHttp, NoLengthReadsUntilCloseWithUnknownTotal) {
  std::string data = Pattern(100000, 3);
  ScriptedServer server(
      [&data](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n");
        conn.Send(data.substr(0, 50000));
        conn.Sleep(100);
        conn.Send(data.substr(50000));
      },
      1);
  ProgressLog log;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body;
  ASSERT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, data);
  ASSERT_FALSE(log.calls.empty());
  for (const auto& call : log.calls) EXPECT_EQ(call.second, 0u);
  EXPECT_GT(log.calls.front().first, 0u);
  EXPECT_EQ(log.calls.back().first, data.size());
}

TEST_F(ScriptedHttp, CloseRightAfterHeadersIsAnEmptySuccess) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n"), 1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body = "not empty";
  EXPECT_TRUE(Fetch(client, &body)) << client.GetErrorString();
  EXPECT_EQ(body, "");
}

TEST_F(ScriptedHttp, NoResponseAtAllFails) {
  ScriptedServer server([](ScriptConn& conn, int) { conn.ReadRequest(); }, 1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedHttp, SilentServerWithTimeoutFails) {
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.WaitClosed(30000);
      },
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  client.SetTimeout(300);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedHttp, ResetMidBodyFails) {
  ScriptedServer server(
      [](ScriptConn& conn, int) {
        conn.ReadRequest();
        conn.Send("HTTP/1.0 200 OK\r\n\r\npartial");
        conn.Sleep(200);
        conn.Abort();
      },
      1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
  EXPECT_EQ(body, "partial");
}

TEST_F(ScriptedHttp, CallbackAbortAtLengthWritesNothing) {
  ScriptedServer server(
      Answer(HttpResponse("HTTP/1.0 200 OK", "Content-Length: 1000\r\n", std::string(1000, 'z'))),
      1);
  ProgressLog log;
  log.abort_at = 1;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body = "x";
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_CALLBACK_ABORT);
  EXPECT_STREQ(client.GetErrorString(), "Callback Abort");
  EXPECT_EQ(body, "");
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], Call(0, 1000));
}

TEST_F(ScriptedHttp, CallbackAbortAfterABlock) {
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "", std::string(100, 'z'))), 1);
  ProgressLog log;
  log.abort_at = 1;
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), RecordProgress, nullptr, nullptr, &log);
  std::string body;
  EXPECT_FALSE(Fetch(client, &body));
  EXPECT_EQ(client.GetError(), ODL_ERROR_CALLBACK_ABORT);
  EXPECT_FALSE(body.empty());  // the block is written before it is reported
}

TEST_F(ScriptedHttp, ShortWriteIsWriteError) {
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "", std::string(100, 'w'))), 1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  char block[10];
  StreamHandle* out = WrapMemoryHandle(block, sizeof(block));
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(client.DownloadToHandle(out));
  out->close(out);
  EXPECT_EQ(client.GetError(), ODL_ERROR_WRITE);
  EXPECT_EQ(std::string(block, sizeof(block)), std::string(10, 'w'));
}

TEST_F(ScriptedHttp, FileThatCannotTakeTheLastBytesIsWriteError) {
  // A short body sits in the stdio buffer until the file is closed; /dev/full refuses it only
  // then. The download must not count as finished.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full missing";
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "Content-Length: 5\r\n", "tail!")),
                        2);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile("/dev/full"));
  EXPECT_EQ(client.GetError(), ODL_ERROR_WRITE);

  // The same download into a file that takes the bytes succeeds.
  OrvexDownloadNoCurl good(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  std::string body;
  EXPECT_TRUE(Fetch(good, &body)) << good.GetErrorString();
  EXPECT_EQ(body, "tail!");
}

TEST_F(ScriptedHttp, EveryWayOutReleasesBufferAndConnections) {
  ScriptedServer server(
      [](ScriptConn& conn, int index) {
        conn.ReadRequest();
        const char* replies[] = {"HTTP/1.0 200 OK\r\n\r\nbody", "HTTP/1.0 404 Not Found\r\n\r\n",
                                 "HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n",
                                 "HTTP/1.0 302 Found\r\nLocation: /again\r\n\r\n",
                                 "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nshort"};
        conn.Send(replies[index]);
      },
      5);
  uint64_t blocks_before = zmem_blocks();
  {
    std::string body;
    OrvexDownloadNoCurl ok(server.Url("/a").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(Fetch(ok, &body));
    OrvexDownloadNoCurl missing(server.Url("/b").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(Fetch(missing, &body));
    OrvexDownloadNoCurl twice(server.Url("/c").c_str(), nullptr, nullptr, nullptr, nullptr);
    twice.SetFollowRedirects(true);
    EXPECT_FALSE(Fetch(twice, &body));
    EXPECT_EQ(twice.GetError(), ODL_ERROR_REDIRECT);
    OrvexDownloadNoCurl cut(server.Url("/d").c_str(), nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(Fetch(cut, &body));
    OrvexDownloadNoCurl refused(ODL_PROTOCOL_FTP, "127.0.0.1", testutil::FreePort(), "/f", nullptr,
                                nullptr, nullptr, nullptr);
    EXPECT_FALSE(Fetch(refused, &body));
  }
  EXPECT_EQ(zmem_blocks(), blocks_before);
}

TEST_F(ScriptedHttp, IntoMemoryHandle) {
  ScriptedServer server(Answer(HttpResponse("HTTP/1.0 200 OK", "", "memory")), 1);
  OrvexDownloadNoCurl client(server.Url("/f").c_str(), nullptr, nullptr, nullptr, nullptr);
  StreamHandle* out = CreateMemoryHandle(64);
  ASSERT_TRUE(client.DownloadToHandle(out)) << client.GetErrorString();
  EXPECT_EQ(out->tell(out), 6);
  char back[7] = {0};
  out->seek(out, 0, 0);
  EXPECT_EQ(out->read(back, 6, out), 6);
  EXPECT_STREQ(back, "memory");
  out->close(out);
}

// ---------------------------------------------------------------------------------------------
// FTP against pyftpdlib

class PyFtpdDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::PyFtpdPython().empty()) GTEST_SKIP() << "python3-pyftpdlib missing";
    ASSERT_TRUE(WriteFile(root_.Sub("pub/data.bin"), Pattern(300000, 5)));
    ASSERT_TRUE(WriteFile(root_.Sub("empty.txt"), ""));
  }
  TempDir root_;
  TempDir out_;
};

TEST_F(PyFtpdDownload, AnonymousRetrieval) {
  PyFtpdServer server(root_.path());
  ASSERT_TRUE(server.ok()) << server.error();
  ProgressLog log;
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/data.bin",
                             RecordProgress, nullptr, nullptr, &log);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("d").c_str())) << client.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("d")), Pattern(300000, 5));
  ASSERT_FALSE(log.calls.empty());
  EXPECT_EQ(log.calls.back(), Call(300000, 300000));
  for (const auto& call : log.calls) EXPECT_EQ(call.second, 300000u);

  OrvexDownloadNoCurl empty(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/empty.txt", nullptr,
                            nullptr, nullptr, nullptr);
  std::string path = out_.Sub("e");
  ASSERT_TRUE(WriteFile(path, "stale"));
  ASSERT_TRUE(empty.DownloadToFile(path.c_str())) << empty.GetErrorString();
  EXPECT_EQ(ReadFileOr(path, "x"), "");
}

TEST_F(PyFtpdDownload, NamedUser) {
  PyFtpdOptions options;
  options.user = "bob";
  options.password = "s3cret";
  PyFtpdServer server(root_.path(), options);
  ASSERT_TRUE(server.ok()) << server.error();
  OrvexDownloadNoCurl good(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/data.bin", nullptr,
                           "bob", "s3cret", nullptr);
  ASSERT_TRUE(good.DownloadToFile(out_.Sub("d").c_str())) << good.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("d")), Pattern(300000, 5));

  OrvexDownloadNoCurl bad(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/data.bin", nullptr,
                          "bob", "wrong", nullptr);
  EXPECT_FALSE(bad.DownloadToFile(out_.Sub("b").c_str()));
  EXPECT_EQ(bad.GetError(), ODL_ERROR_AUTH);
}

TEST_F(PyFtpdDownload, MissingFileIsInvalidResponse) {
  PyFtpdServer server(root_.path());
  ASSERT_TRUE(server.ok()) << server.error();
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/none.bin", nullptr,
                             nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(out_.Sub("n").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(PyFtpdDownload, TwoLineGreetingFails) {
  PyFtpdOptions options;
  options.banner = std::string(90, 'W');  // too long for one line: "220-..." then "220 "
  PyFtpdServer server(root_.path(), options);
  ASSERT_TRUE(server.ok()) << server.error();
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/data.bin", nullptr,
                             nullptr, nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(out_.Sub("g").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(PyFtpdDownload, PassiveAddressInReplyIsNotFollowed) {
  PyFtpdOptions options;
  options.masquerade = "10.255.255.1";  // announced in the 227 reply; nothing listens there
  PyFtpdServer server(root_.path(), options);
  ASSERT_TRUE(server.ok()) << server.error();
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/pub/data.bin", nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_TRUE(client.DownloadToFile(out_.Sub("m").c_str())) << client.GetErrorString();
  EXPECT_EQ(ReadFileOr(out_.Sub("m")), Pattern(300000, 5));
}

// ---------------------------------------------------------------------------------------------
// FTP against scripted servers

namespace {

// A scripted FTP exchange: greeting and replies to USER, PASS, TYPE and PASV as given, then the
// 150 line, the data and the final reply. The PASV reply announces pasv_address with the port
// of a data listener on 127.0.0.1 (or pasv_override when not empty, with %PORT% replaced by
// that port; the listener then waits accept_ms, 1000 ms by default, for the client).
struct FtpScript {
  std::string greeting = "220 ready\r\n";
  std::string user_reply = "331 password please\r\n";
  std::string pass_reply = "230 logged in\r\n";
  std::string type_reply = "200 binary\r\n";
  std::string pasv_address = "127,0,0,1";
  std::string pasv_override;
  int accept_ms = 0;
  std::vector<std::string> retr_replies = {"150 Opening (%SIZE% bytes)\r\n"};
  std::string data;
  std::string final_reply = "226 done\r\n";
  // Keeps the data connection open after the data until the client quits (or 3 s pass), then
  // sends late_data on it before closing it.
  bool hold_data = false;
  std::string late_data;
  bool data_connected = false;
};

ScriptedServer::Script FtpServerScript(FtpScript* s) {
  return [s](ScriptConn& conn, int) {
    conn.Send(s->greeting);
    if (conn.ReadLine().empty()) return;  // USER
    conn.Send(s->user_reply);
    if (s->user_reply.compare(0, 3, "331") != 0) return void(conn.WaitClosed());
    if (conn.ReadLine().empty()) return;  // PASS
    conn.Send(s->pass_reply);
    if (s->pass_reply.compare(0, 3, "230") != 0) return void(conn.WaitClosed());
    if (conn.ReadLine().empty()) return;  // TYPE I
    conn.Send(s->type_reply);
    if (conn.ReadLine().empty()) return;  // PASV
    int data_port = 0;
    int listener = testutil::ListenLoopback(&data_port);
    if (listener < 0) return;
    if (!s->pasv_override.empty()) {
      std::string reply = s->pasv_override;
      size_t at = reply.find("%PORT%");
      if (at != std::string::npos) reply.replace(at, 6, std::to_string(data_port));
      conn.Send(reply);
    } else {
      conn.Send("227 Entering Passive Mode (" + s->pasv_address + "," +
                std::to_string(data_port >> 8) + "," + std::to_string(data_port & 255) + ").\r\n");
    }
    int accept_ms = s->accept_ms > 0 ? s->accept_ms : s->pasv_override.empty() ? 5000 : 1000;
    int data_fd = testutil::AcceptWithin(listener, accept_ms);
    close(listener);
    s->data_connected = data_fd >= 0;
    if (conn.ReadLine().empty()) {  // RETR
      if (data_fd >= 0) close(data_fd);
      return;
    }
    for (std::string reply : s->retr_replies) {
      size_t at = reply.find("%SIZE%");
      if (at != std::string::npos) reply.replace(at, 6, std::to_string(s->data.size()));
      conn.Send(reply);
    }
    ScriptConn data(data_fd, nullptr, nullptr);
    if (data_fd >= 0) data.Send(s->data);
    if (!s->hold_data) data.Close();
    conn.Send(s->final_reply);
    conn.WaitClosed(s->hold_data ? 3000 : 5000);
    if (data_fd >= 0) data.Send(s->late_data);
  };
}

}  // namespace

class ScriptedFtp : public ::testing::Test {
 protected:
  bool Run(FtpScript* script, std::string* body, const char* user = nullptr,
           const char* password = nullptr, ProgressLog* log = nullptr) {
    server_.reset(new ScriptedServer(FtpServerScript(script), 1));
    OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server_->port(), "/dir/file.bin",
                               log ? RecordProgress : nullptr, user, password, log);
    std::string path = dir_.Sub("out");
    bool ok = client.DownloadToFile(path.c_str());
    error_ = client.GetError();
    *body = ReadFileOr(path);
    server_.reset();  // waits for the script to finish
    return ok;
  }
  TempDir dir_;
  std::unique_ptr<ScriptedServer> server_;
  int error_ = -1;
};

TEST_F(ScriptedFtp, ExactCommandsAndData) {
  FtpScript script;
  script.data = Pattern(70000, 9);
  ProgressLog log;
  std::string body;
  ScriptedServer server(FtpServerScript(&script), 1);
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/dir/file.bin",
                             RecordProgress, nullptr, nullptr, &log);
  ASSERT_TRUE(client.DownloadToFile(dir_.Sub("out").c_str())) << client.GetErrorString();
  EXPECT_EQ(ReadFileOr(dir_.Sub("out")), script.data);
  EXPECT_EQ(log.calls.back(), Call(70000, 70000));
  ASSERT_EQ(WaitConnections(server, 1), 1);
  EXPECT_EQ(server.Received(0), "USER anonymous\r\nPASS " ODL_ANONYMOUS_PASSWORD
                                "\r\nTYPE I\r\nPASV\r\nRETR /dir/file.bin\r\nQUIT\r\n");
}

TEST_F(ScriptedFtp, NamedUserCommands) {
  FtpScript script;
  script.data = "abc";
  ScriptedServer server(FtpServerScript(&script), 1);
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "file", nullptr, "carol",
                             "", nullptr);
  ASSERT_TRUE(client.DownloadToFile(dir_.Sub("out").c_str())) << client.GetErrorString();
  ASSERT_EQ(WaitConnections(server, 1), 1);
  EXPECT_EQ(server.Received(0), "USER carol\r\nPASS \r\nTYPE I\r\nPASV\r\nRETR file\r\nQUIT\r\n");
}

TEST_F(ScriptedFtp, MultiLineReplyAndBlankLines) {
  // Blank lines are skipped; a continuation line counts as a reply of its own.
  FtpScript script;
  script.greeting = "\r\n220 hi\r\n";
  script.data = "xyz";
  std::string body;
  EXPECT_TRUE(Run(&script, &body));
  EXPECT_EQ(body, "xyz");

  FtpScript two;
  two.greeting = "220-Welcome\r\n220 ready\r\n";
  EXPECT_FALSE(Run(&two, &body));
  EXPECT_EQ(error_, ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedFtp, UnexpectedRepliesAtEachStep) {
  std::string body;
  FtpScript no_password;
  no_password.user_reply = "230 no password needed\r\n";
  EXPECT_FALSE(Run(&no_password, &body));
  EXPECT_EQ(error_, ODL_ERROR_INVALID_RESPONSE);

  FtpScript bad_login;
  bad_login.pass_reply = "530 Login incorrect.\r\n";
  EXPECT_FALSE(Run(&bad_login, &body));
  EXPECT_EQ(error_, ODL_ERROR_AUTH);

  FtpScript no_paren;
  no_paren.pasv_override = "227 Entering Passive Mode 127,0,0,1,4,1\r\n";
  EXPECT_FALSE(Run(&no_paren, &body));
  EXPECT_EQ(error_, ODL_ERROR_INVALID_RESPONSE);

  FtpScript bad_greeting;
  bad_greeting.greeting = "421 too many users\r\n";
  EXPECT_FALSE(Run(&bad_greeting, &body));
  EXPECT_EQ(error_, ODL_ERROR_INVALID_RESPONSE);
}

TEST_F(ScriptedFtp, SizeLess150WaitsAndThen226Fails) {
  FtpScript script;
  script.retr_replies = {"150 Opening data connection\r\n"};
  script.data = "data";
  std::string body;
  EXPECT_FALSE(Run(&script, &body));
  EXPECT_EQ(error_, ODL_ERROR_INVALID_RESPONSE);
  EXPECT_EQ(body, "");

  // A second 150 that carries the size is accepted.
  FtpScript twice;
  twice.retr_replies = {"150 Opening data connection\r\n", "150 Here it is (%SIZE% bytes)\r\n"};
  twice.data = "data";
  EXPECT_TRUE(Run(&twice, &body));
  EXPECT_EQ(body, "data");
}

TEST_F(ScriptedFtp, ZeroBytesAnnouncedReadsNothing) {
  FtpScript script;
  script.retr_replies = {"150 Opening (0 bytes)\r\n"};
  script.data = "ignored";
  std::string body;
  EXPECT_TRUE(Run(&script, &body));
  EXPECT_EQ(body, "");
}

TEST_F(ScriptedFtp, MoreDataThanAnnouncedIsReadToTheEnd) {
  FtpScript script;
  script.retr_replies = {"150 Opening (3 bytes)\r\n"};
  script.data = "0123456789";
  std::string body;
  EXPECT_TRUE(Run(&script, &body));
  EXPECT_EQ(body, "0123456789");
}

TEST_F(ScriptedFtp, StopsReadingAtTheAnnouncedSize) {
  // The server leaves the data connection open: a client that waited for its end would also
  // receive the late bytes.
  FtpScript script;
  script.data = "012";
  script.hold_data = true;
  script.late_data = "LATE";
  std::string body;
  EXPECT_TRUE(Run(&script, &body));
  EXPECT_EQ(body, "012");
}

TEST_F(ScriptedFtp, PassiveAddressIsTakenFromTheControlConnection) {
  FtpScript script;
  script.pasv_address = "10,0,0,1";
  script.data = "from loopback";
  std::string body;
  EXPECT_TRUE(Run(&script, &body));
  EXPECT_TRUE(script.data_connected);
  EXPECT_EQ(body, "from loopback");
}

TEST_F(ScriptedFtp, PassivePortTakesTheSixthNumberWhole) {
  // The port is (fifth << 8) | sixth; only the four address numbers are cut to a byte. The
  // listener's port is above 255, so a client that cut the sixth number would miss it.
  FtpScript whole;
  whole.pasv_override = "227 Entering Passive Mode (127,0,0,1,0,%PORT%)\r\n";
  whole.accept_ms = 5000;
  whole.data = "sixth number in full";
  std::string body;
  EXPECT_TRUE(Run(&whole, &body)) << error_;
  EXPECT_TRUE(whole.data_connected);
  EXPECT_EQ(body, "sixth number in full");

  // A port past 65535 names no port at all; cutting it to 16 bits would reach the listener.
  FtpScript beyond;
  beyond.pasv_override = "227 Entering Passive Mode (127,0,0,1,256,%PORT%)\r\n";
  beyond.data = "never";
  EXPECT_FALSE(Run(&beyond, &body));
  EXPECT_EQ(error_, ODL_ERROR_CONNECT);
  EXPECT_FALSE(beyond.data_connected);
  EXPECT_EQ(body, "");
}

TEST_F(ScriptedFtp, ClosedControlConnectionKeepsErrorCode) {
  ScriptedServer server([](ScriptConn& conn, int) { conn.Send("220 bye"); }, 1);
  OrvexDownloadNoCurl client(ODL_PROTOCOL_FTP, "127.0.0.1", server.port(), "/f", nullptr, nullptr,
                             nullptr, nullptr);
  EXPECT_FALSE(client.DownloadToFile(dir_.Sub("c").c_str()));
  EXPECT_EQ(client.GetError(), ODL_ERROR_NONE);
}

TEST_F(ScriptedFtp, CallbackAbortAndConnectFailure) {
  FtpScript script;
  script.data = Pattern(50000, 2);
  ProgressLog log;
  log.abort_at = 1;
  std::string body;
  EXPECT_FALSE(Run(&script, &body, nullptr, nullptr, &log));
  EXPECT_EQ(error_, ODL_ERROR_CALLBACK_ABORT);
  EXPECT_EQ(log.calls.size(), 1u);

  int port = testutil::FreePort();
  OrvexDownloadNoCurl refused(ODL_PROTOCOL_FTP, "127.0.0.1", port, "/f", nullptr, nullptr, nullptr,
                              nullptr);
  EXPECT_FALSE(refused.DownloadToFile(dir_.Sub("r").c_str()));
  EXPECT_EQ(refused.GetError(), ODL_ERROR_CONNECT);
}
