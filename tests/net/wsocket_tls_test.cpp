// The TLS layer against a TLS server of the test's own on loopback: handshake on
// connect and on demand, data both ways in raw and line mode with hashes
// compared, the close notification, session resumption (TLS 1.2 and 1.3), the
// certificate cases (trusted CA, unknown CA, self-signed, wrong host, expired,
// a chain of 100) and peers that break the protocol.
#include <string>
#include <vector>

#include "net/wsocket.h"
#include "support/test_util.h"
#include "support/tls_peer.h"

namespace talvik {
namespace {

using test::TTestCert;
using test::TTlsPeerMode;
using test::TTlsTestServer;
using test::WaitFor;

// Client socket with its own event loop. Each handler stores the error code it receives in a field
// that starts at -1, so a WaitFor predicate of the form "field >= 0" means that event has fired.
// Incoming data is collected as raw bytes in data or as whole lines in lines, depending on line
// mode.
struct TTlsClient {
  TEventLoop loop;
  TWSocket sock{loop};
  std::string data;
  std::vector<std::string> lines;
  int connected = -1;  // error of OnSessionConnected, -1 before
  // Set by OnTlsDone, which only the StartTls test waits for; with TlsOnConnect the outcome
  // arrives through connected instead.
  int tls_done = -1;
  int closed = -1;
  // Counted by the OnTlsVerify handler that the verify test installs; nothing else touches it.
  int verify_calls = 0;

