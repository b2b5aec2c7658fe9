// Report mails through the real mail window and python3-aiosmtpd, the mail server
// down, and the headless program talvpoll against pyftpdlib and aiosmtpd with no
// display set.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "crypto/scramble.h"
#include "mail/smtp_test_form.h"
#include "platform/clock.h"
#include "polling/poll_cycle.h"
#include "support/ftp_servers.h"
#include "support/test_util.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;

// The peer scripts are found under the source tree, so the tests run from any build folder.
const std::string kPeers = std::string(TALVIK_SOURCE_DIR) + "/tests/mail/peers";

// A missing or unreadable file gives an empty string; the sink's start-up loop reads that as "port
// not written yet".
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Account values are stored scrambled, so the tests write them in the form the loader reads back.
std::string Scr(const std::string& v) {
  return TPollingAccounts::ScrambledForm(v);
}

// The aiosmtpd sink of the mail tests, on a free loopback port.
class TSmtpSink {
 public:
  // Starts the script with the port file and the mail folder as arguments, then waits up to 200 ×
  // 50 ms = 10 s for it to write its port. If the child exits first, or no port appears, the
  // sink's log goes into the exception text.
  explicit TSmtpSink(const test::TSandbox& box) : box_(box) {
    TFolders::MakeFolders(box_.File("mail"));
    proc_ = std::make_unique<test::TChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kPeers + "/smtp_sink.py", box_.File("port"),
                                 box_.File("mail")},
        box_.File("sink.log"));
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      const std::string text = ReadAll(box_.File("port"));
      // Text that is not a number gives 0, so the loop keeps waiting.
      if (!text.empty()) port_ = std::atoi(text.c_str());
      // Checked after the read, so a port written just before the child exits is still taken.
      if (!proc_->Running()) break;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port_ == 0)
      throw std::runtime_error("python3-aiosmtpd sink did not start: " + ReadAll(box_.File("sink.log")));
  }
  int Port() const { return port_; }
  // Messages are the files msg1.eml, msg2.eml and so on in the mail folder, counted from 1; a
  // missing one reads as empty.
  std::string Message(int n) const { return ReadAll(box_.File("mail/msg" + std::to_string(n) + ".eml")); }
  bool HasMessage(int n) const { return fs::exists(box_.File("mail/msg" + std::to_string(n) + ".eml")); }

 private:
  // Held by reference, so the sandbox must outlive the sink; in these tests it is the fixture
  // member.
  const test::TSandbox& box_;
  std::unique_ptr<test::TChildProcess> proc_;
  int port_ = 0;
};

// Keeps every log line in memory, so failed assertions can print them and each later poll can
// start from an empty list.
class TLines : public TLogSink {
 public:
  void WriteLog(const std::string& msg) override { lines.push_back(msg); }
  std::vector<std::string> lines;
};

// The settings file of a whole program: one account on "out", the station, the
// mail settings, the log switch.
std::string SettingsText(const std::string& folder, int ftp_port, const std::string& user,
                         const std::string& pass, int smtp_port) {
  // The [Einstellungen] and [Data] values are plain, except gemeindename. The account values are
  // scrambled. [Data] points the mail at the loopback sink's port. Automail=1 with Emailto makes a
  // poll send its report to that address.
  return "[Einstellungen]\nlog=1\ngemeindename=" + Scr("Musterdorf") +
         "\n[Data]\nHostName=127.0.0.1\nPort=" + std::to_string(smtp_port) +
         "\nFrom=poll@example.org\nSignOn=poller.example\n[POLLINGACCOUNTS]\nName0=Filiale\n[Filiale]"
         "\nOrdner=" +
         Scr(folder) + "\nIntervall=1\nServer=" + Scr("127.0.0.1") + "\nUser=" + Scr(user) +
         "\nPass=" + Scr(pass) + "\nPort=" + Scr(std::to_string(ftp_port)) +
         "\nAutomail=1\nEmailto=" + Scr("chef@example.org") + "\nMode=1\n";
}

