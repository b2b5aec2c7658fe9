// Interoperability of the FTP client with real servers on loopback (pyftpdlib and
// vsftpd, started by the test), in PORT and in PASV mode.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "ftp/ftp_client.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::TFtpServer;
using test::TFtpServerKind;

// Parameters of one instantiation: the server the fixture starts, and whether the client opens
// data connections with PASV (true) or PORT (false).
struct TInteropParam {
  TFtpServerKind kind;
  bool passive;
};

// Each test gets a newly started server of the chosen kind, a sandbox for local files and an
// unconnected client aimed at that server; tests call Login themselves, and some place files on
// the server before they do.
class FtpInterop : public ::testing::TestWithParam<TInteropParam> {
 protected:
  void SetUp() override {
    // The server must be running before MakeClient, because the client takes its port, user and
    // password from it.
    server = std::make_unique<TFtpServer>(GetParam().kind);
    server->Start();  // throws (and fails the test) when the server is missing
    cli = MakeClient();
  }

  // Builds a client for the running server with this instance's data mode; OnDisplay appends every
  // client message to trace, which failure messages print.
  std::unique_ptr<TSecureFtpClient> MakeClient() {
    auto c = std::make_unique<TSecureFtpClient>(loop);
    c->HostName = "127.0.0.1";
    c->Port = std::to_string(server->Port());
    c->UserName = server->User();
    c->PassWord = server->Password();
    c->Passive = GetParam().passive;
    c->Timeout = 30;
    c->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) {
      trace += m + "\n";
      // Keeps trace bounded: once it passes 200000 characters the oldest 100000 are dropped, so a
      // 10 MiB transfer cannot grow it without end and the newest messages stay available to Why.
      if (trace.size() > 200000) trace.erase(0, 100000);
    };
    return c;
  }

  void Login() {
    ASSERT_TRUE(cli->Connect()) << cli->ErrorMessage() << "\n" << trace << server->LogText();
    // SetBinary only changes the client's setting; TypeSet sends it to the server, so both are
    // needed before binary transfers.
    cli->SetBinary(true);
    ASSERT_TRUE(cli->TypeSet()) << trace;
  }

  // Blocking call of an asynchronous operation that has no wrapper of its own, through
  // Synchronize; returns whether it succeeded.
  bool Run(void (TSecureCustomFtpCli::*op)()) { return cli->Synchronize(op); }

  // Error message plus at most the last 4000 characters of trace; with a 10000-character trace the
  // substring starts at 6000.
  std::string Why() const {
    return cli->ErrorMessage() + "\n" + trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
  }

  // Writes content to the sandbox file up.tmp and stores it on the server under remote; every call
  // overwrites up.tmp.
  bool Upload(const std::string& remote, const std::string& content) {
    box.Write("up.tmp", content);
    cli->LocalFileName = box.File("up.tmp");
    cli->HostFileName = remote;
    return cli->Put();
  }

  // Declared before cli, so the client is destroyed before the event loop it was built with.
  TEventLoop loop;
  test::TSandbox box;
  std::unique_ptr<TFtpServer> server;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string trace;
};

