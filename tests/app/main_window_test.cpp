// The main window's logic without a display: creation, profiles, the settings
// file and the rewrite at the end, start-up and close steps, damaged files.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app_fixture.h"
#include "crypto/scramble.h"

namespace talvik::test {
namespace {

using TMainWindowTest = TAppFixture;

std::string Scrambled(const std::string& v) {
  return Base64Encode(StrEncrypt(v));
}

// Without a settings file the window opens with an empty profile list and no selection, port 21,
// the sandbox home folder as local folder and the built-in program-wide values, and it shows no
// message.
TEST_F(TMainWindowTest, FirstStartWithoutSettingsFileShowsDefaultsAndCloseWritesThemBack) {
  TForm1& f = Start();
  EXPECT_TRUE(f.SiteCB.Items().empty());
  EXPECT_EQ(f.SiteCB.ItemIndex(), -1);
  EXPECT_EQ(f.SiteCB.Text(), "");
  EXPECT_EQ(f.HostNameEdit.Text(), "");
  EXPECT_EQ(f.PortEdit.Text(), "21");
  EXPECT_EQ(f.UserNameEdit.Text(), "");
  EXPECT_EQ(f.PasswordEdit.Text(), "");
  EXPECT_EQ(f.InitialDirEdit.Text(), "");
  EXPECT_EQ(f.InitialLocalDirEdit.Text(), sandbox.File("home"));  // the home folder stands for "C:\"
  EXPECT_TRUE(f.SaveProfileCB.Checked());
  EXPECT_TRUE(f.ForceLowerCB.Checked());
  EXPECT_TRUE(f.AutoDirCB.Checked());
  EXPECT_TRUE(f.seci.Checked());
  EXPECT_FALSE(f.mini.Checked());
  EXPECT_FALSE(f.log.Checked());
  EXPECT_FALSE(f.Settings().fernwartung);
  EXPECT_EQ(f.Settings().gemeindename, "Nicht vergeben");
  EXPECT_EQ(f.Settings().fernuser, "quent");
  EXPECT_EQ(f.Settings().fernpass, "quent");
  EXPECT_EQ(f.Settings().autoname, "");
  EXPECT_TRUE(dialogs.messages.empty());
  ASSERT_NE(f.TransferQueue, nullptr);

  // Both boxes are ticked after loading, so the write-back at Stop has to take the current
  // check-box state and not the loaded one.
  f.mini.SetChecked(true);
  f.log.SetChecked(true);
  Stop();
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("Einstellungen", "mini", "?"), "1");
  EXPECT_EQ(ini.ReadString("Einstellungen", "log", "?"), "1");
  // No profile is selected (ItemIndex -1), yet the write-back is expected to store LastUsed as 0;
  // with no profiles at all, no Profiles section is written.
  EXPECT_EQ(ini.ReadString("Profile", "LastUsed", "?"), "0");
  EXPECT_FALSE(ini.SectionExists("Profiles"));
  // Masking st_mode with 0777 drops the file-type bits, so 0600 means that only the owner may read
  // and write the written file.
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TMainWindowTest, IniFileNameFollowsTheProgramName) {
  struct TCase {
    const char* program;
    const char* ini;
  } cases[] = {{"TALVClient.exe", "talvclient.ini"},
               {"/usr/bin/talvclient", "talvclient.ini"},
               {"./build-app/TalvClient", "talvclient.ini"},
               {"", "talvclient.ini"}};
  // The name is lowercased and given an .ini ending whatever the folder or extension, so
  // "./build-app/TalvClient" gives talvclient.ini; an empty program name falls back to the same
  // name.
  for (const auto& c : cases) EXPECT_EQ(TForm1::IniFileNameFor(c.program), c.ini) << c.program;
}

// A printf format: the %s takes each case's LastUsed text.
const char* kTwoProfiles =
    "[Profiles]\nName0=ALPHA\nName1=BETA\n"
    "[Profile]\nLastUsed=%s\n";

// An index inside the list selects that profile and loads its values; 2, 99 and -1 are outside two
// profiles and select nothing; "junk" is no number and acts as 0, so ALPHA is chosen.
TEST_F(TMainWindowTest, LastUsedSelectsAProfileOrNothing) {
  struct TCase {
    const char* last_used;
    int index;
    const char* host;
  } cases[] = {
      {"1", 1, "beta.example.org"},
      {"0", 0, "alpha.example.org"},
      {"2", -1, ""},
      {"99", -1, ""},
      {"-1", -1, ""},
      {"junk", 0, "alpha.example.org"},
  };
  for (const auto& c : cases) {
    char head[256];
    // Every LastUsed text is a few characters, far below the 256-byte buffer, so the header is
    // never cut short.
    std::snprintf(head, sizeof head, kTwoProfiles, c.last_used);
    // Host names are stored scrambled because profile values are unscrambled on load; only ALPHA
    // carries a Port, which the no-selection cases must not pick up.
    WriteIni(std::string(head) + "[ALPHA]\nHostName=" + Scrambled("alpha.example.org") + "\nPort=2121\n" +
             "[BETA]\nHostName=" + Scrambled("beta.example.org") + "\n");
    TForm1& f = Start();
    EXPECT_EQ(f.SiteCB.ItemIndex(), c.index) << "LastUsed=" << c.last_used;
    EXPECT_EQ(f.HostNameEdit.Text(), c.host) << "LastUsed=" << c.last_used;
    EXPECT_EQ(f.SiteCB.Count(), 2);
    // With nothing selected, the fields keep the same defaults as a first start.
    if (c.index < 0) {
      EXPECT_EQ(f.SiteCB.Text(), "");
      EXPECT_EQ(f.PortEdit.Text(), "21");
      EXPECT_EQ(f.InitialLocalDirEdit.Text(), sandbox.File("home"));
    }
    form.reset();  // no write-back between cases
  }
}

// Profile keys load by fixed rules: a missing InitialLocalDir gives the home folder but an empty
// one stays empty; Port accepts hexadecimal (0x15 is 21) and falls back to 21 on text like 2x1;
// key names match without regard to case; any ForceLower number other than 0 is true, and garbage
// keeps the default true.
TEST_F(TMainWindowTest, ProfileValuesLoadWithTheirDefaultsAndNumberRules) {
  struct TCase {
    const char* body;
    const char* local_dir;  // nullptr: the home folder
    const char* port;
    bool force_lower;
  } cases[] = {
      {"HostName=\n", nullptr, "21", true},                 // no InitialLocalDir: default
      {"InitialLocalDir=\n", "", "21", true},               // present but empty: empty
      {"Port=0x15\n", nullptr, "21", true},                 // hexadecimal
      {"Port=2x1\nForceLower=abc\n", nullptr, "21", true},  // garbage: defaults
      {"Port=990\nForceLower=0\n", nullptr, "990", false},  // plain
      {"port=991\nforcelower=2\n", nullptr, "991", true},   // names without case, 2 is true
  };
  for (const auto& c : cases) {
    // There is no LastUsed entry, so the checks rely on SITE, the only profile, being selected and
    // its values loaded.
    WriteIni(std::string("[Profiles]\nName0=SITE\n[SITE]\n") + c.body);
    TForm1& f = Start();
    EXPECT_EQ(f.InitialLocalDirEdit.Text(), c.local_dir ? c.local_dir : sandbox.File("home")) << c.body;
    EXPECT_EQ(f.PortEdit.Text(), c.port) << c.body;
    EXPECT_EQ(f.ForceLowerCB.Checked(), c.force_lower) << c.body;
    form.reset();
  }
}

// A new name is uppercased (office becomes OFFICE) and, with SaveProfileCB ticked, saved at once;
// UpdateProfile then writes every field, the text fields scrambled and Port, ForceLower and
// AutoDir as plain numbers.
TEST_F(TMainWindowTest, ScrambledValuesOnDiskAndReadBack) {
  TForm1& f = Start();
  dialogs.AnswerInput("office");
  f.NewSiteButClick();  // SaveProfileCB is checked: saved at once
  f.HostNameEdit.SetText("ftp.example.org");
  f.UserNameEdit.SetText("anna");
  f.PasswordEdit.SetText("geheim\xe4!");
  f.InitialDirEdit.SetText("/pub");
  f.InitialLocalDirEdit.SetText("/tmp/ablage");
  f.PortEdit.SetText("2121");
  f.ForceLowerCB.SetChecked(false);
  f.UpdateProfile();

  std::string raw = ReadIni();
  // The raw bytes are searched rather than parsed values, so a plain copy anywhere in the file is
  // caught; "ablage" and "geheim" also catch partial copies.
  for (const char* plain : {"ftp.example.org", "anna", "geheim", "/pub", "ablage"})
    EXPECT_EQ(raw.find(plain), std::string::npos) << plain << " stored in the clear";
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("OFFICE", "Password", ""), Scrambled("geheim\xe4!"));
  EXPECT_EQ(ini.ReadString("OFFICE", "Port", ""), "2121");
  EXPECT_EQ(ini.ReadString("OFFICE", "ForceLower", ""), "0");
  EXPECT_EQ(ini.ReadString("OFFICE", "AutoDir", ""), "1");

