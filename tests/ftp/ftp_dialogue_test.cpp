// Dialogue tests of the FTP client against the scripted peer: server replies in,
// the exact commands the client sends out, as tables of cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

#include "ftp/ftp_client.h"
#include "support/ftp_script_peer.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::Concat;
using test::DataClose;
using test::DataIn;
using test::DataOpen;
using test::DataOpenFrom;
using test::DataOut;
using test::DataReset;
using test::Hangup;
using test::HangupControl;
using test::In;
using test::InPort;
using test::Out;
using test::Silence;
using test::TFtpScriptPeer;
using test::TFtpStep;
using test::Wait;
using Steps = std::vector<TFtpStep>;

// Login script that most cases prepend with Concat: the user and password match what Make gives
// the client, and the 230 reply ends the login, so the next In step expects the first command of
// the case itself.
const Steps kLogin = {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"),
                      Out("230 logged in\r\n")};

// One record per OnRequestDone call: rq is the finished request as an int, error the code passed
// with it; the tables treat 0 as success and otherwise give the reply code, such as 530 or 426.
struct TDone {
  int rq;
  int error;
};

// Builds a client against a scripted peer and records what it shows and reports. Tests call Make
// with a constructed peer first, then Login or a request. They then wait on done and compare the
// peer's commands with the expected ones.
class FtpClientTest : public ::testing::Test {
 protected:
  void Make(const TFtpScriptPeer& peer) {
    // The client is made on the fixture's event loop, and test::WaitFor runs that loop; nothing
    // the client does advances while no wait is running.
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    // The port comes from the peer, so the peer must exist, and be listening, before Make.
    cli->Port = peer.PortText();
    cli->UserName = "u";
    cli->PassWord = "p";
    cli->Timeout = 5;
    // Every display line goes into trace, where checks look for entries such as "< 220 ready" or
    // "! ..." by exact text.
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace.push_back(m); };
    // Each report is recorded first, and then the optional on_done hook runs, so the hook already
    // sees the new record in done.
    cli->OnRequestDone = [this](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) {
      done.push_back({static_cast<int>(rq), e});
      if (on_done) on_done();
    };
  }
  // Runs the loop until at least n requests are reported or ms milliseconds pass; false means the
  // wait timed out.
  bool WaitDone(size_t n = 1, int ms = 8000) {
    return test::WaitFor(
        loop, [&] { return done.size() >= n; }, ms);
  }
  // Connects through the login part of a script and clears the records.
  void Login() {
    // A failed assertion here ends only this helper, and the calling test goes on after it.
    cli->ConnectAsync();
    ASSERT_TRUE(WaitDone());
    ASSERT_EQ(done[0].error, 0) << cli->ErrorMessage();
    // Clearing both records makes the next request's report done[0] and leaves only its own
    // display lines in trace.
    done.clear();
    trace.clear();
  }
  // Matches a whole display line exactly, not a part of one.
  bool Traced(const std::string& line) const {
    return std::find(trace.begin(), trace.end(), line) != trace.end();
  }
  // Joins the display lines one per row, for use in failure messages.
  std::string Trace() const {
    std::string s;
    for (auto& t : trace) s += t + "\n";
    return s;
  }
  // Lets the client run a little longer, to see that it sends nothing more.
  void Settle(int ms = 200) {
    // The condition never holds, so this always waits the full ms while the loop runs; any extra
    // command the client sends in that time reaches the peer and shows up in Commands().
    test::WaitFor(
        loop, [] { return false; }, ms);
  }

  // Declared before cli, so the client is destroyed before the loop it was built on.
  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TSecureFtpClient> cli;
  // Display lines in the order they were shown.
  std::vector<std::string> trace;
  std::vector<TDone> done;
  std::function<void()> on_done;
};

// ---- control connection and sequences -------------------------------------------

