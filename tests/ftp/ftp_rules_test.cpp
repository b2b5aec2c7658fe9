// The FTP client's pure parts (names, parsers, property mapping), the calling
// rule and the blocking wrappers with their time-out.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>

#include "ftp/ftp_client.h"
#include "support/ftp_script_peer.h"
#include "support/test_util.h"

namespace talvik {
namespace {

// A download of several receive pieces: progress is reported more than once.
constexpr size_t kSeveralPieces = 4 * static_cast<size_t>(TSecureCustomFtpCli::kDataReceiveSize);

using test::DataClose;
using test::DataOpen;
using test::DataOut;
using test::Hangup;
using test::In;
using test::InPort;
using test::Out;
using test::Silence;
using test::TFtpScriptPeer;
using test::Wait;

// Codes 0 and 1 to 39 have names; 40 and beyond, and negative codes, give "unknown".
TEST(FtpParsers, RequestNames) {
  const std::pair<int, const char*> cases[] = {
      {0, "none"},           {1, "OpenAsync"}, {5, "ConnectAsync"}, {11, "DirectoryAsync"},
      {19, "FileSizeAsync"}, {20, "RqAbort"},  {32, "QuoteAsync"},  {39, "RestartGetAsync"},
      {40, "unknown"},       {42, "unknown"},  {-1, "unknown"},     {1000, "unknown"}};
  for (auto& [code, name] : cases) EXPECT_EQ(FtpRequestName(code), name) << code;
}

// GetInteger skips blanks, reads one sign and digits, and returns the position after them;
// GetQuotedString reads a quoted value there, where "" stands for one quote, and an unterminated
// quote takes the rest of the text.
TEST(FtpParsers, ReplyCodeAndQuotedString) {
  struct {
    const char* text;
    int64_t code;
    const char* quoted;
  } cases[] = {
      {"257 \"/pub\" is current", 257, "/pub"},
      {"257 \"/a \"\"b\"\"\" created", 257, "/a \"b\""},
      {" \t\r\n250 \"x\"", 250, "x"},
      {"250 CWD ok", 250, ""},
      {"+12 \"unterminated", 12, "unterminated"},
      {"-5", -5, ""},
      {"abc", 0, ""},
      {"", 0, ""},
  };
  for (auto& c : cases) {
    // The start values -99 and "stale" show that each parser writes its output even when it finds
    // nothing, e.g. "abc" gives 0 and "".
    int64_t v = -99;
    std::string q = "stale";
    size_t p = GetInteger(c.text, 0, v);
    GetQuotedString(c.text, p, q);
    EXPECT_EQ(v, c.code) << c.text;
    EXPECT_EQ(q, c.quoted) << c.text;
  }
}

// The port is the fifth number times 256 plus the sixth: 195 * 256 + 80 = 50000, 0 * 256 + 21 =
// 21. Fewer than six numbers, no ")", a number above 255, an empty field or port 0 are refused.
TEST(FtpParsers, PasvReply) {
  struct {
    const char* text;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"227 Entering Passive Mode (127,0,0,1,195,80)", true, 50000},
      {"227 =(10,1,2,3,0,21).", true, 21},
      {"227 Entering Passive Mode", false, 0},
      {"227 (1,2,3,4,5)", false, 0},
      {"227 (1,2,3,4,5,6", false, 0},
      {"227 (1,2,3,4,256,1)", false, 0},
      {"227 (1,2,3,4,,1)", false, 0},
      {"227 (1,2,3,4,0,0)", false, 0},
  };
  for (auto& c : cases) {
    uint16_t port = 0;
    EXPECT_EQ(ParsePasvReply(c.text, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

// Defaults of a new client, then how the share mode, binary flag and connection type map onto
// other properties.
TEST(FtpProperties, ShareModeBinaryConnectionType) {
  TEventLoop loop;
  TSecureFtpClient c(loop);
  EXPECT_EQ(c.Timeout, 15);
  EXPECT_EQ(c.Port, "ftp");
  EXPECT_EQ(c.State(), ftpReady);
  EXPECT_EQ(c.Options, static_cast<TFtpOptions>(ftpAcceptLF));
  EXPECT_EQ(c.ShareMode(), ftpShareExclusive);
  c.SetShareMode(ftpShareDenyRead);
  // SetShareMode is read back both as the mode and as the raw ShareFlags value.
  EXPECT_EQ(c.ShareFlags(), 0x30);
  EXPECT_EQ(c.ShareMode(), ftpShareDenyRead);
  // A value outside the enum still gives a defined flags value, 0x10.
  c.SetShareMode(static_cast<TFtpShareMode>(0x77));
  EXPECT_EQ(c.ShareFlags(), 0x10);
  c.SetBinary(false);
  EXPECT_EQ(c.TransferType, 'A');
  EXPECT_FALSE(c.Passive);
  // SOCKS 5 turns on Passive and sets SocksLevel to "5".
  c.SetConnectionType(ftpSocks5);
  EXPECT_TRUE(c.Passive);
  EXPECT_EQ(c.SocksLevel, "5");
  c.SetConnectionType(ftpDirect);
  EXPECT_TRUE(c.Passive) << "direct does not clear Passive";
  EXPECT_EQ(c.SessionIv, "feldux");
  EXPECT_EQ(c.SessionKey, "morvang");
}

// Calling-rule messages on an idle, unconnected client (misspellings included).
TEST(FtpCallingRule, MessagesWhenIdle) {
  // Each case is a call whose precondition fails on a new, idle client, with the exact message
  // expected.
  struct {
    const char* name;
    std::function<void(TSecureFtpClient&)> call;
    const char* message;
  } cases[] = {
      {"user",
       [](TSecureFtpClient& c) {
         c.UserName = "";
         c.UserAsync();
       },
       "UserName emtpy"},
      {"pass",
       [](TSecureFtpClient& c) {
         c.PassWord = "";
         c.PassAsync();
       },
       "Password emtpy"},
      {"cwd",
       [](TSecureFtpClient& c) {
         c.HostDirName = "";
         c.CwdAsync();
       },
       "HostDirName emtpy"},
      {"pwd", [](TSecureFtpClient& c) { c.PwdAsync(); }, "FTP component not connected"},
      {"retr", [](TSecureFtpClient& c) { c.ExecGetAsync(); }, "RETR: not connected"},
      {"list", [](TSecureFtpClient& c) { c.ExecDirAsync(); }, "LIST: not connected"},
      {"nlst", [](TSecureFtpClient& c) { c.ExecLsAsync(); }, "NLST: not connected"},
      {"stor", [](TSecureFtpClient& c) { c.ExecPutAsync(); }, "STOR/APPE: not connected"},
      {"appe", [](TSecureFtpClient& c) { c.ExecAppendAsync(); }, "STOR/APPE: not connected"},
  };
  // Every case gets its own loop and client, with UserName and PassWord filled so only the case's
  // own field is empty.
  for (auto& k : cases) {
    TEventLoop loop;
    TSecureFtpClient c(loop);
    c.UserName = "u";
    c.PassWord = "p";
    int reported = 0;
    c.OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest, uint16_t) { ++reported; };
    // Without OnError the refusal is thrown as FtpException.
    try {
      k.call(c);
      ADD_FAILURE() << k.name << ": no exception";
    } catch (const FtpException& e) {
      EXPECT_STREQ(e.what(), k.message) << k.name;
    }
    // With OnError set the message goes there instead.
    std::string got;
    // With OnError set the same refusal is passed to the handler and nothing is thrown.
    c.OnError = [&](TSecureCustomFtpCli*, std::string& m) { got = m; };
    EXPECT_NO_THROW(k.call(c));
    EXPECT_EQ(got, k.message) << k.name;
    // Runs anything posted to the loop; a refused call posts no OnRequestDone and leaves the state
    // at ftpReady.
    loop.ProcessReady();
    EXPECT_EQ(reported, 0) << k.name << ": a refused call is not reported";
    EXPECT_EQ(c.State(), ftpReady);
  }
}

// Runs the client against TFtpScriptPeer, which plays a fixed script of replies and expected
// commands; reports collects the request and error of each OnRequestDone, in order.
class FtpBlockingTest : public ::testing::Test {
 protected:
  // Points a new client at the peer's port with the given Timeout; must be called once the peer
  // exists.
  void Make(const TFtpScriptPeer& peer, int timeout) {
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    cli->Port = peer.PortText();
    cli->UserName = "u";
    cli->PassWord = "p";
    cli->Timeout = timeout;
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
    cli->OnRequestDone = [this](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) {
      reports.push_back({static_cast<int>(rq), e});
    };
  }
  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string trace;
  std::vector<std::pair<int, int>> reports;
};

// While a request runs every operation is refused with "FTP component not ready"
// and the running request goes on to its normal end.
TEST_F(FtpBlockingTest, BusyRefusesAndRunningRequestContinues) {
  // Wait(300) between USER and its reply keeps the connect request running while the test issues
  // other calls.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Wait(300), Out("331 password\r\n"), In("PASS p"),
                       Out("230 ok\r\n")});
  Make(peer, 5);
  cli->ConnectAsync();
  // Once USER has arrived the connect is in progress, so the calls below meet a busy client.
  ASSERT_TRUE(test::WaitFor(loop, [&] { return peer.Commands().size() == 1; }));
  std::function<void(TSecureFtpClient&)> ops[] = {
      [](TSecureFtpClient& c) { c.PwdAsync(); },
      [](TSecureFtpClient& c) { c.TypeSetAsync(); },
      [](TSecureFtpClient& c) {
        c.HostDirName = "x";
        c.CwdAsync();
      },
      [](TSecureFtpClient& c) { c.GetAsync(); },
      [](TSecureFtpClient& c) {
        c.LocalFileName = "SITE X";
        c.QuoteAsync();
      },
      [](TSecureFtpClient& c) {
        c.LocalFileName = "/dev/null";
        c.ExecDirAsync();
      },
  };
  for (auto& op : ops) {
    try {
      op(*cli);
      ADD_FAILURE() << "no exception";
    } catch (const FtpException& e) {
      EXPECT_STREQ(e.what(), "FTP component not ready");
    }
  }
  // The blocking wrapper reports the refusal as false instead of throwing.
  EXPECT_FALSE(cli->Pwd()) << "a blocking wrapper called while busy returns false";
  ASSERT_TRUE(test::WaitFor(loop, [&] { return !reports.empty(); }));
  // Only the connect is reported, with 0, and the peer saw only USER and PASS, so none of the
  // refused calls sent anything.
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{ftpConnectAsync, 0}}));
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER u", "PASS p"}));
}

