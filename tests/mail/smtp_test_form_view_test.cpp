// The mail window's Qt view, offscreen: caption, size, texts and hints, and the
// fields in step with the window state both ways.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "form_fixture.h"
#include "mail/smtp_test_form_view.h"
#include "platform/dialogs_qt.h"
#include "support/keyboard_qt.h"
#include "support/qt_app.h"
#include "support/scripted_dialogs.h"

namespace talvik::test {
namespace {

class TSmtpViewTest : public TFormFixture {
 protected:
  // SetUp calls App() before any test body runs, so it is done before the first view is built.
  void SetUp() override { App(); }
  template <typename T>
  T* Find(QWidget& w, const char* name) {
    // findChild searches the whole widget tree under w by object name. A missing child is recorded
    // as a non-fatal failure naming the object, and null is still returned. That is why the label
    // and hint loops below test the pointer before use.
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  // Each view gets these scripted dialogs in place of real ones.
  TScriptedDialogs dialogs;
};

// Tab walks the fields top to bottom, the message and the two buttons; Escape
// leaves the window as "Abbrechen" does; every text is whole.
TEST_F(TSmtpViewTest, TabWalksTheFieldsAndEscapeCloses) {
  TSmtpTestForm& f = Start();
  // The view is built over the form's state and only appears once the form is shown, so visibility
  // follows the window state.
  TSmtpTestFormView view(f, dialogs);
  f.Show();
  ASSERT_TRUE(view.isVisible());
  // The chain starts at HostEdit. SignOnEdit is not in it because the control is hidden, as the
  // next test checks.
  EXPECT_EQ(TabChain(view, Find<QWidget>(view, "HostEdit")),
            (QStringList{"HostEdit", "PortEdit", "FromEdit", "ToEdit", "SubjectEdit", "MsgMemo",
                         "RxSpeedButton1", "RxSpeedButton2"}));
  // An empty list means no control's text is cut off at the window's size.
  EXPECT_EQ(CutTexts(view), QStringList{});
  // Focus is put in an edit field, not on a button, so Escape is handled by the window and not by
  // a button press.
  Find<QWidget>(view, "ToEdit")->setFocus();
  PressKey(Qt::Key_Escape);
  EXPECT_FALSE(f.Window.Showing());
  EXPECT_FALSE(view.isVisible());
}

TEST_F(TSmtpViewTest, ControlsCarryTheirTextsAndHints) {
  TSmtpTestForm& f = Start();
  TSmtpTestFormView view(f, dialogs);
  EXPECT_EQ(view.windowTitle(), "Quellmark  Email Client");
  // With no stored window data, the view has its built-in size of 560 by 367.
  EXPECT_EQ(view.size(), QSize(560, 367));
  const std::pair<const char*, const char*> labels[] = {
      {"Label1", "SMTP Server"}, {"Label4", "Port"},      {"Label2", "Absender"},
      {"Label3", "An"},          {"Subject", "Betreff:"}, {"Label5", "Text der Nachricht:"}};
  for (const auto& [name, text] : labels)
    if (auto* l = Find<QLabel>(view, name)) {
      EXPECT_EQ(l->text(), QString::fromUtf8(text)) << name;
    }
  const std::pair<const char*, const char*> hints[] = {
      {"HostEdit", "SMTP Server  IP  oder Adresse"},
      {"PortEdit", "Port  des Mailservers (sollte smtp sein)"},
      {"FromEdit", "Ihre Emailadresse"},
      {"ToEdit", "Empfänger"},
      {"SignOnEdit", "Signon message for the HELO command"},
      {"SubjectEdit", "Betreff der Mail"}};
  for (const auto& [name, hint] : hints)
    if (auto* e = Find<QLineEdit>(view, name)) {
      EXPECT_EQ(e->toolTip(), QString::fromUtf8(hint)) << name;
    }
  // SignOnEdit carries a hint but stays hidden.
  EXPECT_TRUE(Find<QLineEdit>(view, "SignOnEdit")->isHidden());
  auto* memo_view = Find<QPlainTextEdit>(view, "MsgMemo");
  EXPECT_EQ(memo_view->toolTip(), QString::fromUtf8("Inhalt Ihrer Bestellung"));
  EXPECT_EQ(memo_view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo_view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Find<QPushButton>(view, "RxSpeedButton1")->text(), QString::fromUtf8("Bestellung absenden"));
  EXPECT_EQ(Find<QPushButton>(view, "RxSpeedButton2")->text(), QString::fromUtf8("Abbrechen"));
}

TEST_F(TSmtpViewTest, FieldsFollowBothWaysAndAbbrechenClosesAndWrites) {
  // The ini file is written before Start, so the stored host name and window size are read in when
  // the form starts. Only Width and Height are checked below, not Left or Top.
  WriteIni("[Data]\nHostName=mail.example.org\n[Window]\nLeft=40\nTop=50\nWidth=600\nHeight=380\n");
  TSmtpTestForm& f = Start();
  TSmtpTestFormView view(f, dialogs);
  f.Show();
  EXPECT_TRUE(view.isVisible());
  EXPECT_EQ(view.size(), QSize(600, 380));
  auto* host = Find<QLineEdit>(view, "HostEdit");
  EXPECT_EQ(host->text(), "mail.example.org");
  // Typing into the Qt field must reach the form's state: view to model.
  host->setText("smtp.typed.example");
  EXPECT_EQ(f.HostEdit.Text(), "smtp.typed.example");
  // Setting the form's field must show in the widget: model to view.
  f.ToEdit.SetText("x;y");
  EXPECT_EQ(Find<QLineEdit>(view, "ToEdit")->text(), "x;y");
  auto* memo_view = Find<QPlainTextEdit>(view, "MsgMemo");
  // The memo text is split at the line break into two lines. The leading dot of the second line is
  // kept as typed.
  memo_view->setPlainText(QString::fromUtf8("Grüße\n.zweite"));
  EXPECT_EQ(f.MsgMemo.Lines(), (std::vector<std::string>{"Grüße", ".zweite"}));
  // SetLines replaces the whole memo text, not just one line.
  f.MsgMemo.SetLines({"vom Abruf"});
  EXPECT_EQ(memo_view->toPlainText(), "vom Abruf");
  // Abbrechen closes both the view and the window state, and writes the ini. The typed host name
  // replaces the stored one, and the width of 600 is kept.
  Find<QPushButton>(view, "RxSpeedButton2")->click();
  EXPECT_FALSE(view.isVisible());
  EXPECT_FALSE(f.Window.Showing());
  EXPECT_EQ(Ini().ReadString("Data", "HostName", "?"), "smtp.typed.example");
  EXPECT_EQ(Ini().ReadInteger("Window", "Width", 0), 600);
}

}  // namespace
}  // namespace talvik::test
