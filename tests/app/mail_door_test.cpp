// The main window's first showing with the real mail window behind its door, wired
// as the program entry wires it: the mail window loads its settings from the same
// settings file, writes them back, and its lines reach the main window.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "mail/smtp_test_form.h"
#include "support/smtp_script_peer.h"

namespace talvik::test {
namespace {

using namespace smtp;

class TMailDoorTest : public TAppFixture {
 protected:
  TSmtpTestForm& Wire(TForm1& f) {
    mail = std::make_unique<TSmtpTestForm>(loop, Folders(), "/usr/bin/talvclient", f,
                                           [&f](const std::string& line) { f.Memo1.Add(line); });
    mail->FormCreate();
    TForm1Doors doors;
    doors.show_and_close_mail = [this] {
      mail->Show();
      mail->Close();
    };
    f.Wire(doors);
    return *mail;
  }
  std::unique_ptr<TSmtpTestForm> mail;
};

TEST_F(TMailDoorTest, FirstShowLoadsAndWritesTheMailSettings) {
  WriteIni(
      "[Profiles]\nName0=SITE\n[Data]\nHostName=mail.example.org\nPort=2525\nFrom=a@example.org\n"
      "To=b@example.org\nSubject=old\nSignOn=me.example\n");
  TForm1& f = Start();
  TSmtpTestForm& m = Wire(f);
  f.FormShow();
  EXPECT_FALSE(m.Window.Showing());
  EXPECT_EQ(m.HostEdit.Text(), "mail.example.org");
  EXPECT_EQ(m.PortEdit.Text(), "2525");
  EXPECT_EQ(m.ToEdit.Text(), "b@example.org");
  EXPECT_EQ(m.SubjectEdit.Text(), "");
  // Written back at once: the subject is now the empty field's.
  EXPECT_EQ(Ini().ReadString("Data", "Subject", "?"), "");
  EXPECT_EQ(Ini().ReadString("Data", "HostName", "?"), "mail.example.org");
  Stop();
  // The main window's own write at the end keeps the mail window's sections.
  EXPECT_EQ(Ini().ReadString("Data", "HostName", "?"), "mail.example.org");
  EXPECT_EQ(Ini().ReadString("Profiles", "Name0", "?"), "SITE");
}

TEST_F(TMailDoorTest, SendLinesReachTheStatusMemoAndTheLogFile) {
  TSmtpScriptPeer peer({Out("554 closed for the night\r\n"), Silence(3000)});
  TForm1& f = Start();
  f.log.SetChecked(true);
  TSmtpTestForm& m = Wire(f);
  f.FormShow();
  m.HostEdit.SetText("127.0.0.1");
  m.PortEdit.SetText(peer.PortText());
  m.ToEdit.SetText("b@example.org");
  m.RxSpeedButton1Click();
  const auto& lines = f.Memo1.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "SMTP RequestDone Rq=8 Error=554");
  EXPECT_EQ(lines[lines.size() - 2], "SMTP RequestDone Rq=6 Error=0");
  EXPECT_EQ(lines.back(), "Fehler beim versenden. Überprüfen  Sie Ihre SMTP Zugangsdaten.");
  const std::string today = sandbox.Read("data/" + TLogFile::FileNameFor(clock.short_date));
  EXPECT_NE(today.find("Fehler beim versenden. Überprüfen  Sie Ihre SMTP Zugangsdaten."), std::string::npos)
      << today;
}

}  // namespace
}  // namespace talvik::test
