// The poll cycle: tick arithmetic with the yearly reset, remote names, and whole
// polls against real FTP servers (pyftpdlib, vsftpd) and a refusing scripted
// peer: order of commands, log lines, Mode 1 deletion, the report mail, faults.
#include "polling/poll_cycle.h"
#include "polling/polling_switch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/scramble.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;

// Fixed values keep the mail's date line and the tick arithmetic the same on every run.
class TFakeClock : public TClock {
 public:
  std::time_t Now() const override { return 1'765'000'000; }
  std::string ShortDate(std::time_t) const override { return "05.12.2026"; }
  std::string LongTime(std::time_t) const override { return "16:48:03"; }
  int ZoneBiasMinutes(std::time_t) const override { return -60; }
  int64_t TickMs() const override { return 0; }
};

struct TMail {
  std::string to, subject;
  std::vector<std::string> lines;
};

// Scrambles a value the way the accounts are stored in the INI file.
std::string Scr(const std::string& v) {
  return TPollingAccounts::ScrambledForm(v);
}

// One account on a sandbox folder "out", and a cycle with recording doors.
class PollFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(Folder()); }
  std::string Folder() const { return box.File("out"); }

  // Writes one account "Filiale" under [POLLINGACCOUNTS] and loads it. Interval, Automail and Mode
  // are stored in plain form; every other value is scrambled.
  void MakeAccount(const std::string& folder, const std::string& port, const std::string& user,
                   const std::string& pass, int mode, int interval = 1, int automail = 1) {
    box.Write("talvclient.ini",
              "[POLLINGACCOUNTS]\nName0=Filiale\n[Filiale]\nOrdner=" + Scr(folder) + "\nIntervall=" +
                  std::to_string(interval) + "\nServer=" + Scr("127.0.0.1") + "\nUser=" + Scr(user) +
                  "\nPass=" + Scr(pass) + "\nPort=" + Scr(port) + "\nAutomail=" + std::to_string(automail) +
                  "\nEmailto=" + Scr("chef@example.org") + "\nMode=" + std::to_string(mode) + "\n");
    TIniFile ini(box.File("talvclient.ini"));
    accounts.Load(ini, TPollingAccounts::ReadNames(ini));
  }
  // The log door also calls on_log, so a test can act at a chosen log line; a test hooks this to
  // grow files, throw, or send ticks while the upload runs.
  void MakeCycle() {
    client.Timeout = 10;
    TPollDoors d;
    d.log = [this](const std::string& l) {
      log.push_back(l);
      if (on_log) on_log(l);
    };
    d.send_mail = [this](const std::string& to, const std::string& subject,
                         const std::vector<std::string>& l) {
      mails.push_back({to, subject, l});
    };
    d.station_name = [] { return std::string("Musterdorf"); };
    d.masked_password = [] { return std::string("******"); };
    cycle = std::make_unique<TPollCycle>(loop, client, accounts, clock, d);
  }
  // The commands the client sent, without the login.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.starts_with("> ") && !l.starts_with("> USER") && !l.starts_with("> PASS") &&
          !l.starts_with("> PASV") && !l.starts_with("> PORT"))
        out.push_back(l.substr(2));
    return out;
  }
  bool Has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }

  test::TSandbox box;
  TEventLoop loop;
  TSecureFtpClient client{loop};
  TPollingAccounts accounts;
  TFakeClock clock;
  std::unique_ptr<TPollCycle> cycle;
  std::vector<std::string> log;
  std::vector<TMail> mails;
  std::function<void(const std::string&)> on_log;
};

