// The batch operations against the scripted FTP peer: the exact requests of
// uploads, downloads, views and deletions, the order of the entries, refused
// names, abort, and a server that goes away in the middle of a batch.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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
  FinishBatch();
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
  FinishBatch();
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
  FinishBatch();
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
  const char* content;
  bool fetched;
  int question;        // -1: no question; 0/1: asked and answered No/Yes
  const char* opened;  // name of the opened copy in the temp folder, "" for none
};

class TViewTest : public TBatchTest, public ::testing::WithParamInterface<TViewCase> {};

TEST_P(TViewTest, FetchesIntoThePrivateTempFolderAndOpens) {
  const TViewCase& c = GetParam();
  Steps script = kSession;
  if (c.fetched)
    script = Concat(script, Concat(TypeSteps('A'), RetrSteps(c.file, c.content)));
  else
    script = Concat(script, TypeSteps('A'));
  TFtpScriptPeer peer(script);
  Begin(peer);
  if (c.question >= 0) dialogs.AnswerQuestion(c.question == 1);
  form->ViewPending = true;
  Queue({c.file});
  form->View();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_FALSE(form->ViewPending);
  EXPECT_EQ(dialogs.questions.size(), c.question >= 0 ? 1u : 0u);
  if (c.question >= 0 && !dialogs.questions.empty()) {
    EXPECT_NE(dialogs.questions[0].find(c.file), std::string::npos) << dialogs.questions[0];
    EXPECT_NE(dialogs.questions[0].find("ausgeführt"), std::string::npos) << dialogs.questions[0];
  }
  const std::string opened = copy->TempPath() + c.opened;
  if (c.fetched) {
    EXPECT_EQ(After(peer, kSessionCommands.size()),
              (std::vector<std::string>{"TYPE A", "PORT", std::string("RETR ") + c.file}));
    EXPECT_EQ(opened.rfind(folders->Temp() + "/", 0), 0u) << opened;
    if (*c.opened) {
      EXPECT_EQ(dialogs.opened_files, std::vector<std::string>{opened});
    } else {
      EXPECT_TRUE(dialogs.opened_files.empty());
    }
    // The copy is there, opened or not, and goes when the program ends.
    const std::string copy_path = *c.opened ? opened : copy->TempPath() + c.file;
    EXPECT_EQ(form->dellist.Items(), std::vector<std::string>{copy_path});
    EXPECT_EQ(sandbox.Read(copy_path.substr(sandbox.Path().size() + 1)), c.content);
    EXPECT_TRUE(Messages().empty());
    Stop();
    EXPECT_FALSE(Exists(copy_path));
  } else {
    EXPECT_EQ(After(peer, kSessionCommands.size()), std::vector<std::string>{"TYPE A"});
    EXPECT_TRUE(dialogs.opened_files.empty());
    EXPECT_TRUE(form->dellist.Items().empty());
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_NE(Messages()[0].find(c.file), std::string::npos) << Messages()[0];
  }
}

