// Text mode (TYPE A) transfers convert line ends: CR LF from the server becomes
// LF on disk, LF on disk goes out as CR LF. Checked byte for byte on the wire and
// on disk through scripted peers, with CR LF pairs cut between pieces, CR CR LF,
// lone CRs, empty files and files ending in CR; binary transfers, listings and
// enciphered contents stay untouched; restart offsets are refused in text mode.
// Against real servers an LF text file survives upload and download.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/blowfish.h"
#include "ftp/ftp_client.h"
#include "ftp/secure_mode.h"
#include "support/ftp_script_peer.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::Concat;
using test::DataClose;
using test::DataIn;
using test::DataOpen;
using test::DataOut;
using test::In;
using test::Out;
using test::TFtpScriptPeer;
using test::TFtpStep;
using test::Wait;

using Steps = std::vector<TFtpStep>;

// The TYPE commands a case sends before its transfer: "A" and "I" are accepted,
// "a" is TYPE A refused with 504.
Steps TypeSteps(const std::string& types) {
  Steps s;
  for (char t : types) {
    if (t == 'a')
      s = Concat(s, {In("TYPE A"), Out("504 Type not supported\r\n")});
    else
      s = Concat(s, {In(std::string("TYPE ") + t), Out("200 Type set\r\n")});
  }
  return s;
}

// A whole text as a server in text mode would store it from a CR LF stream, and
// the other way round; written here as plainly as possible to check the engine.
std::string WithoutCrBeforeLf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}
std::string WithCrBeforeEveryLf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Random text of letters, CR and LF, rich in CR LF, CR CR LF and lone CRs.
std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\r', '\n', ' '};
  std::string s(n, ' ');
  for (auto& c : s) c = alphabet[std::uniform_int_distribution<size_t>(0, sizeof alphabet - 1)(gen)];
  return s;
}

std::string WholeFileCiphertext(const std::string& plain, const std::string& iv, const std::string& key) {
  TBlowfish bf;
  InitSecureCipher(bf, iv, key);
  std::istringstream in(plain);
  std::ostringstream out;
  bf.EncryptStream(in, out);
  return out.str();
}

