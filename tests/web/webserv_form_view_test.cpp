// The remote maintenance window's Qt view, offscreen: caption, controls and their
// texts, button states following the server, the protocol memo, the login row.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/dialogs_qt.h"
#include "support/qt_app.h"
#include "support/scripted_dialogs.h"
#include "web/webserv_fixture.h"
#include "web/webserv_form_view.h"

namespace talvik::test {
namespace {

// Fixture for the Qt view tests; SetUp only calls App(), and the scripted dialogs object is what
// each view receives as its dialog provider.
class TWebServViewTest : public WebServFixture {
 protected:
  void SetUp() override { App(); }
  // Looks the widget up by object name among the view's descendants. A miss is recorded as a
  // failure that names the widget, but nullptr is still returned, so callers check it before using
  // it.
  template <typename T>
  T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
  TScriptedDialogs dialogs;
};

// Each step sets a value on one side and reads it on the other: Qt widget to form field, and form
// or server state back to widget enabled states and texts.
TEST_F(TWebServViewTest, ControlsFollowTheWindowBothWays) {
  TWebServFormView view(*form, dialogs);
  EXPECT_EQ(view.windowTitle(), "TALV PRO Fernwartungstool");
  QPushButton* start = Find<QPushButton>(view, "StartButton");
  QPushButton* stop = Find<QPushButton>(view, "StopButton");
  QPushButton* clear = Find<QPushButton>(view, "ClearButton");
  QLineEdit* port_edit = Find<QLineEdit>(view, "PortEdit");
  QPlainTextEdit* memo = Find<QPlainTextEdit>(view, "DisplayMemo");
  auto* header = Find<QCheckBox>(view, "DisplayHeaderCheckBox");
  ASSERT_TRUE(start && stop && clear && port_edit && memo && header);
  EXPECT_EQ(start->text(), "&Start");
  EXPECT_EQ(stop->text(), "St&op");
  EXPECT_EQ(clear->text(), QString::fromUtf8("Löschen"));
  EXPECT_EQ(header->text(), "Header prot.");
  EXPECT_EQ(port_edit->text(), "80");
  // The server has not started yet, so only Start can be pressed.
  EXPECT_FALSE(stop->isEnabled());
  header->setChecked(true);
  EXPECT_TRUE(form->DisplayHeaderCheckBox.Checked());

  // Port "0" typed into the edit reaches the form's field, so the server can start on a port the
  // system chooses instead of 80.
  form->HttpServer1.SetAddr("127.0.0.1");
  port_edit->setText("0");
  EXPECT_EQ(form->PortEdit.Text(), "0");
  // Starting locks Start and the port edit and unlocks Stop; the memo's last line is the server's
  // waiting message.
  start->click();
  EXPECT_FALSE(start->isEnabled());
  EXPECT_FALSE(port_edit->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_TRUE(memo->toPlainText().endsWith("Server is waiting for connections"))
      << memo->toPlainText().toStdString();
  clear->click();
  EXPECT_EQ(memo->toPlainText(), "");
  stop->click();
  // Stopping may finish later through the event loop, so the test waits for Start to come back
  // rather than checking at once.
  ASSERT_TRUE(WaitFor(loop, [&] { return start->isEnabled(); }));

  // The login row: the reason while refused, a new login stored through the door.
  optionen_pass.SetText("quent");
  // With the password set to "quent", the label must show a refusal that starts with "Anmeldung
  // gesperrt".
  auto* state = Find<QLabel>(view, "LoginStateLabel");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->text().startsWith("Anmeldung gesperrt")) << state->text().toStdString();
  Find<QLineEdit>(view, "LoginUserEdit")->setText("chef");
  QLineEdit* pass = Find<QLineEdit>(view, "LoginPassEdit");
  EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
  pass->setText("Sehr-Geheim");
  Find<QPushButton>(view, "LoginSaveButton")->click();
  // Saving hands exactly one login to the fixture; its password is the pair's second part. The
  // password field is then emptied and the label switches to the allowed text.
  ASSERT_EQ(saved_logins.size(), 1u);
  EXPECT_EQ(saved_logins[0].second, "Sehr-Geheim");
  EXPECT_EQ(pass->text(), "");
  EXPECT_EQ(state->text(), QString::fromUtf8("Anmeldung möglich"));

  // Showing the form's window shows the Qt view, and closing the view sets the form's window back
  // to not showing.
  form->Window.SetShowing(true);
  EXPECT_TRUE(view.isVisible());
  view.close();
  EXPECT_FALSE(form->Window.Showing());
}

}  // namespace
}  // namespace talvik::test
