// Robustness of the FTP client against hostile or broken servers: generated
// dialogues (garbage replies, codes without text or out of range, multi-line
// replies that never end, bad 227 replies, replies split at every byte, the
// connection cut at every step of a login and of a RETR/STOR, data after the 226,
// listings with NUL bytes) run through the scripted peer. For each: exactly one
// OnRequestDone, no success for a cut or refused transfer, the end comes from the
// server or from Timeout, and the component is ready for the next connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "support/ftp_script_peer.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::DataClose;
using test::DataIn;
using test::DataOpen;
using test::DataOut;
using test::DataReset;
using test::Hangup;
using test::In;
using test::InPort;
using test::Out;
using test::Silence;
using test::TFtpScriptPeer;
using test::TFtpStep;
using test::Wait;
using Steps = std::vector<TFtpStep>;
using namespace std::string_literals;

Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum TOp {
  kLogin,        // ConnectAsync
  kRetr,         // ReceiveAsync of "f" into a local file
  kStor,         // TransmitAsync of a local file to "up.bin"
  kListDisplay,  // DirectoryAsync with DisplayFileFlag
};

constexpr int kSuccess = 0;
constexpr int kFailure = -1;  // any non-zero error

struct THostileCase {
  std::string name;
  TOp op;
  bool passive;
  Steps script;
  int expect;              // kSuccess, kFailure or the exact error
  bool times_out = false;  // only Timeout can end it (the server never finishes)
  std::string data = {};   // what the data connection carries (download) or the upload source
  TFtpOptions options = ftpAcceptLF;
  std::vector<std::string> lines = {};  // kListDisplay: the lines OnDisplayFile must see
  const char* never_sent = nullptr;     // a command prefix the client must not send
};

void PrintTo(const THostileCase& c, std::ostream* os) {
  *os << c.name;
}

const Steps kLoginSteps = {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"),
                           Out("230 logged in\r\n")};
const Steps kTypeSteps = {In("TYPE I"), Out("200 Type set\r\n")};
const Steps kQuitSteps = {In("QUIT"), Out("221 Bye\r\n")};

// A payload with NUL, CR and LF bytes.
const std::string& Payload() {
  static const std::string p = test::RandomBytes(3000, 11);
  return p;
}

// The whole RETR dialogue of ReceiveAsync, from the banner to the 221.
Steps RetrDialogue(bool passive, const std::string& data, bool multiline = false) {
  Steps s = multiline ? Steps{Out("220-Welcome\r\n220-\r\n 220 not final\r\n220 ready\r\n"), In("USER u"),
                              Out("331-Password\r\n331 please\r\n"), In("PASS p"),
                              Out("230-Logged\r\n230-in\r\n230 now\r\n")}
                      : kLoginSteps;
  s = s + kTypeSteps;
  const char* opening = multiline ? "150-Opening\r\n150 now\r\n" : "150 Opening\r\n";
  if (passive) {
    s = s + Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR f"), DataOpen(),
                  Out(opening)};
  } else {
    s = s + Steps{InPort(), Out("200 PORT ok\r\n"), In("RETR f"), Out(opening), DataOpen()};
  }
  return s + Steps{DataOut(data), DataClose(), Out("226 Transfer complete\r\n")} + kQuitSteps;
}

// The whole STOR dialogue of TransmitAsync.
Steps StorDialogue(bool passive) {
  Steps s = kLoginSteps + kTypeSteps;
  if (passive) {
    s = s + Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), DataOpen(), In("STOR up.bin"),
                  Out("150 Go\r\n")};
  } else {
    s = s + Steps{InPort(), Out("200 PORT ok\r\n"), In("STOR up.bin"), Out("150 Go\r\n"), DataOpen()};
  }
  return s + Steps{DataIn(), Out("226 Stored\r\n")} + kQuitSteps;
}

// Every reply written one byte at a time, with a pause between the bytes.
Steps SplitEveryByte(const Steps& in) {
  Steps out;
  for (const TFtpStep& s : in) {
    if (s.kind != TFtpStep::Send || s.text.find('{') != std::string::npos) {
      out.push_back(s);
      continue;
    }
    for (char c : s.text) {
      out.push_back(Out(std::string(1, c)));
      out.push_back(Wait(1));
    }
  }
  return out;
}