class FtpTextModeTest : public ::testing::Test {
 protected:
  static Steps Login() { return {Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n")}; }
  static Steps Pasv() { return {In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n")}; }

  void Make(const TFtpScriptPeer& peer) {
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    cli->Port = peer.PortText();
    cli->UserName = "u";
    cli->PassWord = "p";
    cli->Timeout = 10;
    cli->Passive = true;
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
    cli->OnProgress = [this](TSecureCustomFtpCli*, int64_t count, bool&) { progress.push_back(count); };
    ASSERT_TRUE(cli->Connect()) << trace;
  }
  // Sends the case's TYPE commands as a caller would.
  void SetTypes(const std::string& types) {
    for (char t : types) {
      cli->SetBinary(t == 'I');
      EXPECT_EQ(cli->TypeSet(), t != 'a') << trace;
    }
  }
  int64_t MostProgress() const {
    return progress.empty() ? 0 : *std::max_element(progress.begin(), progress.end());
  }

  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string trace;
  std::vector<int64_t> progress;
};

struct TDownloadCase {
  const char* name;
  const char* types;  // TYPE commands before the transfer (see TypeSteps)
  std::vector<std::string> pieces;
  std::string on_disk;
  const char* command = "RETR f";
};

// What reaches the disk from the bytes a server sends, piece after piece; the
// count, the progress and the statistics line follow the bytes on disk.
TEST_F(FtpTextModeTest, DownloadsStoreLfForCrLf) {
  const std::string big = RandomText(700 * 1024, 7);
  std::vector<std::string> big_pieces;
  for (size_t at = 0, step = 1; at < big.size(); at += step, step = step * 7 % 65521 + 1)
    big_pieces.push_back(big.substr(at, step));
  const TDownloadCase cases[] = {
      {"CrLfBecomesLf", "A", {"one\r\ntwo\r\n"}, "one\ntwo\n"},
      {"CrLfCutBetweenPieces", "A", {"a\r", "\nb\r", "\n"}, "a\nb\n"},
      {"CrCrLf", "A", {"x\r\r\ny"}, "x\r\ny"},
      {"CrCrLfCutTwice", "A", {"x\r", "\r", "\ny"}, "x\r\ny"},
      {"LoneCrAndBareLfStay", "A", {"a\rb\nc"}, "a\rb\nc"},
      {"CrAtPieceEndWithoutLf", "A", {"a\r", "b"}, "a\rb"},
      {"EndsInCr", "A", {"end\r"}, "end\r"},
      {"EndsInCrAloneInItsPiece", "A", {"x", "\r"}, "x\r"},
      {"OnlyCrLf", "A", {"\r\n\r\n"}, "\n\n"},
      {"Empty", "A", {}, ""},
      {"LargeInOddPieces", "A", big_pieces, WithoutCrBeforeLf(big)},
      {"BinaryUntouched", "I", {"one\r\ntwo\r", "\n\r"}, "one\r\ntwo\r\n\r"},
      {"RefusedTypeAStaysBinary", "Ia", {"a\r\nb"}, "a\r\nb"},
      {"ListingUntouched", "A", {"-rw 1 f\r\n", "d 2 g\r\n"}, "-rw 1 f\r\nd 2 g\r\n", "LIST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Steps script = Concat(Concat(Login(), TypeSteps(c.types)), Pasv());
    script = Concat(script, {In(c.command), DataOpen(), Out("150 Sending\r\n")});
    for (const auto& p : c.pieces) script = Concat(script, {DataOut(p), Wait(20)});
    script = Concat(script, {DataClose(), Out("226 Done\r\n")});
    TFtpScriptPeer peer(script);
    progress.clear();
    trace.clear();
    Make(peer);
    SetTypes(c.types);
    box.Write("down", "old contents that must go");
    cli->LocalFileName = box.File("down");
    cli->HostFileName = std::string(c.command) == "LIST" ? "" : "f";
    const bool ok = std::string(c.command) == "LIST" ? cli->Dir() : cli->Get();
    EXPECT_TRUE(ok) << trace << peer.Errors();
    const std::string got = box.Read("down");
    EXPECT_EQ(test::ToHex(got.substr(0, 64)), test::ToHex(c.on_disk.substr(0, 64)));
    EXPECT_TRUE(got == c.on_disk) << got.size() << " bytes instead of " << c.on_disk.size();
    const auto size = static_cast<int64_t>(c.on_disk.size());
    EXPECT_EQ(cli->ByteCount(), size);
    EXPECT_LE(MostProgress(), size);
    EXPECT_NE(trace.find("! " + std::to_string(size) + " bytes received/sent in "), std::string::npos)
        << trace;
    cli.reset();
  }
}

struct TUploadCase {
  const char* name;
  const char* types;
  std::string on_disk;
  std::string on_wire;
  bool append = false;
};

// What goes on the wire from a local file; blocks of the send buffer and reads
// of the file cut the text anywhere, a CR LF included.
TEST_F(FtpTextModeTest, UploadsSendCrLfForLf) {
  const std::string big = RandomText(3 * TSecureCustomFtpCli::kSendBufferSize + 333, 8);
  // Bare LFs only: every byte doubles, so block ends fall between a CR and its LF.
  const std::string lfs = "z" + std::string(TSecureCustomFtpCli::kSendBufferSize + 5, '\n');
  const TUploadCase cases[] = {
      {"LfBecomesCrLf", "A", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"CrLfStays", "A", "a\r\nb", "a\r\nb"},
      {"CrCrLf", "A", "x\r\r\ny", "x\r\r\ny"},
      {"LoneCrStays", "A", "a\rb", "a\rb"},
      {"EndsInCr", "A", "z\r", "z\r"},
      {"StartsWithLf", "A", "\n\nq", "\r\n\r\nq"},
      {"Empty", "A", "", ""},
      {"LargeAcrossBlocks", "A", big, WithCrBeforeEveryLf(big)},
      {"BareLfsAcrossBlocks", "A", lfs, WithCrBeforeEveryLf(lfs)},
      {"AppendConvertsTheWholeFile", "A", "more\n", "more\r\n", true},
      {"BinaryUntouched", "I", "one\ntwo\r\n\r", "one\ntwo\r\n\r"},
      {"RefusedTypeAStaysBinary", "Ia", "a\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Steps script = Concat(Concat(Login(), TypeSteps(c.types)), Pasv());
    script = Concat(script, {In(c.append ? "APPE f" : "STOR f"), DataOpen(), Out("150 Ready\r\n"), DataIn(),
                             Out("226 Done\r\n")});
    TFtpScriptPeer peer(script);
    progress.clear();
    trace.clear();
    Make(peer);
    SetTypes(c.types);
    box.Write("up", c.on_disk);
    cli->LocalFileName = box.File("up");
    cli->HostFileName = "f";
    const bool ok =
        cli->Synchronize(c.append ? &TSecureCustomFtpCli::AppendAsync : &TSecureCustomFtpCli::PutAsync);
    EXPECT_TRUE(ok) << trace << peer.Errors();
    const std::string wire = peer.DataReceived();
    EXPECT_EQ(test::ToHex(wire.substr(0, 64)), test::ToHex(c.on_wire.substr(0, 64)));
    EXPECT_TRUE(wire == c.on_wire) << wire.size() << " bytes instead of " << c.on_wire.size();
    // Progress against the local file's size ends at that size, never above.
    const auto size = static_cast<int64_t>(c.on_disk.size());
    EXPECT_EQ(cli->ByteCount(), size);
    EXPECT_EQ(MostProgress(), size);
    cli.reset();
  }
}

struct TOffsetCase {
  const char* name;
  void (TSecureCustomFtpCli::*op)();
  int64_t resume_at;  // set before the request (uploads take it as given)
};

// A restart offset counts bytes of the local file, which in text mode are no
// offset into the server's file: the request ends with 550 before REST or the
// transfer is sent, and the local file stays as it was.
TEST_F(FtpTextModeTest, RestartOffsetsAreRefusedInTextMode) {
  const TOffsetCase cases[] = {
      {"RestGet", &TSecureCustomFtpCli::RestGetAsync, 0},
      {"RestPut", &TSecureCustomFtpCli::RestPutAsync, 4},
      {"PutWithOffset", &TSecureCustomFtpCli::PutAsync, 4},
      {"AppendWithOffset", &TSecureCustomFtpCli::AppendAsync, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFtpScriptPeer peer(Concat(Concat(Login(), TypeSteps("A")), Pasv()));
    trace.clear();
    Make(peer);
    SetTypes("A");
    box.Write("part", "line one\nline");
    cli->LocalFileName = box.File("part");
    cli->HostFileName = "f";
    cli->ResumeAt = c.resume_at;
    std::vector<int> ends;
    cli->OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest, uint16_t e) { ends.push_back(e); };
    EXPECT_FALSE(cli->Synchronize(c.op));
    EXPECT_EQ(ends, std::vector<int>{550}) << "the request ends once, with the refusal";
    EXPECT_EQ(cli->RequestResult(), 550);
    EXPECT_NE(cli->ErrorMessage().find("ASCII mode"), std::string::npos) << cli->ErrorMessage();
    EXPECT_EQ(box.Read("part"), "line one\nline");
    // Nothing after PASV: no REST, no RETR, STOR or APPE.
    EXPECT_EQ(peer.Commands(), (std::vector<std::string>{"USER u", "TYPE A", "PASV"})) << trace;
    EXPECT_EQ(cli->ResumeAt, 0);
    EXPECT_EQ(cli->State(), ftpReady);
    cli.reset();
  }
}

// Without a local file there is nothing to resume: the download starts at 0 and
// converts as any other.
TEST_F(FtpTextModeTest, RestGetWithoutALocalFileDownloadsWholeAndConverts) {
  TFtpScriptPeer peer(Concat(Concat(Concat(Login(), TypeSteps("A")), Pasv()),
                             {In("RETR f"), DataOpen(), Out("150 Sending\r\n"), DataOut("a\r\nb\r\n"),
                              DataClose(), Out("226 Done\r\n")}));
  Make(peer);
  SetTypes("A");
  cli->LocalFileName = box.File("new");
  cli->HostFileName = "f";
  EXPECT_TRUE(cli->Synchronize(&TSecureCustomFtpCli::RestGetAsync)) << trace << peer.Errors();
  EXPECT_EQ(box.Read("new"), "a\nb\n");
}

// Secure mode enciphers the contents: the ciphertext is binary whatever the
// type, and neither the plain text nor the ciphertext is converted.
TEST_F(FtpTextModeTest, EncipheredContentsAreNeverConverted) {
  // Text whose ciphertext carries CR LF, CR and LF bytes.
  std::string plain, cipher;
  for (uint32_t seed = 1;; ++seed) {
    plain = RandomText(4096, seed);
    cipher = WholeFileCiphertext(plain, "77", "k");
    if (cipher.find("\r\n") != std::string::npos) break;
  }
  TFtpScriptPeer peer(
      Concat(Concat(Concat(Login(), TypeSteps("A")), Pasv()),
             Concat({In("STOR s"), DataOpen(), Out("150 Ready\r\n"), DataIn(), Out("226 Done\r\n")},
                    Concat(Pasv(), {In("RETR s"), DataOpen(), Out("150 Sending\r\n"), DataOut(cipher),
                                    DataClose(), Out("226 Done\r\n")}))));
  Make(peer);
  SetTypes("A");
  cli->SecureMode = true;
  cli->SessionIv = "77";
  cli->SessionKey = "k";
  box.Write("plain", plain);
  cli->LocalFileName = box.File("plain");
  cli->HostFileName = "s";
  ASSERT_TRUE(cli->Put()) << trace << peer.Errors();
  EXPECT_TRUE(peer.DataReceived() == cipher);
  cli->LocalFileName = box.File("back");
  ASSERT_TRUE(cli->Get()) << trace << peer.Errors();
  EXPECT_TRUE(box.Read("back") == plain);
}

// Real servers: an LF text file goes up and comes back in text mode unchanged.
// pyftpdlib and vsftpd with its conversion switched on (as the test server is
// set up) store LF; vsftpd without conversion (its default) stores the CR LF of
// the wire. Either way the round trip gives back the file.
class FtpTextModeInterop : public ::testing::TestWithParam<std::pair<test::TFtpServerKind, bool>> {};

TEST_P(FtpTextModeInterop, AnLfTextFileSurvivesUploadAndDownload) {
  const auto [kind, server_converts] = GetParam();
  test::TFtpServer server(kind);
  if (!server_converts) server.SetAsciiConversion(false);
  server.Start();
  TEventLoop loop;
  test::TSandbox box;
  std::string trace;
  TSecureFtpClient cli(loop);
  cli.HostName = "127.0.0.1";
  cli.Port = std::to_string(server.Port());
  cli.UserName = server.User();
  cli.PassWord = server.Password();
  cli.Passive = true;
  cli.Timeout = 30;
  cli.OnDisplay = [&](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
  ASSERT_TRUE(cli.Connect()) << trace << server.LogText();
  cli.SetBinary(false);
  ASSERT_TRUE(cli.TypeSet()) << trace;

  std::string text;
  for (int i = 0; i < 30000; ++i) text += "Zeile " + std::to_string(i) + (i % 7 ? " text\n" : "\n\n");
  box.Write("notes.txt", text);
  cli.LocalFileName = box.File("notes.txt");
  cli.HostFileName = "notes.txt";
  ASSERT_TRUE(cli.Put()) << cli.ErrorMessage() << trace;
  const std::string stored = server.ReadFile("notes.txt");
  EXPECT_TRUE(stored == (server_converts ? text : WithCrBeforeEveryLf(text)))
      << "stored " << stored.size() << " bytes for " << text.size();

  cli.LocalFileName = box.File("back.txt");
  ASSERT_TRUE(cli.Get()) << cli.ErrorMessage() << trace;
  const std::string back = box.Read("back.txt");
  EXPECT_TRUE(back == text) << back.size() << " bytes back for " << text.size();
  EXPECT_EQ(cli.ByteCount(), static_cast<int64_t>(text.size()));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpTextModeInterop,
                         ::testing::Values(std::make_pair(test::TFtpServerKind::Pyftpdlib, true),
                                           std::make_pair(test::TFtpServerKind::Vsftpd, true),
                                           std::make_pair(test::TFtpServerKind::Vsftpd, false)),
                         [](const auto& tp) {
                           return std::string(test::FtpServerName(tp.param.first)) +
                                  (tp.param.second ? "_Converting" : "_NotConverting");
                         });

}  // namespace
}  // namespace talvik