  // The restart expects LastUsed to point at OFFICE and every value to come back unscrambled,
  // including the non-ASCII byte in the password.
  TForm1& g = Restart();
  EXPECT_EQ(g.SiteCB.Text(), "OFFICE");
  EXPECT_EQ(g.HostNameEdit.Text(), "ftp.example.org");
  EXPECT_EQ(g.UserNameEdit.Text(), "anna");
  EXPECT_EQ(g.PasswordEdit.Text(), "geheim\xe4!");
  EXPECT_EQ(g.InitialDirEdit.Text(), "/pub");
  EXPECT_EQ(g.InitialLocalDirEdit.Text(), "/tmp/ablage");
  EXPECT_EQ(g.PortEdit.Text(), "2121");
  EXPECT_FALSE(g.ForceLowerCB.Checked());
}

// fernuser, fernpass and gemeindename are stored scrambled and read back in plain text; log=2
// stays off, and autoname=, present but empty, stays empty.
TEST_F(TMainWindowTest, ProgramWideSettingsAreUnscrambledAndShowStartsRemoteMaintenance) {
  WriteIni("[Einstellungen]\nfernwartung=1\nmini=1\nlog=2\nfernuser=" + Scrambled("admin") +
           "\nfernpass=" + Scrambled("s3cret") + "\ngemeindename=" + Scrambled("Kiel") + "\nautoname=\n");
  TForm1& f = Start();
  EXPECT_TRUE(f.Settings().fernwartung);
  EXPECT_TRUE(f.mini.Checked());
  EXPECT_FALSE(f.log.Checked());  // only 1 counts as on
  EXPECT_EQ(f.Settings().gemeindename, "Kiel");
  EXPECT_EQ(f.Settings().autoname, "");  // present and empty: empty, not a default
  EXPECT_EQ(f.Settings().updtoadressen, "");

  std::vector<std::string> steps;
  TForm1Doors doors;
  doors.show_and_close_mail = [&] { steps.push_back("mail"); };
  // The door records the port together with the option window's login fields and the splash state
  // at the moment of the call, so the result shows that these were set before remote maintenance
  // starts.
  doors.start_remote_maintenance = [&](const std::string& port) {
    steps.push_back("web:" + port + ":" + optionen.useredit.Text() + "/" + optionen.passedit.Text() +
                    (logo.Window.Showing() ? ":logo" : ""));
  };
  f.Wire(doors);
  f.FormShow();
  // The order in steps shows that the mail door runs before remote maintenance; with mini=1 the
  // window is minimised and HideForm is applied at least once.
  EXPECT_EQ(steps, (std::vector<std::string>{"mail", "web:8080:admin/s3cret:logo"}));
  EXPECT_TRUE(f.Window.Minimized());
  EXPECT_TRUE(f.ASTrayIcon1.HideForm());
  EXPECT_GE(f.ASTrayIcon1.Applied(), 1);

  Stop();
  EXPECT_EQ(Ini().ReadString("Einstellungen", "fernuser", ""), Scrambled("admin"));  // never rewritten
}