// A server that stops answering: the wrapper gives up after Timeout.
TEST_F(FtpBlockingTest, SilentServerTimesOut) {
  // The peer never answers USER; with Timeout 1 Connect gives up, ends with "426 Timeout" and
  // leaves the client ready and unconnected.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Silence(5000)});
  Make(peer, 1);
  EXPECT_FALSE(cli->Connect());
  EXPECT_EQ(cli->ErrorMessage(), "426 Timeout");
  EXPECT_EQ(cli->StatusCode(), 426);
  EXPECT_EQ(cli->State(), ftpReady);
  EXPECT_FALSE(cli->Connected());
  // The report can arrive after Connect returns, so the test waits up to 2000 ms for it.
  test::WaitFor(
      loop, [&] { return !reports.empty(); }, 2000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].second, 0);
}

// Garbage in place of a reply code ends nothing; the time-out does.
TEST_F(FtpBlockingTest, GarbageReplyTimesOut) {
  // A line without a reply code does not complete the USER step, so only the time-out ends it.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("Hello there, no code\r\n"), Silence(5000)});
  Make(peer, 1);
  EXPECT_FALSE(cli->Connect());
  EXPECT_EQ(cli->ErrorMessage(), "426 Timeout");
}

// A LIST whose data connection stays open and silent.
TEST_F(FtpBlockingTest, EndlessListTimesOut) {
  // The data connection sends one row and then stays open; Dir fails on the time-out, and its
  // report, the second after the connect's, carries an error.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                       Out("227 Entering Passive Mode ({pasv})\r\n"), In("LIST"), DataOpen(),
                       Out("150 Here it comes\r\n"), DataOut("-rw-r--r-- 1 a b 1 Jan 1 00:00 x\r\n"),
                       Silence(6000)});
  Make(peer, 1);
  // Passive, so the client opens the data connection to the peer.
  cli->Passive = true;
  ASSERT_TRUE(cli->Connect());
  cli->LocalFileName = box.File("list.txt");
  cli->HostFileName = "";
  EXPECT_FALSE(cli->Dir());
  EXPECT_EQ(cli->ErrorMessage(), "426 Timeout");
  test::WaitFor(
      loop, [&] { return reports.size() >= 2; }, 2000);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, ftpDirAsync);
  EXPECT_NE(reports[1].second, 0) << "a cut listing is not a success";
}