TEST(PollTicks, DueMinutesAndYearlyReset) {
  struct TCase {
    int32_t interval;
    std::vector<int32_t> due, not_due;
  };
  // A minute is due when it is a multiple of the interval's absolute value: -15 acts like 15, and
  // 0 is never due.
  const std::vector<TCase> cases = {
      {1, {1, 2, 3, 60}, {}},           {2, {2, 4, 120}, {1, 3, 119}}, {15, {15, 30, 45}, {1, 14, 16}},
      {-15, {15, 30, 45}, {1, 14, 16}}, {-1, {1, 2, 7}, {}},           {0, {}, {1, 2, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    for (int32_t m : c.due) EXPECT_TRUE(TPollCycle::Due(m, c.interval)) << m;
    for (int32_t m : c.not_due) EXPECT_FALSE(TPollCycle::Due(m, c.interval)) << m;
  }
}

class PollTickFixture : public PollFixture {};

TEST_F(PollTickFixture, PollsEverySixtiethTickAndResetsAfterAYear) {
  // An empty folder: a due poll searches it and makes no connection.
  MakeAccount(Folder(), "1", "u", "p", 0, 2);
  MakeCycle();
  int searches = 0;
  cycle->FindFile1.BeforeExecute = [&](TFindFile&) { ++searches; };
  std::vector<std::pair<int32_t, int32_t>> shown;
  // 240 ticks at 60 per minute make minutes 1 to 4, with polls due at minutes 2 and 4; the next
  // due minute after that is 6.
  for (int t = 0; t < 240; ++t) cycle->deftimerTimer();
  EXPECT_EQ(cycle->TickCount(), 240);
  EXPECT_EQ(cycle->MinuteCount(), 4);
  EXPECT_EQ(searches, 2);  // minutes 2 and 4
  EXPECT_EQ(cycle->NextDueMinute(0), 6);
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(mails.empty());

  // The tick that makes minute 525,600 sets both counters back to 0.
  cycle->SetCounters(525600 * 60 - 1, 525599);
  cycle->deftimerTimer();
  EXPECT_EQ(cycle->TickCount(), 0);
  EXPECT_EQ(cycle->MinuteCount(), 0);
  EXPECT_EQ(searches, 3);  // minute 525,600 is even, so due before the reset
  cycle->deftimerTimer();
  EXPECT_EQ(cycle->TickCount(), 1);
}

TEST(PollNames, RemoteNameWithAndWithoutSlashes) {
  struct TCase {
    std::string base, folder, entry, want;
  };
  // The entry's path below the folder is appended to the base, with exactly one slash between,
  // whether or not either one ends in a slash.
  const std::vector<TCase> cases = {
      {"/", "/x/out", "/x/out/a.txt", "/a.txt"},
      {"/", "/x/out/", "/x/out/s/b.txt", "/s/b.txt"},
      {"/home/polly", "/x/out/", "/x/out/s", "/home/polly/s"},
      {"/home/polly/", "/x/out", "/x/out/s/b.txt", "/home/polly/s/b.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(TPollCycle::RemoteName(c.base, c.folder, c.entry), c.want) << c.entry;
  EXPECT_EQ(TPollCycle::LastComponent("/x/out/s/b.txt"), "b.txt");
}

struct TServerCase {
  test::TFtpServerKind kind;
  bool slash;
  int mode;
};

class PollServerTest : public PollFixture, public ::testing::WithParamInterface<TServerCase> {};

TEST_P(PollServerTest, SendsFoldersThenFilesAndMails) {
  const TServerCase c = GetParam();
  test::TFtpServer srv(c.kind);
  srv.Start();
  box.Write("out/a.txt", "alpha content\n");
  box.Write("out/s/b.txt", std::string(100000, 'b'));
  MakeAccount(Folder() + (c.slash ? "/" : ""), std::to_string(srv.Port()), srv.User(), srv.Password(),
              c.mode);
  MakeCycle();
  cycle->PollAccount(0);

  // The base folder of the login, as the server names it.
  std::string base = srv.Kind() == test::TFtpServerKind::Pyftpdlib ? "" : srv.Root();
  std::vector<std::string> want = {"PWD", "TYPE I", "PWD", "MKD " + base + "/s"};
  std::vector<std::string> cmds = Commands();
  // STORs in list order, then QUIT.
  std::vector<std::string> stors;
  for (const auto& l : cmds)
    if (l.starts_with("STOR ")) stors.push_back(l);
  ASSERT_GE(cmds.size(), 4u) << ::testing::PrintToString(log);
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4), want) << ::testing::PrintToString(cmds);
  EXPECT_EQ(stors, (std::vector<std::string>{"STOR " + base + "/a.txt", "STOR " + base + "/s/b.txt"}));
  EXPECT_EQ(cmds.back(), "QUIT");
  EXPECT_TRUE(Has("mkdir " + base + "/s"));
  EXPECT_TRUE(Has("put " + Folder() + "/a.txt " + base + "/a.txt"));
  EXPECT_TRUE(Has("put " + Folder() + "/s/b.txt " + base + "/s/b.txt"));
  // The password shows only in masked form, and the real one appears in no log line.
  EXPECT_TRUE(Has("> PASS ******"));
  for (const auto& l : log) EXPECT_EQ(l.find(srv.Password()), std::string::npos) << l;

  EXPECT_EQ(srv.ReadFile("a.txt"), "alpha content\n");
  EXPECT_EQ(srv.ReadFile("s/b.txt"), std::string(100000, 'b'));

  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "chef@example.org");
  EXPECT_EQ(mails[0].subject, "Pollingmeldung von Musterdorf");
  // The entries in the search order: the folder's own two in enumeration order, then "b.txt".
  std::vector<std::string> lines = mails[0].lines;
  ASSERT_EQ(lines.size(), 9u);
  // Puts "a.txt" before "s", since the two top-level entries arrive in enumeration order.
  if (lines[6] == "s") std::swap(lines[6], lines[7]);
  EXPECT_EQ(lines, (std::vector<std::string>{TPollCycle::kMailFirstLine, " ",
                                             "SENDEDATUM: 05.12.2026 16:48:03", "ABSENDER : Musterdorf",
                                             "Gesendete Dateien: ", " ", "a.txt", "s", "b.txt"}));

  // Mode 1 deletes what was sent, but the polled folder itself stays.
  EXPECT_EQ(fs::exists(Folder() + "/a.txt"), c.mode != 1);
  EXPECT_EQ(fs::exists(Folder() + "/s"), c.mode != 1);
  EXPECT_TRUE(fs::is_directory(Folder()));
}

INSTANTIATE_TEST_SUITE_P(Servers, PollServerTest,
                         ::testing::Values(TServerCase{test::TFtpServerKind::Pyftpdlib, true, 0},
                                           TServerCase{test::TFtpServerKind::Pyftpdlib, false, 1},
                                           TServerCase{test::TFtpServerKind::Vsftpd, false, 1}));

TEST_F(PollFixture, EmptyOrMissingFolderMakesNoConnectionAndNoMail) {
  for (const std::string& folder : {Folder(), box.File("gibtsnicht")}) {
    log.clear();
    MakeAccount(folder, "1", "u", "p", 1);
    MakeCycle();
    cycle->PollAccount(0);
    EXPECT_TRUE(Commands().empty());
    EXPECT_TRUE(mails.empty());
  }
  EXPECT_TRUE(fs::is_directory(Folder()));
}

TEST_F(PollFixture, ServerDownDeletesNothingAndTheMailSaysSo) {
  box.Write("out/a.txt", "a");
  box.Write("out/s/b.txt", "b");
  // A port that was free a moment ago: nothing listens there.
  MakeAccount(Folder(), "1", "u", "p", 1);
  MakeCycle();
  cycle->PollAccount(0);
  EXPECT_TRUE(fs::exists(Folder() + "/a.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/s/b.txt"));
  ASSERT_EQ(mails.size(), 1u);
  const auto& l = mails[0].lines;
  // Entries that were not sent are listed after this line of the mail.
  auto it = std::find(l.begin(), l.end(), "Nicht gesendet: ");
  ASSERT_NE(it, l.end()) << ::testing::PrintToString(l);
  EXPECT_NE(std::find(it, l.end(), "a.txt"), l.end());
  EXPECT_NE(std::find(it, l.end(), "b.txt"), l.end());
  // After the failure the cycle is no longer busy.
  EXPECT_FALSE(cycle->Busy());
}

TEST_F(PollFixture, RefusedGrowingAndOddFilesAreKeptTheOthersDeleted) {
  test::TFtpServer srv(test::TFtpServerKind::Pyftpdlib);
  srv.Start();
  box.Write("out/ok.txt", "fine");
  box.Write("out/grows.txt", std::string(200000, 'g'));
  box.Write("out/secret.txt", "no read");
  chmod(box.File("out/secret.txt").c_str(), 0);
  box.Write(
      "out/Gr\xC3\xBC\xC3\x9F"
      "e.txt",
      "umlaut");
  box.Write("out/bad\r\nname.txt", "crlf");
  // A folder on the server where a file must go: the STOR of "s" is refused.
  box.Write("out/blocked", "the server holds a folder of this name");
  fs::create_directories(srv.Root() + "/blocked");
  // A link back to the polled folder; it is neither followed nor deleted.
  fs::create_directory_symlink(Folder(), Folder() + "/loop");
  MakeAccount(Folder(), std::to_string(srv.Port()), srv.User(), srv.Password(), 1);
  MakeCycle();
  bool grown = false;
  // On the first put of grows.txt, four bytes are appended, so the file no longer matches what was
  // sent.
  on_log = [&](const std::string& l) {
    if (!grown && l.starts_with("put ") && l.find("grows.txt") != std::string::npos) {
      grown = true;
      std::ofstream(Folder() + "/grows.txt", std::ios::app) << "more";
    }
  };
  cycle->PollAccount(0);
  // Root can read a file of mode 0 anyway, so secret.txt is then sent and deleted.
  const bool root = geteuid() == 0;  // root reads a file of mode 0 all the same
  EXPECT_FALSE(fs::exists(Folder() + "/ok.txt"));
  EXPECT_FALSE(fs::exists(Folder() + "/Gr\xC3\xBC\xC3\x9F"
                                     "e.txt"));
  // A file with a non-ASCII name is sent and deleted like any other.
  EXPECT_EQ(srv.ReadFile("Gr\xC3\xBC\xC3\x9F"
                         "e.txt"),
            "umlaut");
  EXPECT_TRUE(fs::exists(Folder() + "/grows.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/bad\r\nname.txt"));
  EXPECT_TRUE(fs::exists(Folder() + "/blocked"));
  EXPECT_EQ(fs::exists(Folder() + "/secret.txt"), !root);
  EXPECT_TRUE(fs::is_symlink(Folder() + "/loop"));
  ASSERT_EQ(mails.size(), 1u);
  const auto& l = mails[0].lines;
  auto it = std::find(l.begin(), l.end(), "Nicht gesendet: ");
  ASSERT_NE(it, l.end());
  for (const char* kept : {"grows.txt", "bad\r\nname.txt", "blocked"})
    EXPECT_NE(std::find(it, l.end(), kept), l.end()) << kept;
  EXPECT_EQ(std::find(it, l.end(), "ok.txt"), l.end());
}

TEST_F(PollFixture, ManyFilesAllSent) {
  test::TFtpServer srv(test::TFtpServerKind::Pyftpdlib);
  srv.Start();
  const int n = 2000;
  for (int i = 0; i < n; ++i) box.Write("out/f" + std::to_string(i), std::to_string(i));
  MakeAccount(Folder(), std::to_string(srv.Port()), srv.User(), srv.Password(), 1);
  MakeCycle();
  cycle->PollAccount(0);
  EXPECT_TRUE(cycle->Failed().empty());
  EXPECT_TRUE(fs::is_empty(Folder()));
  EXPECT_EQ(srv.ReadFile("f1999"), "1999");
  ASSERT_EQ(mails.size(), 1u);
  // Six header lines plus one line per sent file, with no section for failures.
  EXPECT_EQ(mails[0].lines.size(), 6u + n);
}

TEST_F(PollFixture, TenThousandFilesWithTheServerDownLoseNothing) {
  const int n = 10000;
  for (int i = 0; i < n; ++i) box.Write("out/f" + std::to_string(i), "x");
  MakeAccount(Folder(), "1", "u", "p", 1);
  MakeCycle();
  cycle->PollAccount(0);
  EXPECT_EQ(cycle->pflist().size(), size_t{n});
  EXPECT_EQ(cycle->Failed().size(), size_t{n});
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(Folder())) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, size_t{n});
  ASSERT_EQ(mails.size(), 1u);
  // All 10,000 entries are listed once as found and once more after three further lines that open
  // the list of unsent files.
  EXPECT_EQ(mails[0].lines.size(), 6u + n + 3u + n);
}