// Valid constants are hex digits: 60 characters of '1' give 30 bytes of 0x11 and 112 characters of
// '2' give 56 bytes of 0x22; valid values add no Securemode line to the memo.
TEST_F(TMainWindowTest, SecureModeConstantsComeFromTheSettingsOrAreBuiltIn) {
  {
    WriteIni("[Securemode]\nIvConstant=" + std::string(60, '1') + "\nKeyConstant=" + std::string(112, '2') +
             "\n");
    TForm1& f = Start();
    EXPECT_EQ(f.FtpClient1.SecureConstants.iv, std::string(30, '\x11'));
    EXPECT_EQ(f.FtpClient2.SecureConstants.key, std::string(56, '\x22'));
    for (const auto& l : f.Memo1.Lines()) EXPECT_EQ(l.find("Securemode"), std::string::npos) << l;
    // Stop ends the first run before the settings file is written again for the second.
    Stop();
  }
  // "zz" is no hex value: iv and key are both the built-in ones, and the memo's last line reports
  // the bad value.
  WriteIni("[Securemode]\nIvConstant=zz\n");
  TForm1& f = Start();
  EXPECT_EQ(f.FtpClient1.SecureConstants.iv, TSecureConstants::BuiltIn().iv);
  EXPECT_EQ(f.FtpClient1.SecureConstants.key, TSecureConstants::BuiltIn().key);
  ASSERT_FALSE(f.Memo1.Lines().empty());
  EXPECT_NE(f.Memo1.Lines().back().find("Securemode: ungültiger Wert"), std::string::npos);
}

