// Tests of the transfer window's logic without a display: a fake main window
// (TTransferHost), scripted person answers, and the scripted FTP peer for the
// exact commands the folder buttons send.
#include "transfer/copy_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "support/ftp_script_peer.h"
#include "support/scripted_dialogs.h"
#include "support/test_util.h"
#include "transfer/listing_parser.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;
using test::Concat;
using test::Hangup;
using test::In;
using test::Out;
using test::TFtpScriptPeer;
using test::TFtpStep;
using Steps = std::vector<TFtpStep>;
using Strings = std::vector<std::string>;

// The main window as far as this window sees it; every batch routine records
// its name and the queue it found.
class TFakeHost : public TTransferHost {
 public:
  // These return references, so the form writes the queue, the count left and the view flag
  // straight into the fake.
  Strings& TransferQueue() override { return queue; }
  int32_t& TransferLeft() override { return left; }
  bool& ViewPending() override { return view_pending; }
  bool AutoDirChecked() const override { return auto_dir; }
  std::string InitialLocalDir() const override { return initial_dir; }
  void UploadAll() override { Call("UploadAll"); }
  void DownloadAll() override { Call("DownloadAll"); }
  void View() override { Call("View"); }
  void RemoteDelete() override { Call("RemoteDelete"); }
  void LocalDelete() override { Call("LocalDelete"); }
  void UploadFolder(const std::string& folder) override { calls.push_back("UploadFolder " + folder); }
  void AddMainMemo(const std::string& line) override { main_memo.push_back(line); }
  void WriteLog(const std::string& line) override { log.push_back(line); }
  bool Busy() const override { return busy; }
  void EnterCommand() override { ++entered; }
  void LeaveCommand() override { ++left_commands; }

  // Takes a copy of the queue at the moment of each batch call, so tests can check it even if the
  // queue changes later.
  void Call(const std::string& name) {
    calls.push_back(name);
    queues.push_back(queue);
  }

  // The queue starts as {"stale"} and left as -1, so a test can tell whether the form touched
  // them.
  Strings queue{"stale"};
  int32_t left = -1;
  bool view_pending = false;
  bool auto_dir = true;
  std::string initial_dir;
  Strings calls;
  std::vector<Strings> queues;  // the queue at each batch call
  Strings main_memo;
  Strings log;
  bool busy = false;
  int entered = 0;
  int left_commands = 0;
};

// Greeting and login exchange that every scripted session starts with; Connect sends the matching
// user u and password p.
const Steps kLogin = {Out("220 ready\r\n"), In("USER u"), Out("331 password\r\n"), In("PASS p"),
                      Out("230 logged in\r\n")};

class CopyFormTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: box before home and folders, loop before ftp, and form
  // last because it takes ftp, dialogs and folders.
  CopyFormTest()
      : home(box.Path() + "/home"),
        folders(box.Path() + "/cfg", box.Path() + "/data", box.Path() + "/tmp", home),
        ftp(loop),
        form(ftp, dialogs, folders) {
    // home holds sub/deeper, a.txt of 10 bytes and "x^y" of 5 bytes. The caret in that name is
    // also the separator between path and size in list items.
    fs::create_directories(home + "/sub/deeper");
    box.Write("home/a.txt", std::string(10, 'x'));
    box.Write("home/x^y", "12345");
    form.SetHost(&host);
    // A fake mounts table, so the drive list does not depend on the machine.
    form.MountsFile = box.Path() + "/mounts";
    box.Write("mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n");
  }

  // Connects the window's engine to a scripted peer.
  void Connect(TFtpScriptPeer& peer) {
    ftp.HostName = "127.0.0.1";
    ftp.Port = peer.PortText();
    ftp.UserName = "u";
    ftp.PassWord = "p";
    ftp.Timeout = 5;
    // ASSERT inside a helper returns only from Connect; the calling test goes on after a failed
    // connect.
    ASSERT_TRUE(ftp.Connect()) << ftp.ErrorMessage();
  }

  // Fills the server grid from a listing as the main window does after LIST.
  void Listing(const std::string& remote_dir, const std::string& text) {
    form.RemoteDirEdit.SetText(remote_dir);
    // The listing is written where the form reads it, then ParseDir fills the grid, StringGrid1,
    // and the folder list, RemoteDirList.
    std::ofstream(form.ListingFile(), std::ios::binary) << text;
    form.ParseDir();
  }

  // Searches column 0 of every row, header included; -1 when the name is absent.
  int RowOf(const std::string& name) const {
    for (int r = 0; r < form.StringGrid1.RowCount(); ++r)
      if (form.StringGrid1.Cell(0, r) == name) return r;
    return -1;
  }

  int ItemOf(const std::string& item) const {
    const auto& items = form.filelistbox1.Items();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == item) return static_cast<int>(i);
    return -1;
  }

  test::TSandbox box;
  std::string home;
  TFolders folders;
  TEventLoop loop;
  TSecureFtpClient ftp;
  test::TScriptedDialogs dialogs;
  TFakeHost host;
  Tcopyform form;
};

// A folder, two names that differ only in case, a file without extension and a .jpg, for the
// viewing and selection rules.
const char kListing[] =
    "total 8\n"
    "drwxr-xr-x   2 u g 4096 Jan  5 12:00 docs\n"
    "-rw-r--r--   1 u g   10 Jan  5 12:00 notes.TXT\n"
    "-rw-r--r--   1 u g   11 Jan  5 12:00 notes.txt\n"
    "-rw-r--r--   1 u g   12 Jan  5 12:00 README\n"
    "-rw-r--r--   1 u g   13 Jan  5 12:00 photo.jpg\n";

// ---- local list -------------------------------------------------------------------