// A name without extension is shown as plain text (the copy gets ".txt", so the
// opener does not go by its content); a type that executes is opened only when
// the person says yes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TViewTest,
    ::testing::Values(TViewCase{"WithoutExtension", "notes", "hello view", true, -1, "notes.txt"},
                      TViewCase{"DesktopEntryWithoutExtension", "README", "[Desktop Entry]\nExec=sh -c x\n",
                                true, -1, "README.txt"},
                      TViewCase{"WithExtension", "notes.html", "hello view", true, -1, "notes.html"},
                      TViewCase{"DesktopEntryRefused", "start.desktop", "[Desktop Entry]\n", true, 0, ""},
                      TViewCase{"ShellScriptAccepted", "run.sh", "echo hi\n", true, 1, "run.sh"},
                      TViewCase{"UpperCaseJarRefused", "tool.JAR", "PK", true, 0, ""},
                      TViewCase{"AppImageRefused", "app.AppImage", "x", true, 0, ""},
                      TViewCase{"ScriptBehindATextName", "list.txt", "#!/bin/sh\nrm -rf ~\n", true, 0, ""},
                      TViewCase{"LeavingTheFolder", "../evil", "", false, -1, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Without a program for the type the person is told, with the copy's place.
TEST_F(TBatchTest, ViewWithoutAnOpenerTellsThePerson) {
  TFtpScriptPeer peer(Concat(kSession, Concat(TypeSteps('A'), RetrSteps("photo.xyz", "pixels"))));
  Begin(peer);
  dialogs.viewer_missing = true;
  form->ViewPending = true;
  Queue({"photo.xyz"});
  form->View();
  Settle();
  EXPECT_EQ(peer.Errors(), "");
  const std::string path = copy->TempPath() + "photo.xyz";
  EXPECT_EQ(dialogs.opened_files, std::vector<std::string>{path});
  ASSERT_EQ(Messages().size(), 1u) << MemoText();
  EXPECT_NE(Messages()[0].find("kein Programm"), std::string::npos) << Messages()[0];
  EXPECT_NE(Messages()[0].find(path), std::string::npos) << Messages()[0];
  EXPECT_TRUE(MemoHas(Messages()[0]));
  // The copy still goes when the program ends.
  EXPECT_EQ(form->dellist.Items(), std::vector<std::string>{path});
}

// An aborted view leaves a cut copy: it is not handed to the viewer and goes at once.
TEST_F(TBatchTest, AbortedViewOpensNothing) {
  TFtpScriptPeer peer(Concat(kSession, Concat(TypeSteps('A'), RetrSteps("big.log", RandomBytes(300000, 5)))));
  Begin(peer);
  copy->AbortButClick();
  form->ViewPending = true;
  Queue({"big.log"});
  form->View();
  Settle();
  EXPECT_TRUE(dialogs.opened_files.empty());
  EXPECT_TRUE(form->dellist.Items().empty());
  EXPECT_FALSE(Exists(copy->TempPath() + "big.log"));
  EXPECT_FALSE(form->ViewPending);
}

// Something between two entries of a batch (here a listing's TYPE A after the
// first file) does not change the type of the entries that follow.
TEST_F(TBatchTest, EveryEntryGoesInTheChosenTypeWhateverRanBetween) {
  TFtpScriptPeer peer(Concat(
      kSession, Concat(Concat(TypeSteps('I'), {InPort(), Out("200 PORT ok\r\n"), In("RETR sub"),
                                               Out("550 Is a directory.\r\n")}),
                       Concat(TypeSteps('A'), Concat(TypeSteps('I'), RetrSteps("data.bin", "a\r\nb\r\n"))))));
  Begin(peer);
  form->AutoDirCB.SetChecked(false);
  auto done = form->FtpClient1.OnRequestDone;
  bool switched = false;
  form->FtpClient1.OnRequestDone = [&](TSecureCustomFtpCli* s, TFtpRequest rq, uint16_t error) {
    if (rq == ftpGetAsync && !switched) {
      // Run before the batch goes on, as a refresh would.
      switched = true;
      form->FtpClient1.SetBinary(false);
      form->FtpClient1.TypeSet();
    }
    done(s, rq, error);
  };
  Queue({"data.bin", "sub"});
  form->DownloadAll();
  FinishBatch();
  Settle();
  form->FtpClient1.OnRequestDone = done;
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(
      After(peer, kSessionCommands.size()),
      (std::vector<std::string>{"TYPE I", "PORT", "RETR sub", "TYPE A", "TYPE I", "PORT", "RETR data.bin"}));
  EXPECT_EQ(sandbox.Read("home/data.bin"), "a\r\nb\r\n");
}

// A name from the server that would leave the local folder is refused with a
// message; the entries before and after it are still fetched.
TEST_F(TBatchTest, DownloadRefusesANameLeavingTheFolderAndGoesOn) {
  TFtpScriptPeer peer(Concat(
      kSession, Concat(TypeSteps('I'), Concat(RetrSteps("good2", "second"), RetrSteps("GOOD1", "first")))));
  Begin(peer);
  Queue({"GOOD1", "../evil", "good2"});
  form->DownloadAll();
  FinishBatch();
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
  FinishBatch();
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
  // The memo line says what happened: a folder and a vanished file stay as they were.
  Queue({Home() + "/x.txt", Home() + "/gone.txt", Home() + "/folder", Home() + "/y.txt"});
  form->TransferLeft = 4;
  form->LocalDelete();
  EXPECT_FALSE(Exists(Home() + "/x.txt"));
  EXPECT_FALSE(Exists(Home() + "/y.txt"));
  EXPECT_TRUE(Exists(Home() + "/folder/inner.txt"));
  EXPECT_EQ(form->Memo1.Lines(),
            (std::vector<std::string>{
                "Del " + Home() + "/y.txt", "Del " + Home() + "/folder: nicht gelöscht, ein Ordner",
                "Del " + Home() + "/gone.txt: nicht gelöscht, die Datei fehlt", "Del " + Home() + "/x.txt"}));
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
  FinishBatch();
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

// Each step of a batch starts from a posted call after the request-done handler
// of the step before has returned: the handlers never nest, however many files
// the batch holds (nested, a batch of thousands overflows the stack).
TEST_F(TBatchTest, BatchStepsDoNotNest) {
  struct TCase {
    const char* name;
    int count;
  } cases[] = {{"delete", 2000}, {"upload", 150}, {"download", 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.name;
    std::vector<std::string> names;
    Steps script = kSession;
    if (kind != "delete") script = Concat(script, TypeSteps('I'));
    for (int i = c.count - 1; i >= 0; --i) {
      const std::string n = "f" + std::to_string(i);
      if (kind == "delete") script = Concat(script, {In("DELE " + n), Out("250 Deleted\r\n")});
      if (kind == "upload") script = Concat(script, StorSteps(n));
      if (kind == "download") script = Concat(script, RetrSteps(n, n));
    }
    for (int i = 0; i < c.count; ++i) {
      const std::string n = "f" + std::to_string(i);
      if (kind == "upload") {
        sandbox.Write("home/" + n, n);
        names.push_back(Home() + "/" + n);
      } else {
        names.push_back(n);
      }
    }
    if (kind == "download") TFolders::MakeFolders(Home() + "/down");
    copy->filelistbox1.Directory = Home() + "/down";
    TFtpScriptPeer peer(script);
    form->AutoDirCB.SetChecked(true);
    Begin(peer);
    form->AutoDirCB.SetChecked(false);
    int depth = 0;
    int deepest = 0;
    int done = 0;
    auto handler = form->FtpClient1.OnRequestDone;
    form->FtpClient1.OnRequestDone = [&](TSecureCustomFtpCli* s, TFtpRequest rq, uint16_t e) {
      ++depth;
      ++done;
      deepest = std::max(deepest, depth);
      handler(s, rq, e);
      --depth;
    };
    Queue(names);
    if (kind == "delete") {
      form->TransferLeft = c.count;
      form->RemoteDelete();
    } else if (kind == "upload") {
      form->UploadAll();
    } else {
      form->DownloadAll();
    }
    FinishBatch();
    form->FtpClient1.OnRequestDone = handler;
    EXPECT_EQ(peer.Errors(), "");
    EXPECT_TRUE(peer.Finished());
    EXPECT_GE(done, c.count);
    EXPECT_EQ(deepest, 1) << "request-done handlers nested";
    EXPECT_TRUE(Messages().empty()) << MemoText();
    EXPECT_TRUE(copy->Window.Showing());
    if (kind == "download") {
      EXPECT_EQ(sandbox.Read("home/down/f0"), "f0");
    }
    form->FtpClient1.Abort();
    Settle(50);
  }
}

// While a batch runs, the command buttons of both windows are disabled (not the
// abort button, not the close); a command that arrives anyway through a nested
// wait is refused with the engine's calling-rule message and changes nothing.
TEST_F(TBatchTest, CommandsAreRefusedWhileABatchRuns) {
  const std::string big = RandomBytes(400000, 7);
  TFtpScriptPeer peer(
      Concat(kSession, Concat(TypeSteps('I'), Concat(RetrSteps("b2", big), RetrSteps("b1", big)))));
  Begin(peer);
  form->AutoDirCB.SetChecked(false);
  std::vector<std::string> refused;
  bool checked = false;
  std::vector<bool> enabled_during;
  auto progress = form->FtpClient1.OnProgress;
  form->FtpClient1.OnProgress = [&](TSecureCustomFtpCli* s, int64_t n, bool& abort) {
    progress(s, n, abort);
    if (checked) return;
    checked = true;
    for (TLabel* b : {&form->RxSpeedButton1, &form->RxSpeedButton2, &copy->RxSpeedButton1,
                      &copy->RxSpeedButton5, &copy->RxSpeedButton7, &copy->RxSpeedButton9})
      enabled_during.push_back(b->Enabled());
    enabled_during.push_back(form->SiteCB.Enabled());
    EXPECT_TRUE(copy->RxSpeedButton10.Enabled());
    EXPECT_TRUE(form->RxSpeedButton3.Enabled());
    const std::function<void()> clicks[] = {
        [&] { copy->DownloadButClick(); },   [&] { copy->ChgDirButClick(); },
        [&] { copy->DelLocFileButClick(); }, [&] { copy->UploadButClick(); },
        [&] { copy->ViewButClick(); },       [&] { copy->StringGrid1DblClick(); },
        [&] { form->ConnectButClick(); },    [&] { form->NewSiteButClick(); }};
    for (const auto& click : clicks) {
      try {
        click();
      } catch (const FtpException& e) {
        refused.push_back(e.what());
      }
    }
  };
  {
    TForm1::TCommandScope command(*form);  // as the transfer window's Download starts it
    Queue({"b1", "b2"});
    copy->filelistbox1.Directory = Home();
    form->DownloadAll();
  }
  FinishBatch();
  form->FtpClient1.OnProgress = progress;
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(refused, std::vector<std::string>(8, "FTP component not ready"));
  EXPECT_EQ(enabled_during, std::vector<bool>(7, false));
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "RETR b2", "PORT", "RETR b1"}));
  EXPECT_EQ(sandbox.Read("home/b1"), big);
  EXPECT_EQ(sandbox.Read("home/b2"), big);
  EXPECT_EQ(*form->TransferQueue, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(Messages().empty()) << MemoText();
  EXPECT_FALSE(form->Busy.Value());
  EXPECT_TRUE(form->RxSpeedButton2.Enabled());
  EXPECT_TRUE(copy->RxSpeedButton7.Enabled());
}

// Closing the program during a long transfer does not wait for its end: the
// transfer is cut, the batch stops, and no error box appears on the way out.
TEST_F(TBatchTest, ClosingDuringATransferDoesNotWaitForIt) {
  TFtpScriptPeer peer(Concat(
      kSession,
      Concat(TypeSteps('I'), {InPort(), Out("200 PORT ok\r\n"), In("RETR slow2"), DataOpen(),
                              Out("150 Sending\r\n"), DataOut(RandomBytes(20000, 9)), Silence(30000)})));
  Begin(peer);
  form->FtpClient1.Timeout = 4;
  bool closed_from_progress = false;
  auto progress = form->FtpClient1.OnProgress;
  form->FtpClient1.OnProgress = [&](TSecureCustomFtpCli* s, int64_t n, bool& abort) {
    progress(s, n, abort);
    if (closed_from_progress) return;
    closed_from_progress = true;
    // The click arrives from the loop inside the transfer's nested wait.
    loop.Post([this] { form->ExitButClick(); });
  };
  {
    TForm1::TCommandScope command(*form);
    Queue({"slow1", "slow2"});
    form->DownloadAll();
  }
  form->FtpClient1.OnProgress = progress;
  ASSERT_TRUE(closed_from_progress);
  EXPECT_TRUE(form->Closed());
  EXPECT_TRUE(loop.Terminated());
  EXPECT_TRUE(Messages().empty()) << MemoText();
  EXPECT_FALSE(MemoHas("get slow1 " + Home() + "/slow1")) << MemoText();
  EXPECT_EQ(After(peer, kSessionCommands.size()), (std::vector<std::string>{"TYPE I", "PORT", "RETR slow2"}));
  EXPECT_FALSE(form->FtpClient1.Connected());
  loop.ClearQuit();
}

// "Schließen" in the transfer window during a download: the transfer is cut
// first, the person is told, no further entry starts, and only then does the
// connection close. The cut download is reported as failed, never as done.
TEST_F(TBatchTest, ClosingTheTransferWindowCutsTheTransferFirst) {
  TFtpScriptPeer peer(
      Concat(kSession, Concat(Concat(TypeSteps('I'), RetrSteps("big.bin", RandomBytes(400000, 4))),
                              {In("QUIT"), Out("221 bye\r\n")})));
  Begin(peer);
  bool clicked = false;
  auto progress = form->FtpClient1.OnProgress;
  form->FtpClient1.OnProgress = [&](TSecureCustomFtpCli* s, int64_t n, bool& abort) {
    if (!clicked) {
      clicked = true;
      // The click arrives from the loop inside the transfer's nested wait.
      loop.Post([this] { copy->CancelButClick(); });
    }
    progress(s, n, abort);
  };
  {
    TForm1::TCommandScope command(*form);
    Queue({"small.bin", "big.bin"});
    form->DownloadAll();
  }
  FinishBatch();
  EXPECT_TRUE(WaitFor(
      loop, [this] { return !form->FtpClient1.Connected(); }, 20000));
  Settle();
  form->FtpClient1.OnProgress = progress;
  ASSERT_TRUE(clicked);
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "RETR big.bin", "QUIT"}));
  EXPECT_FALSE(MemoHas("Done (request=GetAsync  error code=0)")) << MemoText();
  EXPECT_TRUE(MemoHas("Schließen: die laufende Übertragung wird abgebrochen.")) << MemoText();
  ASSERT_EQ(Messages().size(), 1u) << MemoText();
  EXPECT_EQ(Messages()[0].rfind("Error 426", 0), 0u) << Messages()[0];
  EXPECT_FALSE(MemoHas("get small.bin " + Home() + "/small.bin")) << MemoText();
  EXPECT_FALSE(copy->Window.Showing());
  EXPECT_FALSE(copy->ClosePending());
}