// With fernwartung off, FormShow never calls the remote-maintenance door, leaves the login fields
// empty, shows the splash and keeps the window unminimised; a click on the splash hides it.
TEST_F(TMainWindowTest, WithoutRemoteMaintenanceTheLoginFieldsStayEmpty) {
  TForm1& f = Start();
  bool started = false;
  TForm1Doors doors;
  doors.start_remote_maintenance = [&](const std::string&) { started = true; };
  f.Wire(doors);
  f.FormShow();
  EXPECT_FALSE(started);
  EXPECT_EQ(optionen.useredit.Text(), "");
  EXPECT_EQ(optionen.passedit.Text(), "");
  EXPECT_TRUE(logo.Window.Showing());
  EXPECT_FALSE(f.Window.Minimized());
  logo.ImageClick();
  EXPECT_FALSE(logo.Window.Showing());
}

// Names are compared without regard to case, so "test" finds TEST: one message appears, TEST is
// selected and loaded, the list keeps two entries and the file is not touched.
TEST_F(TMainWindowTest, NewSiteThatExistsSelectsTheExistingProfile) {
  WriteIni("[Profiles]\nName0=TEST\nName1=OTHER\n[Profile]\nLastUsed=1\n[TEST]\nHostName=" +
           Scrambled("test.example.org") + "\n");
  TForm1& f = Start();
  const std::string before = ReadIni();
  dialogs.AnswerInput("test");
  f.NewSiteButClick();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0].text, "test already exists");
  EXPECT_EQ(dialogs.inputs[0].caption, "New FTP Site");
  EXPECT_EQ(dialogs.inputs[0].prompt, "Enter Site Profile Name");
  EXPECT_EQ(f.SiteCB.ItemIndex(), 0);
  EXPECT_EQ(f.SiteCB.Text(), "TEST");
  EXPECT_EQ(f.HostNameEdit.Text(), "test.example.org");
  EXPECT_EQ(f.SiteCB.Count(), 2);
  EXPECT_EQ(ReadIni(), before);

  // An empty answer or a cancel changes nothing.
  dialogs.AnswerInput("");
  // The two answers are queued and used in order by the two clicks below: an empty name, then a
  // cancel.
  dialogs.AnswerInput(std::nullopt);
  f.NewSiteButClick();
  f.NewSiteButClick();
  EXPECT_EQ(f.SiteCB.Count(), 2);
  EXPECT_EQ(ReadIni(), before);
}

// UpdateProfile with an empty site name asks for one; an empty or cancelled answer saves as
// UNTITLED, and uppercasing changes only ASCII letters, so "Büro 2" becomes "BüRO 2".
TEST_F(TMainWindowTest, SavingWithoutAProfileNameAsksForOne) {
  struct TCase {
    std::optional<std::string> answer;
    const char* saved_as;
  } cases[] = {{std::string(""), "UNTITLED"}, {std::nullopt, "UNTITLED"}, {std::string("Büro 2"), "BüRO 2"}};
  for (const auto& c : cases) {
    ::unlink(IniPath().c_str());
    TForm1& f = Start();
    f.HostNameEdit.SetText("h.example.org");
    dialogs.AnswerInput(c.answer);
    f.UpdateProfile();
    EXPECT_EQ(dialogs.inputs.back().caption, "Neue FTP Seite");
    EXPECT_EQ(dialogs.inputs.back().prompt, "Geben Sie den Profilnamen ein");
    EXPECT_EQ(f.SiteCB.Text(), c.saved_as);
    TIniFile ini = Ini();
    EXPECT_EQ(ini.ReadString("Profiles", "Name0", ""), c.saved_as);
    EXPECT_EQ(ini.ReadString(c.saved_as, "HostName", ""), Scrambled("h.example.org"));
    EXPECT_EQ(ini.ReadString("Profile", "LastUsed", ""), "0");
    form.reset();
  }
}