// Garbage aimed at the reply parser: digits, dashes, blanks, line ends, NUL and
// raw bytes, from a fixed seed.
std::string Garbage(uint32_t seed) {
  static const char kAlphabet[] = "0123456789- \r\n\r\n";
  const std::string raw = test::RandomBytes(1200, seed);
  const size_t len = 1 + static_cast<unsigned char>(raw[0]) * 2;
  std::string g;
  for (size_t i = 1; i <= len; ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 128)
      g += kAlphabet[b % (sizeof kAlphabet - 1)];
    else if (b < 144)
      g += '\0';
    else
      g += static_cast<char>(raw[i + 600]);
  }
  return g;
}

std::vector<THostileCase> Cases() {
  std::vector<THostileCase> v;
  const std::string src = test::RandomBytes(5000, 7);

  // ---- the connection cut at every step of a login and of a RETR/STOR sequence
  for (bool passive : {true, false}) {
    const std::string mode = passive ? "Passive" : "Active";
    const Steps retr = RetrDialogue(passive, Payload());
    for (size_t k = 0; k <= retr.size(); ++k)
      v.push_back({"Retr" + mode + "CutAt" + std::to_string(k), kRetr, passive,
                   Steps(retr.begin(), retr.begin() + static_cast<long>(k)) + Steps{Hangup()},
                   k == retr.size() ? kSuccess : kFailure, false, Payload()});
    const Steps stor = StorDialogue(passive);
    for (size_t k = 0; k <= stor.size(); ++k)
      v.push_back({"Stor" + mode + "CutAt" + std::to_string(k), kStor, passive,
                   Steps(stor.begin(), stor.begin() + static_cast<long>(k)) + Steps{Hangup()},
                   k == stor.size() ? kSuccess : kFailure, false, src});
  }
  for (size_t k = 0; k <= kLoginSteps.size(); ++k)
    v.push_back({"LoginCutAt" + std::to_string(k), kLogin, true,
                 Steps(kLoginSteps.begin(), kLoginSteps.begin() + static_cast<long>(k)) + Steps{Hangup()},
                 k == kLoginSteps.size() ? kSuccess : kFailure});

  // ---- the data connection reset at the steps of a download and an upload
  const Steps retr_head =
      kLoginSteps + kTypeSteps +
      Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR f"), DataOpen()};
  const std::string half = Payload().substr(0, 1500);
  v.push_back({"RetrDataResetBefore150", kRetr, true,
               retr_head + Steps{DataReset(), Wait(50), Out("150 Opening\r\n"), Out("226 Done\r\n")},
               kFailure, false, Payload()});
  v.push_back(
      {"RetrDataResetAfter150", kRetr, true,
       retr_head + Steps{Out("150 Opening\r\n"), Wait(50), DataReset(), Wait(50), Out("226 Done\r\n")},
       kFailure, false, Payload()});
  v.push_back({"RetrDataResetMidData", kRetr, true,
               retr_head + Steps{Out("150 Opening\r\n"), DataOut(half), Wait(50), DataReset(), Wait(50),
                                 Out("226 Done\r\n")},
               kFailure, false, Payload()});
  v.push_back({"RetrDataResetAfter226", kRetr, true,
               retr_head + Steps{Out("150 Opening\r\n"), DataOut(half), Out("226 Done\r\n"), Wait(50),
                                 DataOut(Payload().substr(1500)), DataReset()},
               kFailure, false, Payload()});
  v.push_back(
      {"StorDataResetMidUpload", kStor, true,
       kLoginSteps + kTypeSteps +
           Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), DataOpen(), In("STOR up.bin"),
                 Out("150 Go\r\n"), Wait(30), DataReset(), Wait(50), Out("226 Stored\r\n")},
       kFailure, false, test::RandomBytes(16 << 20, 3)});

  // ---- data that keeps coming after the 226: the close ends the download
  for (bool passive : {true, false}) {
    Steps s = kLoginSteps + kTypeSteps;
    s = s + (passive
                 ? Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In("RETR f"), DataOpen(),
                         Out("150 Opening\r\n")}
                 : Steps{InPort(), Out("200 PORT ok\r\n"), In("RETR f"), Out("150 Opening\r\n"), DataOpen()});
    s = s + Steps{DataOut(half), Out("226 Done\r\n"), Wait(60), DataOut(Payload().substr(1500)),
                  Wait(30),      DataClose()} +
        kQuitSteps;
    v.push_back({std::string("RetrDataAfter226") + (passive ? "Passive" : "Active"), kRetr, passive, s,
                 kSuccess, false, Payload()});
  }

  // ---- replies split at every byte, with multi-line replies, both line-end rules
  v.push_back({"RetrSplitEveryBytePassiveAcceptLf", kRetr, true,
               SplitEveryByte(RetrDialogue(true, Payload(), true)), kSuccess, false, Payload()});
  v.push_back({"RetrSplitEveryByteActiveCrLfOnly", kRetr, false,
               SplitEveryByte(RetrDialogue(false, Payload(), true)), kSuccess, false, Payload(), 0});

  // ---- reply codes without text, out of range, NUL bytes
  v.push_back({"CodesWithoutText",
               kRetr,
               true,
               {Out("220\r\n"), In("USER u"), Out("331\r\n"), In("PASS p"), Out("230\r\n"), In("TYPE I"),
                Out("200\r\n"), In("PASV"), Out("227 ({pasv})\r\n"), In("RETR f"), DataOpen(), Out("150\r\n"),
                DataOut(Payload()), DataClose(), Out("226\r\n"), In("QUIT"), Out("221\r\n")},
               kSuccess,
               false,
               Payload()});
  const struct {
    const char* name;
    const char* reply;
  } kBadCodes[] = {{"Zero", "000\r\n"},
                   {"ZeroWithText", "0 logged in\r\n"},
                   {"Code65536", "65536 x\r\n"},
                   {"Code131072", "131072 x\r\n"},
                   {"Huge", "99999999999999999999999 x\r\n"}};
  for (const auto& b : kBadCodes) {
    v.push_back({std::string("PassReply") + b.name,
                 kLogin,
                 true,
                 {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"), Out(b.reply)},
                 kFailure});
    v.push_back({std::string("UserReply") + b.name,
                 kLogin,
                 true,
                 {Out("220 ready\r\n"), In("USER u"), Out(b.reply)},
                 kFailure});
    v.push_back({std::string("Banner") + b.name, kLogin, true, {Out(b.reply), Silence(3000)}, kFailure});
    v.push_back({std::string("RetrFirstReply") + b.name, kRetr, true, retr_head + Steps{Out(b.reply)},
                 kFailure, false, Payload()});
    v.push_back({std::string("RetrFinalReply") + b.name, kRetr, true,
                 retr_head + Steps{Out("150 Opening\r\n"), DataOut(Payload()), DataClose(), Out(b.reply)},
                 kFailure, false, Payload()});
    v.push_back({std::string("StorFinalReply") + b.name, kStor, true,
                 kLoginSteps + kTypeSteps +
                     Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), DataOpen(),
                           In("STOR up.bin"), Out("150 Go\r\n"), DataIn(), Out(b.reply)},
                 kFailure, false, src});
  }
  v.push_back({"NulInsideReplies",
               kLogin,
               true,
               {Out("220 hi\0there\r\n\0\0\0\r\n"s), In("USER u"), Out("331 pass\0word\r\n"s), In("PASS p"),
                Out("230 ok\r\n")},
               kSuccess});
  v.push_back({"SignedAndFourDigitCodes",
               kLogin,
               true,
               {Out("+220 not a reply\r\n-220 nor this\r\n2200 too long\r\n"), Silence(3000)},
               kFailure});

  // ---- lines around the size of the receive buffer, both line-end rules
  for (int n : {4093, 4094, 4095, 4096, 8189, 8190})
    for (TFtpOptions opt : {TFtpOptions(ftpAcceptLF), TFtpOptions(0)})
      v.push_back({"LongLine" + std::to_string(n) + (opt ? "AcceptLf" : "CrLfOnly"),
                   kLogin,
                   true,
                   {Out("220 ready\r\n"), In("USER u"),
                    Out(std::string(static_cast<size_t>(n), 'x') + "\r\n331 pw\r\n"), In("PASS p"),
                    Out("230 ok\r\n")},
                   kSuccess,
                   false,
                   "",
                   opt});

  // ---- multi-line replies that never end, a data connection that never closes
  std::string endless;
  for (int i = 0; i < 40; ++i) endless += "220-line " + std::to_string(i) + "\r\n";
  v.push_back({"EndlessMultiLineBanner", kLogin, true, {Out(endless), Silence(4000)}, kFailure, true});
  v.push_back({"EndlessMultiLineReplyToPass",
               kLogin,
               true,
               {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"),
                Out("230-a\r\n230-b\r\n230-c\r\n"), Silence(4000)},
               kFailure,
               true});
  v.push_back({"EndlessMultiLine150", kRetr, true,
               retr_head + Steps{Out("150-Opening\r\n150-still\r\n"), DataOut(half), Silence(4000)}, kFailure,
               true, Payload()});
  v.push_back({"DataNeverClosesAfter226", kRetr, true,
               retr_head + Steps{Out("150 Opening\r\n"), DataOut(half), Out("226 Done\r\n"), Silence(4000)},
               kFailure, true, Payload()});

  // ---- 227 replies without a usable port: no RETR/STOR, the request ends with 550
  const char* kBadPasv[] = {
      "227 Entering Passive Mode (127,0,0,1,999,1)\r\n",
      "227 Entering Passive Mode (127,0,0,1,-1,5)\r\n",
      "227 Entering Passive Mode (127,0,0,1,4,-2)\r\n",
      "227 Entering Passive Mode (999,0,0,1,{pasvport})\r\n",
      "227 Entering Passive Mode (127,0,0,-1,{pasvport})\r\n",
      "227 Entering Passive Mode (127,0,0,1,0,0)\r\n",
      "227 Entering Passive Mode (127,0,0,1,256,0)\r\n",
      "227 Entering Passive Mode (127,0,0,1,99999999999999999999,1)\r\n",
      "227 Entering Passive Mode (127,0,0,1,{pasvport},7)\r\n",
      "227 Entering Passive Mode (127,0,0,1,{pasvport}\r\n",
      "227 Entering Passive Mode 127,0,0,1,{pasvport}\r\n",
      "227 Entering Passive Mode (,,,,,)\r\n",
      "227 Entering Passive Mode ()\r\n",
      "227\r\n",
  };
  for (size_t i = 0; i < std::size(kBadPasv); ++i) {
    const Steps head = kLoginSteps + kTypeSteps + Steps{In("PASV"), Out(kBadPasv[i])};
    v.push_back({"BadPasvRetr" + std::to_string(i),
                 kRetr,
                 true,
                 head,
                 550,
                 false,
                 Payload(),
                 ftpAcceptLF,
                 {},
                 "RETR"});
    v.push_back(
        {"BadPasvStor" + std::to_string(i), kStor, true, head, 550, false, src, ftpAcceptLF, {}, "STOR"});
  }

  // ---- listings with NUL bytes
  const std::string listing = "-rw-r--r-- 1 a b 3 Jan 1 00:00 a\0b\r\n\0\0\r\nname with \0 nul\nlast"s;
  v.push_back({"ListWithNulBytes",
               kListDisplay,
               true,
               kLoginSteps +
                   Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In("LIST"), DataOpen(),
                         Out("150 Here\r\n"), DataOut(listing), DataClose(), Out("226 Done\r\n")} +
                   kQuitSteps,
               kSuccess,
               false,
               listing,
               ftpAcceptLF,
               {"-rw-r--r-- 1 a b 3 Jan 1 00:00 a\0b"s, "\0\0"s, "name with \0 nul"s, "last"}});
  v.push_back({"RetrOfBytesWithNul", kRetr, true, RetrDialogue(true, std::string(4096, '\0') + listing),
               kSuccess, false, std::string(4096, '\0') + listing});

  // ---- random garbage where a reply belongs, then the server hangs up
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    const std::string g = Garbage(seed);
    const std::string n = std::to_string(seed);
    v.push_back({"GarbageBanner" + n, kLogin, true, {Out(g), Hangup()}, kFailure});
    v.push_back({"GarbageReplyToUser" + n,
                 kLogin,
                 true,
                 {Out("220 ready\r\n"), In("USER u"), Out(g), Hangup()},
                 kFailure});
    v.push_back({"GarbageReplyToPasv" + n, kRetr, true,
                 kLoginSteps + kTypeSteps + Steps{In("PASV"), Out(g), Hangup()}, kFailure, false, Payload()});
    v.push_back({"GarbageReplyToRetr" + n, kRetr, true, retr_head + Steps{Out(g), Hangup()}, kFailure, false,
                 Payload()});
    v.push_back({"GarbageDataRetr" + n, kRetr, true, RetrDialogue(true, g), kSuccess, false, g});
  }
  return v;
}

