// The FTP engine through SOCKS proxies: whole passive sessions through real
// proxies on loopback (microsocks with user/password, dante for SOCKS 4 and 5,
// OpenSSH's dynamic forwarding for 4A, which dante lacks), and the engine's
// answers to proxies that refuse, stall or are missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "ftp/ftp_client.h"
#include "support/ftp_servers.h"
#include "support/socks_proxies.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::TFtpServer;
using test::TFtpServerKind;
using test::TSocksProxy;
using test::TSocksProxyKind;

// One instantiation: the proxy to start, the SOCKS connection type the client uses, and the suffix
// gtest gives the test name.
struct TSocksParam {
  TSocksProxyKind proxy;
  TFtpConnectionType type;
  const char* name;
};

class FtpThroughSocks : public ::testing::TestWithParam<TSocksParam> {
 protected:
  // The server and proxy start first because the client's port, user, password and SOCKS fields
  // are read from them; the 60-second timeout covers the 10 MiB transfers below.
  void SetUp() override {
    server = std::make_unique<TFtpServer>(TFtpServerKind::Pyftpdlib);
    server->Start();
    proxy = std::make_unique<TSocksProxy>(GetParam().proxy);
    proxy->Start();
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    cli->Port = std::to_string(server->Port());
    cli->UserName = server->User();
    cli->PassWord = server->Password();
    cli->Timeout = 60;
    cli->SetConnectionType(GetParam().type);
    cli->SocksServer = "127.0.0.1";
    cli->SocksPort = std::to_string(proxy->Port());
    cli->SocksUserCode = proxy->User();
    cli->SocksPassword = proxy->Password();
    // When the trace passes 200000 characters its oldest 100000 are dropped, which bounds memory
    // during the large transfers and keeps the recent end that Why shows.
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) {
      trace += m + "\n";
      if (trace.size() > 200000) trace.erase(0, 100000);
    };
  }
  // Joins the client's error, the last 4000 characters of the trace (all of it when shorter) and
  // the proxy's log into one failure message.
  std::string Why() const {
    return cli->ErrorMessage() + "\n" + trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0) +
           "\nproxy: " + proxy->LogText();
  }

  // Members are destroyed in reverse order, so cli goes first, then proxy, server, box and finally
  // the loop it was built with.
  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TFtpServer> server;
  std::unique_ptr<TSocksProxy> proxy;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string trace;
};

TEST_P(FtpThroughSocks, WholePassiveSession) {
  EXPECT_TRUE(cli->Passive) << "a SOCKS connection type chooses passive mode";
  ASSERT_TRUE(cli->Connect()) << Why();
  // The control connection really runs through the proxy.
  EXPECT_EQ(cli->ControlSocket()->PeerPort(), std::to_string(proxy->Port()));
  cli->SetBinary(true);
  ASSERT_TRUE(cli->TypeSet()) << Why();

  server->PutFile("listed.txt", "x");
  cli->LocalFileName = box.File("ftpdir.txt");
  cli->HostFileName = "";
  ASSERT_TRUE(cli->Dir()) << Why();
  EXPECT_NE(box.Read("ftpdir.txt").find("listed.txt"), std::string::npos);

  // 10 MiB of random bytes from seed 11; both directions are checked by comparing fingerprints,
  // not whole strings.
  const std::string content = test::RandomBytes(10 * 1024 * 1024, 11);
  box.Write("up.bin", content);
  cli->LocalFileName = box.File("up.bin");
  cli->HostFileName = "big.bin";
  ASSERT_TRUE(cli->Put()) << Why();
  EXPECT_EQ(test::Fingerprint(server->ReadFile("big.bin")), test::Fingerprint(content));

  cli->LocalFileName = box.File("down.bin");
  cli->HostFileName = "big.bin";
  ASSERT_TRUE(cli->Get()) << Why();
  const std::string back = box.Read("down.bin");
  EXPECT_EQ(back.size(), content.size());
  EXPECT_EQ(test::Fingerprint(back), test::Fingerprint(content));

  // Active mode cannot work through a proxy, and the failure says why.
  cli->Passive = false;
  cli->LocalFileName = box.File("ftpdir2.txt");
  // With Passive off, Dir must fail with the SOCKS message instead of sending PORT, and the
  // control connection must stay open.
  EXPECT_FALSE(cli->Dir());
  EXPECT_NE(cli->ErrorMessage().find("Active mode (PORT) does not work through a SOCKS proxy"),
            std::string::npos)
      << Why();
  EXPECT_TRUE(cli->Connected()) << "the control connection stays usable";
  // Passive is set again before Quit so the client leaves in the mode the proxy supports.
  cli->Passive = true;
  EXPECT_TRUE(cli->Quit()) << Why();
  // Proxies without authentication give an empty password, and find of an empty string returns 0
  // on any trace, so the check runs only when a password exists.
  if (!proxy->Password().empty()) {
    EXPECT_EQ(trace.find(proxy->Password()), std::string::npos) << "the SOCKS password is never traced";
  }
}