// During the run new profiles are appended (ZETA is Name0, ALPHA is Name1, LastUsed 1); at Stop
// the list is sorted and LastUsed is recomputed for the shown profile, so ZETA, now second, gives
// 1.
TEST_F(TMainWindowTest, ProfileListKeepsCreationOrderDuringTheRunAndIsSortedAtTheEnd) {
  TForm1& f = Start();
  dialogs.AnswerInput("zeta");
  f.NewSiteButClick();
  dialogs.AnswerInput("Alpha");
  f.NewSiteButClick();
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", ""), "ZETA");
  EXPECT_EQ(ini.ReadString("Profiles", "Name1", ""), "ALPHA");
  EXPECT_EQ(ini.ReadString("Profile", "LastUsed", ""), "1");
  // Picking ZETA last makes it the profile LastUsed must name after sorting.
  f.SiteCB.UserSelect(0);  // ZETA shown at the end
  Stop();
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", ""), "ALPHA");
  EXPECT_EQ(ini.ReadString("Profiles", "Name1", ""), "ZETA");
  EXPECT_EQ(ini.ReadString("Profiles", "Name2", ""), "");
  EXPECT_EQ(ini.ReadString("Profile", "LastUsed", ""), "1");
  TForm1& g = Start();
  EXPECT_EQ(g.SiteCB.Text(), "ZETA");
}

// Counts the replacements of the settings file in the config folder while fn runs.
int SettingsReplacements(const std::string& folder, const std::function<void()>& fn) {
  // IN_NONBLOCK makes the read after fn return -1 once the queued events are used up, which ends
  // the loop instead of blocking.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  // Only moves that land as talvclient.ini are counted, so a write to a temporary file followed by
  // a rename counts as one replacement, and direct writes to the file count as none.
  EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  fn();
  int count = 0;
  // The buffer is aligned for inotify_event because the records are read in place through
  // reinterpret_cast.
  alignas(inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == "talvclient.ini") ++count;
      // Each record is the fixed header followed by e->len bytes of name, so the step covers both.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(fd);
  return count;
}

// Saving a profile and writing the settings back at the end are one atomic
// replacement of the file each, not one per value.
TEST_F(TMainWindowTest, ProfileSaveAndWriteBackReplaceTheFileOnceEach) {
  // LastUsed 1 shows ALPHA, so UpdateProfile writes into ALPHA, and the write-back at Stop sorts
  // ALPHA ahead of ZETA.
  WriteIni("[Profiles]\nName0=ZETA\nName1=ALPHA\n[Profile]\nLastUsed=1\n");
  TForm1& f = Start();
  f.HostNameEdit.SetText("ftp.example.org");
  f.PortEdit.SetText("2121");
  EXPECT_EQ(SettingsReplacements(ConfigDir(), [&] { f.UpdateProfile(); }), 1);
  EXPECT_EQ(SettingsReplacements(ConfigDir(), [&] { Stop(); }), 1);
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", ""), "ALPHA");
  EXPECT_EQ(ini.ReadString("Profiles", "Name1", ""), "ZETA");
  EXPECT_EQ(ini.ReadInteger("ALPHA", "Port", 0), 2121);
  EXPECT_EQ(ini.ReadString("ALPHA", "HostName", ""), Scrambled("ftp.example.org"));
}

// With SaveProfileCB off a new site is only added to the list; Stop writes the list (Name0=NEU)
// but no NEU section, so the next start selects NEU and shows empty fields with port 21.
TEST_F(TMainWindowTest, NewSiteWithoutSavingIsOnlyListedAndLoadsDefaultsNextTime) {
  TForm1& f = Start();
  f.SaveProfileCB.SetChecked(false);
  dialogs.AnswerInput("neu");
  f.NewSiteButClick();
  EXPECT_EQ(f.SiteCB.Text(), "NEU");
  EXPECT_FALSE(Ini().SectionExists("Profiles"));
  EXPECT_FALSE(Ini().SectionExists("NEU"));
  f.HostNameEdit.SetText("never.saved.example.org");
  Stop();
  EXPECT_EQ(Ini().ReadString("Profiles", "Name0", ""), "NEU");
  EXPECT_FALSE(Ini().SectionExists("NEU"));
  TForm1& g = Start();
  EXPECT_EQ(g.SiteCB.Text(), "NEU");
  EXPECT_EQ(g.HostNameEdit.Text(), "");
  EXPECT_EQ(g.PortEdit.Text(), "21");
}