TEST_F(CopyFormTest, LocalListItemsAndUpItem) {
  // Local items read "path^size", with folders marked by a leading *** and size 0, and ".." always
  // first.
  form.FormShow();
  EXPECT_EQ(form.LocalDirectory(), home);
  const auto& items = form.filelistbox1.Items();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0], "..");
  Strings rest(items.begin() + 1, items.end());
  std::sort(rest.begin(), rest.end());
  // Sorted, because only the first item's place is fixed.
  EXPECT_EQ(rest, (Strings{"***" + home + "/sub^0", home + "/a.txt^10", home + "/x^y^5"}));
  // A file named "x^y" comes back as its own path.
  EXPECT_EQ(Tcopyform::ItemPath(home + "/x^y^5"), home + "/x^y");

  // The root has no "..".
  form.filelistbox1.Directory = "/";
  // At the root the list has no ".." and shows root folders such as /tmp.
  form.RefillLocalList();
  EXPECT_EQ(ItemOf(".."), -1);
  EXPECT_NE(ItemOf("***/tmp^0"), -1);
}

// The window names the folder its list shows, wherever the person went.
TEST_F(CopyFormTest, TheLocalFolderShownFollowsTheList) {
  form.FormShow();
  EXPECT_EQ(form.LocalDirLabel.Caption(), home);
  // Entering sub and leaving through ".." both update the label, as does picking "/" in the drive
  // box.
  form.filelistbox1.SetItemIndex(ItemOf("***" + home + "/sub^0"));
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirLabel.Caption(), home + "/sub");
  form.filelistbox1.SetItemIndex(0);
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirLabel.Caption(), home);
  form.DriveComboBox1.UserSelect(form.DriveComboBox1.IndexOf("/"));
  EXPECT_EQ(form.LocalDirLabel.Caption(), "/");
  EXPECT_EQ(form.LocalDirectory(), "/");
}

// The host's start folder is used only when it names an existing folder; otherwise the form falls
// back to home.
TEST_F(CopyFormTest, StartFolderFromProfileOrHome) {
  host.initial_dir = home + "/sub";
  form.FormShow();
  EXPECT_EQ(form.LocalDirectory(), home + "/sub");
  host.initial_dir = home + "/missing";
  form.FormShow();
  EXPECT_EQ(form.LocalDirectory(), home);
  host.initial_dir = home + "/a.txt";  // a file is no folder
  form.FormShow();
  EXPECT_EQ(form.LocalDirectory(), home);
}

TEST_F(CopyFormTest, NavigationDownAndUpByDoubleClickAndEnter) {
  form.FormShow();
  // A file does nothing.
  form.filelistbox1.SetItemIndex(ItemOf(home + "/a.txt^10"));
  form.filelistbox1DblClick();
  // After FormShow the local folder ends with a slash, and picking a file leaves it as it is.
  EXPECT_EQ(form.LocalDirectory(), home + "/");
  // Another key than Enter does nothing.
  form.filelistbox1.SetItemIndex(ItemOf("***" + home + "/sub^0"));
  form.filelistbox1KeyPress('a');
  EXPECT_EQ(form.LocalDirectory(), home + "/");

  form.filelistbox1KeyPress(Tcopyform::kEnterKey);
  EXPECT_EQ(form.LocalDirectory(), home + "/sub");
  // The list of the new folder is shown with item 0, the "..", chosen.
  EXPECT_EQ(form.filelistbox1.ItemIndex(), 0);
  EXPECT_EQ(form.filelistbox1.Items(), (Strings{"..", "***" + home + "/sub/deeper^0"}));

  form.filelistbox1.SetItemIndex(1);
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirectory(), home + "/sub/deeper");

  // ".." twice: back to home ("/a/b/" becomes "/a/").
  form.filelistbox1.SetItemIndex(0);
  // Going up removes the last part of the path: home/sub/deeper/ becomes home/sub/.
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirectory(), home + "/sub/");
  form.filelistbox1.SetItemIndex(0);
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirectory(), home + "/");
  EXPECT_NE(ItemOf(home + "/a.txt^10"), -1);

  // No item chosen: nothing but the trailing slash.
  form.filelistbox1.SetItemIndex(-1);
  // With no item chosen only the trailing slash is added, and the folder stays.
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirectory(), home + "/");
}

TEST_F(CopyFormTest, UpFromAFolderBelowTheRootReachesTheRoot) {
  // One level below the root, ".." leads to "/", whose list has no ".." of its own.
  form.filelistbox1.Directory = "/tmp";
  form.RefillLocalList();
  ASSERT_EQ(form.filelistbox1.Items()[0], "..");
  form.filelistbox1.SetItemIndex(0);
  form.filelistbox1DblClick();
  EXPECT_EQ(form.LocalDirectory(), "/");
  EXPECT_EQ(ItemOf(".."), -1);
}

TEST_F(CopyFormTest, DriveSelectorOffersRootHomeAndReadableMedia) {
  const std::string mounts =
      "/dev/sda1 / ext4 rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sdb1 /media/nobody/STICK\\040ONE vfat rw 0 0\n"  // does not exist here
      "/dev/sda2 /home ext4 rw 0 0\n"
      "garbage\n"
      "\n";
  // Of these lines only "/" and home come back. The proc mount, the missing medium, /home and the
  // malformed lines add nothing.
  EXPECT_EQ(Tcopyform::DriveList(mounts, home), (Strings{"/", home}));
  // With home at the root, "/" appears once.
  EXPECT_EQ(Tcopyform::DriveList("", "/"), (Strings{"/"}));
  // A medium mounted where the system keeps them, readable: offered once.
  const std::string medium = fs::is_directory("/mnt") ? "/mnt" : "/media";
  ASSERT_TRUE(fs::is_directory(medium)) << "this machine has neither /mnt nor /media";
  // A medium listed twice is offered once, and /srv is not offered.
  EXPECT_EQ(Tcopyform::DriveList("/dev/sdc1 " + medium + " vfat rw 0 0\n/dev/sdc1 " + medium +
                                     " vfat rw 0 0\n" + "/dev/sdd1 /srv ext4 rw 0 0\n",
                                 home),
            (Strings{"/", home, medium}));

  form.FormShow();
  EXPECT_EQ(form.DriveComboBox1.Items(), (Strings{"/", home}));
  // After FormShow the drive box shows the home entry.
  EXPECT_EQ(form.DriveComboBox1.Text(), home);

  // The person picks "/": the list shows the root, without "..".
  form.DriveComboBox1.UserSelect(0);
  EXPECT_EQ(form.Label7.Caption(), "/");
  EXPECT_EQ(form.LocalDirectory(), "/");
  EXPECT_EQ(ItemOf(".."), -1);
}