// Timeout 0 waits without limit: a banner later than one second still connects.
TEST_F(FtpBlockingTest, TimeoutZeroWaitsWithoutLimit) {
  // The banner comes after 1300 ms; with Timeout 0 Connect keeps waiting for it.
  TFtpScriptPeer peer({Wait(1300), Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n")});
  Make(peer, 0);
  EXPECT_TRUE(cli->Connect()) << trace;
}

// Abort while data flows: the request ends once, with 426, and nothing is left
// running.
TEST_F(FtpBlockingTest, AbortDuringTransfer) {
  // Four receive pieces of data then silence, so the transfer is still open when Abort runs.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                       Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR big"), DataOpen(),
                       Out("150 Sending\r\n"), DataOut(std::string(kSeveralPieces, 'z')), Silence(5000)});
  Make(peer, 5);
  cli->Passive = true;
  ASSERT_TRUE(cli->Connect());
  cli->LocalFileName = box.File("big");
  cli->HostFileName = "big";
  cli->GetAsync();
  // Waits for the first data, so the abort happens mid-transfer.
  ASSERT_TRUE(test::WaitFor(loop, [&] { return cli->ByteCount() > 0; }));
  cli->Abort();
  // Abort takes effect at once: the state is ready and the connection closed before any further
  // loop turn.
  EXPECT_EQ(cli->State(), ftpReady);
  EXPECT_FALSE(cli->Connected());
  ASSERT_TRUE(test::WaitFor(loop, [&] { return reports.size() >= 2; }));
  // Waits another 200 ms with a condition that never holds, so a second, late report of the
  // request would be counted.
  test::WaitFor(
      loop, [] { return false; }, 200);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], (std::pair<int, int>{ftpGetAsync, 426}));
  EXPECT_EQ(cli->ErrorMessage(), "426 Operation aborted.");
  EXPECT_NE(trace.find("! Aborting"), std::string::npos);
  EXPECT_NE(trace.find("! Abort detected"), std::string::npos);
}

