// The mail window's state: its controls, its settings in the settings file, the send
// command with its steps and the lines it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "form_fixture.h"
#include "mail/smtp_test_form.h"
#include "support/smtp_script_peer.h"

namespace talvik::test {
namespace {

using namespace smtp;

using Strings = std::vector<std::string>;

TEST_F(TFormFixture, ControlsAndClientSettings) {
  TSmtpTestForm& f = Start();
  // The caption and size are fixed values of the form.
  EXPECT_EQ(f.Window.Caption(), "Quellmark  Email Client");
  EXPECT_EQ(TSmtpTestForm::kWidth, 560);
  EXPECT_EQ(TSmtpTestForm::kHeight, 367);
  const std::vector<std::pair<const TLabel*, std::string>> labels = {
      {&f.Label1, "SMTP Server"},
      {&f.Label4, "Port"},
      {&f.Label2, "Absender"},
      {&f.Label3, "An"},
      {&f.Subject, "Betreff:"},
      {&f.Label5, "Text der Nachricht:"},
      {&f.RxSpeedButton1, "Bestellung absenden"},
      {&f.RxSpeedButton2, "Abbrechen"}};
  // Each label's caption, and each control's hint below, is compared in a loop over (control,
  // text) pairs.
  for (const auto& [label, text] : labels) EXPECT_EQ(label->Caption(), text);
  const std::vector<std::pair<const TControl*, std::string>> hints = {
      {&f.HostEdit, "SMTP Server  IP  oder Adresse"},
      {&f.PortEdit, "Port  des Mailservers (sollte smtp sein)"},
      {&f.FromEdit, "Ihre Emailadresse"},
      {&f.ToEdit, "Empfänger"},
      {&f.SignOnEdit, "Signon message for the HELO command"},
      {&f.SubjectEdit, "Betreff der Mail"},
      {&f.MsgMemo, "Inhalt Ihrer Bestellung"}};
  for (const auto& [control, hint] : hints) EXPECT_EQ(control->Hint(), hint);
  // The HELO sign-on field exists but is hidden.
  EXPECT_FALSE(f.SignOnEdit.Visible());
  // These are the client defaults the window sets before any settings are read.
  EXPECT_EQ(f.SmtpClient.Port, "smtp");
  EXPECT_EQ(f.SmtpClient.CharSet, "utf-8");
  EXPECT_EQ(f.SmtpClient.ContentType, smtpPlainText);
  EXPECT_EQ(f.SmtpClient.Timeout, 15);
  EXPECT_FALSE(f.SmtpClient.MultiThreaded);
  EXPECT_EQ(f.IniFileName(), "talvclient.ini");
  // Start builds the window but does not show it.
  EXPECT_FALSE(f.Window.Showing());
}

TEST_F(TFormFixture, FirstShowReadsTheSettingsLaterShowsKeepTheFields) {
  WriteIni(
      "[Data]\nHostName=mail.example.org\nPort=2525\nFrom=anna@example.org\nTo=bert@example.org;carl@example."
      "org\n"
      "Subject=never read\nSignOn=client.example.org\n[Window]\nTop=11\nLeft=22\nWidth=600\nHeight=400\n");
  TSmtpTestForm& f = Start();
  // The first Show reads the [Data] and [Window] settings into the fields and bounds.
  f.Show();
  EXPECT_TRUE(f.Window.Showing());
  EXPECT_EQ(f.HostEdit.Text(), "mail.example.org");
  EXPECT_EQ(f.PortEdit.Text(), "2525");
  EXPECT_EQ(f.FromEdit.Text(), "anna@example.org");
  EXPECT_EQ(f.ToEdit.Text(), "bert@example.org;carl@example.org");
  EXPECT_EQ(f.SignOnEdit.Text(), "client.example.org");
  EXPECT_EQ(f.SubjectEdit.Text(), "");  // "Subject" is written, never read back
  // TSmtpFormBounds is {left, top, width, height}, so Left=22 comes first even though the file
  // lists Top first.
  EXPECT_EQ(f.Bounds(), (TSmtpFormBounds{22, 11, 600, 400}));
  f.Close();
  EXPECT_FALSE(f.Window.Showing());

  // Fields changed by others (the pages, the poll cycle) survive the next showing,
  // even when the file says otherwise.
  f.HostEdit.SetText("smtp.changed.example");
  f.SubjectEdit.SetText("Bericht");
  // The file is changed between showings, yet the fields must keep the values set in code.
  Ini().WriteString("Data", "HostName", "from.file.example");
  f.Show();
  EXPECT_EQ(f.HostEdit.Text(), "smtp.changed.example");
  EXPECT_EQ(f.SubjectEdit.Text(), "Bericht");
}

TEST_F(TFormFixture, DefaultsWithoutSettingsFileCentreTheWindow) {
  TSmtpTestForm& f = Start();
  f.Show();
  EXPECT_EQ(f.HostEdit.Text(), "");
  EXPECT_EQ(f.PortEdit.Text(), "smtp");
  // With no Window section the window is centred: (1920 - 560) / 2 = 680 and (1080 - 367) / 2 =
  // 356 after integer division.
  EXPECT_EQ(f.Bounds(), (TSmtpFormBounds{(1920 - 560) / 2, (1080 - 367) / 2, 560, 367}));
}

TEST_F(TFormFixture, EveryCloseWritesTheSettings) {
  // A foreign section is written first so the check below can see that closing does not drop it.
  WriteIni("[Profiles]\nName0=KEEP\n");
  TSmtpTestForm& f = Start();
  f.Show();
  f.HostEdit.SetText("mail.example.org");
  f.PortEdit.SetText("587");
  f.FromEdit.SetText("anna@example.org");
  f.ToEdit.SetText("x;y");
  // The settings file stores this as one line: CR and LF each become a space, which gives the two
  // spaces in "Betreff  Bcc: evil".
  f.SubjectEdit.SetText("Betreff\r\nBcc: evil");
  f.SignOnEdit.SetText("me.example");
  f.SetBounds({5, 6, 700, 500});
  f.RxSpeedButton2Click();  // "Abbrechen" closes
  EXPECT_FALSE(f.Window.Showing());
  TIniFile ini = Ini();
  EXPECT_EQ(ini.ReadString("Data", "HostName", "?"), "mail.example.org");
  EXPECT_EQ(ini.ReadString("Data", "Port", "?"), "587");
  EXPECT_EQ(ini.ReadString("Data", "From", "?"), "anna@example.org");
  EXPECT_EQ(ini.ReadString("Data", "To", "?"), "x;y");
  EXPECT_EQ(ini.ReadString("Data", "Subject", "?"), "Betreff  Bcc: evil");  // one line in the file
  EXPECT_EQ(ini.ReadString("Data", "SignOn", "?"), "me.example");
  EXPECT_EQ(ini.ReadInteger("Window", "Left", -1), 5);
  EXPECT_EQ(ini.ReadInteger("Window", "Top", -1), 6);
  EXPECT_EQ(ini.ReadInteger("Window", "Width", -1), 700);
  EXPECT_EQ(ini.ReadInteger("Window", "Height", -1), 500);
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", "?"), "KEEP");  // the main window's sections stay
  struct stat st {};
  ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
  // The written file is readable and writable by its owner only, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second close writes again.
  f.ToEdit.SetText("z");
  f.Close();
  EXPECT_EQ(Ini().ReadString("Data", "To", "?"), "z");
}

TEST(SmtpTestFormRecipients, SplitAtSemicolons) {
  struct TCase {
    const char* to;
    Strings want;
  };
  // Spaces around each part are trimmed. Empty parts are kept, so "x;" gives "x" and "", and ""
  // gives a single empty name.
  for (const TCase& c : {TCase{"x;y", {"x", "y"}}, TCase{"x;", {"x", ""}}, TCase{" a ; b ", {"a", "b"}},
                         TCase{"", {""}}, TCase{"a;;b", {"a", "", "b"}}, TCase{"one", {"one"}}})
    EXPECT_EQ(TSmtpTestForm::SplitRecipients(c.to), c.want) << c.to;
}

// ---- the send command ----------------------------------------------------------------

class TSendTest : public TFormFixture {
 protected:
  // Showing and closing once first uses up the one-time reading of the settings, so it cannot
  // overwrite the fields filled in afterwards.
  void Fill(const TSmtpScriptPeer& peer, const std::string& to) {
    TSmtpTestForm& f = Start();
    f.Show();
    f.Close();
    f.HostEdit.SetText("127.0.0.1");
    f.PortEdit.SetText(peer.PortText());
    f.SignOnEdit.SetText("tester.example");
    f.FromEdit.SetText("anna@example.org");
    f.ToEdit.SetText(to);
    f.SubjectEdit.SetText("Bericht");
  }
};

// The script covers the banner, HELO and MAIL FROM, then one RCPT per given line, each answered
// 250.
std::vector<TSmtpStep> Envelope(const Strings& rcpt_lines) {
  std::vector<TSmtpStep> s = {Out("220 ok\r\n"), In("HELO tester.example"), Out("250 hi\r\n"),
                              In("MAIL FROM:<anna@example.org>"), Out("250 ok\r\n")};
  for (const auto& r : rcpt_lines) {
    s.push_back(In(r));
    s.push_back(Out("250 ok\r\n"));
  }
  return s;
}

TEST_F(TSendTest, SendsTheMailAndLogsSuccess) {
  auto script = Envelope({"RCPT TO:<x@example.org>", "RCPT TO:<>"});
  for (auto s :
       {In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n"), In("QUIT"), Out("221 bye\r\n")})
    script.push_back(s);
  TSmtpScriptPeer peer(script);
  Fill(peer, "x@example.org;");
  form->SubjectEdit.SetText("Bericht\r\nBcc: evil@example.org");
  // The 1 MiB memo line arrives cut to 1022 bytes, and ".punkt" arrives as "..punkt".
  form->MsgMemo.SetLines({"Zeile eins", ".punkt", std::string(1 << 20, 'a'), "Ende"});
  form->RxSpeedButton1Click();
  EXPECT_EQ(peer.Errors(), "");
  // One RequestDone line is written for each step, in order, and the outcome line follows last.
  EXPECT_EQ(memo,
            (Strings{"SMTP RequestDone Rq=8 Error=0", "SMTP RequestDone Rq=9 Error=0",
                     "SMTP RequestDone Rq=6 Error=0", "Benachrichtigung per Mail erfolgreich gesendet"}));
  EXPECT_EQ(log.lines, Strings{"Benachrichtigung per Mail erfolgreich gesendet"});
  const Strings msg = peer.MessageLines();
  ASSERT_GE(msg.size(), 4u);
  EXPECT_EQ(msg[0], "From: anna@example.org");
  EXPECT_EQ(msg[1], "Comments: This is a test");
  EXPECT_EQ(msg[2], "To: x@example.org;");
  EXPECT_EQ(msg[3], "Subject: BerichtBcc: evil@example.org");
  size_t blank = 0;
  while (blank < msg.size() && !msg[blank].empty()) ++blank;
  EXPECT_EQ(Strings(msg.begin() + long(blank) + 1, msg.end()),
            (Strings{"Zeile eins", "..punkt", std::string(1022, 'a'), "Ende", "."}));
  EXPECT_FALSE(form->Sending());
}

// Recipients are separated by " ; ". Trimming leaves 10000 clean names, with r9999 last.
TEST_F(TSendTest, ToEditOfTenThousandRecipients) {
  std::vector<TSmtpStep> script = {Out("220 ok\r\n"), In("HELO tester.example"),
                                   Out("250 hi\r\n"), In("MAIL FROM:<anna@example.org>"),
                                   Out("250 ok\r\n"), Repeat(10000, "RCPT TO:<r", "250 ok\r\n"),
                                   In("DATA"),        Out("354 go\r\n"),
                                   InMessage(),       Out("250 queued\r\n"),
                                   In("QUIT"),        Out("221 bye\r\n")};
  TSmtpScriptPeer peer(script);
  std::string to;
  for (int i = 0; i < 10000; ++i) to += (i ? " ; r" : "r") + std::to_string(i) + "@example.org";
  Fill(peer, to);
  form->MsgMemo.SetLines({"Bericht"});
  form->RxSpeedButton1Click();
  EXPECT_EQ(peer.Errors(), "");
  EXPECT_EQ(log.lines, Strings{"Benachrichtigung per Mail erfolgreich gesendet"});
  EXPECT_EQ(form->SmtpClient.RcptName.size(), 10000u);
  EXPECT_EQ(form->SmtpClient.RcptName.back(), "r9999@example.org");
}

struct TFailCase {
  const char* name;
  std::vector<TSmtpStep> script;
  // With listen false, the peer still exists but the form is pointed at another, free port.
  bool listen;  // false: nobody listens on the port
  // These are the RequestDone lines expected before the failure line.
  Strings memo;
};

class SendFailureTest : public TSendTest, public ::testing::WithParamInterface<TFailCase> {};

// The outcome line follows the whole send: a server that cannot be reached or a
// refused mail is a failure, although the QUIT that follows ends with 0.
TEST_P(SendFailureTest, LogsTheFailure) {
  const TFailCase& c = GetParam();
  TSmtpScriptPeer peer(c.script);
  Fill(peer, "x@example.org");
  if (!c.listen) form->PortEdit.SetText(std::to_string(FreeTcpPort()));
  form->RxSpeedButton1Click();
  Strings want = c.memo;
  // Every case ends with the same failure line, in both the memo and the log.
  want.push_back("Fehler beim versenden. Überprüfen  Sie Ihre SMTP Zugangsdaten.");
  EXPECT_EQ(memo, want);
  EXPECT_EQ(log.lines, Strings{"Fehler beim versenden. Überprüfen  Sie Ihre SMTP Zugangsdaten."});
  // After each failure the client is back in smtpReady.
  EXPECT_EQ(form->SmtpClient.State(), smtpReady);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SendFailureTest,
    ::testing::Values(
        TFailCase{
            "Unreachable", {}, false, {"SMTP RequestDone Rq=8 Error=10061", "SMTP RequestDone Rq=6 Error=0"}},
        TFailCase{"BannerRefused",
                  {Out("554 go away\r\n"), Silence(3000)},
                  true,
                  {"SMTP RequestDone Rq=8 Error=554", "SMTP RequestDone Rq=6 Error=0"}},
        TFailCase{"RecipientRefused",
                  {Out("220 ok\r\n"), In("HELO tester.example"), Out("250 hi\r\n"),
                   In("MAIL FROM:<anna@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<x@example.org>"),
                   Out("550 unknown\r\n"), In("QUIT"), Out("221 bye\r\n")},
                  true,
                  {"SMTP RequestDone Rq=8 Error=0", "SMTP RequestDone Rq=9 Error=550",
                   "SMTP RequestDone Rq=6 Error=0"}},
        TFailCase{"QuitRefused",
                  {Out("220 ok\r\n"), In("HELO tester.example"), Out("250 hi\r\n"),
                   In("MAIL FROM:<anna@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<x@example.org>"),
                   Out("250 ok\r\n"), In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n"),
                   In("QUIT"), Out("500 what\r\n")},
                  true,
                  {"SMTP RequestDone Rq=8 Error=0", "SMTP RequestDone Rq=9 Error=0",
                   "SMTP RequestDone Rq=6 Error=500"}}),
    [](const auto& p) { return std::string(p.param.name); });

// A handler that fails during the send (here: the log file cannot take the outcome
// line) ends the command with "Unbekannter Fehler beim versenden der Email".
class TFailingLog : public TLogSink {
 public:
  void WriteLog(const std::string& msg) override {
    // Only the success line throws. Any other line is kept in `lines`.
    if (msg == "Benachrichtigung per Mail erfolgreich gesendet") throw std::runtime_error("disk full");
    lines.push_back(msg);
  }
  std::vector<std::string> lines;
};

TEST_F(TSendTest, FailingHandlerGivesTheUnknownErrorLine) {
  auto script = Envelope({"RCPT TO:<x@example.org>"});
  for (auto s :
       {In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n"), In("QUIT"), Out("221 bye\r\n")})
    script.push_back(s);
  TSmtpScriptPeer peer(script);
  TFailingLog failing;
  // The form is built directly so the failing log sink can be passed in, and FormCreate replaces
  // Start.
  TSmtpTestForm f(loop, Folders(), "/usr/bin/talvclient", failing,
                  [this](const std::string& l) { memo.push_back(l); });
  f.FormCreate();
  f.HostEdit.SetText("127.0.0.1");
  f.PortEdit.SetText(peer.PortText());
  f.SignOnEdit.SetText("tester.example");
  f.FromEdit.SetText("anna@example.org");
  f.ToEdit.SetText("x@example.org");
  f.RxSpeedButton1Click();
  // The success line threw before it was stored, so only the unknown-error line was kept.
  EXPECT_EQ(failing.lines, Strings{"Unbekannter Fehler beim versenden der Email"});
  // Even after the exception the window is no longer marked as sending.
  EXPECT_FALSE(f.Sending());
  EXPECT_EQ(peer.Errors(), "");
}

// The poll cycle may call the send command while a person's send waits inside it:
// the second call is refused and the first one goes on.
class TNestedSendTest : public TSendTest {
 protected:
  void OnMemo(const std::string& l) override {
    memo.push_back(l);
    // This line is written while the first send is still inside its first step, so the nested call
    // runs during the running send.
    if (l == "SMTP RequestDone Rq=8 Error=0") form->RxSpeedButton1Click();
  }
};

TEST_F(TNestedSendTest, SecondSendWhileOneRunsIsRefused) {
  auto script = Envelope({"RCPT TO:<x@example.org>"});
  for (auto s :
       {In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n"), In("QUIT"), Out("221 bye\r\n")})
    script.push_back(s);
  TSmtpScriptPeer peer(script);
  Fill(peer, "x@example.org");
  form->RxSpeedButton1Click();
  // The refusal line appears right after the first RequestDone, and the first send then completes
  // every step.
  EXPECT_EQ(memo, (Strings{"SMTP RequestDone Rq=8 Error=0", "SMTP: Es wird bereits eine Email versendet.",
                           "SMTP RequestDone Rq=9 Error=0", "SMTP RequestDone Rq=6 Error=0",
                           "Benachrichtigung per Mail erfolgreich gesendet"}));
  EXPECT_EQ(peer.Errors(), "");
}

}  // namespace
}  // namespace talvik::test
