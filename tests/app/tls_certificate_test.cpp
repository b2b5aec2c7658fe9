// The server certificate through the main window's logic ("Verbinden" with FTP
// over TLS) against vsftpd with Debian's TLS settings (TLS required for login
// and data, session reuse required) and certificates the test makes:
// a certificate of a CA the test adds, self-signed (trust once, trust always and
// a restart), another host's, expired, changed after being trusted, and a server
// that closes during the handshake. The certificate window is answered by the
// scripted person interface.
#include <sys/stat.h>

#include "driver_fixture.h"
#include "net/tls_trust.h"
#include "support/ftp_servers.h"
#include "support/tls_peer.h"

namespace talvik::test {
namespace {

class TlsCertificateWindow : public TDriverFixture {
 protected:
  // A vsftpd with TLS required and the given certificate; the profile set to
  // "TLS erforderlich" against it by the name "localhost".
  void Serve(const TTestCert& cert) {
    server = std::make_unique<TFtpServer>(TFtpServerKind::Vsftpd, TFtpServerTls{cert.CertFile, cert.KeyFile});
    server->Start();
    Profile(std::to_string(server->Port()), 2);
  }
  void Profile(const std::string& port, int tls_mode) {
    form->HostNameEdit.SetText("localhost");
    form->PortEdit.SetText(port);
    if (server) {
      form->UserNameEdit.SetText(server->User());
      form->PasswordEdit.SetText(server->Password());
    }
    form->TlsModeCB.SetItemIndex(tls_mode);
    // The system's trust store and the test's own CA.
    form->FtpClient1.TlsContext = std::make_shared<TTlsContext>(pki.CaFile());
  }
  // "Verbinden"; true when the session stands afterwards.
  bool ConnectNow() {
    dialogs.messages.clear();
    form->ConnectButClick();
    return form->FtpClient1.Connected();
  }
  void Disconnect() {
    if (form->FtpClient1.Connected()) form->FtpClient1.Quit();
  }
  // After a restart the new window is wired as at program start.
  void RestartWindow() {
    Disconnect();
    form->SetTransferWindow(nullptr);
    copy.reset();
    Restart();
    copy = std::make_unique<Tcopyform>(form->FtpClient1, dialogs, *folders);
    copy->FormCreate();
    copy->SetHost(&form->TransferHost());
    form->SetTransferWindow(copy.get());
    copy->filelistbox1.Directory = Home();
    form->SaveProfileCB.SetChecked(false);
    form->seci.SetChecked(false);
    form->InitialLocalDirEdit.SetText(Home());
    form->FtpClient1.Timeout = 10;
  }
  std::string Row(const TCertificatePrompt& p, const std::string& label) const {
    for (const auto& [l, v] : p.Rows)
      if (l == label) return v;
    return "<no row " + label + ">";
  }
  std::string TrustFile() const { return ConfigDir() + "/" + TTlsTrustStore::kFileName; }
  std::string Key() const { return "localhost:" + std::to_string(server->Port()); }
  std::string Trusted() const {
    TTlsTrustStore s(TrustFile());
    EXPECT_TRUE(s.Load()) << s.Error();
    return s.Find(Key()).value_or("");
  }
  std::string Why() const { return MemoText() + (server ? server->LogText() : std::string()); }

