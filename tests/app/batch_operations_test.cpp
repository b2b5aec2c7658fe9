// The batch operations against the scripted FTP peer: the exact requests of
// uploads, downloads, views and deletions, the order of the entries, refused
// names, abort, and a server that goes away in the middle of a batch.
#include <sys/stat.h>

#include "driver_fixture.h"

namespace talvik::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Logged in, at "/", the first listing shown: what every batch starts from.
const Steps kSession =
    Concat(Concat(LoginSteps(), Concat(PwdSteps("/"), TypeSteps('A'))), ListSteps(kListing));
const std::vector<std::string> kSessionCommands = {"USER u", "PASS geheim1", "PWD", "TYPE A", "PORT", "LIST"};

class TBatchTest : public TDriverFixture {
 protected:
  void Begin(const TFtpScriptPeer& peer) {
    Connect(peer);
    ASSERT_TRUE(Messages().empty()) << MemoText();
    copy->Window.SetShowing(false);
    copy->ShowByteCounter();
  }
  std::vector<std::string> After(const TFtpScriptPeer& peer, size_t skip) const {
    std::vector<std::string> c = Commands(peer);
    return c.size() >= skip ? std::vector<std::string>(c.begin() + static_cast<long>(skip), c.end()) : c;
  }
  void Queue(std::vector<std::string> entries) { *form->TransferQueue = std::move(entries); }
};

TEST_F(TBatchTest, UploadLowerCasesTheTargetAndListsAfterwards) {
  sandbox.Write("home/Report.TXT", "report body");
  TFtpScriptPeer peer(Concat(kSession, Concat(Concat(TypeSteps('I'), StorSteps("report.txt")),
                                              Concat(TypeSteps('A'), ListSteps(kListing)))));
  Begin(peer);
  Queue({Home() + "/Report.TXT"});
  form->UploadAll();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "STOR report.txt", "TYPE A", "PORT", "LIST"}));
  EXPECT_EQ(peer.DataReceived(), "report body");
  EXPECT_TRUE(MemoHas("put " + Home() + "/Report.TXT report.txt")) << MemoText();
  EXPECT_EQ(copy->Memo1.Lines(), form->Memo1.Lines());
  EXPECT_TRUE(Messages().empty());
  // The counter is hidden when the batch ends; the listing that follows reports its
  // own progress into the hidden counter, so its caption is only checked below,
  // where no listing follows.
  EXPECT_FALSE(copy->Label8.Visible());
  EXPECT_TRUE(copy->Window.Showing());
}

TEST_F(TBatchTest, ThreeFilesGoLastFirstAndWithoutAutoListingTheWindowShows) {
  for (const char* n : {"a.bin", "b.bin", "c.bin"})
    sandbox.Write(std::string("home/") + n, std::string(n) + ";");
  TFtpScriptPeer peer(Concat(
      kSession,
      Concat(TypeSteps('I'), Concat(StorSteps("c.bin"), Concat(StorSteps("b.bin"), StorSteps("a.bin"))))));
  Begin(peer);
  form->AutoDirCB.SetChecked(false);
  Queue({Home() + "/a.bin", Home() + "/b.bin", Home() + "/c.bin"});
  form->UploadAll();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(
      After(peer, kSessionCommands.size()),
      (std::vector<std::string>{"TYPE I", "PORT", "STOR c.bin", "PORT", "STOR b.bin", "PORT", "STOR a.bin"}));
  EXPECT_EQ(peer.DataReceived(), "c.bin;b.bin;a.bin;");
  EXPECT_EQ(form->TransferLeft, 0);
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_FALSE(copy->Label8.Visible());
  EXPECT_EQ(copy->Label8.Caption(), "0");
}

// With the abort request set every transfer of the batch is started and cut off
// at its first progress notification; the batch still runs through.
TEST_F(TBatchTest, AbortCutsEveryEntryAndTheBatchRunsThrough) {
  sandbox.Write("home/one.bin", RandomBytes(200000, 1));
  sandbox.Write("home/two.bin", RandomBytes(200000, 2));
  TFtpScriptPeer peer(
      Concat(kSession, Concat(Concat(TypeSteps('I'), StorSteps("two.bin")),
                              Concat(StorSteps("one.bin"), Concat(TypeSteps('A'), ListSteps(kListing))))));
  Begin(peer);
  copy->AbortButClick();
  Queue({Home() + "/one.bin", Home() + "/two.bin"});
  form->UploadAll();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "STOR two.bin", "PORT", "STOR one.bin", "TYPE A",
                                      "PORT", "LIST"}));
  EXPECT_LT(peer.DataReceived().size(), 400000u);
  ASSERT_EQ(Messages().size(), 2u) << MemoText();
  for (const auto& m : Messages()) EXPECT_EQ(m.rfind("Error 426", 0), 0u) << m;
  EXPECT_TRUE(copy->Window.Showing());
  // The refresh after the batch is not cut by the abort request.
  EXPECT_EQ(GridNames(), (std::vector<std::string>{"..", "sub", "notes"}));
}