// The progress handler asks to stop: the download is not reported as a success,
// even when the server then says 226.
TEST_F(FtpBlockingTest, ProgressAbortIsNotSuccess) {
  // The server still replies 226 after the abort was requested.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                       Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR big"), DataOpen(),
                       Out("150 Sending\r\n"), DataOut(std::string(kSeveralPieces, 'z')), Wait(300),
                       Out("226 Done\r\n")});
  Make(peer, 5);
  cli->Passive = true;
  ASSERT_TRUE(cli->Connect());
  cli->LocalFileName = box.File("big");
  cli->HostFileName = "big";
  // Asks to stop at the first progress report with data.
  cli->OnProgress = [](TSecureCustomFtpCli*, int64_t count, bool& abort) { abort = count > 0; };
  EXPECT_FALSE(cli->Get());
  EXPECT_NE(trace.find("! Abort requested"), std::string::npos);
  ASSERT_EQ(reports.size(), 2u);
  // The request ends with 426 despite the server's 226.
  EXPECT_EQ(reports[1].second, 426);
}

// Nested use as the main window does it: the request-done handler of one request
// issues the next through a blocking wrapper.
TEST_F(FtpBlockingTest, NestedWrappersFromRequestDone) {
  // The peer expects CWD, PWD and TYPE A in exactly this order.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("CWD pub"),
                       Out("250 ok\r\n"), In("PWD"), Out("257 \"/pub\"\r\n"), In("TYPE A"),
                       Out("200 ok\r\n")});
  Make(peer, 5);
  std::vector<std::string> order;
  // Connect done calls Cwd; Cwd done calls Pwd and TypeSet. "after Cwd" comes last because Cwd's
  // own done handler, with its nested calls, runs before Cwd returns.
  cli->OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) {
    order.push_back(FtpRequestName(rq) + ":" + std::to_string(e));
    if (rq == ftpConnectAsync) {
      cli->HostDirName = "pub";
      EXPECT_TRUE(cli->Cwd());
      order.push_back("after Cwd");
    } else if (rq == ftpCwdAsync) {
      EXPECT_TRUE(cli->Pwd());
      EXPECT_EQ(cli->DirResult(), "/pub");
      // ASCII, so TypeSet sends the TYPE A the script expects.
      cli->SetBinary(false);
      EXPECT_TRUE(cli->TypeSet());
    }
  };
  EXPECT_TRUE(cli->Connect());
  EXPECT_EQ(order, (std::vector<std::string>{"ConnectAsync:0", "CwdAsync:0", "PwdAsync:0", "TypeSetAsync:0",
                                             "after Cwd"}));
}