class FtpHostile : public ::testing::TestWithParam<THostileCase> {
 protected:
  TEventLoop loop;
  test::TSandbox box;
  std::vector<std::pair<int, int>> done;
  std::vector<std::string> display_lines;
  std::string trace;
};

int RequestOf(TOp op) {
  switch (op) {
    case kLogin:
      return ftpConnectAsync;
    case kRetr:
      return ftpReceiveAsync;
    case kStor:
      return ftpTransmitAsync;
    case kListDisplay:
      return ftpDirectoryAsync;
  }
  return ftpNone;
}

TEST_P(FtpHostile, EndsOnceAndCleanly) {
  const THostileCase& c = GetParam();
  TFtpScriptPeer peer(c.script, 6000);
  TSecureFtpClient cli(loop);
  cli.HostName = "127.0.0.1";
  cli.Port = peer.PortText();
  cli.UserName = "u";
  cli.PassWord = "p";
  cli.Passive = c.passive;
  cli.Options = c.options;
  cli.Timeout = c.times_out ? 1 : 5;
  cli.OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) {
    if (trace.size() < 20000) trace += m + "\n";
  };
  cli.OnRequestDone = [this](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) {
    done.push_back({static_cast<int>(rq), e});
  };
  cli.OnDisplayFile = [this](TSecureCustomFtpCli*, std::string& l) { display_lines.push_back(l); };
  void (TSecureCustomFtpCli::*start)() = &TSecureCustomFtpCli::ConnectAsync;
  switch (c.op) {
    case kLogin:
      break;
    case kRetr:
      cli.HostFileName = "f";
      cli.LocalFileName = box.File("down.bin");
      start = &TSecureCustomFtpCli::ReceiveAsync;
      break;
    case kStor:
      box.Write("up.src", c.data);
      cli.HostFileName = "up.bin";
      cli.LocalFileName = box.File("up.src");
      start = &TSecureCustomFtpCli::TransmitAsync;
      break;
    case kListDisplay:
      cli.HostFileName = "";
      cli.DisplayFileFlag = true;
      start = &TSecureCustomFtpCli::DirectoryAsync;
      break;
  }

  const bool ok = cli.Synchronize(start);
  ASSERT_TRUE(test::WaitFor(
      loop, [&] { return !done.empty(); }, 3000))
      << "the request never reported its end\n"
      << trace;
  if (c.times_out) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(cli.ErrorMessage(), "426 Timeout");
  } else {
    EXPECT_NE(cli.ErrorMessage(), "426 Timeout") << "the request must end without the time-out\n" << trace;
  }
  EXPECT_EQ(done[0].first, RequestOf(c.op));
  if (c.expect == kSuccess) {
    EXPECT_TRUE(ok) << cli.ErrorMessage() << "\n" << trace;
    EXPECT_EQ(done[0].second, 0) << cli.ErrorMessage() << "\n" << trace;
    if (c.op == kRetr) {
      const std::string got = box.Read("down.bin");
      EXPECT_TRUE(got == c.data) << "download of " << c.data.size() << " bytes gave " << got.size();
    } else if (c.op == kStor) {
      EXPECT_TRUE(peer.DataReceived() == c.data) << peer.DataReceived().size() << " bytes";
    } else if (c.op == kListDisplay) {
      EXPECT_EQ(display_lines, c.lines);
    }
  } else {
    EXPECT_FALSE(ok) << "a failed request must not be a success\n" << trace;
    if (c.expect == kFailure) {
      EXPECT_NE(done[0].second, 0) << "a failed request must not be reported as success\n" << trace;
    } else {
      EXPECT_EQ(done[0].second, c.expect) << cli.ErrorMessage() << "\n" << trace;
    }
  }
  if (!c.times_out) {
    EXPECT_EQ(cli.RequestResult() == 0, done[0].second == 0) << "result " << cli.RequestResult();
  }
  // Idle again; a server that closed the connection after its last reply leaves
  // the component not connected.
  if (cli.Connected()) {
    EXPECT_TRUE(cli.State() == ftpReady || cli.State() == ftpInternalReady) << "state " << cli.State();
  } else {
    EXPECT_TRUE(cli.State() == ftpReady || cli.State() == ftpNotConnected) << "state " << cli.State();
  }
  if (c.never_sent) {
    for (const std::string& cmd : peer.Commands()) EXPECT_NE(cmd.rfind(c.never_sent, 0), 0u) << cmd;
  }
  EXPECT_EQ(peer.Errors(), "") << trace;

  // Ready again: a new connection to a well-behaved server works and is reported
  // once, and nothing more arrives for the request before it.
  if (cli.Connected()) cli.Abort();
  TFtpScriptPeer good({Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n")});
  cli.Port = good.PortText();
  cli.Timeout = 5;
  EXPECT_TRUE(cli.Connect()) << cli.ErrorMessage() << "\n" << trace;
  cli.Abort();  // lets both peers see the close and end at once
  test::WaitFor(
      loop, [] { return false; }, 10);
  ASSERT_EQ(done.size(), 2u) << "exactly one report for each request\n" << trace;
  EXPECT_EQ(done[1], (std::pair<int, int>{ftpConnectAsync, 0}));
}

INSTANTIATE_TEST_SUITE_P(Generated, FtpHostile, ::testing::ValuesIn(Cases()),
                         [](const auto& tp) { return tp.param.name; });

}  // namespace
}  // namespace talvik