// A user pick loads the chosen profile (B's AutoDir=0 unticks the box) and drops the edited host
// without writing anything.
TEST_F(TMainWindowTest, SwitchingProfilesLoadsWithoutSavingTheShownOne) {
  WriteIni("[Profiles]\nName0=A\nName1=B\n[A]\nHostName=" + Scrambled("a.example.org") +
           "\n[B]\nHostName=" + Scrambled("b.example.org") + "\nAutoDir=0\n");
  TForm1& f = Start();
  const std::string before = ReadIni();
  f.HostNameEdit.SetText("changed.example.org");
  f.SiteCB.UserSelect(1);
  EXPECT_EQ(f.HostNameEdit.Text(), "b.example.org");
  EXPECT_FALSE(f.AutoDirCB.Checked());
  f.SiteCB.UserSelect(0);
  EXPECT_EQ(f.HostNameEdit.Text(), "a.example.org");
  EXPECT_EQ(ReadIni(), before);
  // Code that fills the list does not count as a change.
  f.SiteCB.SetItemIndex(1);
  EXPECT_EQ(f.HostNameEdit.Text(), "a.example.org");
}

// The new name is uppercased to NEW and only listed, because saving is off.
TEST_F(TMainWindowTest, PortThatIsNoNumberStopsTheSaveAfterTheScrambledValues) {
  WriteIni("[Profiles]\nName0=OLD\n[Profile]\nLastUsed=0\n[OLD]\nPort=21\n");
  TForm1& f = Start();
  dialogs.AnswerInput("new");
  f.SaveProfileCB.SetChecked(false);
  f.NewSiteButClick();
  f.HostNameEdit.SetText("n.example.org");
  f.PortEdit.SetText("2x1");
  // UpdateProfile writes the list entry and the scrambled text values, then stops at the port: the
  // handler fails, one error message quotes '2x1', Port, ForceLower and AutoDir stay unwritten and
  // LastUsed stays 0.
  EXPECT_FALSE(RunHandler(dialogs, [&] { f.UpdateProfile(); }));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("'2x1'"), std::string::npos) << dialogs.messages[0].text;
  EXPECT_EQ(dialogs.messages[0].kind, TMsgKind::mkError);
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("Profiles", "Name1", ""), "NEW");
  for (const char* key : {"HostName", "InitialLocalDir", "InitialDir", "UserName", "Password"})
    EXPECT_TRUE(ini.ValueExists("NEW", key)) << key;
  for (const char* key : {"Port", "ForceLower", "AutoDir"}) EXPECT_FALSE(ini.ValueExists("NEW", key)) << key;
  EXPECT_EQ(ini.ReadString("Profile", "LastUsed", ""), "0");
  // The window goes on working.
  f.PortEdit.SetText("21");
  // With a numeric port the same save succeeds and LastUsed moves to NEW's index 1.
  EXPECT_TRUE(RunHandler(dialogs, [&] { f.UpdateProfile(); }));
  EXPECT_EQ(ini.ReadString("Profile", "LastUsed", ""), "1");
}

// A name typed into the site box is used as it is, without a prompt and without uppercasing;
// adding it to the list lets the write-back at Stop name it as Name0.
TEST_F(TMainWindowTest, TypedProfileNameJoinsTheListSoTheEndStillNamesIt) {
  TForm1& f = Start();
  f.SiteCB.UserSetText("Privat");
  f.UpdateProfile();
  EXPECT_TRUE(dialogs.inputs.empty());
  EXPECT_EQ(f.SiteCB.Items(), std::vector<std::string>{"Privat"});
  EXPECT_TRUE(Ini().SectionExists("Privat"));
  Stop();
  EXPECT_EQ(Ini().ReadString("Profiles", "Name0", ""), "Privat");
}

// The tray's exit closes without quitting the FTP session; the exit button quits only while
// ftp_connected returns true, and both paths call OnClose.
TEST_F(TMainWindowTest, ExitQuitsAConnectedSessionTrayExitDoesNot) {
  TForm1& f = Start();
  int quits = 0, closes = 0;
  bool connected = true;
  TForm1Doors doors;
  doors.ftp_connected = [&] { return connected; };
  doors.ftp_quit = [&] { ++quits; };
  f.Wire(doors);
  f.OnClose = [&] { ++closes; };
  f.TrayExitClick();
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(closes, 1);
  f.ExitButClick();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(closes, 2);
  connected = false;
  f.ExitButClick();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(f.Closed());
  EXPECT_FALSE(f.Window.Showing());
}