struct TControlCase {
  const char* name;
  Steps script;
  std::function<void(TSecureFtpClient&)> start;
  // The peer's Commands() must equal this list, so a missing, extra or reordered command fails the
  // case.
  std::vector<std::string> commands;  // what the client must have sent, nothing else
  // Expected request of the single report, such as ftpConnectAsync.
  int rq;
  // Expected error of that report: 0, or the reply code the client reports.
  int error;
  // Optional extra checks on the client and the display lines; nullptr skips them.
  std::function<void(TSecureFtpClient&, const std::vector<std::string>& trace)> check;
};

// GoogleTest prints a parameter with this, so failures name the case and do not dump its bytes.
void PrintTo(const TControlCase& c, std::ostream* os) {
  *os << c.name;
}

class FtpControlDialogue : public FtpClientTest, public ::testing::WithParamInterface<TControlCase> {};

// Runs the whole script from connect, waits for one report, and settles before comparing, so
// commands sent after the report are also caught. A failed request must still leave the client in
// ftpReady.
TEST_P(FtpControlDialogue, SendsExactlyAndReports) {
  const TControlCase& c = GetParam();
  TFtpScriptPeer peer(c.script);
  Make(peer);
  c.start(*cli);
  ASSERT_TRUE(WaitDone()) << Trace() << peer.Errors();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(peer.Commands(), c.commands) << Trace();
  ASSERT_EQ(done.size(), 1u) << "the request must be reported once";
  EXPECT_EQ(done[0].rq, c.rq);
  EXPECT_EQ(done[0].error, c.error) << cli->ErrorMessage() << "\n" << Trace();
  EXPECT_EQ(cli->State(), ftpReady);
  if (c.check) c.check(*cli, trace);
}

// Shared starter for the cases that only connect and log in.
auto Connect = [](TSecureFtpClient& c) { c.ConnectAsync(); };