struct TViewCase {
  const char* name;
  const char* file;
  bool fetched;
};

class TViewTest : public TBatchTest, public ::testing::WithParamInterface<TViewCase> {};

TEST_P(TViewTest, FetchesIntoThePrivateTempFolderAndOpens) {
  const TViewCase& c = GetParam();
  Steps script = kSession;
  if (c.fetched)
    script = Concat(script, Concat(TypeSteps('A'), RetrSteps(c.file, "hello view")));
  else
    script = Concat(script, TypeSteps('A'));
  TFtpScriptPeer peer(script);
  Begin(peer);
  form->ViewPending = true;
  Queue({c.file});
  form->View();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_FALSE(form->ViewPending);
  const std::string path = copy->TempPath() + c.file;
  if (c.fetched) {
    EXPECT_EQ(After(peer, kSessionCommands.size()),
              (std::vector<std::string>{"TYPE A", "PORT", std::string("RETR ") + c.file}));
    EXPECT_EQ(path.rfind(folders->Temp() + "/", 0), 0u) << path;
    EXPECT_EQ(dialogs.opened_files, std::vector<std::string>{path});
    EXPECT_EQ(form->dellist.Items(), std::vector<std::string>{path});
    EXPECT_EQ(sandbox.Read(path.substr(sandbox.Path().size() + 1)), "hello view");
    EXPECT_TRUE(Messages().empty());
    // The copy goes when the program ends.
    Stop();
    EXPECT_FALSE(Exists(path));
  } else {
    EXPECT_EQ(After(peer, kSessionCommands.size()), std::vector<std::string>{"TYPE A"});
    EXPECT_TRUE(dialogs.opened_files.empty());
    EXPECT_TRUE(form->dellist.Items().empty());
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_NE(Messages()[0].find(c.file), std::string::npos) << Messages()[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TViewTest,
                         ::testing::Values(TViewCase{"WithoutExtension", "notes", true},
                                           TViewCase{"WithExtension", "notes.html", true},
                                           TViewCase{"LeavingTheFolder", "../evil", false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A name from the server that would leave the local folder is refused with a
// message; the entries before and after it are still fetched.
TEST_F(TBatchTest, DownloadRefusesANameLeavingTheFolderAndGoesOn) {
  TFtpScriptPeer peer(Concat(
      kSession, Concat(TypeSteps('I'), Concat(RetrSteps("good2", "second"), RetrSteps("GOOD1", "first")))));
  Begin(peer);
  Queue({"GOOD1", "../evil", "good2"});
  form->DownloadAll();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "RETR good2", "PORT", "RETR GOOD1"}));
  EXPECT_EQ(sandbox.Read("home/good2"), "second");
  EXPECT_EQ(sandbox.Read("home/good1"), "first");  // lower-cased locally only
  EXPECT_FALSE(Exists(sandbox.File("evil")));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("../evil"), std::string::npos);
  EXPECT_TRUE(MemoHas("get GOOD1 " + Home() + "/good1")) << MemoText();
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_FALSE(copy->Label8.Visible());
}

TEST_F(TBatchTest, LocalNamesFromOutsideAreChecked) {
  struct TCase {
    std::string name;
    bool ok;
  } cases[] = {{"notes", true},
               {".profile", true},
               {"...", true},
               {"a b.txt", true},
               {"../evil", false},
               {"..", false},
               {".", false},
               {"", false},
               {"a/b", false},
               {"/etc/passwd", false},
               {std::string("a\0b", 3), false},
               {"x\r\nDELE y", false}};
  for (const auto& c : cases) EXPECT_EQ(TForm1::SafeLocalName(c.name), c.ok) << c.name;
}

TEST_F(TBatchTest, RemoteDeleteRunsEveryEntryAndRefreshes) {
  TFtpScriptPeer peer(Concat(kSession, Concat({In("DELE b"), Out("250 Deleted\r\n"), In("DELE a"),
                                               Out("550 a: Permission denied\r\n")},
                                              ListSteps(kListing))));
  Begin(peer);
  Queue({"a", "b"});
  form->TransferLeft = 2;
  form->RemoteDelete();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"DELE b", "DELE a", "PORT", "LIST"}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error 550 a: Permission denied"});
  EXPECT_TRUE(MemoHas("Del b"));
  EXPECT_TRUE(copy->Window.Showing());
}

