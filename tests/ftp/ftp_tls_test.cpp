// FTP over TLS against real servers on loopback, started with a certificate the
// test makes: vsftpd with Debian's TLS settings (logins and data only in TLS,
// session reuse required) explicit and implicit, and pyftpdlib's TLS handler;
// PASV and PORT; transfers of 0 B, 1 B and 10 MiB with hashes compared; a capture
// of the control connection; "TLS if offered" and "TLS required" against a plain
// server; and scripted servers that break the TLS start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "ftp/ftp_client.h"
#include "support/ftp_script_peer.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"
#include "support/tls_peer.h"

namespace talvik {
namespace {

using test::TFtpServer;
using test::TFtpServerKind;
using test::TFtpServerTls;

// A relay on 127.0.0.1 in front of the server's control port that keeps every
// byte the client sent: what an eavesdropper on the network would see.
class TCapture {
 public:
  explicit TCapture(int target_port) : target_(target_port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 1);
    thread_ = std::thread([this] { Run(); });
  }
  ~TCapture() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  int Port() const { return port_; }
  std::string Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  void Run() {
    pollfd p{lfd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    if (stop_) return;
    const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (c < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (c >= 0) ::close(c);
      ::close(s);
      return;
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    while (!stop_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[16384];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        (void)::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (done) break;
    }
    ::close(c);
    ::close(s);
  }

  int target_, lfd_ = -1, port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string sent_;
};

struct TTlsParam {
  TFtpServerKind kind;
  bool passive;
  bool implicit;
};

std::string ParamName(const ::testing::TestParamInfo<TTlsParam>& info) {
  return std::string(test::FtpServerName(info.param.kind)) + (info.param.implicit ? "Implicit" : "Explicit") +
         (info.param.passive ? "Pasv" : "Port");
}

class FtpTlsBase {
 protected:
  std::unique_ptr<TSecureFtpClient> MakeClient(int port, TFtpTlsMode mode, const std::string& user,
                                               const std::string& password) {
    auto c = std::make_unique<TSecureFtpClient>(loop);
    c->HostName = "localhost";
    c->Port = std::to_string(port);
    c->UserName = user;
    c->PassWord = password;
    c->Timeout = 30;
    c->TlsMode = mode;
    c->TlsContext = std::make_shared<TTlsContext>(pki.CaFile());
    c->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) {
      trace += m + "\n";
      if (trace.size() > 200000) trace.erase(0, 100000);
    };
    return c;
  }
  std::string Why(const TSecureFtpClient& c) const {
    return c.ErrorMessage() + "\n" + trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
  }

  TEventLoop loop;
  test::TSandbox box;
  test::TTestPki pki{box};
  std::string trace;
};

class FtpTlsServers : public FtpTlsBase, public ::testing::TestWithParam<TTlsParam> {};

TEST_P(FtpTlsServers, LoginListingAndRoundTripsInTls) {
  const TTlsParam p = GetParam();
  const test::TTestCert cert = pki.Server();
  TFtpServer server(p.kind, TFtpServerTls{cert.CertFile, cert.KeyFile, p.implicit});
  server.Start();
  TCapture capture(server.Port());
  auto cli = MakeClient(capture.Port(), p.implicit ? ftpTlsImplicit : ftpTlsRequired, server.User(),
                        server.Password());
  cli->Passive = p.passive;
  ASSERT_TRUE(cli->Connect()) << Why(*cli) << server.LogText();
  EXPECT_TRUE(cli->TlsActive());
  EXPECT_TRUE(cli->DataTlsActive());
  EXPECT_NE(trace.find("! TLS: TLSv1."), std::string::npos) << trace;
  cli->SetBinary(true);
  ASSERT_TRUE(cli->TypeSet()) << Why(*cli);

  server.PutFile("listed.txt", "x");
  cli->LocalFileName = box.File("dir.txt");
  cli->HostFileName.clear();
  ASSERT_TRUE(cli->Dir()) << Why(*cli) << server.LogText();
  EXPECT_NE(box.Read("dir.txt").find("listed.txt"), std::string::npos);

  for (size_t n : {size_t{0}, size_t{1}, size_t{10} << 20}) {
    SCOPED_TRACE(n);
    const std::string data = test::RandomBytes(n, static_cast<uint32_t>(n) + 5);
    const std::string name = "f" + std::to_string(n) + ".bin";
    box.Write("up.bin", data);
    cli->LocalFileName = box.File("up.bin");
    cli->HostFileName = name;
    ASSERT_TRUE(cli->Put()) << Why(*cli) << server.LogText();
    EXPECT_EQ(test::Fingerprint(server.ReadFile(name)), test::Fingerprint(data));
    cli->LocalFileName = box.File("down.bin");
    cli->HostFileName = name;
    ASSERT_TRUE(cli->Get()) << Why(*cli) << server.LogText();
    const std::string got = box.Read("down.bin");
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(test::Fingerprint(got), test::Fingerprint(data));
  }
  if (p.kind == TFtpServerKind::Vsftpd) {
    // vsftpd refuses a data connection that does not resume the session.
    EXPECT_NE(trace.find("session resumed"), std::string::npos) << trace;
  }
  EXPECT_TRUE(cli->Quit()) << Why(*cli);
  // Nothing of the login crossed the network readable.
  const std::string sent = capture.Sent();
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(sent.find("USER"), std::string::npos);
  EXPECT_EQ(sent.find("PASS"), std::string::npos);
  EXPECT_EQ(sent.find(server.Password()), std::string::npos);
  EXPECT_EQ(sent.find("RETR"), std::string::npos);
  if (!p.implicit) {
    EXPECT_EQ(sent.rfind("AUTH TLS\r\n", 0), 0u);
  }
}

// pyftpdlib closes a TLS data connection that has something to read before the
// server has the transfer command (its data handler takes a readable socket
// without a transfer for a closed one), so the client starts the data TLS only
// after the 150/125 reply; PASV and PORT both run against it.
INSTANTIATE_TEST_SUITE_P(Servers, FtpTlsServers,
                         ::testing::Values(TTlsParam{TFtpServerKind::Vsftpd, true, false},
                                           TTlsParam{TFtpServerKind::Vsftpd, false, false},
                                           TTlsParam{TFtpServerKind::Vsftpd, true, true},
                                           TTlsParam{TFtpServerKind::Vsftpd, false, true},
                                           TTlsParam{TFtpServerKind::Pyftpdlib, false, false},
                                           TTlsParam{TFtpServerKind::Pyftpdlib, true, false}),
                         ParamName);

class FtpTls : public FtpTlsBase, public ::testing::Test {};

TEST_F(FtpTls, PlainServerIfOfferedFallsBackRequiredRefuses) {
  TFtpServer server(TFtpServerKind::Pyftpdlib);
  server.Start();
  {
    auto cli = MakeClient(server.Port(), ftpTlsIfOffered, server.User(), server.Password());
    cli->Passive = true;
    ASSERT_TRUE(cli->Connect()) << Why(*cli);
    EXPECT_FALSE(cli->TlsActive());
    EXPECT_FALSE(cli->DataTlsActive());
    server.PutFile("plain.txt", "y");
    cli->LocalFileName = box.File("dir.txt");
    ASSERT_TRUE(cli->Dir()) << Why(*cli);
    EXPECT_NE(box.Read("dir.txt").find("plain.txt"), std::string::npos);
    EXPECT_TRUE(cli->Quit());
  }
  trace.clear();
  TCapture capture(server.Port());
  auto cli = MakeClient(capture.Port(), ftpTlsRequired, server.User(), server.Password());
  EXPECT_FALSE(cli->Connect());
  EXPECT_NE(cli->ErrorMessage().find("TLS required"), std::string::npos) << Why(*cli);
  EXPECT_FALSE(cli->Connected());
  EXPECT_EQ(trace.find("> USER"), std::string::npos) << trace;
  ASSERT_TRUE(test::WaitFor(loop, [&] { return !capture.Sent().empty(); }));
  EXPECT_EQ(capture.Sent(), "AUTH TLS\r\n");
}

// Servers that break the start of TLS: a clear error, no command in clear text
// after AUTH TLS, no hang past the time-out.
TEST_F(FtpTls, BrokenTlsStartsEndWithAnError) {
  using namespace test;
  struct TCase {
    const char* name;
    TFtpTlsMode mode;
    std::vector<TFtpStep> script;
    const char* error_has;
  };
  const std::string garbage(200, '\x16');
  const std::vector<TCase> cases = {
      {"234 then plain text",
       ftpTlsRequired,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n"), Wait(100),
        Out("331 plain text instead of TLS\r\n"), Silence(5000)},
       "TLS"},
      // What came in clear behind the 234 is dropped, never taken as a reply.
      {"234 and plain text in one piece",
       ftpTlsRequired,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n331 plain text instead of TLS\r\n"),
        Silence(5000)},
       "Timeout"},
      {"garbage in the handshake",
       ftpTlsIfOffered,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n"), Wait(100), Out(garbage), Silence(5000)},
       "TLS"},
      {"closes during the handshake",
       ftpTlsRequired,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n"), Wait(100), Hangup()},
       "TLS"},
      {"AUTH refused while TLS is required",
       ftpTlsRequired,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("500 unknown command\r\n"), Silence(5000)},
       "TLS required"},
      {"no answer to the handshake",
       ftpTlsRequired,
       {Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n"), Silence(8000)},
       ""},
      {"implicit TLS against a plain server",
       ftpTlsImplicit,
       {Out("220 plain banner\r\n"), Silence(5000)},
       "TLS"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    trace.clear();
    TFtpScriptPeer peer(tc.script);
    auto cli = MakeClient(peer.Port(), tc.mode, "user", "secret");
    cli->Timeout = 3;
    EXPECT_FALSE(cli->Connect());
    EXPECT_NE(cli->ErrorMessage().find(tc.error_has), std::string::npos) << Why(*cli);
    EXPECT_FALSE(cli->TlsActive());
    if (tc.mode != ftpTlsImplicit) {
      for (const auto& c : peer.Commands()) EXPECT_TRUE(c.rfind("AUTH", 0) == 0) << c;
    }
    EXPECT_EQ(trace.find("> USER"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("< 331"), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace talvik