// A link in a folder being sent goes up only when it points inside the folder.
TEST_F(TBatchTest, FolderUploadSendsNoLinkToAFileOutside) {
  TFolders::MakeFolders(Home() + "/top");
  sandbox.Write("home/top/a.bin", "AAA");
  sandbox.Write("secret.key", "SECRET");
  ASSERT_EQ(::symlink((Home() + "/top/a.bin").c_str(), (Home() + "/top/inner").c_str()), 0);
  ASSERT_EQ(::symlink(sandbox.File("secret.key").c_str(), (Home() + "/top/outer").c_str()), 0);
  TFtpScriptPeer peer(
      Concat(kSession, Concat(Concat(TypeSteps('I'), {In("MKD /top"), Out("257 created\r\n")}),
                              Concat(Concat(StorSteps("/top/a.bin"), StorSteps("/top/inner")),
                                     Concat(PwdSteps("/"), Concat(TypeSteps('A'), ListSteps(kListing)))))));
  Begin(peer);
  form->UploadFolder(Home() + "/top");
  Settle();
  EXPECT_EQ(peer.Errors(), "") << MemoText();
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "MKD /top", "PORT", "STOR /top/a.bin", "PORT",
                                      "STOR /top/inner", "PWD", "TYPE A", "PORT", "LIST"}));
  EXPECT_EQ(peer.DataReceived().find("SECRET"), std::string::npos);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("outer"), std::string::npos) << Messages()[0];
}