  explicit TTlsClient(const std::string& ca_file, bool line_mode = false) {
    // The certificate table passes an empty path for the case where the test CA is not to be
    // trusted.
    sock.TlsContext = std::make_shared<TTlsContext>(ca_file);
    sock.OnSessionConnected = [this](TCustomWSocket*, uint16_t e) { connected = e; };
    sock.OnTlsDone = [this](TCustomWSocket*, uint16_t e) { tls_done = e; };
    sock.OnSessionClosed = [this](TCustomWSocket*, uint16_t e) { closed = e; };
    // In line mode each call takes one line with ReceiveStr and skips an empty result. Otherwise
    // it reads up to the stack buffer's 70000 bytes and appends them, ignoring a return of zero or
    // less.
    sock.OnDataAvailable = [this](TCustomWSocket*, uint16_t) {
      if (sock.LineMode()) {
        std::string l = sock.ReceiveStr();
        if (!l.empty()) lines.push_back(l);
        return;
      }
      char buf[70000];
      const int n = sock.Receive(buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<size_t>(n));
    };
    // Line mode is switched on only after the handlers are installed.
    if (line_mode) sock.SetLineMode(true);
  }
  void Connect(const std::string& port, const std::string& host = "localhost") {
    sock.SetAddr(host);
    // A literal IP address gets an empty TlsServerName, so only a real host name is sent as the
    // TLS server name.
    sock.TlsServerName = host == "127.0.0.1" ? "" : host;
    sock.SetPort(port);
    // With TlsOnConnect the handshake is part of the connect, so OnSessionConnected reports the
    // TLS result; the failure cases below read their TLS error codes from connected.
    sock.TlsOnConnect = true;
    sock.Connect();
  }
  // Returns once the event has fired, whether it succeeded or failed; callers check connected
  // themselves.
  bool WaitConnected() {
    return WaitFor(loop, [&] { return connected >= 0; });
  }
};

class TlsSocketTest : public ::testing::Test {
 protected:
  test::TSandbox box;
  test::TTestPki pki{box};
};

TEST_F(TlsSocketTest, DataBothWaysOverTrustedCertificate) {
  TTestCert cert = pki.Server();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TTlsTestServer server(cert, TTlsPeerMode::Echo);
    TTlsClient c(pki.CaFile());
    c.Connect(server.Port(), host);
    ASSERT_TRUE(c.WaitConnected());
    ASSERT_EQ(c.connected, 0) << c.sock.TlsErrorText();
    EXPECT_TRUE(c.sock.TlsActive());
    EXPECT_TRUE(c.sock.TlsVersion() == "TLSv1.3" || c.sock.TlsVersion() == "TLSv1.2") << c.sock.TlsVersion();
    EXPECT_FALSE(c.sock.TlsCipher().empty());
    EXPECT_EQ(c.sock.TlsPeerCert().VerifyCode, 0);
    // 3 << 20 is 3,145,728 bytes, more than the 70000-byte read buffer can take in one call.
    const std::string payload = test::RandomBytes(3 << 20, 7);
    c.sock.Send(payload.data(), static_cast<int>(payload.size()));
    // The wait also ends on a close, so a dropped connection stops the wait before the 30000
    // timeout; the fingerprint check then reports the mismatch.
    ASSERT_TRUE(WaitFor(
        c.loop, [&] { return c.data.size() >= payload.size() || c.closed >= 0; }, 30000));
    EXPECT_EQ(test::Fingerprint(c.data), test::Fingerprint(payload));
    EXPECT_EQ(c.data.size(), payload.size());
    c.sock.Close();
    // Close has to send a TLS close notification the server can see. The server's own byte count
    // then confirms that the whole payload went through in the other direction too.
    ASSERT_TRUE(WaitFor(c.loop, [&] { return server.SawCloseNotify(); }));
    EXPECT_EQ(server.Received().size(), payload.size());
  }
}

// Connects over plain TCP without TlsOnConnect, then upgrades the open socket with StartTls.
TEST_F(TlsSocketTest, LineModeAndStartTlsOnAConnectedSocket) {
  TTlsTestServer server(pki.Server(), TTlsPeerMode::Echo);
  TTlsClient c(pki.CaFile(), true);
  c.sock.SetAddr("localhost");
  c.sock.SetPort(server.Port());
  c.sock.Connect();
  ASSERT_TRUE(c.WaitConnected());
  ASSERT_EQ(c.connected, 0);
  EXPECT_FALSE(c.sock.TlsActive());
  ASSERT_TRUE(c.sock.StartTls());
  EXPECT_EQ(c.tls_done, -1);  // never inside the call
  // A second StartTls while the first handshake is still pending is refused.
  EXPECT_FALSE(c.sock.StartTls());
  ASSERT_TRUE(WaitFor(c.loop, [&] { return c.tls_done >= 0; }));
  ASSERT_EQ(c.tls_done, 0) << c.sock.TlsErrorText();
  std::string many;
  // Two thousand CRLF-terminated lines are sent as one string. The echo must come back split into
  // single lines with the terminator kept.
  for (int i = 0; i < 2000; ++i) many += "line " + std::to_string(i) + "\r\n";
  c.sock.SendStr(many);
  ASSERT_TRUE(WaitFor(c.loop, [&] { return c.lines.size() >= 2000 || c.closed >= 0; }));
  ASSERT_EQ(c.lines.size(), 2000u);
  EXPECT_EQ(c.lines[0], "line 0\r\n");
  EXPECT_EQ(c.lines[1999], "line 1999\r\n");
}

// In ApplicationData mode the server sends Payload and then closes. Only the close is awaited, so
// every byte has to be delivered before OnSessionClosed fires.
TEST_F(TlsSocketTest, EverythingTheServerSendsBeforeClosingArrives) {
  TTlsTestServer server(pki.Server(), TTlsPeerMode::ApplicationData);
  // 1 << 20 is 1,048,576 bytes.
  server.Payload = test::RandomBytes(1 << 20, 3);
  TTlsClient c(pki.CaFile());
  c.Connect(server.Port());
  ASSERT_TRUE(WaitFor(
      c.loop, [&] { return c.closed >= 0; }, 30000));
  EXPECT_EQ(c.connected, 0);
  EXPECT_EQ(c.data.size(), server.Payload.size());
  EXPECT_EQ(test::Fingerprint(c.data), test::Fingerprint(server.Payload));
}

TEST_F(TlsSocketTest, SessionResumedOnTheNextConnection) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    // In the loop's second pass the last argument switches the server to TLS 1.2.
    TTlsTestServer server(pki.Server(), TTlsPeerMode::Echo, 2, tls12);
    // Both clients share this context in place of the ones their constructors made; the exported
    // session is resumed through it.
    auto ctx = std::make_shared<TTlsContext>(pki.CaFile());
    TTlsClient first(pki.CaFile());
    first.sock.TlsContext = ctx;
    first.Connect(server.Port());
    ASSERT_TRUE(first.WaitConnected());
    ASSERT_EQ(first.connected, 0);
    EXPECT_FALSE(first.sock.TlsSessionReused());
    first.sock.SendStr("ping");  // TLS 1.3 tickets come after the handshake
    ASSERT_TRUE(WaitFor(first.loop, [&] { return first.data == "ping"; }));
    // The session is exported only after the echo is back, once any ticket has arrived.
    const std::string session = first.sock.TlsExportSession();
    ASSERT_FALSE(session.empty());
    first.sock.Close();
    TTlsClient second(pki.CaFile());
    second.sock.TlsContext = ctx;
    // TlsSessionData must be set before Connect so that the handshake offers the saved session.
    second.sock.TlsSessionData = session;
    second.Connect(server.Port());
    ASSERT_TRUE(second.WaitConnected());
    ASSERT_EQ(second.connected, 0) << second.sock.TlsErrorText();
    EXPECT_TRUE(second.sock.TlsSessionReused());
    // The server's handshake count is polled because the server may record it after the client's
    // event has fired.
    ASSERT_TRUE(WaitFor(second.loop, [&] { return server.Handshakes() == 2; }));
    EXPECT_EQ(server.Resumed(), 1);
  }
}