namespace talvik {
namespace {

// A PASV answered without a 227 has no address: the port of an earlier PASV must
// not be used for it. The request fails at once and no RETR goes out.
TEST(FtpHostilePasv, ReplyWithoutAddressNeverReusesAnEarlierPort) {
  TEventLoop loop;
  test::TSandbox box;
  TFtpScriptPeer peer(kLoginSteps + Steps{In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"),
                                          In("RETR f"), DataOpen(), Out("150 Opening\r\n"), DataOut("one"),
                                          DataClose(), Out("226 Done\r\n"), In("PASV"), Out("200 Fine\r\n")});
  TSecureFtpClient cli(loop);
  cli.HostName = "127.0.0.1";
  cli.Port = peer.PortText();
  cli.UserName = "u";
  cli.PassWord = "p";
  cli.Passive = true;
  cli.Timeout = 2;
  std::vector<std::pair<int, int>> done;
  cli.OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) { done.push_back({rq, e}); };
  ASSERT_TRUE(cli.Connect());
  cli.HostFileName = "f";
  cli.LocalFileName = box.File("one");
  ASSERT_TRUE(cli.Get()) << cli.ErrorMessage();
  cli.LocalFileName = box.File("two");
  EXPECT_FALSE(cli.Get());
  EXPECT_NE(cli.ErrorMessage(), "426 Timeout");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[2], (std::pair<int, int>{ftpGetAsync, 550}));
  EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER u", "PASS p", "PASV", "RETR f", "PASV"}));
  EXPECT_EQ(peer.Errors(), "");
}

}  // namespace
}  // namespace talvik

