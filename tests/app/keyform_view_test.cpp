// The key entry window's view, offscreen: modal, its texts, "OK..." storing the
// typed key in the client, Escape leaving it.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/keyform.h"
#include "app/keyform_view.h"
#include "platform/dialogs_qt.h"
#include "support/keyboard_qt.h"
#include "support/qt_app.h"
#include "support/scripted_dialogs.h"

namespace talvik::test {
namespace {

TEST(KeyformView, ModalWithItsTextsOkStoresEscapeLeaves) {
  App();
  TScriptedDialogs dialogs;
  TEventLoop loop;
  TSecureFtpClient client(loop);
  TKeyform form(dialogs);
  TKeyformView view(form);
  EXPECT_TRUE(view.isModal());
  EXPECT_EQ(view.windowTitle(), QString::fromUtf8("Geben Sie den heute gültigen Schlüssel ein:"));
  auto* label = view.findChild<QLabel*>("Label1");
  auto* edit = view.findChild<QLineEdit*>("Edit1");
  auto* ok = view.findChild<QPushButton*>("Button1");
  ASSERT_TRUE(label && edit && ok);
  EXPECT_EQ(label->text(), QString::fromUtf8("Schlüssel des Tages / Key of the day:"));
  EXPECT_EQ(ok->text(), "OK...");
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);

  // The person types and presses "OK..." while the window runs modally.
  QTimer::singleShot(0, &view, [&] {
    EXPECT_TRUE(view.isVisible());
    edit->setText(QString::fromUtf8("Schlüssel 1"));
    ok->click();
  });
  form.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "Schlüssel 1");
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(edit->text(), "");

  // Typed, then Escape: the key stays.
  QTimer::singleShot(0, &view, [&] {
    edit->setText("anders");
    view.reject();
  });
  form.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "Schlüssel 1");
  EXPECT_FALSE(form.Window.Showing());
  EXPECT_TRUE(dialogs.key_prompts.empty()) << "the view, not the person interface, asked";

  // Tab goes from the field to "OK..." and back; Escape in the running window
  // leaves it as reject() did above.
  QTimer::singleShot(0, &view, [&] {
    EXPECT_EQ(TabChain(view, edit), (QStringList{"Edit1", "Button1"}));
    edit->setText("wieder anders");
    PressKey(Qt::Key_Escape);
  });
  form.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "Schlüssel 1");
  EXPECT_FALSE(form.Window.Showing());
  EXPECT_FALSE(view.isVisible());
}

}  // namespace
}  // namespace talvik::test