TEST_F(PollFixture, ALogDoorThatThrowsLeavesTheCycleUsable) {
  box.Write("out/a.txt", "a");
  MakeAccount(Folder(), "1", "u", "p", 1);
  MakeCycle();
  on_log = [](const std::string& l) {
    if (l.starts_with("put ")) throw std::runtime_error("log file cannot be written");
  };
  // The exception leaves PollAccount, yet Busy is cleared and the unsent file stays.
  EXPECT_THROW(cycle->PollAccount(0), std::runtime_error);
  EXPECT_FALSE(cycle->Busy());
  EXPECT_TRUE(fs::exists(Folder() + "/a.txt"));
  on_log = nullptr;
  // The next poll runs normally and sends its mail.
  cycle->PollAccount(0);
  EXPECT_EQ(mails.size(), 1u);
}

TEST_F(PollFixture, FolderThatIsAFileIsLoggedAndNothingHappens) {
  box.Write("plain", "x");
  MakeAccount(box.File("plain"), "1", "u", "p", 1);
  MakeCycle();
  cycle->PollAccount(0);
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(fs::exists(box.File("plain")));
  // A folder path that names a plain file gives a log line and no commands, and the file is left
  // alone.
  EXPECT_NE(
      std::find_if(log.begin(), log.end(),
                   [](const std::string& l) { return l.find("kein lesbarer Ordner") != std::string::npos; }),
      log.end());
}

