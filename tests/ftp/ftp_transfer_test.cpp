// Transfers against scripted servers that cut, trickle, stop reading, or meet a
// full disk: no such transfer ends as a success, none leaves anything but a true
// prefix of the data behind, progress comes at least every 256 KiB, and the send
// queue of an upload never holds more than one block.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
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
using test::Out;
using test::Silence;
using test::TFtpScriptPeer;
using test::TFtpStep;
using test::Wait;

constexpr int64_t kProgressStep = 256 * 1024;

std::string Slurp(const std::string& path, bool& exists) {
  std::ifstream f(path, std::ios::binary);
  exists = f.good();
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

class FtpTransferTest : public ::testing::Test {
 protected:
  void Make(const TFtpScriptPeer& peer) {
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    cli->Port = peer.PortText();
    cli->UserName = "u";
    cli->PassWord = "p";
    cli->Timeout = 10;
    cli->Passive = true;
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
    cli->OnProgress = [this](TSecureCustomFtpCli* c, int64_t count, bool&) {
      progress.push_back(count);
      if (c->DataSocket()) most_queued = std::max(most_queued, c->DataSocket()->BufferedByteCount());
    };
    ASSERT_TRUE(cli->Connect()) << trace;
  }
  // Largest step between two progress reports (and from 0 to the first one).
  int64_t LargestProgressStep(int64_t total) const {
    int64_t last = 0, most = 0;
    for (int64_t p : progress) {
      most = std::max(most, p - last);
      last = p;
    }
    return std::max(most, total - last);
  }
  static std::vector<TFtpStep> Login() {
    return {Out("220 ready\r\n"), In("USER u"), Out("230 ok\r\n"), In("PASV"),
            Out("227 Entering Passive Mode ({pasv})\r\n")};
  }

  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string trace;
  std::vector<int64_t> progress;
  int most_queued = 0;
};

// A whole download of several pieces arrives intact with progress at least
// every 256 KiB; one that trickles in byte by byte arrives intact too.
TEST_F(FtpTransferTest, DownloadsInLargeAndTinyPiecesArriveIntactWithProgress) {
  const std::string big = test::RandomBytes(3u << 20, 11);
  const std::string small = test::RandomBytes(40, 12);
  struct {
    const char* name;
    std::vector<std::string> pieces;
    const std::string* whole;
  } cases[] = {{"large", {big}, &big}, {"trickle", {}, &small}};
  for (char c : small) cases[1].pieces.push_back(std::string(1, c));
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<TFtpStep> script = Login();
    script.insert(script.end(), {In("RETR f"), DataOpen(), Out("150 Sending\r\n")});
    for (auto& p : k.pieces) script.insert(script.end(), {DataOut(p), Wait(2)});
    script.insert(script.end(), {DataClose(), Out("226 Done\r\n")});
    TFtpScriptPeer peer(script);
    progress.clear();
    Make(peer);
    cli->LocalFileName = box.File(k.name);
    cli->HostFileName = "f";
    EXPECT_TRUE(cli->Get()) << trace << peer.Errors();
    bool exists = false;
    const std::string got = Slurp(cli->LocalFileName, exists);
    EXPECT_EQ(got.size(), k.whole->size());
    EXPECT_TRUE(got == *k.whole);
    EXPECT_EQ(cli->ByteCount(), static_cast<int64_t>(k.whole->size()));
    EXPECT_LE(LargestProgressStep(cli->ByteCount()), kProgressStep);
    cli.reset();
  }
}

// Downloads cut at random points, by a reset data connection with 426 or by a
// server that hangs up: never a success, and what stays on disk is a true prefix.
TEST_F(FtpTransferTest, DownloadsCutAtRandomPointsAreNeverASuccess) {
  const std::string data = test::RandomBytes(2u << 20, 21);
  std::mt19937 gen(2026);
  for (int i = 0; i < 8; ++i) {
    const size_t cut = std::uniform_int_distribution<size_t>(0, data.size() - 1)(gen);
    const bool hang_up = i % 2 == 1;
    SCOPED_TRACE("cut at " + std::to_string(cut) + (hang_up ? " by hang-up" : " by reset and 426"));
    std::vector<TFtpStep> script = Login();
    script.insert(script.end(),
                  {In("RETR f"), DataOpen(), Out("150 Sending\r\n"), DataOut(data.substr(0, cut))});
    if (hang_up) {
      script.push_back(Hangup());
    } else {
      script.insert(script.end(),
                    {Wait(50), DataReset(), Out("426 Connection closed; transfer aborted\r\n")});
    }
    TFtpScriptPeer peer(script);
    Make(peer);
    cli->LocalFileName = box.File("cut" + std::to_string(i));
    cli->HostFileName = "f";
    EXPECT_FALSE(cli->Get()) << trace;
    EXPECT_NE(cli->RequestResult(), 0);
    bool exists = false;
    const std::string got = Slurp(cli->LocalFileName, exists);
    EXPECT_LE(got.size(), cut);
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0) << "the partial file is no prefix of the data";
    cli.reset();
  }
}

// Uploads to a server that stops reading and then cuts the data connection:
// never a success (even when it claims 226), the queue never holds more than
// one block, and progress comes at least every 256 KiB.
TEST_F(FtpTransferTest, UploadsToAServerThatStopsReadingAndCutsAreNeverASuccess) {
  const std::string data = test::RandomBytes(48u << 20, 31);
  const std::string src = box.File("up.bin");
  {
    std::ofstream f(src, std::ios::binary);
    f << data;
  }
  const char* finals[] = {"426 Connection closed; transfer aborted\r\n", "226 Done\r\n"};
  for (const char* final_reply : finals) {
    SCOPED_TRACE(final_reply);
    std::vector<TFtpStep> script = Login();
    script.insert(script.end(), {In("STOR up.bin"), DataOpen(), Out("150 Ready\r\n"), Wait(500), DataReset(),
                                 Out(final_reply)});
    TFtpScriptPeer peer(script);
    progress.clear();
    most_queued = 0;
    Make(peer);
    cli->LocalFileName = src;
    cli->HostFileName = "up.bin";
    EXPECT_FALSE(cli->Put()) << trace;
    EXPECT_NE(cli->RequestResult(), 0);
    EXPECT_LT(cli->ByteCount(), static_cast<int64_t>(data.size()));
    EXPECT_LE(most_queued, TSecureCustomFtpCli::kSendBufferSize);
    EXPECT_LE(LargestProgressStep(cli->ByteCount()), kProgressStep);
    cli.reset();
  }
}

// A disk that is full: the write error ends the download with a clear error,
// never with success.
TEST_F(FtpTransferTest, AFullDiskEndsADownloadWithAnError) {
  std::vector<TFtpStep> script = Login();
  script.insert(script.end(), {In("RETR f"), DataOpen(), Out("150 Sending\r\n"),
                               DataOut(test::RandomBytes(64 * 1024, 41)), Wait(200), Out("226 Done\r\n")});
  TFtpScriptPeer peer(script);
  Make(peer);
  cli->LocalFileName = "/dev/full";
  cli->HostFileName = "f";
  EXPECT_FALSE(cli->Get()) << trace;
  EXPECT_NE(trace.find("! Error writing local file"), std::string::npos) << trace;
  EXPECT_NE(cli->RequestResult(), 0);
  EXPECT_NE(cli->ErrorMessage().find("Error writing local file"), std::string::npos) << cli->ErrorMessage();
}

}  // namespace
}  // namespace talvik