namespace talvik {
namespace {

// QUIT passes the calling rule without a connection. After a server that refused
// the session (a banner other than 220) or closed it, the QUIT cannot be sent and
// no reply will come: the request still ends, once and from the loop, with an
// error, instead of waiting for ever (a caller without Timeout never heard of it).
TEST(FtpHostileQuit, QuitWithoutAConnectionEndsOnce) {
  const struct {
    const char* name;
    Steps script;
  } cases[] = {
      {"refusing banner", {Out("421 Too many users\r\n"), Hangup()}},
      {"closed after the login", kLoginSteps + Steps{Hangup()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEventLoop loop;
    TFtpScriptPeer peer(c.script);
    TSecureCustomFtpCli cli(loop);
    cli.HostName = "127.0.0.1";
    cli.Port = peer.PortText();
    cli.UserName = "u";
    cli.PassWord = "p";
    std::vector<std::pair<int, int>> done;
    cli.OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) { done.push_back({rq, e}); };
    cli.ConnectAsync();
    ASSERT_TRUE(test::WaitFor(
        loop, [&] { return !done.empty(); }, 5000));
    ASSERT_TRUE(test::WaitFor(
        loop, [&] { return !cli.Connected(); }, 5000));
    cli.QuitAsync();
    EXPECT_EQ(done.size(), 1u) << "the end is reported from the loop, not inside the call";
    ASSERT_TRUE(test::WaitFor(
        loop, [&] { return done.size() == 2; }, 5000))
        << "QUIT never ended";
    EXPECT_EQ(done[1].first, ftpQuitAsync);
    EXPECT_NE(done[1].second, 0);
    test::WaitFor(
        loop, [] { return false; }, 50);
    EXPECT_EQ(done.size(), 2u);
    EXPECT_TRUE(cli.State() == ftpReady || cli.State() == ftpNotConnected) << cli.State();
  }
}

}  // namespace
}  // namespace talvik