// Certificates and peers that must not give a connection, and the ones that must.
TEST_F(TlsSocketTest, CertificateTableAndBrokenPeers) {
  // code is the error expected in OnSessionConnected, LastError and OnSessionClosed alike. An
  // empty text_has matches any error text, since find of an empty string returns 0.
  struct TCase {
    const char* name;
    std::function<TTestCert()> cert;
    TTlsPeerMode mode;
    bool trust_test_ca;
    int code;              // 0: connects
    const char* text_has;  // in TlsErrorText
  };
  const std::vector<TCase> cases = {
      {"trusted by the test CA", [&] { return pki.Server(); }, TTlsPeerMode::Echo, true, 0, ""},
      {"CA unknown to the system store", [&] { return pki.Server(); }, TTlsPeerMode::Echo, false,
       WSATLS_CERTIFICATE, "unable to get local issuer certificate"},
      {"self-signed", [&] { return pki.SelfSigned(); }, TTlsPeerMode::Echo, true, WSATLS_CERTIFICATE,
       "self-signed"},
      {"wrong host name", [&] { return pki.OtherHost(); }, TTlsPeerMode::Echo, true, WSATLS_CERTIFICATE,
       "mismatch"},
      {"expired", [&] { return pki.Expired(); }, TTlsPeerMode::Echo, true, WSATLS_CERTIFICATE, "expired"},
      {"chain of 100", [&] { return pki.LongChain(99); }, TTlsPeerMode::Echo, true, WSATLS_CERTIFICATE, ""},
      {"closes during the handshake", [&] { return pki.Server(); }, TTlsPeerMode::CloseEarly, true,
       WSATLS_CLOSED, "closed the connection during the TLS handshake"},
      {"garbage in the handshake", [&] { return pki.Server(); }, TTlsPeerMode::Garbage, true,
       WSATLS_HANDSHAKE, "TLS handshake failed"},
      {"plain text instead of TLS", [&] { return pki.Server(); }, TTlsPeerMode::PlainText, true,
       WSATLS_HANDSHAKE, "TLS handshake failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TTlsTestServer server(tc.cert(), tc.mode);
    // Without the test CA file the client cannot verify the test CA's issuer, which gives the
    // "unable to get local issuer certificate" case.
    TTlsClient c(tc.trust_test_ca ? pki.CaFile() : "");
    c.Connect(server.Port());
    ASSERT_TRUE(c.WaitConnected());
    // For a successful case only the connect result is checked; no data is exchanged.
    if (tc.code == 0) {
      EXPECT_EQ(c.connected, 0) << c.sock.TlsErrorText();
      continue;
    }
    EXPECT_EQ(c.connected, tc.code) << c.sock.TlsErrorText();
    EXPECT_EQ(c.sock.LastError(), tc.code);
    EXPECT_NE(c.sock.TlsErrorText().find(tc.text_has), std::string::npos) << c.sock.TlsErrorText();
    // After a failed handshake the socket must still close, with the same code, and end in
    // wsClosed.
    ASSERT_TRUE(WaitFor(c.loop, [&] { return c.closed >= 0; }));
    EXPECT_EQ(c.closed, tc.code);
    EXPECT_EQ(c.sock.State(), wsClosed);
  }
}

TEST_F(TlsSocketTest, VerifyHandlerSeesTheCertificateAndDecides) {
  TTestCert self = pki.SelfSigned();
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    TTlsTestServer server(self, TTlsPeerMode::Echo);
    TTlsClient c(pki.CaFile());
    TTlsCertInfo seen;
    // Records what the handler is given and sets ok to the pass's decision. That decision alone
    // separates the accepted pass from the refused one, since the self-signed certificate fails
    // verification in both.
    c.sock.OnTlsVerify = [&](TCustomWSocket*, const TTlsCertInfo& info, bool& ok) {
      ++c.verify_calls;
      seen = info;
      // A window would pump the loop here; nothing of the socket may run meanwhile.
      c.loop.Pump(50);
      ok = accept;
    };
    c.Connect(server.Port());
    ASSERT_TRUE(c.WaitConnected());
    // Exactly one call, even though the handler pumps the loop.
    EXPECT_EQ(c.verify_calls, 1);
    EXPECT_NE(seen.VerifyCode, 0);
    EXPECT_NE(seen.VerifyText.find("self-signed"), std::string::npos) << seen.VerifyText;
    EXPECT_NE(seen.Subject.find("CN=localhost"), std::string::npos) << seen.Subject;
    EXPECT_EQ(seen.Subject, seen.Issuer);
    // The SHA-256 digest is 32 bytes shown as hex pairs with one separator between them: 32 * 3 -
    // 1 = 95 characters.
    EXPECT_EQ(seen.Sha256.size(), 32u * 3 - 1);
    EXPECT_EQ(seen.Pem, self.Pem);
    EXPECT_EQ(seen.Host, "localhost");
    // Only the fixed length of 19 characters is checked, not the content.
    EXPECT_EQ(seen.NotBefore.size(), 19u);
    if (accept) {
      ASSERT_EQ(c.connected, 0);
      c.sock.SendStr("hello");
      ASSERT_TRUE(WaitFor(c.loop, [&] { return c.data == "hello"; }));
    } else {
      EXPECT_EQ(c.connected, WSATLS_CERTIFICATE);
      // After a refusal no application data reaches the server.
      EXPECT_TRUE(server.Received().empty());
    }
  }
}

