// The connection driver against the scripted FTP peer: the exact command
// sequence after "Verbinden" and after folder commands, the messages the person
// sees, and the trace with the password masked.
#include <functional>
#include <set>

#include "driver_fixture.h"
#include "support/socks_proxies.h"

namespace talvik::test {
namespace {

const char* kRefusal =
    "Der Securemode wird vom FTP Server nicht unterstützt. Verschlüsselte Verbindungen sind nur mit TALV PRO "
    "SECURE möglich. Es wird eine Klartextverbindung aufgebaut.";

struct TConnectCase {
  const char* name;
  bool seci;
  const char* server_folder;
  bool auto_dir;
  Steps after_login;
  std::vector<std::string> commands;  // after USER and PASS, nothing else
  std::vector<std::string> messages;  // every box the person saw, in order
  const char* remote_dir;             // RemoteDirEdit afterwards
  bool listed;                        // the grid shows the listing
};

class TConnectDialogue : public TDriverFixture, public ::testing::WithParamInterface<TConnectCase> {};

TEST_P(TConnectDialogue, SendsTheSequenceAndShowsTheWindow) {
  const TConnectCase& c = GetParam();
  TFtpScriptPeer peer(Concat(LoginSteps(), c.after_login));
  form->seci.SetChecked(c.seci);
  form->InitialDirEdit.SetText(c.server_folder);
  form->AutoDirCB.SetChecked(c.auto_dir);
  Connect(peer);
  Settle();
  EXPECT_EQ(peer.Errors(), "") << MemoText();
  std::vector<std::string> expected = {"USER u", "PASS geheim1"};
  expected.insert(expected.end(), c.commands.begin(), c.commands.end());
  EXPECT_EQ(Commands(peer), expected) << MemoText();
  EXPECT_EQ(Messages(), c.messages) << MemoText();
  EXPECT_FALSE(dialogs.hourglass);
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_EQ(copy->Window.Caption(), "Derzeitiger Server :127.0.0.1");
  EXPECT_EQ(copy->RemoteDirEdit.Text(), c.remote_dir);
  if (c.listed) {
    EXPECT_EQ(GridNames(), (std::vector<std::string>{"..", "sub", "notes"}));
  } else {
    EXPECT_TRUE(GridNames().empty());
  }
  // The memos start with the connect line and carry the same lines.
  ASSERT_GE(form->Memo1.Count(), 2);
  EXPECT_EQ(form->Memo1.Lines()[0], "Connecting to 127.0.0.1 ...");
  EXPECT_TRUE(MemoHas("Connected"));
  EXPECT_EQ(copy->Memo1.Lines(), form->Memo1.Lines());
  EXPECT_TRUE(MemoHas("Done (request=ConnectAsync  error code=0)"));
}

const Steps kListPub = Concat(Concat(PwdSteps("/pub"), TypeSteps('A')), ListSteps(kListing));

INSTANTIATE_TEST_SUITE_P(
    Cases, TConnectDialogue,
    ::testing::Values(TConnectCase{"PlainWithServerFolder",
                                   false,
                                   "/pub",
                                   true,
                                   Concat({In("CWD /pub"), Out("250 CWD ok\r\n")}, kListPub),
                                   {"CWD /pub", "PWD", "TYPE A", "PORT", "LIST"},
                                   {},
                                   "/pub",
                                   true},
                      TConnectCase{"SecureModeRefusedGoesOnInPlainText",
                                   true,
                                   "/pub",
                                   true,
                                   Concat({InPrefix("Secu "), Out("500 Command not understood.\r\n"),
                                           In("CWD /pub"), Out("250 CWD ok\r\n")},
                                          kListPub),
                                   {"Secu", "CWD /pub", "PWD", "TYPE A", "PORT", "LIST"},
                                   {kRefusal},
                                   "/pub",
                                   true},
                      TConnectCase{"NoServerFolderLeavesOutCwd",
                                   false,
                                   "",
                                   true,
                                   Concat(Concat(PwdSteps("/home/u"), TypeSteps('A')), ListSteps(kListing)),
                                   {"PWD", "TYPE A", "PORT", "LIST"},
                                   {},
                                   "/home/u",
                                   true},
                      TConnectCase{"WithoutAutomaticListingTheWindowShowsAfterPwd",
                                   false,
                                   "/pub",
                                   false,
                                   Concat({In("CWD /pub"), Out("250 CWD ok\r\n")}, PwdSteps("/pub")),
                                   {"CWD /pub", "PWD"},
                                   {},
                                   "/pub",
                                   false},
                      TConnectCase{"FailedCwdStillRefreshes",
                                   false,
                                   "/nope",
                                   true,
                                   Concat({In("CWD /nope"), Out("550 No such directory.\r\n")}, kListPub),
                                   {"CWD /nope", "PWD", "TYPE A", "PORT", "LIST"},
                                   {"Error 550 No such directory."},
                                   "/pub",
                                   true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(TDriverFixture, SecureRefusalIsTracedAsUnknownRequestWithoutErrorBox) {
  TFtpScriptPeer peer(
      Concat(LoginSteps(), Concat({InPrefix("Secu "), Out("502 Not implemented\r\n")}, PwdSteps("/"))));
  form->seci.SetChecked(true);
  form->AutoDirCB.SetChecked(false);
  form->FtpClient1.SecureMode = true;  // left on by an earlier session
  Connect(peer);
  EXPECT_TRUE(MemoHas("Done (request=unknown  error code=502)")) << MemoText();
  EXPECT_EQ(Messages(), std::vector<std::string>{kRefusal});
  EXPECT_FALSE(form->FtpClient1.SecureMode);
  // The session number goes with Secu: a decimal below 2,000,000,000, shared by both engines.
  const std::string iv = form->FtpClient1.SessionIv;
  ASSERT_FALSE(iv.empty());
  EXPECT_EQ(iv.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LT(std::stoll(iv), 2'000'000'000LL);
  EXPECT_EQ(form->FtpClient2.SessionIv, iv);
  EXPECT_EQ(peer.Commands()[2], "Secu " + iv);
}

TEST_F(TDriverFixture, SessionNumbersAreDrawnInRangeAndDiffer) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 50; ++i) {
    uint32_t n = TForm1::RandomSessionNumber();
    EXPECT_LT(n, 2'000'000'000u);
    seen.insert(n);
  }
  EXPECT_GT(seen.size(), 45u);  // a clock-seeded generator would repeat itself here
}

TEST_F(TDriverFixture, FailedLoginShowsTheErrorAndEndsWithoutHourglass) {
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("331 password please\r\n"), In("PASS geheim1"),
                       Out("530 Login incorrect.\r\n")});
  Connect(peer);
  Settle();
  EXPECT_EQ(Commands(peer), (std::vector<std::string>{"USER u", "PASS geheim1"}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error 530 Login incorrect."});
  EXPECT_TRUE(MemoHas("Done (request=ConnectAsync  error code=530)")) << MemoText();
  EXPECT_FALSE(dialogs.hourglass);
  EXPECT_FALSE(copy->Window.Showing());
}

// "Verbinden" with an empty "Servername" ends with the error in a box, and the
// next "Verbinden" with a host connects.
TEST_F(TDriverFixture, EmptyServerNameShowsTheErrorAndTheNextConnectWorks) {
  form->HostNameEdit.SetText("");
  form->PortEdit.SetText("21");
  form->ConnectButClick();
  Settle();
  ASSERT_EQ(Messages().size(), 1u) << MemoText();
  EXPECT_EQ(Messages()[0].rfind("Error ", 0), 0u) << Messages()[0];
  EXPECT_FALSE(dialogs.hourglass);
  EXPECT_FALSE(copy->Window.Showing());
  EXPECT_EQ(form->FtpClient1.State(), ftpReady) << MemoText();

  TFtpScriptPeer peer(Concat(LoginSteps(), kListPub));
  form->HostNameEdit.SetText("127.0.0.1");
  Connect(peer);
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(Messages().size(), 1u) << MemoText();
  EXPECT_TRUE(copy->Window.Showing()) << MemoText();
}

TEST_F(TDriverFixture, MissingLocalFolderIsReportedAndTheConnectGoesOn) {
  TFtpScriptPeer peer(Concat(LoginSteps(), PwdSteps("/")));
  form->AutoDirCB.SetChecked(false);
  form->InitialLocalDirEdit.SetText(sandbox.File("gone"));
  Connect(peer);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Fehler: Der lokale Ordner " + sandbox.File("gone") +
                                                 " ist nicht vorhanden."});
  EXPECT_EQ(Commands(peer), (std::vector<std::string>{"USER u", "PASS geheim1", "PWD"}));
  EXPECT_TRUE(copy->Window.Showing());
}

// A reply that contains "PASS " is masked like the command itself; the password
// reaches neither memo nor the log file.
TEST_F(TDriverFixture, TraceMasksThePasswordInMemosAndLog) {
  TFtpScriptPeer peer(Concat(LoginSteps("230 PASS geheim1 accepted\r\n"), PwdSteps("/")));
  form->AutoDirCB.SetChecked(false);
  Connect(peer);
  int masked = 0;
  for (const auto& l : form->Memo1.Lines()) {
    EXPECT_EQ(l.find("geheim1"), std::string::npos) << l;
    if (l == "> PASS ???????") ++masked;
  }
  EXPECT_EQ(masked, 2) << MemoText();
  for (const auto& l : copy->Memo1.Lines()) EXPECT_EQ(l.find("geheim1"), std::string::npos) << l;
  const std::string log = sandbox.Read("data/05-12-2026Log.TXT");
  EXPECT_NE(log.find("> PASS ???????"), std::string::npos) << log;
  EXPECT_EQ(log.find("geheim1"), std::string::npos) << log;
  // The "Done" lines stay out of the log file.
  EXPECT_EQ(log.find("Done (request="), std::string::npos);
}

// A server that repeats the password in other words, in a reply and in an error:
// every occurrence is masked in both memos, the log file and the error box.
TEST_F(TDriverFixture, PasswordRepeatedAnywhereIsMaskedEverywhere) {
  TFtpScriptPeer peer(Concat(LoginSteps("230 Hello u (geheim1), your key is geheim1geheim1\r\n"),
                             {In("PWD"), Out("550 no folder for geheim1\r\n")}));
  form->AutoDirCB.SetChecked(false);
  Connect(peer);
  Settle();
  const std::string mask(7, '?');
  EXPECT_TRUE(MemoHas("< 230 Hello u (" + mask + "), your key is " + mask + mask)) << MemoText();
  for (const auto* memo : {&form->Memo1, &copy->Memo1})
    for (const auto& l : memo->Lines()) EXPECT_EQ(l.find("geheim1"), std::string::npos) << l;
  const std::string log = sandbox.Read("data/05-12-2026Log.TXT");
  EXPECT_EQ(log.find("geheim1"), std::string::npos) << log;
  EXPECT_NE(log.find("your key is " + mask + mask), std::string::npos) << log;
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error 550 no folder for " + mask});
}

TEST_F(TDriverFixture, RequestNamesAndTheDoneLineOfSecureMode) {
  struct TCase {
    int rq;
    const char* name;
  } cases[] = {{0, "none"},     {5, "ConnectAsync"}, {7, "DirAsync"},      {17, "PutAsync"},
               {20, "RqAbort"}, {31, "PwdAsync"},    {36, "TypeSetAsync"}, {39, "RestartGetAsync"},
               {40, "unknown"}, {41, "unknown"},     {42, "unknown"},      {99, "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(TForm1::LookupRequest(c.rq), c.name) << c.rq;

  // An accepted Secu prints as "unknown" and shows no box; without a session the
  // folder step is refused by the engine and nothing else happens.
  form->FtpClient1RequestDone(&form->FtpClient1, ftpSecureAsync, 0);
  EXPECT_TRUE(MemoHas("Done (request=unknown  error code=0)")) << MemoText();
  EXPECT_TRUE(Messages().empty());
}

TEST_F(TDriverFixture, FailedMkdShowsTheErrorAndStillRefreshes) {
  TFtpScriptPeer peer(
      Concat(Concat(LoginSteps(), Concat(PwdSteps("/"), TypeSteps('A'))),
             Concat(ListSteps(kListing), Concat({In("MKD sub"), Out("550 sub: File exists\r\n")},
                                                Concat(PwdSteps("/"), ListSteps(kListing))))));
  Connect(peer);
  ASSERT_TRUE(Messages().empty()) << MemoText();
  copy->Window.SetShowing(false);
  form->FtpClient1.HostFileName = "sub";
  form->FtpClient1.Mkd();  // as the transfer window's make-folder command does
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  // The engine stays in ASCII after the first listing, so no second TYPE A.
  EXPECT_EQ(Commands(peer), (std::vector<std::string>{"USER u", "PASS geheim1", "PWD", "TYPE A", "PORT",
                                                      "LIST", "MKD sub", "PWD", "PORT", "LIST"}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error 550 sub: File exists"});
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_EQ(GridNames(), (std::vector<std::string>{"..", "sub", "notes"}));
}

TEST_F(TDriverFixture, ConnectWhileConnectedEndsTheOldSessionFirst) {
  TFtpScriptPeer first(Concat(LoginSteps(), Concat(PwdSteps("/"), {In("QUIT"), Out("221 Bye\r\n")})));
  form->AutoDirCB.SetChecked(false);
  Connect(first);
  ASSERT_TRUE(form->FtpClient1.Connected());
  TFtpScriptPeer second(Concat(LoginSteps(), PwdSteps("/two")));
  Connect(second);
  EXPECT_EQ(first.Commands().back(), "QUIT");
  EXPECT_EQ(Commands(second), (std::vector<std::string>{"USER u", "PASS geheim1", "PWD"}));
  EXPECT_EQ(copy->RemoteDirEdit.Text(), "/two");
  EXPECT_TRUE(Messages().empty()) << MemoText();
}

// "Verbinden" with the profile's SOCKS 5 proxy (microsocks demanding user and
// password): the session runs through the proxy in passive mode, and the SOCKS
// password reaches neither memo nor log file nor the settings file in the clear.
TEST_F(TDriverFixture, TheProfilesSocksProxyCarriesTheSession) {
  using test::TSocksProxy;
  using test::TSocksProxyKind;
  TSocksProxy proxy(TSocksProxyKind::Microsocks);
  proxy.Start();
  TFtpScriptPeer peer(Concat(LoginSteps(), PwdSteps("/")));
  form->AutoDirCB.SetChecked(false);
  form->InitialLocalDirEdit.SetText(sandbox.File("gone"));  // the chain stops after PWD
  form->SocksTypeCB.UserSelect(3);
  form->SocksServerEdit.SetText("127.0.0.1");
  form->SocksPortEdit.SetText(std::to_string(proxy.Port()));
  form->SocksUserEdit.SetText(proxy.User());
  form->SocksPasswordEdit.SetText(proxy.Password());
  form->SaveProfileCB.SetChecked(true);
  dialogs.AnswerInput("viaproxy");
  Connect(peer);
  EXPECT_EQ(Commands(peer), (std::vector<std::string>{"USER u", "PASS geheim1", "PWD"})) << MemoText();
  EXPECT_EQ(form->FtpClient1.ConnectionType(), ftpSocks5);
  EXPECT_TRUE(form->FtpClient1.Passive);
  EXPECT_EQ(form->FtpClient1.ControlSocket()->PeerPort(), std::to_string(proxy.Port()));
  for (const auto& l : form->Memo1.Lines()) EXPECT_EQ(l.find(proxy.Password()), std::string::npos) << l;
  const std::string log = sandbox.Read("data/05-12-2026Log.TXT");
  EXPECT_EQ(log.find(proxy.Password()), std::string::npos);
  const std::string ini = ReadIni();
  EXPECT_EQ(ini.find(proxy.Password()), std::string::npos) << "stored scrambled";
  EXPECT_NE(ini.find("SocksType=3"), std::string::npos) << ini;

  // The profile brings the proxy back; a new profile starts direct.
  form->SaveProfileCB.SetChecked(false);
  dialogs.AnswerInput("direct");
  form->NewSiteButClick();
  EXPECT_EQ(form->SocksTypeCB.ItemIndex(), 0);
  EXPECT_EQ(form->SocksPasswordEdit.Text(), "");
  form->ReadProfile("VIAPROXY");
  EXPECT_EQ(form->SocksTypeCB.Text(), "SOCKS 5");
  EXPECT_EQ(form->SocksServerEdit.Text(), "127.0.0.1");
  EXPECT_EQ(form->SocksPortEdit.Text(), std::to_string(proxy.Port()));
  EXPECT_EQ(form->SocksUserEdit.Text(), proxy.User());
  EXPECT_EQ(form->SocksPasswordEdit.Text(), proxy.Password());
}

// The profile's FTP over TLS choice: plain for a profile stored without it, kept
// with the profile, and "TLS erforderlich" against a server without TLS stops
// after "AUTH TLS": the user name and password never go out in clear text.
TEST_F(TDriverFixture, TlsRequiredProfileSendsNothingInClearToAServerWithoutTls) {
  EXPECT_EQ(form->TlsModeCB.Items(),
            (std::vector<std::string>{"Nur FTP (unverschlüsselt)", "TLS wenn angeboten", "TLS erforderlich",
                                      "Implizites TLS"}));
  TFtpScriptPeer peer({Out("220 plain only\r\n"), In("AUTH TLS"), Out("500 AUTH not understood\r\n")});
  form->AutoDirCB.SetChecked(false);
  form->TlsModeCB.UserSelect(2);
  form->SaveProfileCB.SetChecked(true);
  dialogs.AnswerInput("tlsonly");
  Connect(peer);
  Settle();
  EXPECT_EQ(Commands(peer), (std::vector<std::string>{"AUTH TLS"})) << MemoText();
  EXPECT_EQ(form->FtpClient1.TlsMode, ftpTlsRequired);
  EXPECT_FALSE(form->FtpClient1.Connected());
  EXPECT_NE(ReadIni().find("TlsMode=2"), std::string::npos) << ReadIni();

  form->SaveProfileCB.SetChecked(false);
  dialogs.AnswerInput("plain");
  form->NewSiteButClick();
  EXPECT_EQ(form->TlsModeCB.ItemIndex(), 0);
  form->ReadProfile("TLSONLY");
  EXPECT_EQ(form->TlsModeCB.Text(), "TLS erforderlich");
  form->ReadProfile("STORED WITHOUT THE KEY");
  EXPECT_EQ(form->TlsModeCB.ItemIndex(), 0);
}

}  // namespace
}  // namespace talvik::test