TEST_F(TBatchTest, LocalDeleteRemovesFilesOnlyAndAlwaysRefreshes) {
  // Nothing selected: nothing deleted, the window is still refreshed and shown.
  form->TransferLeft = 0;
  Queue({});
  form->LocalDelete();
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_EQ(form->Memo1.Count(), 0);

  copy->Window.SetShowing(false);
  sandbox.Write("home/x.txt", "x");
  sandbox.Write("home/y.txt", "y");
  TFolders::MakeFolders(Home() + "/folder");
  sandbox.Write("home/folder/inner.txt", "i");
  Queue({Home() + "/x.txt", Home() + "/folder", Home() + "/y.txt"});
  form->TransferLeft = 3;
  form->LocalDelete();
  EXPECT_FALSE(Exists(Home() + "/x.txt"));
  EXPECT_FALSE(Exists(Home() + "/y.txt"));
  EXPECT_TRUE(Exists(Home() + "/folder/inner.txt"));
  EXPECT_EQ(form->Memo1.Lines(),
            (std::vector<std::string>{"Del " + Home() + "/y.txt", "Del " + Home() + "/folder",
                                      "Del " + Home() + "/x.txt"}));
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_EQ(form->TransferLeft, 0);
}

// The server goes away during the second of three uploads: the failed entry is
// reported, the batch ends at once with a message instead of stalling, and the
// window is shown again.
TEST_F(TBatchTest, ServerVanishingEndsTheBatchCleanly) {
  for (const char* n : {"a", "b", "c"}) sandbox.Write(std::string("home/") + n, RandomBytes(30000, 3));
  TFtpScriptPeer peer(Concat(kSession, Concat(Concat(TypeSteps('I'), StorSteps("c")),
                                              {InPort(), Out("200 PORT ok\r\n"), In("STOR b"), Hangup()})));
  Begin(peer);
  Queue({Home() + "/a", Home() + "/b", Home() + "/c"});
  form->UploadAll();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "STOR c", "PORT", "STOR b"}));
  EXPECT_FALSE(form->FtpClient1.Connected());
  const auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u) << MemoText();
  EXPECT_EQ(msgs[0].rfind("Error ", 0), 0u) << msgs[0];
  EXPECT_EQ(msgs[1], "Die Übertragung wurde beendet: keine Verbindung zum FTP Server.");
  EXPECT_EQ(form->TransferLeft, 0);
  EXPECT_TRUE(MemoHas("Disconnected"));
  EXPECT_FALSE(MemoHas("put " + Home() + "/a a")) << "no step may start without a connection";
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_FALSE(copy->Label8.Visible());
}

// The folder upload sends the tree in the chosen type, one MKD or STOR per entry
// without a refresh in between (an existing folder does not stop it), skips
// dot-files, and refreshes once at the end.
TEST_F(TBatchTest, FolderUploadSendsTheTreeThenRefreshesOnce) {
  TFolders::MakeFolders(Home() + "/top/sub");
  sandbox.Write("home/top/a.bin", "AAA");
  sandbox.Write("home/top/.hidden", "no");
  sandbox.Write("home/top/sub/b.bin", "BB");
  TFtpScriptPeer peer(Concat(
      kSession, Concat(Concat(TypeSteps('I'), {In("MKD /top"), Out("550 /top: File exists\r\n")}),
                       Concat(Concat(StorSteps("/top/a.bin"),
                                     {In("MKD /top/sub"), Out("257 \"/top/sub\" created\r\n")}),
                              Concat(StorSteps("/top/sub/b.bin"),
                                     Concat(PwdSteps("/"), Concat(TypeSteps('A'), ListSteps(kListing))))))));
  Begin(peer);
  form->UploadFolder(Home() + "/top/");
  Settle();
  EXPECT_EQ(peer.Errors(), "") << MemoText();
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "MKD /top", "PORT", "STOR /top/a.bin", "MKD /top/sub", "PORT",
                                      "STOR /top/sub/b.bin", "PWD", "TYPE A", "PORT", "LIST"}));
  EXPECT_EQ(peer.DataReceived(), "AAABB");
  EXPECT_EQ(Messages(), std::vector<std::string>{"Error 550 /top: File exists"});
  EXPECT_TRUE(MemoHas("mkdir /top/sub"));
  EXPECT_TRUE(MemoHas("put " + Home() + "/top/sub/b.bin /top/sub/b.bin"));
  const std::string log = sandbox.Read("data/05-12-2026Log.TXT");
  EXPECT_NE(log.find("put " + Home() + "/top/a.bin /top/a.bin"), std::string::npos);
  EXPECT_EQ(form->TreeView1.Items(),
            (std::vector<std::string>{"***top", "***top/a.bin", "***top/***sub", "***top/***sub/b.bin"}));
  EXPECT_TRUE(copy->Window.Showing());
}

}  // namespace
}  // namespace talvik::test