TEST_F(TlsSocketTest, RenegotiationRequestEndsTheConnection) {
  TTlsTestServer server(pki.Server(), TTlsPeerMode::Renegotiate);
  TTlsClient c(pki.CaFile());
  c.Connect(server.Port());
  ASSERT_TRUE(c.WaitConnected());
  ASSERT_EQ(c.connected, 0);
  // TLS 1.2 is required because TLS 1.3 has no renegotiation.
  EXPECT_EQ(c.sock.TlsVersion(), "TLSv1.2");
  c.sock.SendStr("first");
  // Renegotiation is refused: the server gives up on the connection, which closes.
  ASSERT_TRUE(WaitFor(
      c.loop, [&] { return c.closed >= 0; }, 20000));
}

// A trust file that does not exist is reported through connected as WSATLS_HANDSHAKE, with the
// file name in the error text.
TEST_F(TlsSocketTest, UnreadableTrustFileIsReported) {
  TTlsTestServer server(pki.Server(), TTlsPeerMode::Echo);
  TTlsClient c(box.File("missing.pem"));
  c.Connect(server.Port());
  ASSERT_TRUE(c.WaitConnected());
  EXPECT_EQ(c.connected, WSATLS_HANDSHAKE);
  EXPECT_NE(c.sock.TlsErrorText().find("missing.pem"), std::string::npos) << c.sock.TlsErrorText();
}

}  // namespace
}  // namespace talvik