// The last argument names each generated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpControlDialogue,
    ::testing::Values(
        TControlCase{"ThreeLineBanner",
                     {Out("220-Welcome\r\n220-to the test\r\n"), Wait(100), Out("220 ready\r\n"),
                      In("USER u"), Out("331 password\r\n"), In("PASS p"), Out("230 ok\r\n")},
                     Connect,
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     0,
                     [](TSecureFtpClient& c, const std::vector<std::string>& tr) {
                       // Each line of a multi-line banner is shown on its own, with the "< "
                       // prefix.
                       for (const char* l : {"< 220-Welcome", "< 220-to the test", "< 220 ready"})
                         EXPECT_NE(std::find(tr.begin(), tr.end(), l), tr.end()) << l;
                       EXPECT_TRUE(c.Connected());
                     }},
        TControlCase{"LoginOnUserAloneSkipsPass",
                     {Out("220 ready\r\n"), In("USER u"), Out("230 welcome\r\n")},
                     Connect,
                     {"USER u"},
                     ftpConnectAsync,
                     0,
                     nullptr},
        TControlCase{"RefusedLoginSendsNoQuitAndKeepsConnection",
                     {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"),
                      Out("530 Login incorrect.\r\n")},
                     Connect,
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     530,
                     [](TSecureFtpClient& c, const std::vector<std::string>&) {
                       // The message is the server's reply line without its line end, and the code
                       // of that reply is kept as the status.
                       EXPECT_EQ(c.ErrorMessage(), "530 Login incorrect.");
                       EXPECT_EQ(c.StatusCode(), 530);
                       EXPECT_TRUE(c.Connected());
                     }},
        TControlCase{"BareLfAcceptedByDefault",
                     {Out("220 ready\n"), In("USER u"), Out("331 password\n"), In("PASS p"), Out("230 ok\n")},
                     Connect,
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     0,
                     nullptr},
        // Without ftpAcceptLF the banner line is complete only with CR LF: a USER
        // sent early would be caught by the silence step and break the script.
        TControlCase{"BareLfWaitsForCrLfWithoutAcceptLf",
                     {Out("220 ready\n"), Silence(300), Out("\r\n"), In("USER u"), Out("331 password\r\n"),
                      In("PASS p"), Out("230 ok\r\n")},
                     [](TSecureFtpClient& c) {
                       // Clearing all options also clears ftpAcceptLF, which the case before shows
                       // is on by default; only then does a bare LF not end a reply line.
                       c.Options = 0;
                       c.ConnectAsync();
                     },
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     0,
                     nullptr},
        TControlCase{"ReplySplitOverReadsAndMultiLineReply",
                     {Out("22"), Wait(60), Out("0 rea"), Wait(60), Out("dy\r"), Wait(60), Out("\n"),
                      In("USER u"), Out("331-first\r\n 230 not a code\r\n331"), Wait(60), Out(" last\r\n"),
                      In("PASS p"), Out("230 ok\r\n")},
                     Connect,
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     0,
                     nullptr},
        TControlCase{"FailingCwdEndsDirectoryAsync",
                     Concat(kLogin, {In("CWD /nope"), Out("550 No such directory.\r\n")}),
                     [](TSecureFtpClient& c) {
                       // The script ends after the failing CWD, so any listing command after it
                       // would break the script and show up in peer.Errors().
                       c.HostDirName = "/nope";
                       c.LocalFileName = "/dev/null";
                       c.DirectoryAsync();
                     },
                     {"USER u", "PASS p", "CWD /nope"},
                     ftpDirectoryAsync,
                     550,
                     [](TSecureFtpClient& c, const std::vector<std::string>&) {
                       // After a failed CWD, the error message and the last response hold the same
                       // reply line.
                       EXPECT_EQ(c.ErrorMessage(), "550 No such directory.");
                       EXPECT_EQ(c.LastResponse(), "550 No such directory.");
                       EXPECT_TRUE(c.Connected());
                     }},
        TControlCase{
            "GarbageBannerThenClose",
            {Out("SSH-2.0-OpenSSH_9.2\r\n"), Hangup()},
            Connect,
            {},
            ftpConnectAsync,
            426,
            [](TSecureFtpClient& c, const std::vector<std::string>&) { EXPECT_FALSE(c.Connected()); }},
        TControlCase{"ClosedDuringBanner",
                     {Out("220-hello\r\n"), Hangup()},
                     Connect,
                     {},
                     ftpConnectAsync,
                     426,
                     [](TSecureFtpClient& c, const std::vector<std::string>&) {
                       // A hangup in the middle of a multi-line banner is reported as 426 with
                       // this fixed text.
                       EXPECT_EQ(c.ErrorMessage(), "426 Connection closed by server");
                     }},
        TControlCase{
            "BannerOtherThan220ClosesAndReportsCode",
            {Out("421 Too many users\r\n"), Silence(2000)},
            Connect,
            {},
            ftpConnectAsync,
            421,
            [](TSecureFtpClient& c, const std::vector<std::string>&) { EXPECT_FALSE(c.Connected()); }},
        // 100 KB without a line end: the line is cut, the connection stays usable.
        TControlCase{"HugeLineIsCutNotAClose",
                     {Out("220 ready\r\n"), In("USER u"), Out(std::string(100 * 1024, 'x')),
                      Out("\r\n331 pw\r\n"), In("PASS p"), Out("230 ok\r\n")},
                     Connect,
                     {"USER u", "PASS p"},
                     ftpConnectAsync,
                     0,
                     nullptr}),
    [](const auto& tp) { return std::string(tp.param.name); });

// ---- single commands after login ------------------------------------------------

struct TCommandCase {
  // Cases of one command after login: command is the single line the peer expects, and reply is
  // what it answers.
  const char* name;
  std::function<void(TSecureFtpClient&)> start;
  std::string command;
  std::string reply;
  int rq;
  int error;
  std::function<void(TSecureFtpClient&)> check;
};

void PrintTo(const TCommandCase& c, std::ostream* os) {
  *os << c.name;
}

class FtpCommandDialogue : public FtpClientTest, public ::testing::WithParamInterface<TCommandCase> {};