// The last argument turns each case's name into the test suffix, for example
// WholePassiveSession/Dante4.
INSTANTIATE_TEST_SUITE_P(RealProxies, FtpThroughSocks,
                         ::testing::Values(TSocksParam{TSocksProxyKind::Microsocks, ftpSocks5,
                                                       "Microsocks5Auth"},
                                           TSocksParam{TSocksProxyKind::Dante, ftpSocks4, "Dante4"},
                                           TSocksParam{TSocksProxyKind::Dante, ftpSocks5, "Dante5"},
                                           TSocksParam{TSocksProxyKind::OpenSsh, ftpSocks4A, "OpenSsh4A"}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// dante (1.4) speaks SOCKS 4 but not the 4A extension: it takes the address
// 0.0.0.1 literally and rejects the request. The engine must end cleanly with the
// proxy's answer; the 4A dialogue itself is pinned by the scripted-proxy tests.
TEST(FtpSocksDante, A4ARequestDanteRejectsEndsCleanly) {
  // Port 21 on loopback is never reached: dante refuses the 4A request before any connection to
  // the target.
  TEventLoop loop;
  TSocksProxy proxy(TSocksProxyKind::Dante);
  proxy.Start();
  TSecureFtpClient c(loop);
  c.HostName = "127.0.0.1";
  c.Port = "21";
  c.UserName = "u";
  c.PassWord = "p";
  c.SetConnectionType(ftpSocks4A);
  c.SocksServer = "127.0.0.1";
  c.SocksPort = std::to_string(proxy.Port());
  EXPECT_FALSE(c.Connect());
  // rfind at position 0 returning 0 means the error message begins with exactly this text.
  EXPECT_EQ(c.ErrorMessage().rfind("500 SOCKS: request rejected or failed (Winsock error #20016)", 0), 0u)
      << c.ErrorMessage();
  EXPECT_EQ(c.ControlSocket()->State(), wsClosed);
}

// ------------------------------------------------------------------ failing proxies

// A proxy on its own thread: accepts one client, answers the SOCKS 5 greeting
// with "no authentication", reads the request and then sends `reply` (nothing:
// stays silent until the client goes).
class TStubProxy {
 public:
  // The address keeps sin_port 0, so bind lets the kernel choose a free loopback port, which
  // getsockname reads back; the thread starts last, after lfd_ and port_ are set.
  explicit TStubProxy(std::string reply, bool answer_greeting = true)
      : reply_(std::move(reply)), answer_greeting_(answer_greeting) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set before join: every wait in Readable checks it each 20 ms, so Run returns soon
  // even if no client came; the listener is closed only after the thread is done with it.
  ~TStubProxy() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  std::string Port() const { return std::to_string(port_); }
  // The first piece received after the greeting, as one recv returned it; empty if nothing
  // arrived.
  std::string Request() const { return request_; }

 private:
  // Polls in 20 ms slices until the descriptor is readable; returns false only once stop_ is set.
  bool Readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) return true;
    }
    return false;
  }
  // Waits for one client; if answer_greeting_ is set, reads the greeting, answers "\x05\x00",
  // reads the request once and sends reply_ unless it is empty. Without the greeting answer it
  // goes straight to draining.
  void Run() {
    if (!Readable(lfd_)) return;
    int c = ::accept(lfd_, nullptr, nullptr);
    char buf[600];
    if (answer_greeting_ && Readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
      ::send(c, "\x05\x00", 2, MSG_NOSIGNAL);
      if (Readable(c)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) request_.assign(buf, static_cast<size_t>(n));
        if (!reply_.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    }
    // Reads and drops everything until the client closes or stop_ is set, so a silent proxy keeps
    // the connection open rather than hanging up.
    while (Readable(c) && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
  std::string reply_;
  bool answer_greeting_;
  int lfd_ = -1, port_ = 0;
  std::string request_;
  // Atomic because the test thread writes it and the proxy thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A SOCKS 5 client for a host only the proxy could resolve, with the proxy on loopback at
// proxy_port.
std::unique_ptr<TSecureFtpClient> SocksClient(TEventLoop& loop, const std::string& proxy_port) {
  auto c = std::make_unique<TSecureFtpClient>(loop);
  c->HostName = "ftp.invalid";  // only the proxy may resolve it
  c->Port = "21";
  c->UserName = "u";
  c->PassWord = "p";
  c->SetConnectionType(ftpSocks5);
  c->SocksServer = "127.0.0.1";
  c->SocksPort = proxy_port;
  return c;
}

TEST(FtpSocksFailures, ARefusalOfTheProxyEndsTheConnectWithItsText) {
  TEventLoop loop;
  // A SOCKS 5 reply with status 2 and a zeroed IPv4 bound address; the engine must report it as
  // error #20005 with the ruleset text.
  TStubProxy proxy(std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  auto c = SocksClient(loop, proxy.Port());
  std::string trace;
  c->OnDisplay = [&](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
  EXPECT_FALSE(c->Connect());
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(c->ErrorMessage().rfind("500 SOCKS: connection not allowed by ruleset (Winsock error #20005)", 0),
            0u)
      << c->ErrorMessage();
  EXPECT_NE(trace.find("! SOCKS error #20005: connection not allowed by ruleset"), std::string::npos)
      << trace;
  // The host name went to the proxy unresolved.
  EXPECT_EQ(proxy.Request(),
            std::string("\x05\x01\x00\x03\x0b", 5) + "ftp.invalid" + std::string("\x00\x15", 2));
}

TEST(FtpSocksFailures, AProxyThatNeverAnswersIsEndedByTheTimeout) {
  // Without the greeting answer the client waits for the method reply; with it, for the reply to
  // its request. In both cases the one-second timeout must end the attempt and close the socket.
  for (bool greeting : {false, true}) {
    SCOPED_TRACE(greeting ? "silent after the greeting" : "silent from the start");
    TEventLoop loop;
    TStubProxy proxy("", greeting);
    auto c = SocksClient(loop, proxy.Port());
    c->Timeout = 1;
    EXPECT_FALSE(c->Connect());
    EXPECT_FALSE(c->Connected());
    EXPECT_EQ(c->ControlSocket()->State(), wsClosed);
  }
}

// A SOCKS type with no SocksServer must fail instead of quietly connecting straight to a reachable
// server; switching back to ftpDirect shows the same client can still connect.
TEST(FtpSocksFailures, ASocksTypeWithoutServerNeverConnectsDirectly) {
  TEventLoop loop;
  test::TSandbox box;
  TFtpServer server(TFtpServerKind::Pyftpdlib);
  server.Start();
  TSecureFtpClient c(loop);
  c.HostName = "127.0.0.1";
  c.Port = std::to_string(server.Port());
  c.UserName = server.User();
  c.PassWord = server.Password();
  c.SetConnectionType(ftpSocks4);
  EXPECT_FALSE(c.Connect());
  EXPECT_FALSE(c.Connected());
  EXPECT_NE(c.ErrorMessage().find("No SOCKS server given"), std::string::npos) << c.ErrorMessage();
  // Direct again: the same client connects.
  c.SetConnectionType(ftpDirect);
  EXPECT_TRUE(c.Connect()) << c.ErrorMessage();
  EXPECT_TRUE(c.Quit());
}

}  // namespace
}  // namespace talvik