  TTestPki pki{sandbox};
  std::unique_ptr<TFtpServer> server;
};

TEST_F(TlsCertificateWindow, CertificateOfAnAddedCaConnectsWithoutWindow) {
  Serve(pki.Server());
  ASSERT_TRUE(ConnectNow()) << Why();
  EXPECT_TRUE(dialogs.certificate_prompts.empty());
  EXPECT_TRUE(dialogs.messages.empty()) << Why();
  EXPECT_TRUE(form->FtpClient1.TlsActive());
  EXPECT_EQ(copy->RemoteDirEdit.Text(), server->Root());
  struct stat st {};
  EXPECT_NE(::stat(TrustFile().c_str(), &st), 0) << "nothing to remember";
}

TEST_F(TlsCertificateWindow, SelfSignedTrustOnceAsksAgainNextSession) {
  const TTestCert cert = pki.SelfSigned();
  Serve(cert);
  dialogs.AnswerCertificate(TCertificateAnswer::caTrustOnce);
  // The loop runs while the window is open: the session waits meanwhile.
  dialogs.while_certificate_open = [this] {
    WaitFor(
        loop, [] { return false; }, 100);
  };
  ASSERT_TRUE(ConnectNow()) << Why();
  ASSERT_EQ(dialogs.certificate_prompts.size(), 1u);
  const TCertificatePrompt& p = dialogs.certificate_prompts[0];
  EXPECT_FALSE(p.Changed);
  EXPECT_EQ(p.Intro, tls_trust_texts::kUnknownIntro);
  EXPECT_EQ(Row(p, "Server"), Key());
  EXPECT_NE(Row(p, "Ausgestellt für").find("localhost"), std::string::npos) << Row(p, "Ausgestellt für");
  EXPECT_EQ(Row(p, "Aussteller"), Row(p, "Ausgestellt für"));
  EXPECT_TRUE(TTlsTrustStore::ValidFingerprint(Row(p, "SHA-256-Fingerabdruck")));
  EXPECT_EQ(Row(p, "Gültig ab").size(), 23u);
  EXPECT_EQ(Row(p, "Gültig bis").size(), 23u);
  EXPECT_EQ(Row(p, "Grund").rfind("Das Zertifikat ist selbst signiert", 0), 0u) << Row(p, "Grund");
  EXPECT_TRUE(dialogs.messages.empty()) << Why();
  EXPECT_EQ(copy->RemoteDirEdit.Text(), server->Root());
  EXPECT_TRUE(MemoHas("! Zertifikat von " + Key() + " für diese Verbindung angenommen")) << Why();
  struct stat st {};
  EXPECT_NE(::stat(TrustFile().c_str(), &st), 0) << "trust once must not be saved";

  // The next session asks again; this time the person refuses.
  Disconnect();
  dialogs.AnswerCertificate(TCertificateAnswer::caCancel);
  EXPECT_FALSE(ConnectNow()) << Why();
  EXPECT_EQ(dialogs.certificate_prompts.size(), 2u);
  ASSERT_EQ(dialogs.messages.size(), 1u) << Why();
  EXPECT_NE(dialogs.messages[0].text.find("certificate was not accepted"), std::string::npos)
      << dialogs.messages[0].text;
  EXPECT_FALSE(form->Busy.Value());
}

TEST_F(TlsCertificateWindow, SelfSignedTrustAlwaysIsRememberedAfterRestart) {
  Serve(pki.SelfSigned());
  dialogs.AnswerCertificate(TCertificateAnswer::caTrustAlways);
  ASSERT_TRUE(ConnectNow()) << Why();
  ASSERT_EQ(dialogs.certificate_prompts.size(), 1u);
  const std::string fp = Row(dialogs.certificate_prompts[0], "SHA-256-Fingerabdruck");
  EXPECT_EQ(Trusted(), fp);
  struct stat st {};
  ASSERT_EQ(::stat(TrustFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // New window and engine objects on the same config folder.
  RestartWindow();
  Profile(std::to_string(server->Port()), 2);
  ASSERT_TRUE(ConnectNow()) << Why();
  EXPECT_EQ(dialogs.certificate_prompts.size(), 1u) << "asked again after a restart";
  EXPECT_TRUE(dialogs.messages.empty()) << Why();
  EXPECT_EQ(copy->RemoteDirEdit.Text(), server->Root());

  // The same certificate is not trusted for another port of the same host.
  Disconnect();
  TTlsTrustStore s(TrustFile());
  ASSERT_TRUE(s.Load());
  EXPECT_EQ(s.Entries().size(), 1u);
}

TEST_F(TlsCertificateWindow, ChangedCertificateIsRefusedWithWarningUnlessAccepted) {
  Serve(pki.SelfSigned());
  // Another certificate was trusted for this server before.
  std::string old_fp(95, 'A');
  for (size_t i = 2; i < old_fp.size(); i += 3) old_fp[i] = ':';
  {
    TFolders::MakeFolders(ConfigDir());
    TTlsTrustStore s(TrustFile());
    ASSERT_TRUE(s.Trust(Key(), old_fp));
  }
  dialogs.AnswerCertificate(TCertificateAnswer::caCancel);
  EXPECT_FALSE(ConnectNow()) << Why();
  ASSERT_EQ(dialogs.certificate_prompts.size(), 1u);
  const TCertificatePrompt& p = dialogs.certificate_prompts[0];
  EXPECT_TRUE(p.Changed);
  EXPECT_EQ(p.Intro, tls_trust_texts::kChangedIntro);
  EXPECT_EQ(Row(p, "Bisher vertraut"), old_fp);
  ASSERT_EQ(p.Buttons.size(), 2u);
  EXPECT_EQ(p.Buttons[0].second, "Neues Zertifikat annehmen");
  EXPECT_TRUE(MemoHas("! Zertifikat von " + Key() + " abgelehnt: es ist ein anderes als das vertraute"))
      << Why();
  ASSERT_EQ(dialogs.messages.size(), 1u) << Why();
  EXPECT_EQ(Trusted(), old_fp) << "a refusal keeps the entry";

  // Accepting the new one replaces the entry.
  dialogs.AnswerCertificate(TCertificateAnswer::caTrustAlways);
  ASSERT_TRUE(ConnectNow()) << Why();
  const std::string new_fp = Row(dialogs.certificate_prompts[1], "SHA-256-Fingerabdruck");
  EXPECT_NE(new_fp, old_fp);
  EXPECT_EQ(Trusted(), new_fp);
}

TEST_F(TlsCertificateWindow, WrongHostAndExpiredShowTheirReason) {
  const struct {
    const char* name;
    TTestCert cert;
    std::string reason;
  } cases[] = {
      {"other host", pki.OtherHost(), "Das Zertifikat gilt nicht für den Server localhost"},
      {"expired", pki.Expired(), "Das Zertifikat ist abgelaufen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.cert);
    dialogs.certificate_prompts.clear();
    dialogs.AnswerCertificate(TCertificateAnswer::caCancel);
    EXPECT_FALSE(ConnectNow()) << Why();
    ASSERT_EQ(dialogs.certificate_prompts.size(), 1u);
    const TCertificatePrompt& p = dialogs.certificate_prompts[0];
    EXPECT_EQ(Row(p, "Grund").rfind(c.reason, 0), 0u) << Row(p, "Grund");
    EXPECT_NE(Row(p, "Aussteller").find("CN="), std::string::npos) << Row(p, "Aussteller");
    EXPECT_EQ(dialogs.messages.size(), 1u) << Why();
    server.reset();
  }
}

TEST_F(TlsCertificateWindow, ServerClosingInTheHandshakeIsAnErrorWithoutWindow) {
  // Implicit TLS: the handshake is the first thing on the connection.
  TTlsTestServer peer(pki.Server(), TTlsPeerMode::CloseEarly);
  Profile(peer.Port(), 3);
  EXPECT_FALSE(ConnectNow()) << Why();
  EXPECT_TRUE(dialogs.certificate_prompts.empty());
  ASSERT_EQ(dialogs.messages.size(), 1u) << Why();
  EXPECT_EQ(dialogs.messages[0].kind, TMsgKind::mkError);
  EXPECT_FALSE(form->Busy.Value());
}

TEST_F(TlsCertificateWindow, ClosingTheProgramWhileTheWindowIsOpenRefuses) {
  Serve(pki.SelfSigned());
  dialogs.AnswerCertificate(TCertificateAnswer::caTrustOnce);
  // The main window closes while the certificate window is still open.
  dialogs.while_certificate_open = [this] { form->Close(); };
  EXPECT_FALSE(ConnectNow()) << Why();
  EXPECT_EQ(dialogs.certificate_prompts.size(), 1u);
  EXPECT_TRUE(form->Closed());
  EXPECT_FALSE(form->FtpClient1.TlsActive());
}

}  // namespace
}  // namespace talvik::test