// A refused call leaves the running request as it was. A PWD refused while USER
// waits for its reply must not turn the USER step's 230 into a PASS.
TEST_F(FtpBlockingTest, ARefusedCallDuringLoginSendsNoPassTheLoginWouldNotSend) {
  // The server accepts USER with 230 at once, so the login needs no PASS; the refused calls made
  // meanwhile must not change that step.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Wait(300), Out("230 logged in\r\n")});
  Make(peer, 5);
  std::vector<std::string> refused;
  // Refusals go to OnError, so the async calls below do not throw.
  cli->OnError = [&](TSecureCustomFtpCli*, std::string& m) { refused.push_back(m); };
  cli->ConnectAsync();
  ASSERT_TRUE(test::WaitFor(loop, [&] { return peer.Commands().size() == 1; }));
  cli->PwdAsync();
  cli->SizeAsync();
  EXPECT_EQ(refused, (std::vector<std::string>{"FTP component not ready", "FTP component not ready"}));
  ASSERT_TRUE(test::WaitFor(
      loop, [&] { return !reports.empty(); }, 3000))
      << trace;
  // A further 100 ms to catch any late command or report.
  test::WaitFor(
      loop, [] { return false; }, 100);
  EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{ftpConnectAsync, 0}}));
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER u"}));
}

// A SIZE refused while PWD waits: the PWD still fills DirResult, SIZE's last
// result stays.
TEST_F(FtpBlockingTest, ARefusedSizeDuringPwdLeavesBothResults) {
  // PWD's reply is held back 300 ms so a SIZE can be tried while PWD waits.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("SIZE f"),
                       Out("213 1234\r\n"), In("PWD"), Wait(300), Out("257 \"/pub\" is current\r\n")});
  Make(peer, 5);
  ASSERT_TRUE(cli->Connect());
  cli->HostFileName = "f";
  // Sets SizeResult to 1234 before the refused SIZE.
  ASSERT_TRUE(cli->Synchronize(&TSecureCustomFtpCli::SizeAsync));
  EXPECT_EQ(cli->SizeResult(), 1234);
  // An empty OnError, so the refused SizeAsync below does not throw.
  cli->OnError = [](TSecureCustomFtpCli*, std::string&) {};
  cli->PwdAsync();
  // Three commands (USER, SIZE, PWD) mean PWD has been sent and waits for its reply.
  ASSERT_TRUE(test::WaitFor(loop, [&] { return peer.Commands().size() == 3; }));
  cli->HostFileName = "g";
  cli->SizeAsync();
  // Three reports: connect, SIZE and PWD; the refused SIZE of "g" adds none and sends nothing.
  ASSERT_TRUE(test::WaitFor(loop, [&] { return reports.size() == 3; })) << trace;
  EXPECT_EQ(reports[2], (std::pair<int, int>{ftpPwdAsync, 0}));
  EXPECT_EQ(cli->DirResult(), "/pub");
  EXPECT_EQ(cli->SizeResult(), 1234);
}