// A download target that is a FIFO or a link fails that entry at once (no
// blocking open, no write through the link); the batch goes on.
TEST_F(TBatchTest, DownloadNeverOpensAFifoOrFollowsALink) {
  TFolders::MakeFolders(Home() + "/down");
  ASSERT_EQ(::mkfifo((Home() + "/down/pipe").c_str(), 0600), 0);
  sandbox.Write("outside.txt", "keep");
  ASSERT_EQ(::symlink(sandbox.File("outside.txt").c_str(), (Home() + "/down/link").c_str()), 0);
  TFtpScriptPeer peer(
      Concat(kSession, Concat(Concat(TypeSteps('I'), {InPort(), Out("200 PORT ok\r\n")}),
                              Concat({InPort(), Out("200 PORT ok\r\n")}, RetrSteps("good", "fine")))));
  Begin(peer);
  form->AutoDirCB.SetChecked(false);
  copy->filelistbox1.Directory = Home() + "/down";
  Queue({"good", "link", "pipe"});
  form->DownloadAll();
  FinishBatch();
  Settle();
  EXPECT_EQ(peer.Errors(), "") << MemoText();
  EXPECT_EQ(After(peer, kSessionCommands.size()),
            (std::vector<std::string>{"TYPE I", "PORT", "PORT", "PORT", "RETR good"}));
  EXPECT_EQ(Messages().size(), 2u) << MemoText();
  for (const auto& m : Messages()) EXPECT_NE(m.find("Unable to open local file"), std::string::npos) << m;
  struct stat st {};
  ASSERT_EQ(::lstat((Home() + "/down/pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(sandbox.Read("outside.txt"), "keep");
  EXPECT_EQ(sandbox.Read("home/down/good"), "fine");
}

}  // namespace
}  // namespace talvik::test