// Applied counts how often HideForm is applied: TrayShowClick and ApplicationMinimize apply it on
// every call, while SetHideForm with an unchanged value does not.
TEST_F(TMainWindowTest, MinimiseHidesForTheTrayAndShowBringsTheWindowBack) {
  TForm1& f = Start();
  f.Window.SetShowing(true);
  // "Programm Zeigen" shows the window and applies HideForm again: the task-bar
  // entry stays hidden, also when the program was not started minimised.
  int applied = f.ASTrayIcon1.Applied();
  f.TrayShowClick();
  EXPECT_TRUE(f.ASTrayIcon1.HideForm());
  EXPECT_EQ(f.ASTrayIcon1.Applied(), applied + 1);
  applied = f.ASTrayIcon1.Applied();
  f.ApplicationMinimize();
  EXPECT_TRUE(f.Window.Minimized());
  EXPECT_TRUE(f.ASTrayIcon1.HideForm());
  EXPECT_EQ(f.ASTrayIcon1.Applied(), applied + 1);
  f.ApplicationMinimize();  // applied again even though the value stays
  EXPECT_EQ(f.ASTrayIcon1.Applied(), applied + 2);
  f.ASTrayIcon1.SetHideForm(true);  // same value: nothing
  EXPECT_EQ(f.ASTrayIcon1.Applied(), applied + 2);
  f.TrayShowClick();
  EXPECT_FALSE(f.Window.Minimized());
  EXPECT_TRUE(f.Window.Showing());
  EXPECT_TRUE(f.ASTrayIcon1.HideForm());
  EXPECT_EQ(f.ASTrayIcon1.Applied(), applied + 3);
}

// The memo holds up to 800 lines; the 801st Add empties it completely, the new line included, and
// adding then starts over from one line.
TEST_F(TMainWindowTest, StatusMemoIsEmptiedWhenItPasses800Lines) {
  TForm1& f = Start();
  for (int i = 0; i < 800; ++i) f.Memo1.Add("line " + std::to_string(i));
  EXPECT_EQ(f.Memo1.Count(), 800);
  f.Memo1.Add("line 800");
  EXPECT_EQ(f.Memo1.Count(), 0);
  f.Memo1.Add("again");
  EXPECT_EQ(f.Memo1.Lines(), std::vector<std::string>{"again"});
}

// Stop deletes every listed view copy; the missing file in the middle is skipped without a message
// and does not stop the third deletion.
TEST_F(TMainWindowTest, DestroyDeletesViewCopiesAndSkipsMissingOnes) {
  TForm1& f = Start();
  sandbox.Write("tmp/view1.txt", "x");
  sandbox.Write("tmp/view2.txt", "y");
  f.dellist.Add(sandbox.File("tmp/view1.txt"));
  f.dellist.Add(sandbox.File("tmp/missing.txt"));
  f.dellist.Add(sandbox.File("tmp/view2.txt"));
  Stop();
  EXPECT_NE(::access(sandbox.File("tmp/view1.txt").c_str(), F_OK), 0);
  EXPECT_NE(::access(sandbox.File("tmp/view2.txt").c_str(), F_OK), 0);
  EXPECT_TRUE(dialogs.messages.empty());
}

// The placement goes to TALVC.INI in the config folder; NormPos holds left, top, right and bottom,
// so 120 plus 455 gives 575 and 80 plus 419 gives 499.
TEST_F(TMainWindowTest, WindowPlacementIsKeptBesideTheSettings) {
  TForm1& f = Start();
  EXPECT_FALSE(f.Placement().valid);
  f.Placement() = {true, 120, 80, 455, 419};
  Stop();
  TIniFile placement(ConfigDir() + "/TALVC.INI");
  EXPECT_EQ(placement.ReadString("Optionen", "NormPos", ""), "120,80,575,499");
  for (const char* key : {"Flags", "ShowCmd", "PixelsPerInch", "MinMaxPos"})
    EXPECT_TRUE(placement.ValueExists("Optionen", key)) << key;
  TForm1& g = Start();
  EXPECT_TRUE(g.Placement().valid);
  EXPECT_EQ(g.Placement().left, 120);
  EXPECT_EQ(g.Placement().top, 80);
  form.reset();
  // Non-numbers, too few fields, a right or bottom edge before the left or top edge, and trailing
  // characters each make the stored placement invalid.
  for (const char* junk : {"junk", "1,2,3", "10,10,5,5", "1,2,3,4x"}) {
    placement.WriteString("Optionen", "NormPos", junk);
    EXPECT_FALSE(Start().Placement().valid) << junk;
    form.reset();
  }
}