// Abort() during a blocking transfer wrapper: the wrapper returns false and the
// request's result is the abort, for each kind of sequence.
TEST_F(FtpBlockingTest, AbortDuringABlockingSequenceIsAFailure) {
  struct {
    const char* command;
    std::function<bool(TSecureFtpClient&)> run;
    TFtpRequest request;
  } cases[] = {
      {"RETR big", [](TSecureFtpClient& c) { return c.Get(); }, ftpGetAsync},
      {"LIST big", [](TSecureFtpClient& c) { return c.Dir(); }, ftpDirAsync},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.command);
    TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                         Out("227 Entering Passive Mode ({pasv})\r\n"), In(k.command), DataOpen(),
                         Out("150 Sending\r\n"), DataOut(std::string(kSeveralPieces, 'z')), Silence(5000)});
    reports.clear();
    Make(peer, 5);
    cli->Passive = true;
    ASSERT_TRUE(cli->Connect());
    cli->LocalFileName = box.File("big");
    cli->HostFileName = "big";
    bool asked = false;
    // On the first data, posts Abort to the loop instead of calling it in the handler, so it runs
    // from the loop while the wrapper waits.
    cli->OnProgress = [&](TSecureCustomFtpCli*, int64_t count, bool&) {
      if (count > 0 && !asked) {
        asked = true;
        loop.Post([&] { cli->Abort(); });
      }
    };
    EXPECT_FALSE(k.run(*cli)) << trace;
    EXPECT_EQ(cli->RequestResult(), 426);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], (std::pair<int, int>{k.request, 426}));
    // Destroys the client before the iteration's peer goes out of scope.
    cli.reset();
  }
}

// A server that closes an idle connection: the client is not connected any more,
// the next command fails with that message, and a new connection works.
TEST_F(FtpBlockingTest, AnIdleConnectionClosedByTheServer) {
  // 100 ms after login the peer sends 421 and closes the control connection.
  TFtpScriptPeer peer(
      {Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), Wait(100), Out("421 Timeout\r\n"), Hangup()});
  Make(peer, 5);
  ASSERT_TRUE(cli->Connect());
  ASSERT_TRUE(test::WaitFor(loop, [&] { return !cli->Connected(); }));
  // Lets posted events run so the state reaches ftpNotConnected.
  loop.ProcessReady();
  EXPECT_EQ(cli->State(), ftpNotConnected);
  EXPECT_FALSE(cli->Pwd());
  EXPECT_EQ(cli->ErrorMessage(), "FTP component not connected");
  EXPECT_EQ(cli->State(), ftpNotConnected);
  // A refused sequence records nothing of itself either, also when the refusal
  // goes to OnError instead of an exception.
  std::vector<std::string> refused;
  cli->OnError = [&](TSecureCustomFtpCli*, std::string& m) { refused.push_back(m); };
  cli->LocalFileName = box.File("never");
  EXPECT_FALSE(cli->Get());
  EXPECT_EQ(refused, (std::vector<std::string>{"FTP component not connected"}));
  // The refused Get did not replace the last request type, which stays the connect's.
  EXPECT_EQ(cli->RequestType(), ftpConnectAsync);
  cli->OnError = nullptr;
  // A new peer on its own port; the same client must connect and work again.
  TFtpScriptPeer again(
      {Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PWD"), Out("257 \"/\"\r\n")});
  cli->Port = again.PortText();
  EXPECT_TRUE(cli->Connect()) << trace;
  EXPECT_TRUE(cli->Pwd());
  EXPECT_EQ(cli->DirResult(), "/");
}

// A listing larger than the cap ends the request with an error and what was
// written stays within the cap; a file download is no listing and has no cap.
TEST_F(FtpBlockingTest, AListingLargerThanTheCapEndsTheRequest) {
  // Each row is 34 characters, so the loop stops at 589 rows, 20026 bytes.
  const std::string row = "-rw-r--r-- 1 a b 1 Jan 1 00:00 x\r\n";
  std::string listing;
  while (listing.size() < 20000) listing += row;
  struct {
    const char* command;
    std::function<bool(TSecureFtpClient&)> run;
  } cases[] = {
      {"LIST", [](TSecureFtpClient& c) { return c.Dir(); }},
      {"RETR", [](TSecureFtpClient& c) { return c.Get(); }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.command);
    const bool is_listing = std::string(k.command) == "LIST";
    TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                         Out("227 Entering Passive Mode ({pasv})\r\n"), In(k.command), DataOpen(),
                         Out("150 Here it comes\r\n"), DataOut(listing), DataClose(), Out("226 Done\r\n")});
    Make(peer, 5);
    // The default cap is 256 << 20 = 268435456 bytes.
    EXPECT_EQ(cli->MaxListingSize, int64_t{256} << 20);
    // A 4096-byte cap, well below the 20026-byte listing.
    cli->MaxListingSize = 4096;
    cli->Passive = true;
    ASSERT_TRUE(cli->Connect());
    cli->LocalFileName = box.File("list.txt");
    cli->HostFileName = "";
    if (is_listing) {
      EXPECT_FALSE(k.run(*cli));
      EXPECT_EQ(cli->RequestResult(), 426);
      EXPECT_EQ(cli->ErrorMessage(), "426 Listing larger than 4096 bytes");
      EXPECT_LE(box.Read("list.txt").size(), 4096u);
    } else {
      EXPECT_TRUE(k.run(*cli)) << trace;
      // RETR is not capped: all 20026 bytes arrive.
      EXPECT_EQ(box.Read("list.txt"), listing);
    }
    cli.reset();
  }
}