// One file at the top and one in a subfolder, so a poll must create the remote folder s and send
// both files.
class PollMailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.Write("out/a.txt", "alpha");
    box.Write("out/s/b.txt", "beta");
  }
  std::string Config() const { return box.File("config"); }
  test::TSandbox box;
};

// First poll: the report goes through the mail form. Second and third polls: the form points at a
// port where nothing listens.
TEST_F(PollMailTest, ReportThroughTheMailWindowAndMailServerDown) {
  test::TFtpServer srv(test::TFtpServerKind::Pyftpdlib);
  srv.Start();
  TSmtpSink sink(box);
  // All four folders lie inside the sandbox, so nothing outside it is read or written.
  TFolders folders(box.File("config"), box.File("data"), box.File("tmp"), box.File("home"));
  TFolders::MakeFolders(folders.Config());
  box.Write("config/talvclient.ini",
            SettingsText(box.File("out"), srv.Port(), srv.User(), srv.Password(), sink.Port()));
  TIniFile ini("talvclient.ini", folders);
  TPollingAccounts accounts;
  accounts.Load(ini, TPollingAccounts::ReadNames(ini));

  TEventLoop loop;
  TSystemClock clock;
  TLines log;
  // The form is created and shown as the windowed program would do it. Its log callback feeds the
  // same TLines, so send failures appear next to the poll lines.
  TSmtpTestForm mailform(loop, folders, "talvclient", log, [&log](const std::string& l) { log.WriteLog(l); });
  mailform.FormCreate();
  mailform.FormShow();
  TSecureFtpClient ftp(loop);
  ftp.Timeout = 10;
  TPollDoors doors;
  doors.log = [&log](const std::string& l) { log.WriteLog(l); };
  // Fills the form's fields and presses its send button, so the report takes the same path as a
  // mail sent by hand.
  doors.send_mail = [&](const std::string& to, const std::string& subject,
                        const std::vector<std::string>& lines) {
    mailform.ToEdit.SetText(to);
    mailform.SubjectEdit.SetText(subject);
    mailform.MsgMemo.SetLines(lines);
    mailform.RxSpeedButton1Click();
  };
  doors.station_name = [] { return std::string("Musterdorf"); };
  TPollCycle cycle(loop, ftp, accounts, clock, doors);
  // The assertion right after this call needs the message to be in the sink as soon as PollAccount
  // returns.
  cycle.PollAccount(0);
  ASSERT_TRUE(sink.HasMessage(1)) << ::testing::PrintToString(log.lines);
  const std::string mail = sink.Message(1);
  EXPECT_NE(mail.find("Subject: Pollingmeldung von Musterdorf"), std::string::npos) << mail;
  // Each file name and the folder name s stand on their own CRLF-ended line of the report.
  for (const char* l : {TPollCycle::kMailFirstLine, "ABSENDER : Musterdorf", "\r\na.txt\r\n", "\r\ns\r\n",
                        "\r\nb.txt\r\n", "SENDEDATUM: "})
    EXPECT_NE(mail.find(l), std::string::npos) << l << "\n" << mail;
  EXPECT_EQ(srv.ReadFile("s/b.txt"), "beta");
  // The sent subfolder is removed locally too, not only its file.
  EXPECT_FALSE(fs::exists(box.File("out/s")));

  // The mail server is gone: the failure is logged, the next poll runs all the same.
  mailform.PortEdit.SetText(std::to_string(test::FreeTcpPort()));
  box.Write("out/c.txt", "gamma");
  log.lines.clear();
  cycle.PollAccount(0);
  EXPECT_EQ(srv.ReadFile("c.txt"), "gamma");
  EXPECT_FALSE(fs::exists(box.File("out/c.txt")));
  // Neither the form nor the cycle may stay marked as busy after the failed send, or the third
  // poll could not run.
  EXPECT_FALSE(mailform.Sending());
  EXPECT_FALSE(cycle.Busy());
  box.Write("out/d.txt", "delta");
  cycle.PollAccount(0);
  EXPECT_EQ(srv.ReadFile("d.txt"), "delta");
  // The failed sends left nothing at the sink.
  EXPECT_FALSE(sink.HasMessage(2));
}