TEST_F(PollFixture, TickDuringAPollStartsNoNestedPoll) {
  test::TFtpServer srv(test::TFtpServerKind::Pyftpdlib);
  srv.Start();
  box.Write("out/a.txt", "a");
  MakeAccount(Folder(), std::to_string(srv.Port()), srv.User(), srv.Password(), 0, 1);
  MakeCycle();
  int connects = 0;
  int nested_ticks = 0;
  on_log = [&](const std::string& l) {
    if (l.starts_with("> USER")) ++connects;
    // A whole minute of ticks arrives while the upload runs.
    if (l.starts_with("put ") && nested_ticks == 0)
      for (; nested_ticks < 60; ++nested_ticks) cycle->deftimerTimer();
  };
  // The next tick completes minute 1, which is due.
  cycle->SetCounters(59, 0);
  cycle->deftimerTimer();  // minute 1: due
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(cycle->MinuteCount(), 2);
  EXPECT_TRUE(Has("Polling: der vorige Durchlauf läuft noch; Minute 2 wird übersprungen"));
  EXPECT_FALSE(cycle->Busy());
  EXPECT_EQ(mails.size(), 1u);
}

}  // namespace
}  // namespace talvik

namespace talvik {
namespace {

TEST_F(PollFixture, SwitchIsStoredAndTheStatusNamesTheNextPoll) {
  MakeAccount(Folder(), "1", "u", "p", 0, 15);
  MakeCycle();
  TIniFile ini(box.File("talvclient.ini"));
  EXPECT_FALSE(ReadPollingSwitch(ini));
  EXPECT_EQ(PollingStatusText(*cycle, accounts), "Polling ist ausgeschaltet");
  ASSERT_TRUE(WritePollingSwitch(ini, true));
  // A fresh TIniFile reads the switch back from the file.
  EXPECT_TRUE(ReadPollingSwitch(TIniFile(box.File("talvclient.ini"))));
  // The accounts stay as they were: the switch lives in another section.
  TPollingAccounts again;
  again.Load(ini, TPollingAccounts::ReadNames(ini));
  EXPECT_EQ(again[0].IntervalMinutes, 15);

  cycle->SetEnabled(true);
  // With interval 15 at minute 14, the next poll is 1 minute away; at minute 15 it is the one at
  // 30, which is 15 minutes away.
  cycle->SetCounters(0, 14);
  EXPECT_EQ(PollingStatusText(*cycle, accounts), "Polling läuft; nächstes Polling: Filiale in 1 Min.");
  cycle->SetCounters(0, 15);
  EXPECT_EQ(PollingStatusText(*cycle, accounts), "Polling läuft; nächstes Polling: Filiale in 15 Min.");
  cycle->SetEnabled(false);
  ASSERT_TRUE(WritePollingSwitch(ini, false));
  EXPECT_FALSE(ReadPollingSwitch(ini));
}

}  // namespace
}  // namespace talvik