// Checks the server's files directly through the file system, independent of what the client
// reports.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST_P(FtpInterop, FolderAndFileCommands) {
  Login();
  ASSERT_TRUE(cli->Pwd()) << Why();
  const std::string home = cli->DirResult();
  EXPECT_FALSE(home.empty());

  cli->HostFileName = "sub";
  ASSERT_TRUE(cli->Mkd()) << Why();
  EXPECT_TRUE(Exists(server->Root() + "/sub"));
  cli->HostDirName = "sub";
  ASSERT_TRUE(cli->Cwd()) << Why();
  ASSERT_TRUE(cli->Pwd());
  // The folder reported after CWD must end in "/sub"; the prefix differs between servers and is
  // not checked.
  EXPECT_EQ(cli->DirResult().substr(cli->DirResult().size() - 4), "/sub");

  // Seed 3 regenerates the same 12345 bytes, so the renamed file can be compared without keeping
  // the data.
  ASSERT_TRUE(Upload("a.bin", test::RandomBytes(12345, 3))) << Why();
  cli->HostFileName = "a.bin";
  ASSERT_TRUE(Run(&TSecureCustomFtpCli::SizeAsync)) << Why();
  EXPECT_EQ(cli->SizeResult(), 12345);

  cli->HostFileName = "a.bin";
  // RenAsync takes the old name from HostFileName and the new one from LocalFileName.
  cli->LocalFileName = "b.bin";  // the new name for RNTO
  ASSERT_TRUE(Run(&TSecureCustomFtpCli::RenAsync)) << Why();
  EXPECT_FALSE(Exists(server->Root() + "/sub/a.bin"));
  EXPECT_EQ(server->ReadFile("sub/b.bin"), test::RandomBytes(12345, 3));

  cli->HostFileName = "missing.bin";
  EXPECT_FALSE(Run(&TSecureCustomFtpCli::SizeAsync));
  // A SIZE of a missing file fails, and the server's 550 reply is kept as StatusCode.
  EXPECT_EQ(cli->StatusCode(), 550) << Why();

  cli->HostFileName = "b.bin";
  ASSERT_TRUE(cli->Dele()) << Why();
  EXPECT_FALSE(Exists(server->Root() + "/sub/b.bin"));
  // Back to the parent folder, since RMD of "sub" is resolved from there.
  ASSERT_TRUE(cli->CDup()) << Why();
  cli->HostFileName = "sub";
  ASSERT_TRUE(cli->Rmd()) << Why();
  EXPECT_FALSE(Exists(server->Root() + "/sub"));
  EXPECT_TRUE(cli->Quit()) << Why();
  EXPECT_FALSE(cli->Connected());
}

TEST_P(FtpInterop, BinaryRoundTrips) {
  Login();
  // Sizes cover an empty file, one byte, 1514 and 2048 bytes and 10 MiB (10 << 20 = 10485760).
  const size_t sizes[] = {0, 1, 1514, 2048, 10u << 20};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    // Seed n + 11 gives each size its own content.
    const std::string data = test::RandomBytes(n, static_cast<uint32_t>(n) + 11);
    const std::string name = "f" + std::to_string(n) + ".bin";
    ASSERT_TRUE(Upload(name, data)) << Why();
    EXPECT_EQ(test::Fingerprint(server->ReadFile(name)), test::Fingerprint(data));
    // After Put, ByteCount is the number of bytes sent, n.
    EXPECT_EQ(cli->ByteCount(), static_cast<int64_t>(n));
    cli->LocalFileName = box.File("down-" + name);
    cli->HostFileName = name;
    ASSERT_TRUE(cli->Get()) << Why();
    const std::string got = box.Read("down-" + name);
    EXPECT_EQ(got.size(), n);
    EXPECT_EQ(test::Fingerprint(got), test::Fingerprint(data));
  }
}

TEST_P(FtpInterop, ListingNlstAndAscii) {
  server->PutFile("alpha.txt", "one\ntwo\n");
  server->PutFile("beta.bin", "xyz");
  Login();
  cli->LocalFileName = box.File("ftpdir.txt");
  // An empty HostFileName lists the current folder.
  cli->HostFileName = "";
  ASSERT_TRUE(cli->Dir()) << Why();
  const std::string listing = box.Read("ftpdir.txt");
  EXPECT_NE(listing.find("alpha.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("beta.bin"), std::string::npos) << listing;

  cli->LocalFileName = box.File("names.txt");
  ASSERT_TRUE(Run(&TSecureCustomFtpCli::LsAsync)) << Why();
  std::istringstream in(box.Read("names.txt"));
  std::vector<std::string> names;
  // NLST lines may end in CR LF; the CR is stripped and empty lines skipped, so names compare
  // across servers.
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) names.push_back(l);
  }
  // Sorted because servers list names in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha.txt", "beta.bin"}));

  // ASCII: lines travel with CR LF; both ends store LF.
  cli->SetBinary(false);
  ASSERT_TRUE(cli->TypeSet()) << Why();
  cli->LocalFileName = box.File("alpha.txt");
  cli->HostFileName = "alpha.txt";
  ASSERT_TRUE(cli->Get()) << Why();
  // The server file holds LF only; the downloaded copy must hold LF again, and an uploaded CR LF
  // file must be stored with LF.
  EXPECT_EQ(box.Read("alpha.txt"), "one\ntwo\n");
  ASSERT_TRUE(Upload("gamma.txt", "x\r\ny\r\n")) << Why();
  EXPECT_EQ(server->ReadFile("gamma.txt"), "x\ny\n");
}