// Login clears the records first, so done[0] here is the report of the case's own command.
TEST_P(FtpCommandDialogue, JudgesReply) {
  const TCommandCase& c = GetParam();
  TFtpScriptPeer peer(Concat(kLogin, {In(c.command), Out(c.reply)}));
  Make(peer);
  Login();
  c.start(*cli);
  ASSERT_TRUE(WaitDone()) << Trace() << peer.Errors();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(done[0].rq, c.rq);
  EXPECT_EQ(done[0].error, c.error) << Trace();
  if (c.check) c.check(*cli);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpCommandDialogue,
    ::testing::Values(
        TCommandCase{"Quote550Fails",
                     [](TSecureFtpClient& c) {
                       // QuoteAsync sends the text of LocalFileName as the command line itself.
                       c.LocalFileName = "SITE CHMOD 600 x";
                       c.QuoteAsync();
                     },
                     "SITE CHMOD 600 x", "550 Not allowed\r\n", ftpQuoteAsync, 550,
                     [](TSecureFtpClient& c) { EXPECT_EQ(c.ErrorMessage(), "550 Not allowed"); }},
        TCommandCase{"Quote350Succeeds",
                     [](TSecureFtpClient& c) {
                       // A 350 reply to a quoted command counts as success, with error 0.
                       c.LocalFileName = "RNFR a";
                       c.QuoteAsync();
                     },
                     "RNFR a", "350 Ready\r\n", ftpQuoteAsync, 0, nullptr},
        TCommandCase{"PwdDoubledQuotes", [](TSecureFtpClient& c) { c.PwdAsync(); }, "PWD",
                     "257 \"/a \"\"b\"\" c\" is current\r\n", ftpPwdAsync, 0,
                     [](TSecureFtpClient& c) { EXPECT_EQ(c.DirResult(), "/a \"b\" c"); }},
        TCommandCase{"CwdWithoutQuotesClearsDirResult",
                     [](TSecureFtpClient& c) {
                       // A 250 reply with no quoted path leaves DirResult empty.
                       c.HostDirName = "pub";
                       c.CwdAsync();
                     },
                     "CWD pub", "250 Okay.\r\n", ftpCwdAsync, 0,
                     [](TSecureFtpClient& c) { EXPECT_EQ(c.DirResult(), ""); }},
        TCommandCase{"SizeParsesSecondNumber",
                     [](TSecureFtpClient& c) {
                       // 5368709120 is above 4294967296, the first value past 32 bits, so
                       // SizeResult must hold at least 64 bits to keep it.
                       c.HostFileName = "big.iso";
                       c.SizeAsync();
                     },
                     "SIZE big.iso", "213 5368709120\r\n", ftpSizeAsync, 0,
                     [](TSecureFtpClient& c) { EXPECT_EQ(c.SizeResult(), 5368709120LL); }},
        TCommandCase{"AsciiSendsTypeA", [](TSecureFtpClient& c) { c.TypeAsciiAsync(); }, "TYPE A",
                     "200 ok\r\n", ftpTypeSetAsync, 0, [](TSecureFtpClient& c) { EXPECT_FALSE(c.Binary()); }},
        TCommandCase{"MkdNeeds257",
                     [](TSecureFtpClient& c) {
                       // A 250 reply to MKD is not the expected 257, so the report carries 250 as
                       // the error.
                       c.HostFileName = "new";
                       c.MkdAsync();
                     },
                     "MKD new", "250 made it\r\n", ftpMkdAsync, 250, nullptr}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A file name with a line break (from a listing or an input box) must not smuggle a
// second command to the server: the command is refused here and the next request
// goes out as the first thing the server sees.
TEST_F(FtpClientTest, ALineBreakInAnArgumentIsNeverSent) {
  // After login, the script expects only PWD, so any byte of a refused DELE reaching the server
  // would break it and show in peer.Errors().
  TFtpScriptPeer peer(Concat(kLogin, {In("PWD"), Out("257 \"/\" is current\r\n")}));
  Make(peer);
  Login();
  // CR LF, a bare LF and a bare CR are each refused locally with 501.
  for (const char* name : {"a\r\nRMD b", "a\nDELE b", "a\rb"}) {
    SCOPED_TRACE(name);
    done.clear();
    cli->HostFileName = name;
    cli->DeleAsync();
    ASSERT_TRUE(WaitDone()) << Trace();
    EXPECT_EQ(done[0].rq, ftpDeleAsync);
    EXPECT_EQ(done[0].error, 501);
  }
  // The length of 7 keeps the NUL at index 1; building this from the C string alone would stop at
  // "x".
  std::string with_nul("x\0RMD y", 7);
  done.clear();
  cli->HostFileName = with_nul;
  cli->DeleAsync();
  ASSERT_TRUE(WaitDone()) << Trace();
  EXPECT_EQ(done[0].error, 501);
  done.clear();
  // PWD must be the first command the peer sees after login, which shows that no part of the
  // refused names was sent.
  cli->PwdAsync();
  ASSERT_TRUE(WaitDone()) << Trace() << peer.Errors();
  EXPECT_EQ(done[0].error, 0);
  EXPECT_EQ(peer.Errors(), "");
}

// ---- transfers ------------------------------------------------------------------

struct TTransferCase {
  // Cases of a transfer after login.
  const char* name;
  // true for PASV, false for PORT.
  bool passive;
  Steps after_login;  // from the PORT/PASV exchange on
  std::function<void(TSecureFtpClient&)> start;
  // Expected report code; a negative value accepts any non-zero code.
  int error;
  const char* local_content;  // expected local file content, nullptr: must not exist
  std::function<void(TSecureFtpClient&, TFtpScriptPeer&, const std::vector<std::string>&)> check;
};

// Lets GoogleTest name the case when it prints it.
void PrintTo(const TTransferCase& c, std::ostream* os) {
  *os << c.name;
}

class FtpTransferDialogue : public FtpClientTest, public ::testing::WithParamInterface<TTransferCase> {};

// Passive setup: the peer expects PASV and answers with a 227 reply.
const Steps kPasv = {In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n")};
// Active setup: InPort takes the client's PORT command and the peer answers 200.
const Steps kPort = {InPort(), Out("200 PORT ok\r\n")};

// Downloads host file "f" to LocalFileName, which the test body sets to local.bin in the sandbox.
auto Retr = [](TSecureFtpClient& c) {
  c.HostFileName = "f";
  c.GetAsync();
};

// Passive is set before Login, and the sandbox files are written before start. Cases pick a source
// by adding a suffix to LocalFileName: .src is 5000 random bytes with seed 7, .big is 16 << 20 =
// 16777216 bytes, and .keep holds "keep me". local.bin itself is never written, so its absence or
// content comes from the client alone.
TEST_P(FtpTransferDialogue, Transfers) {
  const TTransferCase& c = GetParam();
  TFtpScriptPeer peer(Concat(kLogin, c.after_login));
  Make(peer);
  cli->Passive = c.passive;
  Login();
  cli->LocalFileName = box.File("local.bin");
  box.Write("local.bin.src", test::RandomBytes(5000, 7));
  box.Write("local.bin.empty", "");
  box.Write("local.bin.keep", "keep me");
  box.Write("local.bin.big", test::RandomBytes(16 << 20, 1));
  c.start(*cli);
  ASSERT_TRUE(WaitDone()) << Trace() << peer.Errors();
  Settle();
  EXPECT_EQ(peer.Errors(), "") << Trace();
  ASSERT_EQ(done.size(), 1u);
  // Cases with cut connections give -1: any non-zero code passes, but success does not.
  if (c.error < 0) {
    EXPECT_NE(done[0].error, 0) << "a cut transfer must not be reported as success\n" << Trace();
  } else {
    EXPECT_EQ(done[0].error, c.error) << cli->ErrorMessage() << "\n" << Trace();
  }
  struct stat st {};
  // Only local.bin is checked here; cases that write elsewhere check that file in their own check.
  if (c.local_content) {
    EXPECT_EQ(box.Read("local.bin"), c.local_content);
  } else {
    // stat fails when the path does not exist, so a non-zero result means the client left no
    // local.bin.
    EXPECT_NE(::stat(box.File("local.bin").c_str(), &st), 0) << "no local file may be left";
  }
  if (c.check) c.check(*cli, peer, trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpTransferDialogue,
    ::testing::Values(
        // Data after the 226 must still land in the file: the close ends the download.
        TTransferCase{
            "Final226BeforeDataClose", true,
            Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("hello"), Wait(50),
                           Out("226 Done\r\n"), Wait(150), DataOut(" world"), DataClose()}),
            Retr, 0, "hello world", nullptr},
        TTransferCase{"Final226AfterDataCloseTwoRepliesInOneRead", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), DataOut("abc"), DataClose(), Wait(100),
                                     Out("150 Opening\r\n226 Done\r\n")}),
                      Retr, 0, "abc", nullptr},
        TTransferCase{"ActiveDownload", false,
                      Concat(kPort, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("active data"),
                                     DataClose(), Out("226 Done\r\n")}),
                      Retr, 0, "active data", nullptr},
        TTransferCase{"FirstReplyNot150", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("550 No such file\r\n")}), Retr, 550,
                      nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer&, const std::vector<std::string>&) {
                        // The reply that replaced 150 becomes the error message, without its line
                        // end.
                        EXPECT_EQ(c.ErrorMessage(), "550 No such file");
                      }},
        // A download that fails before any data leaves an existing local file as it was.
        TTransferCase{"FailedRetrKeepsExistingLocalFile", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("550 No such file\r\n")}),
                      [](TSecureFtpClient& c) {
                        // The download goes to the existing local.bin.keep, whose "keep me" must
                        // survive the 550.
                        c.LocalFileName += ".keep";
                        c.HostFileName = "f";
                        c.GetAsync();
                      },
                      550, nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer&, const std::vector<std::string>&) {
                        std::ifstream f(c.LocalFileName, std::ios::binary);
                        std::string content((std::istreambuf_iterator<char>(f)),
                                            std::istreambuf_iterator<char>());
                        EXPECT_EQ(content, "keep me");
                      }},
        TTransferCase{"LocalFileCannotBeOpened", true, kPasv,
                      [](TSecureFtpClient& c) {
                        // This directory does not exist, so the local file cannot be opened.
                        c.LocalFileName = "/nonexistent-dir/x.bin";
                        c.HostFileName = "f";
                        c.GetAsync();
                      },
                      550, nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer& p, const std::vector<std::string>&) {
                        EXPECT_EQ(c.ErrorMessage(), "Unable to open local file /nonexistent-dir/x.bin");
                        // PASV is the last command: the local file is opened after the data setup
                        // and before RETR, and a failed open stops there.
                        EXPECT_EQ(p.Commands().back(), "PASV") << "no RETR without a local file";
                      }},
        TTransferCase{"ReadyToTransmitCancels", true, kPasv,
                      [](TSecureFtpClient& c) {
                        c.HostFileName = "up.bin";
                        c.LocalFileName += ".src";
                        // Setting cancel in this handler stops the upload before STOR; the report
                        // is 426 with the fixed text, which is also shown with the "! " prefix.
                        c.OnReadyToTransmit = [](TSecureCustomFtpCli*, bool& cancel) { cancel = true; };
                        c.PutAsync();
                      },
                      426, nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer& p, const std::vector<std::string>& tr) {
                        EXPECT_EQ(c.ErrorMessage(), "426 Transmit cancelled by application");
                        EXPECT_EQ(p.Commands().back(), "PASV");
                        EXPECT_NE(std::find(tr.begin(), tr.end(), "! 426 Transmit cancelled by application"),
                                  tr.end());
                      }},
        TTransferCase{"SecondReply451", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("part"),
                                     DataClose(), Out("451 Local error\r\n")}),
                      Retr, 451, "part",
                      [](TSecureFtpClient&, TFtpScriptPeer&, const std::vector<std::string>& tr) {
                        // A second reply of 451 keeps the bytes already received and shows this
                        // failure line.
                        EXPECT_NE(std::find(tr.begin(), tr.end(), "! RETR/LIST/NLST Failed"), tr.end());
                      }},
        // A download that fails before its first byte leaves no file it created, and
        // an existing file as it was.
        TTransferCase{"SecondReply451BeforeAnyDataLeavesNoFile", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataClose(),
                                     Out("451 Local error\r\n")}),
                      Retr, 451, nullptr, nullptr},
        TTransferCase{"SecondReply451BeforeAnyDataKeepsExistingFile", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataClose(),
                                     Out("451 Local error\r\n")}),
                      [](TSecureFtpClient& c) {
                        // Same 451 failure, but aimed at the existing .keep file, which must keep
                        // its content.
                        c.LocalFileName += ".keep";
                        c.HostFileName = "f";
                        c.GetAsync();
                      },
                      451, nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer&, const std::vector<std::string>&) {
                        std::ifstream f(c.LocalFileName, std::ios::binary);
                        std::string content((std::istreambuf_iterator<char>(f)),
                                            std::istreambuf_iterator<char>());
                        EXPECT_EQ(content, "keep me");
                      }},
        TTransferCase{"DataResetBeforeAnyDataLeavesNoFile", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), Wait(50), DataReset(),
                                     Wait(100), Out("226 Done\r\n")}),
                      Retr, 10054, nullptr, nullptr},
        TTransferCase{"ServerDropsControlMidTransfer", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("part"),
                                     Wait(100), Hangup()}),
                      Retr, 426, "part", nullptr},
        // The closing reply came and the server hung up; the data it sent before
        // is still arriving: the download is complete once the data connection ends.
        TTransferCase{
            "ServerHangsUpAfter226WhileDataStillArrives", true,
            Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("all of"),
                           Out("226 Done\r\n"), HangupControl(), Wait(100), DataOut(" it"), DataClose()}),
            Retr, 0, "all of it", nullptr},
        // ... but a cut data connection after that still fails the download.
        TTransferCase{"ServerHangsUpAfter226ThenDataReset", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("part"),
                                     Out("226 Done\r\n"), HangupControl(), Wait(100), DataReset()}),
                      Retr, -1, "part", nullptr},
        TTransferCase{"DataConnectionResetMidTransfer", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("part"),
                                     Wait(100), DataReset(), Wait(100), Out("226 Done\r\n")}),
                      Retr, 10054, "part", nullptr},
        TTransferCase{
            "PasvPointingElsewhereUsesControlAddress",
            true,
            {In("PASV"), Out("227 Entering Passive Mode (10,99,98,97,{pasvport})\r\n"), In("RETR f"),
             DataOpen(), Out("150 Opening\r\n"), DataOut("safe"), DataClose(), Out("226 Done\r\n")},
            Retr,
            0,
            "safe",
            nullptr},
        TTransferCase{"PasvWithoutNumbersFails",
                      true,
                      {In("PASV"), Out("227 Entering Passive Mode\r\n")},
                      Retr,
                      550,
                      nullptr,
                      [](TSecureFtpClient& c, TFtpScriptPeer& p, const std::vector<std::string>&) {
                        // rfind with position 0 only matches at the start, so this checks that the
                        // message begins with the text, whatever follows it.
                        EXPECT_EQ(c.ErrorMessage().rfind("550 Unable to establish data connection", 0), 0u)
                            << c.ErrorMessage();
                        // A 227 reply without the address numbers ends the transfer before RETR.
                        EXPECT_EQ(p.Commands().back(), "PASV");
                      }},
        TTransferCase{"ForeignDataConnectionRefusedInActiveMode", false,
                      Concat(kPort,
                             {In("RETR f"), DataOpenFrom("127.0.0.2", 2000), DataOpen(),
                              Out("150 Opening\r\n"), DataOut("genuine"), DataClose(), Out("226 Done\r\n")}),
                      Retr, 0, "genuine",
                      [](TSecureFtpClient&, TFtpScriptPeer& p, const std::vector<std::string>& tr) {
                        EXPECT_EQ(p.ForeignRejected(), 1);
                        bool refused = false;
                        for (auto& l : tr) refused |= l.find("127.0.0.2 refused") != std::string::npos;
                        EXPECT_TRUE(refused);
                      }},
        TTransferCase{"RestGetWithoutLocalFileSendsNoRest", true,
                      Concat(kPasv, {In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("whole"),
                                     DataClose(), Out("226 Done\r\n")}),
                      [](TSecureFtpClient& c) {
                        // local.bin does not exist, so there is no offset to resume from; the
                        // script has no REST, and the whole file arrives.
                        c.HostFileName = "f";
                        c.RestGetAsync();
                      },
                      0, "whole", nullptr},
        TTransferCase{"ListToDisplayFileCreatesNoFile", true,
                      Concat(kPasv, {In("LIST"), DataOpen(), Out("150 Here\r\n"),
                                     DataOut("a.txt\r\n\r\nb.txt\nc"), DataClose(), Out("226 Done\r\n")}),
                      [](TSecureFtpClient& c) {
                        // An empty host name gives a bare LIST, and with DisplayFileFlag the
                        // received lines go to OnDisplayFile instead of a local file.
                        c.HostFileName = "";
                        c.DisplayFileFlag = true;
                        // Received lines go into the trace, marked.
                        c.OnDisplayFile = [](TSecureCustomFtpCli* s, std::string& l) {
                          // Forwarding through OnDisplay puts each received line in trace with a
                          // "file:" prefix.
                          std::string m = "file:" + l;
                          s->OnDisplay(s, m);
                        };
                        c.DirAsync();
                      },
                      0, nullptr,
                      [](TSecureFtpClient&, TFtpScriptPeer&, const std::vector<std::string>& tr) {
                        std::vector<std::string> lines;
                        for (auto& l : tr)
                          if (l.rfind("file:", 0) == 0) lines.push_back(l.substr(5));
                        // From "a.txt\r\n\r\nb.txt\nc", the empty line is dropped, CR LF and a
                        // bare LF both end a line, and the unended "c" still counts at the close.
                        EXPECT_EQ(lines, (std::vector<std::string>{"a.txt", "b.txt", "c"}));
                      }},
        TTransferCase{"ActiveUpload", false,
                      Concat(kPort, {In("STOR up.bin"), Out("150 Go\r\n"), DataOpen(), DataIn(),
                                     Out("226 Stored\r\n")}),
                      [](TSecureFtpClient& c) {
                        c.HostFileName = "up.bin";
                        // Uploads the 5000-byte .src file; in active mode the script sends STOR
                        // and 150 before the data connection opens.
                        c.LocalFileName = c.LocalFileName + ".src";
                        c.PutAsync();
                      },
                      0, nullptr,
                      [](TSecureFtpClient&, TFtpScriptPeer& p, const std::vector<std::string>&) {
                        // The peer must receive exactly the bytes written to local.bin.src, which
                        // are made from the same length and seed.
                        EXPECT_EQ(p.DataReceived(), test::RandomBytes(5000, 7));
                      }},
        TTransferCase{
            "PassiveZeroByteUpload", true,
            Concat(kPasv, {DataOpen(), In("STOR empty"), Out("150 Go\r\n"), DataIn(), Out("226 Stored\r\n")}),
            [](TSecureFtpClient& c) {
              c.HostFileName = "empty";
              // In passive mode the data connection opens before STOR; an empty source sends no
              // data and counts 0 bytes.
              c.LocalFileName = c.LocalFileName + ".empty";
              c.PutAsync();
            },
            0, nullptr,
            [](TSecureFtpClient& c, TFtpScriptPeer& p, const std::vector<std::string>&) {
              EXPECT_EQ(p.DataReceived(), "");
              EXPECT_EQ(c.ByteCount(), 0);
            }},
        TTransferCase{"UploadCutByServerIsNotSuccess", true,
                      Concat(kPasv, {DataOpen(), In("STOR up.bin"), Out("150 Go\r\n"), Wait(50), DataReset(),
                                     Wait(100), Out("226 Stored\r\n")}),
                      [](TSecureFtpClient& c) {
                        c.HostFileName = "up.bin";
                        // The 16 MiB source keeps the upload running when the peer resets the data
                        // connection; the later 226 must not turn this into success.
                        c.LocalFileName = c.LocalFileName + ".big";
                        c.PutAsync();
                      },
                      -1, nullptr, nullptr}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace talvik