// Runs the built talvpoll binary through a shell, with the display variables unset and the config,
// data and home folders inside the sandbox.
class HeadlessTest : public PollMailTest {
 protected:
  std::string Env() const {
    // The trailing space lets the program path follow directly.
    return "env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME=" + box.File("xdgconfig") +
           " XDG_DATA_HOME=" + box.File("xdgdata") + " HOME=" + box.File("home") + " ";
  }
  // The test expects the headless program to read its settings from $XDG_CONFIG_HOME/talvik.
  void WriteSettings(const std::string& text) const { box.Write("xdgconfig/talvik/talvclient.ini", text); }
};

TEST_F(HeadlessTest, OnePollWithoutDisplay) {
  test::TFtpServer srv(test::TFtpServerKind::Pyftpdlib);
  srv.Start();
  TSmtpSink sink(box);
  WriteSettings(SettingsText(box.File("out"), srv.Port(), srv.User(), srv.Password(), sink.Port()));
  std::string out;
  // --once makes one poll and then exits; 2>&1 puts the stderr lines into out as well.
  const int rc = test::RunCommand(Env() + TALVPOLL + " --once 2>&1", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("put " + box.File("out") + "/a.txt /a.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("mkdir /s"), std::string::npos) << out;
  // The FTP password must not appear anywhere in the output.
  EXPECT_EQ(out.find(srv.Password()), std::string::npos) << out;
  EXPECT_EQ(srv.ReadFile("a.txt"), "alpha");
  EXPECT_EQ(srv.ReadFile("s/b.txt"), "beta");
  EXPECT_FALSE(fs::exists(box.File("out/a.txt")));
  // Only the files leave: the top folder itself stays.
  EXPECT_TRUE(fs::is_directory(box.File("out")));
  ASSERT_TRUE(sink.HasMessage(1)) << out;
  EXPECT_NE(sink.Message(1).find("Pollingmeldung von Musterdorf"), std::string::npos);
  // The same log file as the windowed program: the daily file in the data folder.
  std::string logtext;
  // Every file whose name ends in Log.TXT is read, so the check does not depend on today's date.
  for (const auto& e : fs::directory_iterator(box.File("xdgdata/talvik")))
    if (e.path().string().ends_with("Log.TXT")) logtext += ReadAll(e.path());
  EXPECT_NE(logtext.find("put " + box.File("out") + "/s/b.txt /s/b.txt"), std::string::npos) << logtext;
}

TEST_F(HeadlessTest, EndsOnSigterm) {
  // Ports 1 and the made-up credentials name no running servers; the poll must not even try them
  // before SIGTERM.
  WriteSettings(SettingsText(box.File("out"), 1, "u", "p", 1));
  // env replaces itself with talvpoll, so proc.Pid() is talvpoll's own process and the signal
  // below reaches it.
  test::TChildProcess proc({"/usr/bin/env", "-u", "DISPLAY", "XDG_CONFIG_HOME=" + box.File("xdgconfig"),
                            "XDG_DATA_HOME=" + box.File("xdgdata"), "HOME=" + box.File("home"), TALVPOLL},
                           box.File("headless.log"));
  // Waits up to 10 s for "Polling-Konten" in the log, the sign that the accounts are loaded and
  // the program is running.
  for (int i = 0; i < 200 && ReadAll(box.File("headless.log")).find("Polling-Konten") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(proc.Running()) << ReadAll(box.File("headless.log"));
  ASSERT_EQ(kill(proc.Pid(), SIGTERM), 0);
  for (int i = 0; i < 200 && proc.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(proc.Running());
  // The farewell line shows the program left through its own shutdown path and was not simply
  // killed.
  EXPECT_NE(ReadAll(box.File("headless.log")).find("talvpoll: beendet"), std::string::npos);
  EXPECT_TRUE(fs::exists(box.File("out/a.txt")));  // nothing was due yet, nothing lost
}

}  // namespace
}  // namespace talvik