TEST_P(FtpInterop, AppendAndResumeOfCutDownload) {
  server->PutFile("log.txt", "abc");
  // 3 MiB (3145728 bytes), large enough for the cut at 300000 bytes to leave the transfer
  // unfinished.
  const std::string big = test::RandomBytes(3u << 20, 99);
  server->PutFile("big.bin", big);
  Login();
  box.Write("more.txt", "def");
  cli->LocalFileName = box.File("more.txt");
  cli->HostFileName = "log.txt";
  // AppendAsync adds the local file to the end of log.txt: "abc" then "def".
  ASSERT_TRUE(Run(&TSecureCustomFtpCli::AppendAsync)) << Why();
  EXPECT_EQ(server->ReadFile("log.txt"), "abcdef");

  // Cut the download after some data, as a user pressing stop would.
  cli->LocalFileName = box.File("big.bin");
  cli->HostFileName = "big.bin";
  // Asks to stop once more than 300000 bytes have arrived, so Get fails and leaves a partial local
  // file.
  cli->OnProgress = [](TSecureCustomFtpCli*, int64_t count, bool& abort) { abort = count > 300000; };
  EXPECT_FALSE(cli->Get());
  cli->OnProgress = nullptr;
  const size_t part = box.Read("big.bin").size();
  ASSERT_GT(part, 300000u);
  ASSERT_LT(part, big.size());
  // The partial file must be an exact prefix of the remote file, since the resume depends on it.
  EXPECT_EQ(box.Read("big.bin"), big.substr(0, part));

  // The control connection may have been closed by the server after the cut.
  if (!cli->Connected()) Login();
  std::string rest_cmd;
  // Records the REST command sent, to check that the resume starts at the size of the partial
  // file.
  cli->OnCommand = [&](TSecureCustomFtpCli*, std::string& cmd) {
    if (cmd.rfind("REST", 0) == 0) rest_cmd = cmd;
  };
  ASSERT_TRUE(Run(&TSecureCustomFtpCli::RestGetAsync)) << Why();
  EXPECT_EQ(rest_cmd, "REST " + std::to_string(part));
  EXPECT_EQ(test::Fingerprint(box.Read("big.bin")), test::Fingerprint(big));
}

// The main window's way: each request-done handler issues the next request
// through a blocking wrapper, so the handlers nest.
TEST_P(FtpInterop, NestedRequestsFromRequestDone) {
  const std::string data = test::RandomBytes(200000, 5);
  box.Write("nest.bin", data);
  std::vector<std::string> order;
  // Chains requests: Connect done issues TypeSet, TypeSet done issues Put, Put done issues Get;
  // HostFileName stays "nest.bin" for Get. Names are recorded on entry, so order is the order the
  // handlers start.
  cli->OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t e) {
    order.push_back(FtpRequestName(rq) + ":" + std::to_string(e));
    // A failed request ends the chain.
    if (e != 0) return;
    if (rq == ftpConnectAsync) {
      EXPECT_TRUE(cli->TypeSet());
    } else if (rq == ftpTypeSetAsync) {
      cli->LocalFileName = box.File("nest.bin");
      cli->HostFileName = "nest.bin";
      EXPECT_TRUE(cli->Put()) << Why();
    } else if (rq == ftpPutAsync) {
      cli->LocalFileName = box.File("nest-back.bin");
      EXPECT_TRUE(cli->Get()) << Why();
    }
  };
  // The whole chain runs inside Connect, so all four reports are there when it returns.
  ASSERT_TRUE(cli->Connect()) << Why();
  EXPECT_EQ(order,
            (std::vector<std::string>{"ConnectAsync:0", "TypeSetAsync:0", "PutAsync:0", "GetAsync:0"}));
  EXPECT_EQ(server->ReadFile("nest.bin"), data);
  EXPECT_EQ(box.Read("nest-back.bin"), data);
}

// Four instances, two servers in both data modes; each is named after the server plus "_Pasv" or
// "_Port".
INSTANTIATE_TEST_SUITE_P(Servers, FtpInterop,
                         ::testing::Values(TInteropParam{TFtpServerKind::Pyftpdlib, false},
                                           TInteropParam{TFtpServerKind::Pyftpdlib, true},
                                           TInteropParam{TFtpServerKind::Vsftpd, false},
                                           TInteropParam{TFtpServerKind::Vsftpd, true}),
                         [](const auto& tp) {
                           return std::string(test::FtpServerName(tp.param.kind)) +
                                  (tp.param.passive ? "_Pasv" : "_Port");
                         });

}  // namespace
}  // namespace talvik