// The unclosed "[Profiles" header keeps Name0=LOST out of any profile list, and the NUL byte, the
// "\xff=" line and 1 MiB of filler do not stop the well-formed [Einstellungen] mini=1 from
// loading.
TEST_F(TMainWindowTest, DamagedSettingsFileStartsWithDefaults) {
  std::string junk = RandomBytes(4096, 7);
  junk += "\n[Profiles\nName0=LOST\n";
  junk += std::string(1, '\0') + "\xff=\n[Einstellungen]\nmini=1\n" + std::string(1 << 20, 'x');
  WriteIni(junk);
  TForm1& f = Start();
  EXPECT_TRUE(f.SiteCB.Items().empty());
  EXPECT_TRUE(f.mini.Checked());
  EXPECT_EQ(f.PortEdit.Text(), "21");
  Stop();
}

// The start reports one message naming talvclient.ini and uses defaults; the failed save adds a
// second message, and Stop leaves the folder's content untouched.
TEST_F(TMainWindowTest, UnreadableSettingsAreReportedAndNotOverwritten) {
  // A folder where the file should be: it cannot be read (not even by root).
  TFolders::MakeFolders(IniPath());
  sandbox.Write("config/talvclient.ini/keep", "Name0=KEEP\n");
  TForm1& f = Start();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("talvclient.ini"), std::string::npos);
  EXPECT_TRUE(f.SiteCB.Items().empty());
  EXPECT_EQ(f.PortEdit.Text(), "21");
  // Saving a profile fails with a message and the program goes on.
  dialogs.AnswerInput("x");
  EXPECT_FALSE(RunHandler(dialogs, [&] { f.NewSiteButClick(); }));
  EXPECT_EQ(dialogs.messages.size(), 2u);
  Stop();
  EXPECT_EQ(sandbox.Read("config/talvclient.ini/keep"), "Name0=KEEP\n");
}

// The failed profile save shows at least one message, and the write-back at Stop adds at least one
// more, while the plain file keeps its content.
TEST_F(TMainWindowTest, SettingsThatCannotBeWrittenAreReportedAtTheEnd) {
  // The config "folder" is a plain file: nothing can be written below it.
  sandbox.Write("config", "not a folder");
  TForm1& f = Start();
  EXPECT_EQ(f.PortEdit.Text(), "21");
  f.SiteCB.UserSetText("X");
  EXPECT_FALSE(RunHandler(dialogs, [&] { f.UpdateProfile(); }));
  size_t shown = dialogs.messages.size();
  EXPECT_GE(shown, 1u);
  Stop();
  EXPECT_GT(dialogs.messages.size(), shown);
  EXPECT_EQ(sandbox.Read("config"), "not a folder");
}

// This run has no profiles of its own, and the test expects the write-back at Stop to keep the
// Name0 written by another writer during the run.
TEST_F(TMainWindowTest, AProfileListThatAppearsDuringARunWithoutProfilesIsKept) {
  TForm1& f = Start();
  (void)f;
  Ini().WriteString("Profiles", "Name0", "OTHER");
  Stop();
  EXPECT_EQ(Ini().ReadString("Profiles", "Name0", ""), "OTHER");
}

// Names are read from Name0 upward in file order, unsorted; the missing Name2 ends the list, so
// Name3=GAP is never read.
TEST_F(TMainWindowTest, PollingAccountNamesAreReadInFileOrder) {
  WriteIni("[POLLINGACCOUNTS]\nName0=B-KONTO\nName1=A-KONTO\nName3=GAP\n");
  std::vector<std::string> loaded;
  // The form is built by hand rather than with Start so that the door is wired before FormCreate
  // loads the names and passes them to load_polling_accounts.
  form = std::make_unique<TForm1>(loop, dialogs, clock, Folders(), "talvclient", optionen, logo, info);
  TForm1Doors doors;
  doors.load_polling_accounts = [&](const std::vector<std::string>& names) { loaded = names; };
  form->Wire(doors);
  form->FormCreate();
  EXPECT_EQ(form->polllist.Items(), (std::vector<std::string>{"B-KONTO", "A-KONTO"}));
  EXPECT_EQ(loaded, form->polllist.Items());
}

}  // namespace
}  // namespace talvik::test
