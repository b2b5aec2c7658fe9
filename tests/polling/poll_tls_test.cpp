// Polling over FTP with TLS never asks anybody: against vsftpd with TLS required
// with a self-signed certificate the poll connects only once the certificate is
// in the list of trusted certificates, and the log says why it did not before.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>

#include "crypto/scramble.h"
#include "net/tls_trust.h"
#include "platform/ini_file.h"
#include "polling/poll_cycle.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"
#include "support/tls_peer.h"

namespace talvik {
namespace {

// Every value is fixed, so log lines and reports come out the same on every run; TickMs stays at
// 0.
class TFixedClock : public TClock {
 public:
  std::time_t Now() const override { return 1'765'000'000; }
  std::string ShortDate(std::time_t) const override { return "05.12.2026"; }
  std::string LongTime(std::time_t) const override { return "16:48:03"; }
  int ZoneBiasMinutes(std::time_t) const override { return -60; }
  int64_t TickMs() const override { return 0; }
};

// The SHA-256 fingerprint of a PEM certificate, written as the TLS layer does.
std::string Fingerprint(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  // The certificate is independent of the BIO once read, so the buffer is freed at once.
  BIO_free(b);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  std::string out;
  if (x && X509_digest(x, EVP_sha256(), md, &len) == 1) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < len; ++i) {
      if (i) out += ':';
      // High nibble first, then the low nibble.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
  }
  // Also reached with x null, which X509_free accepts.
  X509_free(x);
  return out;
}

class PollTls : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(box.File("out")); }
  std::string Scr(const std::string& v) { return TPollingAccounts::ScrambledForm(v); }
  // Must run after the server has started, since the account needs its port. Writes one account,
  // loads it and builds a new cycle over the fixture's client and clock.
  void Account(const test::TFtpServer& srv) {
    box.Write("talvclient.ini",
              "[POLLINGACCOUNTS]\nName0=Filiale\n[Filiale]\nOrdner=" + Scr(box.File("out")) +
                  "\nIntervall=1\nServer=" + Scr("127.0.0.1") + "\nUser=" + Scr(srv.User()) +
                  "\nPass=" + Scr(srv.Password()) + "\nPort=" + Scr(std::to_string(srv.Port())) +
                  "\nAutomail=0\nMode=0\nTlsMode=2\n");
    TIniFile ini(box.File("talvclient.ini"));
    accounts.Load(ini, TPollingAccounts::ReadNames(ini));
    client.Timeout = 10;
    TPollDoors d;
    d.log = [this](const std::string& l) { log.push_back(l); };
    // Gives the cycle a text to show instead of the password.
    d.masked_password = [] { return std::string("******"); };
    cycle = std::make_unique<TPollCycle>(loop, client, accounts, clock, d);
    // The trust list lies in the sandbox, so no list outside the test is read or changed.
    cycle->TlsTrustFile = box.File(TTlsTrustStore::kFileName);
  }
  std::string LogText() const {
    std::string s;
    for (const auto& l : log) s += l + "\n";
    return s;
  }

  test::TSandbox box;
  // Built from box, which is declared above it and so exists first; client likewise needs loop.
  test::TTestPki pki{box};
  TEventLoop loop;
  TSecureFtpClient client{loop};
  TPollingAccounts accounts;
  TFixedClock clock;
  std::unique_ptr<TPollCycle> cycle;
  std::vector<std::string> log;
};

TEST_F(PollTls, SelfSignedConnectsOnlyWhenTrusted) {
  const test::TTestCert cert = pki.SelfSigned();
  test::TFtpServer srv(test::TFtpServerKind::Vsftpd, test::TFtpServerTls{cert.CertFile, cert.KeyFile});
  srv.Start();
  box.Write("out/a.txt", "alpha\n");
  Account(srv);
  // host:port is the key under which the trust list holds a server's fingerprint.
  const std::string key = "127.0.0.1:" + std::to_string(srv.Port());
  const std::string fp = Fingerprint(cert.Pem);
  // Makes sure the helper's format is one the store accepts, so the Trust calls below are not
  // refused for their form.
  ASSERT_TRUE(TTlsTrustStore::ValidFingerprint(fp));

  // Not trusted: no connection, no file sent, and the log says why.
  cycle->PollAccount(0);
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(std::filesystem::exists(srv.Root() + "/a.txt"));
  // The whole expected line: the key, the reason with OpenSSL's own text, and the fingerprint.
  const std::string why =
      "Polling Filiale: Zertifikat von " + key +
      " abgelehnt: Das Zertifikat ist selbst signiert (self-signed certificate) (SHA-256 " + fp +
      "); ohne Rückfrage werden nur geprüfte oder vertraute Zertifikate angenommen";
  EXPECT_NE(std::find(log.begin(), log.end(), why), log.end()) << LogText();
  EXPECT_NE(LogText().find("Polling Filiale: keine Verbindung zu 127.0.0.1"), std::string::npos) << LogText();
  // No USER line at all: the cycle stopped before the login.
  for (const auto& l : log) EXPECT_EQ(l.find("> USER"), std::string::npos) << l;

  // A different certificate trusted for this server: still refused.
  {
    // The store lives only in this block, so it is gone before the poll reads the file.
    TTlsTrustStore s(box.File(TTlsTrustStore::kFileName));
    // A fingerprint of another certificate under the same host:port key.
    ASSERT_TRUE(s.Trust(key, Fingerprint(pki.SelfSigned("another").Pem)));
  }
  log.clear();
  cycle->PollAccount(0);
  EXPECT_FALSE(std::filesystem::exists(srv.Root() + "/a.txt"));
  EXPECT_NE(LogText().find("abgelehnt: es ist ein anderes als das vertraute"), std::string::npos)
      << LogText();

  // Trusted (as the window's "Immer vertrauen" stores it): the poll goes through.
  {
    TTlsTrustStore s(box.File(TTlsTrustStore::kFileName));
    // Loaded first, so the store starts from the file as it stands before this entry is added.
    ASSERT_TRUE(s.Load());
    ASSERT_TRUE(s.Trust(key, fp));
  }
  log.clear();
  cycle->PollAccount(0);
  EXPECT_EQ(srv.ReadFile("a.txt"), "alpha\n") << LogText() << srv.LogText();
  EXPECT_NE(
      LogText().find("Polling Filiale: Zertifikat von " + key + " ist als vertrauenswürdig gespeichert"),
      std::string::npos)
      << LogText();
  // The log names the negotiated protocol once the connection is up.
  EXPECT_NE(LogText().find("! TLS: TLSv1."), std::string::npos) << LogText();
}

// A trust list that does not parse stops the poll; the log names the first bad line and the file
// keeps its content.
TEST_F(PollTls, MalformedTrustListIsLoggedAndNotOverwritten) {
  const test::TTestCert cert = pki.SelfSigned();
  test::TFtpServer srv(test::TFtpServerKind::Vsftpd, test::TFtpServerTls{cert.CertFile, cert.KeyFile});
  srv.Start();
  box.Write("out/a.txt", "alpha\n");
  Account(srv);
  box.Write(TTlsTrustStore::kFileName, "kaputt\n");
  cycle->PollAccount(0);
  EXPECT_FALSE(std::filesystem::exists(srv.Root() + "/a.txt"));
  EXPECT_NE(LogText().find("ist beschädigt (Zeile 1)"), std::string::npos) << LogText();
  EXPECT_EQ(box.Read(TTlsTrustStore::kFileName), "kaputt\n");
}

}  // namespace
}  // namespace talvik