// Active mode: the data listener is bound to the control connection's local
// address, not to every interface.
TEST_F(FtpBlockingTest, TheActiveListenerBindsTheControlConnectionsAddress) {
  // InPort matches the PORT command, which carries the address of the client's listener.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), InPort(),
                       Out("200 PORT ok\r\n"), In("LIST"), DataOpen(), Out("150 Here\r\n"), DataOut("x\r\n"),
                       DataClose(), Out("226 Done\r\n")});
  Make(peer, 5);
  ASSERT_TRUE(cli->Connect());
  std::string listener;
  // When PORT is sent the listener already exists, so its bound address can be read here.
  cli->OnCommand = [&](TSecureCustomFtpCli* c, std::string& cmd) {
    if (cmd.rfind("PORT", 0) != 0) return;
    sockaddr_in a{};
    c->DataSocket()->GetSockName(a);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    listener = text;
  };
  cli->LocalFileName = box.File("list.txt");
  cli->HostFileName = "";
  EXPECT_TRUE(cli->Dir()) << trace;
  EXPECT_EQ(listener, "127.0.0.1");
  EXPECT_EQ(box.Read("list.txt"), "x\r\n");
}

// An empty host name: the socket refuses it with an exception, the request ends
// with its 10022 and the component is ready for the next connect.
TEST_F(FtpBlockingTest, AnEmptyHostNameEndsTheConnectWithTheSocketsError) {
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n")});
  Make(peer, 5);
  // The peer's script is left unused by this connect and serves the second one below.
  cli->HostName = "";
  EXPECT_FALSE(cli->Connect());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::pair<int, int>{ftpConnectAsync, WSAEINVAL}));
  // The message is "500 ", the socket's description of the error and its number.
  EXPECT_EQ(cli->ErrorMessage(), "500 " + WSocketErrorDesc(WSAEINVAL) + " (Winsock error #10022)");
  EXPECT_EQ(cli->State(), ftpReady);
  cli->HostName = "127.0.0.1";
  EXPECT_TRUE(cli->Connect()) << trace;
}

// QUIT in the middle of a download: the request does not end as a success.
TEST_F(FtpBlockingTest, ATransferCutByQuitIsNoSuccess) {
  // The peer expects QUIT while data is still flowing, answers 221 and closes.
  TFtpScriptPeer peer({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
                       Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR big"), DataOpen(),
                       Out("150 Sending\r\n"), DataOut(std::string(kSeveralPieces, 'z')), In("QUIT"),
                       Out("221 Bye\r\n"), Hangup()});
  Make(peer, 5);
  cli->Passive = true;
  ASSERT_TRUE(cli->Connect());
  cli->LocalFileName = box.File("big");
  cli->HostFileName = "big";
  bool asked = false;
  cli->OnProgress = [&](TSecureCustomFtpCli*, int64_t count, bool&) {
    if (count > 0 && !asked) {
      asked = true;
      // Posted to the loop, so QUIT is sent while Get waits.
      loop.Post([&] { cli->QuitAsync(); });
    }
  };
  EXPECT_FALSE(cli->Get()) << trace;
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, ftpGetAsync);
  // The Get report and RequestResult both carry an error, and the client ends unconnected.
  EXPECT_NE(reports[1].second, 0);
  EXPECT_NE(cli->RequestResult(), 0);
  EXPECT_FALSE(cli->Connected());
}

}  // namespace
}  // namespace talvik