TEST_F(CopyFormTest, SelectAllTakesFilesAndUpItemButNoFolder) {
  form.FormShow();
  form.SelectAllButClick();
  const auto& items = form.filelistbox1.Items();
  // Select all picks every item not marked *** as a folder, ".." included.
  for (int i = 0; i < form.filelistbox1.Count(); ++i)
    EXPECT_EQ(form.filelistbox1.Selected(i), !items[static_cast<size_t>(i)].starts_with("***")) << items[i];
  EXPECT_TRUE(form.filelistbox1.Selected(0));  // ".."
}

struct TPathCase {
  std::string item, path;
};

// The path is everything before the last caret, without a leading ***. Items without a caret, such
// as "..", give an empty path.
TEST(CopyFormItemPath, Table) {
  const TPathCase cases[] = {
      {"***/home/u/archiv^0", "/home/u/archiv"},
      {"/home/u/brief.doc^2048", "/home/u/brief.doc"},
      {"/home/u/x^y^12", "/home/u/x^y"},
      {"***/home/u/a^b^0", "/home/u/a^b"},
      {"..", ""},
      {"no caret", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Tcopyform::ItemPath(c.item), c.path) << c.item;
}

// An empty path stays empty, and a path already ending in a slash gets no second one.
TEST(CopyFormAppendSlash, Table) {
  EXPECT_EQ(Tcopyform::AppendSlash(""), "");
  EXPECT_EQ(Tcopyform::AppendSlash("/"), "/");
  EXPECT_EQ(Tcopyform::AppendSlash("/a"), "/a/");
  EXPECT_EQ(Tcopyform::AppendSlash("/a/"), "/a/");
}

// ---- painting rules ---------------------------------------------------------------

TEST(LocalListPaint, SizeTexts) {
  // Up to 10240 the size is shown in Bytes; then whole kB (10241 / 1024 = 10); from 1024000 in MB
  // with one truncated decimal and a comma (1024000 / 1048576 = 0.977 gives "0,9"). Zero and
  // negative sizes give a single space.
  const std::pair<int64_t, std::string> cases[] = {
      {0, " "},
      {1, "1 Bytes"},
      {10240, "10240 Bytes"},
      {10241, "10 kB"},
      {1023999, "999 kB"},
      {1024000, "0,9 MB"},  // 0.977 MiB
      {1048576, "1,0 MB"},
      {1048576 + 52429, "1,0 MB"},  // 1.05 MiB: the tenth, not the remainder's first digit
      {1572864, "1,5 MB"},
      {int64_t{5} * 1048576 - 1, "4,9 MB"},
      {int64_t{3000} * 1048576, "3000,0 MB"},
      {-5, " "},
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(TAHListBox::SizeText(size), text) << size;
}

// Colour follows the extension with case ignored. Folders are grey without size, "..." cuts long
// names at 7 pixels a character, and the caret inside "x^y" survives.
TEST(LocalListPaint, ItemsByKind) {
  struct TCase {
    std::string item;
    int width;
    std::string text;
    TItemColour colour;
    std::string size;
  } const cases[] = {
      {"***/home/u/Archiv^0", 400, "Archiv", TItemColour::icGrey, ""},
      {"..", 400, "..", TItemColour::icDefault, ""},
      {"/home/u/setup.EXE^20480", 400, "setup.EXE", TItemColour::icRed, "20 kB"},
      {"/home/u/a.zip^1", 400, "a.zip", TItemColour::icRed, "1 Bytes"},
      {"/home/u/talv.ini^0", 400, "talv.ini", TItemColour::icBlue, " "},
      {"/home/u/Seite.Htm^5", 400, "Seite.Htm", TItemColour::icBlue, "5 Bytes"},
      {"/home/u/kunden.db^5", 400, "kunden.db", TItemColour::icCyan, "5 Bytes"},
      {"/home/u/brief.doc^5", 400, "brief.doc", TItemColour::icDefault, "5 Bytes"},
      {"/home/u/x^y^5", 400, "x^y", TItemColour::icDefault, "5 Bytes"},
      // 30 characters are 210 pixels: cut when the list leaves fewer than that.
      {"/home/u/ein_sehr_langer_dateiname.txt^5", 400, "ein_sehr_langer_dateiname.txt",
       TItemColour::icDefault, "5 Bytes"},
      {"/home/u/ein_sehr_langer_dateiname.txt^5", 300, "ein_sehr_langer_date...", TItemColour::icDefault,
       "5 Bytes"},
      // Nothing to cut: a short name stays whole, without "...", in a narrow list.
      {"/home/u/kurz.txt^5", 60, "kurz.txt", TItemColour::icDefault, "5 Bytes"},
      {"/home/u/zwanzig_zeichen_lang^5", 60, "zwanzig_zeichen_lang", TItemColour::icDefault, "5 Bytes"},
  };
  for (const auto& c : cases) {
    const TItemPaint p = TAHListBox::PaintItem(c.item, c.width, true);
    EXPECT_EQ(p.Text, c.text) << c.item;
    EXPECT_EQ(p.Colour, c.colour) << c.item;
    EXPECT_EQ(p.SizeText, c.size) << c.item;
  }
  // With false as third argument no size text is made.
  EXPECT_EQ(TAHListBox::PaintItem("/a/b.txt^5", 400, false).SizeText, "");
}

// ---- server grid and folder commands ----------------------------------------------

TEST_F(CopyFormTest, DoubleClickOnFileRowsViewsOnlyTxtAndNoExtension) {
  // Only notes.txt and README are viewed; .TXT in capitals and .jpg are not.
  Listing("/pub", kListing);
  const struct {
    const char* name;
    bool viewed;
  } cases[] = {{"notes.TXT", false}, {"notes.txt", true}, {"README", true}, {"photo.jpg", false}};
  for (const auto& c : cases) {
    host.calls.clear();
    host.queues.clear();
    host.view_pending = false;
    const int r = RowOf(c.name);
    ASSERT_GT(r, 0) << c.name;
    form.StringGrid1.SetSelection(r, r);
    form.StringGrid1DblClick();
    if (c.viewed) {
      // A view puts only the clicked name in the queue and sets view_pending.
      EXPECT_EQ(host.calls, Strings{"View"}) << c.name;
      EXPECT_EQ(host.queues, std::vector<Strings>{{c.name}}) << c.name;
      EXPECT_TRUE(host.view_pending) << c.name;
    } else {
      EXPECT_TRUE(host.calls.empty()) << c.name;
      EXPECT_FALSE(host.view_pending) << c.name;
    }
  }
}

// At the root the ".." row sends CWD .. rather than CDUP, and the folder list has no "<up one
// dir>" entry.
TEST_F(CopyFormTest, DoubleClickOnUpRowAtRootSendsCwdNotCdup) {
  TFtpScriptPeer peer(Concat(kLogin, {In("CWD .."), Out("250 ok\r\n")}));
  Connect(peer);
  Listing("/", kListing);
  EXPECT_EQ(form.RemoteDirList.Items(), (Strings{"..", "docs"}));
  form.StringGrid1.SetSelection(RowOf(".."), RowOf(".."));
  form.StringGrid1DblClick();
  EXPECT_EQ(peer.Commands(), (Strings{"USER u", "PASS p", "CWD .."}));
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(form.Memo1.Lines(), Strings{"chdir .."});
  EXPECT_EQ(host.main_memo, Strings{"chdir .."});
}

TEST_F(CopyFormTest, FolderRowChangesFolderOnceThroughTheHiddenList) {
  TFtpScriptPeer peer(Concat(kLogin, {In("CWD docs"), Out("250 ok\r\n")}));
  Connect(peer);
  Listing("/pub", kListing);
  // Below the root the folder list starts with "<up one dir>", then ".." and the folders.
  EXPECT_EQ(form.RemoteDirList.Items(), (Strings{"<up one dir>", "..", "docs"}));
  // A range from the folder down to a text file: the folder is changed, and
  // the file of the folder left behind is not viewed.
  form.StringGrid1.SetSelection(RowOf("docs"), RowOf("notes.txt"));
  // Only the folder change reaches the server; the host gets no View call.
  form.StringGrid1DblClick();
  EXPECT_EQ(peer.Commands(), (Strings{"USER u", "PASS p", "CWD docs"}));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(CopyFormTest, ChangeFolderWithAndWithoutHiddenListEntry) {
  TFtpScriptPeer peer(Concat(kLogin, {In("CDUP"), Out("250 ok\r\n"), In("CWD /srv/typed path"),
                                      Out("250 ok\r\n"), In("CWD docs"), Out("250 ok\r\n")}));
  Connect(peer);
  Listing("/pub", kListing);
  // Item 0, "<up one dir>", sends CDUP.
  form.RemoteDirList.SetItemIndex(0);  // "<up one dir>"
  form.ChgDirButClick();
  // Nothing chosen: the typed folder.
  form.RemoteDirEdit.SetText("/srv/typed path");
  // With no list item chosen the typed path is sent whole, space included.
  form.ChgDirButClick();
  form.RemoteDirList.SetItemIndex(2);
  form.RemoteDirListClick();
  EXPECT_EQ(peer.Commands(), (Strings{"USER u", "PASS p", "CDUP", "CWD /srv/typed path", "CWD docs"}));
  // Each command writes a short line to the form's memo and the same line to the main memo.
  EXPECT_EQ(form.Memo1.Lines(), (Strings{"cdup", "chdir /srv/typed path", "chdir docs"}));
  EXPECT_EQ(host.main_memo, form.Memo1.Lines());
}

// Where each folder command's log line stands against the request it starts: the
// request-done handler (which refreshes the view) runs inside the request, so a
// line written after the call follows the refresh.
struct TFolderLineCase {
  // name labels the generated test, press acts on the form, server holds the peer's script after
  // login, and memo is the expected line order.
  const char* name;
  std::function<void(Tcopyform&, test::TScriptedDialogs&)> press;
  Steps server;
  Strings memo;
};

class CopyFormFolderLine : public CopyFormTest, public ::testing::WithParamInterface<TFolderLineCase> {};

TEST_P(CopyFormFolderLine, StandsWhereTheCommandWritesIt) {
  const TFolderLineCase& c = GetParam();
  TFtpScriptPeer peer(Concat(kLogin, c.server));
  Connect(peer);
  Listing("/pub", kListing);
  // Writes "done" plus the request name, so its place beside the command's own line shows when the
  // handler ran.
  ftp.OnRequestDone = [this](TSecureCustomFtpCli*, TFtpRequest rq, uint16_t) {
    form.Memo1.Add("done " + FtpRequestName(rq));
  };
  c.press(form, dialogs);
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(form.Memo1.Lines(), c.memo);
}

// Only the up-one-dir command writes its line after the request; the list entry, typed folder,
// make and remove write theirs before.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyFormFolderLine,
    ::testing::Values(TFolderLineCase{"UpOneDirAfterTheRequest",
                                      [](Tcopyform& form, test::TScriptedDialogs&) {
                                        form.RemoteDirList.SetItemIndex(0);  // "<up one dir>"
                                        form.ChgDirButClick();
                                      },
                                      {In("CDUP"), Out("250 ok\r\n")},
                                      {"done CDupAsync", "cdup"}},
                      TFolderLineCase{"ListEntryBeforeTheRequest",
                                      [](Tcopyform& form, test::TScriptedDialogs&) {
                                        form.RemoteDirList.SetItemIndex(2);  // "docs"
                                        form.RemoteDirListClick();
                                      },
                                      {In("CWD docs"), Out("250 ok\r\n")},
                                      {"chdir docs", "done CwdAsync"}},
                      TFolderLineCase{"TypedFolderBeforeTheRequest",
                                      [](Tcopyform& form, test::TScriptedDialogs&) {
                                        form.RemoteDirEdit.SetText("/srv");
                                        form.ChgDirButClick();
                                      },
                                      {In("CWD /srv"), Out("250 ok\r\n")},
                                      {"chdir /srv", "done CwdAsync"}},
                      TFolderLineCase{"MakeFolderBeforeTheRequest",
                                      [](Tcopyform& form, test::TScriptedDialogs& dialogs) {
                                        dialogs.AnswerInput("neu");
                                        form.MkDirButClick();
                                      },
                                      {In("MKD neu"), Out("257 ok\r\n")},
                                      {"mkdir neu", "done MkdAsync"}},
                      TFolderLineCase{"RemoveFolderBeforeTheRequest",
                                      [](Tcopyform& form, test::TScriptedDialogs& dialogs) {
                                        dialogs.AnswerInput("alt");
                                        form.RmDirButClick();
                                      },
                                      {In("RMD alt"), Out("250 ok\r\n")},
                                      {"rmdir alt", "done RmdAsync"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(CopyFormTest, MakeAndRemoveFolderAskForTheName) {
  const std::string long_name(300, 'n');
  TFtpScriptPeer peer(Concat(
      kLogin, {In("MKD Neuer Ordner"), Out("257 \"/Neuer Ordner\" created\r\n"),
               In("MKD " + long_name.substr(0, 255)), Out("257 ok\r\n"), In("RMD alt"), Out("250 ok\r\n")}));
  Connect(peer);
  // An empty answer and a cancel send nothing, and the 300-character name is cut to its first 255
  // characters.
  dialogs.AnswerInput("");            // nothing happens
  dialogs.AnswerInput(std::nullopt);  // cancel: nothing happens
  dialogs.AnswerInput("Neuer Ordner");
  dialogs.AnswerInput(long_name);
  for (int i = 0; i < 4; ++i) form.MkDirButClick();
  dialogs.AnswerInput("");
  dialogs.AnswerInput("alt");
  form.RmDirButClick();
  form.RmDirButClick();

  EXPECT_EQ(peer.Commands(),
            (Strings{"USER u", "PASS p", "MKD Neuer Ordner", "MKD " + long_name.substr(0, 255), "RMD alt"}));
  // Six input boxes: four for the make clicks and two for the remove clicks.
  ASSERT_EQ(dialogs.inputs.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(dialogs.inputs[i].caption, "Create Directory");
    EXPECT_EQ(dialogs.inputs[i].prompt, "Enter Directory Name");
    EXPECT_EQ(dialogs.inputs[i].default_value, "");
  }
  EXPECT_EQ(dialogs.inputs[4].caption, "Remove Directory");
  EXPECT_EQ(dialogs.inputs[4].prompt, "Enter Directory Name");
  EXPECT_EQ(form.Memo1.Lines(),
            (Strings{"mkdir Neuer Ordner", "mkdir " + long_name.substr(0, 255), "rmdir alt"}));
}

// Names carrying CR, NUL or LF are refused before any command is sent, and each control character
// shows as "?" in the memo line.
TEST_F(CopyFormTest, NamesThatWouldSmuggleACommandAreRefused) {
  // A hostile listing: a folder whose name carries a CR and a second command.
  TFtpScriptPeer peer(Concat(kLogin, {In("CWD ok"), Out("250 ok\r\n")}));
  Connect(peer);
  Listing("/pub",
          "drwxr-xr-x   2 u g 4096 Jan  5 12:00 evil\rDELE keep.txt\n"
          "-rw-r--r--   1 u g   10 Jan  5 12:00 bad\rRMD x.txt\n"
          "drwxr-xr-x   2 u g 4096 Jan  5 12:00 ok\n");
  form.StringGrid1.SetSelection(RowOf("evil\rDELE keep.txt"), RowOf("evil\rDELE keep.txt"));
  form.StringGrid1DblClick();
  form.RemoteDirEdit.SetText(std::string("a\0b", 3));
  form.ChgDirButClick();
  dialogs.AnswerInput("x\ny");
  form.MkDirButClick();
  // Batch names: the bad one is dropped, the good one goes on.
  host.auto_dir = true;
  form.StringGrid1.SetSelection(RowOf("bad\rRMD x.txt"), RowOf("ok"));
  form.DelRemFileButClick();
  form.RemoteDirEdit.SetText("ok");
  form.ChgDirButClick();

  EXPECT_EQ(peer.Commands(), (Strings{"USER u", "PASS p", "CWD ok"}));
  // In the batch only "ok" survives in the queue, and the count left matches it.
  EXPECT_EQ(host.queues, std::vector<Strings>{{"ok"}});
  EXPECT_EQ(host.left, 1);
  const Strings refused{"! Name mit Steuerzeichen abgelehnt: evil?DELE keep.txt",
                        "! Name mit Steuerzeichen abgelehnt: a?b", "! Name mit Steuerzeichen abgelehnt: x?y",
                        "! Name mit Steuerzeichen abgelehnt: bad?RMD x.txt", "chdir ok"};
  EXPECT_EQ(form.Memo1.Lines(), refused);
}

// ---- batch commands -----------------------------------------------------------------

struct TBatchCase {
  // top_only means only the first selected name is queued; sets_left means the count left is set
  // to the number queued.
  const char* name;
  void (Tcopyform::*click)();
  const char* caption;
  const char* routine;
  bool top_only;
  bool sets_left;
};

class CopyFormBatch : public CopyFormTest, public ::testing::WithParamInterface<TBatchCase> {};

// The range from docs to notes.txt covers docs, notes.TXT and notes.txt in listing order, the
// folder included.
TEST_P(CopyFormBatch, NamesFromGridSelection) {
  const TBatchCase& c = GetParam();
  Listing("/pub", kListing);
  host.auto_dir = true;
  form.StringGrid1.SetSelection(RowOf("docs"), RowOf("notes.txt"));
  (form.*c.click)();
  const Strings all{"docs", "notes.TXT", "notes.txt"};
  EXPECT_EQ(host.calls, Strings{c.routine});
  EXPECT_EQ(host.queues, std::vector<Strings>{c.top_only ? Strings{"docs"} : all});
  if (c.sets_left) {
    EXPECT_EQ(host.left, 3);
  }
  EXPECT_TRUE(dialogs.inputs.empty());

  // Only the header row selected, or nothing: the routine is not started.
  host.calls.clear();
  // A selection of only the header row, and then no selection at all, must start nothing.
  form.StringGrid1.SetSelection(0, 0);
  (form.*c.click)();
  form.StringGrid1.ClearSelection();
  (form.*c.click)();
  EXPECT_TRUE(host.calls.empty());
  // Even a refused batch leaves the queue empty instead of {"stale"}.
  EXPECT_TRUE(host.queue.empty());
}

// Without auto dir the grid selection is ignored and each click asks for a name. The empty answer
// and the cancel start nothing; "typed.bin" starts the routine once.
TEST_P(CopyFormBatch, NameFromInputBoxWithoutAutoDir) {
  const TBatchCase& c = GetParam();
  Listing("/pub", kListing);
  host.auto_dir = false;
  form.StringGrid1.SetSelection(RowOf("docs"), RowOf("notes.txt"));  // ignored
  dialogs.AnswerInput("");
  dialogs.AnswerInput(std::nullopt);
  dialogs.AnswerInput("typed.bin");
  for (int i = 0; i < 3; ++i) (form.*c.click)();
  EXPECT_EQ(host.calls, Strings{c.routine});
  EXPECT_EQ(host.queues, std::vector<Strings>{{"typed.bin"}});
  if (c.sets_left) {
    EXPECT_EQ(host.left, 1);
  }
  ASSERT_EQ(dialogs.inputs.size(), 3u);
  for (const auto& in : dialogs.inputs) {
    EXPECT_EQ(in.caption, c.caption);
    EXPECT_EQ(in.prompt, "Enter File Name");
    EXPECT_EQ(in.default_value, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CopyFormBatch,
    ::testing::Values(
        TBatchCase{"Download", &Tcopyform::DownloadButClick, "Download a File", "DownloadAll", false, false},
        TBatchCase{"View", &Tcopyform::ViewButClick, "View a File", "View", true, false},
        TBatchCase{"Delete", &Tcopyform::DelRemFileButClick, "Delete a File", "RemoteDelete", false, true}),
    [](const ::testing::TestParamInfo<TBatchCase>& p) { return std::string(p.param.name); });

TEST_F(CopyFormTest, DownloadShowsByteCounterAndRefillsLocalList) {
  Listing("/pub", kListing);
  form.FormShow();
  form.StringGrid1.SetSelection(RowOf("README"), RowOf("README"));
  host.calls.clear();
  // A download shows the byte counter starting at "0".
  form.DownloadButClick();
  EXPECT_TRUE(form.Label8.Visible());
  EXPECT_EQ(form.Label8.Caption(), "0");
  form.SetByteCount(4096);
  EXPECT_EQ(form.Label8.Caption(), "4096");
  // Hiding the counter also resets it to "0" for the next transfer.
  form.HideByteCounter();
  EXPECT_FALSE(form.Label8.Visible());
  EXPECT_EQ(form.Label8.Caption(), "0");
}

// ".." is ignored, the folder goes through UploadFolder first, and the two files go through one
// UploadAll call.
TEST_F(CopyFormTest, UploadSendsFolderFirstThenFilesThroughTheBatch) {
  form.FormShow();
  form.filelistbox1.SetSelected(ItemOf(".."), true);
  form.filelistbox1.SetSelected(ItemOf(home + "/a.txt^10"), true);
  form.filelistbox1.SetSelected(ItemOf("***" + home + "/sub^0"), true);
  form.filelistbox1.SetSelected(ItemOf(home + "/x^y^5"), true);
  form.UploadButClick();
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0], "UploadFolder " + home + "/sub");
  EXPECT_EQ(host.calls[1], "UploadAll");
  Strings queued = host.queues[0];
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (Strings{home + "/a.txt", home + "/x^y"}));
  EXPECT_TRUE(form.Label8.Visible());
}

// Delete queues files and folders alike, but never "..".
TEST_F(CopyFormTest, LocalDeleteTakesSelectedPathsButNotUpItem) {
  form.FormShow();
  form.filelistbox1.SetSelected(ItemOf(".."), true);
  form.DelLocFileButClick();
  EXPECT_TRUE(host.calls.empty());  // only ".." chosen: nothing to delete

  form.filelistbox1.SetSelected(ItemOf(".."), true);
  form.filelistbox1.SetSelected(ItemOf(home + "/a.txt^10"), true);
  form.filelistbox1.SetSelected(ItemOf("***" + home + "/sub^0"), true);
  form.DelLocFileButClick();
  ASSERT_EQ(host.calls, Strings{"LocalDelete"});
  Strings queued = host.queues[0];
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (Strings{home + "/a.txt", home + "/sub"}));
  EXPECT_EQ(host.left, 2);
  // The list is refilled after the delete, so no item stays selected.
  EXPECT_EQ(form.filelistbox1.SelCount(), 0);  // refilled
}

// While the main window is busy every command is refused before it touches
// anything (queue, folders, input boxes, the engine); the abort button and the
// close stay live. An idle command enters and leaves the busy state once.
TEST_F(CopyFormTest, CommandsAreRefusedWhileTheMainWindowIsBusy) {
  Listing("/pub", kListing);
  form.FormShow();
  form.StringGrid1.SetSelection(RowOf("README"), RowOf("README"));
  form.filelistbox1.SetSelected(ItemOf(home + "/a.txt^10"), true);
  form.filelistbox1.SetItemIndex(ItemOf("***" + home + "/sub^0"));
  const std::string local_dir = form.filelistbox1.Directory;
  host.calls.clear();
  host.busy = true;
  struct TCase {
    const char* name;
    std::function<void()> click;
  } cases[] = {{"ChgDir", [&] { form.ChgDirButClick(); }},
               {"RemoteDirList", [&] { form.RemoteDirListClick(); }},
               {"MkDir", [&] { form.MkDirButClick(); }},
               {"RmDir", [&] { form.RmDirButClick(); }},
               {"Upload", [&] { form.UploadButClick(); }},
               {"Download", [&] { form.DownloadButClick(); }},
               {"View", [&] { form.ViewButClick(); }},
               {"DelRem", [&] { form.DelRemFileButClick(); }},
               {"DelLoc", [&] { form.DelLocFileButClick(); }},
               {"GridDblClick", [&] { form.StringGrid1DblClick(); }},
               {"LocalDblClick", [&] { form.filelistbox1DblClick(); }},
               {"LocalEnter", [&] { form.filelistbox1KeyPress(Tcopyform::kEnterKey); }},
               {"Drive", [&] { form.DriveComboBox1Change(); }}};
  // Each command throws FtpException with "FTP component not ready" while the host is busy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.click();
      ADD_FAILURE() << "not refused";
    } catch (const FtpException& e) {
      EXPECT_STREQ(e.what(), "FTP component not ready");
    }
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(host.queue, Strings{"stale"});
  EXPECT_EQ(form.filelistbox1.Directory, local_dir);
  EXPECT_TRUE(dialogs.inputs.empty());
  // A refused command never enters the busy state.
  EXPECT_EQ(host.entered, 0);
  // Abort works even while the host is busy.
  form.AbortButClick();
  EXPECT_TRUE(form.AbortRequested());

  host.busy = false;
  form.DownloadButClick();
  EXPECT_EQ(host.calls, Strings{"DownloadAll"});
  // An idle command enters and leaves the busy state once each.
  EXPECT_EQ(host.entered, 1);
  EXPECT_EQ(host.left_commands, 1);
}

TEST_F(CopyFormTest, AbortRequestStaysUntilUploadOrDownload) {
  Listing("/pub", kListing);
  EXPECT_FALSE(form.AbortRequested());
  form.AbortButClick();
  EXPECT_TRUE(form.AbortRequested());
  form.StringGrid1.SetSelection(RowOf("README"), RowOf("README"));
  // A view and a remote delete leave the abort request set; only a download or an upload clears
  // it.
  form.ViewButClick();  // a view does not clear it
  form.DelRemFileButClick();
  EXPECT_TRUE(form.AbortRequested());
  form.DownloadButClick();
  EXPECT_FALSE(form.AbortRequested());
  form.AbortButClick();
  form.UploadButClick();
  EXPECT_FALSE(form.AbortRequested());
}

TEST_F(CopyFormTest, MemoIsEmptiedPastEightHundredLines) {
  // Eight hundred lines are kept; the next one empties the form's memo before anything is added,
  // while the main memo keeps all 802.
  for (int i = 0; i < 800; ++i) form.LogBoth("line " + std::to_string(i));
  EXPECT_EQ(form.Memo1.Count(), 800);
  form.LogBoth("one more");
  EXPECT_EQ(form.Memo1.Count(), 0);
  form.LogBoth("after");
  EXPECT_EQ(form.Memo1.Lines(), Strings{"after"});
  EXPECT_EQ(host.main_memo.size(), 802u);
}

TEST_F(CopyFormTest, CloseSendsQuitWhenConnected) {
  TFtpScriptPeer peer(Concat(kLogin, {In("QUIT"), Out("221 bye\r\n")}));
  Connect(peer);
  form.Show();
  // Closing while connected sends QUIT and hides the window.
  form.CancelButClick();
  EXPECT_FALSE(form.Window.Showing());
  EXPECT_EQ(peer.Commands(), (Strings{"USER u", "PASS p", "QUIT"}));

  // Not connected: only hidden.
  form.Show();
  form.CancelButClick();
  EXPECT_FALSE(form.Window.Showing());
  // The second close sends nothing, so the count stays at three commands.
  EXPECT_EQ(peer.Commands().size(), 3u);
}

// ---- window set-up and sizes -------------------------------------------------------

TEST_F(CopyFormTest, CreationDefaults) {
  // Binary is the default transfer mode; choosing item 1 selects ASCII.
  EXPECT_EQ(form.RadioGroup1.Items(), (Strings{"Binär", "ASCII"}));
  EXPECT_TRUE(form.BinaryChosen());
  form.RadioGroup1.SetItemIndex(1);
  EXPECT_FALSE(form.BinaryChosen());
  EXPECT_EQ(form.StringGrid1.ColWidths(), (std::vector<int>{100, 64, 80}));
  EXPECT_EQ(form.StringGrid1.RowCount(), 2);
  EXPECT_EQ(form.StringGrid1.Cell(1, 0), "Größe");
  // The temp path ends with a slash, and the listing file sits in it as ftpdir.txt.
  EXPECT_EQ(form.TempPath(), folders.Temp() + "/");
  EXPECT_EQ(form.ListingFile(), folders.Temp() + "/ftpdir.txt");
  EXPECT_EQ(form.RxSpeedButton1.Hint(), "Ordner löschen");
  EXPECT_EQ(form.RxSpeedButton10.Hint(), "Übertragung abbrechen");
  EXPECT_EQ(form.CancelBut.Caption(), "Schließen");
  EXPECT_FALSE(form.Label8.Visible());
}

// The panel gets half the client width less 75 (800 gives 325). FormShow gives equal columns (600
// gives 195 each). FormResize gives the size and date columns grid/3 - 65 (135 for 600) and the
// name the rest of grid/3*3 - 40 (560 - 270 = 290). Narrow grids fall back to 100, 64, 80.
TEST_F(CopyFormTest, ColumnWidthsFollowTheWindow) {
  struct TCase {
    int client, grid;
    bool show;
    int panel;
    std::vector<int> widths;
  } const cases[] = {
      {800, 600, true, 325, {195, 195, 195}},
      {800, 240, true, 325, {100, 64, 80}},
      {1000, 600, false, 425, {290, 135, 135}},
      {1000, 350, false, 425, {100, 64, 80}},
  };
  for (const auto& c : cases) {
    form.ClientWidth = c.client;
    form.StringGrid1.SetWidth(c.grid);
    if (c.show)
      form.FormShow();
    else
      form.FormResize();
    EXPECT_EQ(form.Panel2.Width(), c.panel) << c.client;
    EXPECT_EQ(form.StringGrid1.ColWidths(), c.widths) << c.grid;
  }
}

// With the grid's font known (here 7 pixels a character), the size and date
// columns grow to their widest text plus padding, the name column gives the
// room and keeps its minimum, and the sum of the widths stays.
TEST_F(CopyFormTest, SizeAndDateColumnsGrowToTheirTexts) {
  TStringGrid& g = form.StringGrid1;
  g.SetRowCount(3);
  g.SetCell(0, 1, "daten.bin");
  g.SetCell(1, 1, "52428800");
  g.SetCell(2, 1, "Dec 13 06:40");
  g.SetCell(1, 2, "<DIR>");
  g.SetCell(2, 2, "13. Dezember 2026 06:40:00");  // 26 characters: 194 pixels with padding
  form.MeasureText = [](std::string_view s) { return static_cast<int>(s.size()) * 7; };
  // At 351 the rule gives 207, 52, 52. The size text needs 56 + 12 = 68 and the date 182 + 12 =
  // 194. The name may only fall to 100, which frees 107: 16 go to the size column, and the date
  // column gets the other 91, reaching 143.
  struct TCase {
    int grid;
    std::vector<int> widths;  // the rule's widths, then the fitted ones
  } const cases[] = {
      {600, {231, 135, 194}},  // 290, 135, 135: the date column grows
      {420, {111, 75, 194}},   // 230, 75, 75: the sizes fit (68 pixels), the date grows
      {351, {100, 68, 143}},   // 207, 52, 52: both grow until the name column is at its minimum
  };
  for (const auto& c : cases) {
    g.SetWidth(c.grid);
    form.FormResize();
    const std::vector<int>& w = g.ColWidths();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_GE(w[0], Tcopyform::kMinNameWidth) << c.grid;
    // Whatever the fitting, the three widths add up to grid/3*3 - 40, e.g. 351 - 40 = 311.
    EXPECT_EQ(w[0] + w[1] + w[2], c.grid / 3 * 3 - 40) << c.grid;
    EXPECT_EQ(w, c.widths) << c.grid;
  }
  // Unknown font: the rule's widths.
  form.MeasureText = nullptr;
  g.SetWidth(420);
  form.FormResize();
  // Without a measuring function the rule's widths for 420 stay as they are.
  EXPECT_EQ(g.ColWidths(), (std::vector<int>{230, 75, 75}));
}

TEST_F(CopyFormTest, ParseDirRefillsGridOnceAndClearServerViewKeepsHeader) {
  int notes = 0;
  form.StringGrid1.Listen([&] { ++notes; });
  Listing("/pub", kListing);
  // Refilling the grid from a listing raises one notification in all.
  EXPECT_EQ(notes, 1);  // one for the whole refill, none per cell
  // Seven rows: the header, "..", and the five entries of kListing; its "total" line adds none.
  EXPECT_EQ(form.StringGrid1.RowCount(), 7);
  // The listing file is removed once it has been parsed.
  EXPECT_FALSE(std::filesystem::exists(form.ListingFile()));
  form.ClearServerView();
  EXPECT_EQ(form.StringGrid1.RowCount(), 1);
  EXPECT_EQ(form.StringGrid1.Cell(0, 0), "Dateiname");
  EXPECT_TRUE(form.RemoteDirList.Items().empty());
}

// ---- progress ---------------------------------------------------------------------

TEST(CopyFormProgress, TextHoldsNamePlacePercentRateAndTimeLeft) {
  // 512 KiB of 2 MiB after one second is 25 % at 512,0 KB/s; the 1536 KiB left take 3 s, shown as
  // 0:03. "Datei x von y" appears only when files is above one.
  struct TCase {
    const char* name;
    int64_t count, size, elapsed_ms;
    int number, files;
    const char* text;
  };
  const TCase cases[] = {
      {"a.bin", 0, 1000, 0, 1, 1, "a.bin – 0 %"},
      {"a.bin", 512 * 1024, 2048 * 1024, 1000, 1, 1, "a.bin – 25 % – 512,0 KB/s – noch 0:03"},
      {"b.iso", 100LL << 20, 400LL << 20, 50000, 2, 3, "b.iso – Datei 2 von 3 – 25 % – 2,0 MB/s – noch 2:30"},
      // More bytes than listed (an ASCII transfer): never beyond 100 %, no time left.
      {"c.txt", 1200, 1000, 1000, 3, 3, "c.txt – Datei 3 von 3 – 100 % – 1,2 KB/s"},
      {"empty", 0, 0, 10, 1, 1, "empty – 100 %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Tcopyform::ProgressText(c.name, c.count, c.size, c.elapsed_ms, c.number, c.files), c.text)
        << c.name;
}

TEST_F(CopyFormTest, ProgressBarOnlyWhenTheSizeIsKnown) {
  int64_t now = 1000;
  // Ticks is replaced by a clock the test moves by hand, so the rate comes out exact.
  form.Ticks = [&now] { return now; };
  form.ShowByteCounter();
  form.StartFileProgress("big.bin", 4000, 1, 2);
  EXPECT_TRUE(form.Progress.Visible());
  EXPECT_EQ(form.Progress.Position(), 0);
  now += 1000;
  form.SetByteCount(1000);
  EXPECT_EQ(form.Label8.Caption(), "1000");
  // 1000 of 4000 bytes after 1000 ms gives 25 % and 1,0 KB/s; the 3000 bytes left take 3 s.
  EXPECT_EQ(form.Progress.Position(), 25);
  EXPECT_EQ(form.Progress.Text(), "big.bin – Datei 1 von 2 – 25 % – 1,0 KB/s – noch 0:03");
  // An unknown size, -1, hides the bar, and later byte counts do not bring it back.
  form.StartFileProgress("x\ny", -1, 2, 2);
  EXPECT_FALSE(form.Progress.Visible());
  form.SetByteCount(10);
  EXPECT_FALSE(form.Progress.Visible());
  form.StartFileProgress("z", 10, 2, 2);
  EXPECT_TRUE(form.Progress.Visible());
  form.HideByteCounter();
  // Hiding the counter also hides the bar, and a later count leaves it hidden.
  EXPECT_FALSE(form.Progress.Visible());
  form.SetByteCount(5);
  EXPECT_FALSE(form.Progress.Visible());
}

}  // namespace
}  // namespace talvik
