// The Qt views, offscreen: the controls exist with their texts and stay in step
// with the window state both ways.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "app/main_window_view.h"
#include "app/minor_windows_view.h"
#include "app_fixture.h"
#include "crypto/scramble.h"
#include "platform/dialogs_qt.h"
#include "support/keyboard_qt.h"
#include "support/qt_app.h"
#include "transfer/copy_form.h"
#include "web/webserv_form.h"
#include "web/webserv_form_view.h"

namespace talvik::test {
namespace {

// SetUp calls App() before each test body, ahead of any view; Find looks a control up by object
// name, records a failure when it is missing and returns nullptr, so callers guard the result.
class TMainWindowViewTest : public TAppFixture {
 protected:
  void SetUp() override { App(); }
  template <typename T>
  T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }
};

TEST_F(TMainWindowViewTest, ControlsCarryTheirTexts) {
  TForm1& f = Start();
  // The third argument is the tray flag; false gives an ordinary window (see the tray tests
  // below), sized to the form's client constants, 455 wide.
  TMainWindowView view(f, dialogs, false);
  EXPECT_EQ(view.windowTitle(), "Talvik FTP Client");
  EXPECT_TRUE(view.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(view.size(), QSize(TForm1::kClientWidth, TForm1::kClientHeight));
  EXPECT_EQ(view.width(), 455);
  struct TLabelCase {
    const char* name;
    const char* text;
  } labels[] = {{"SiteLabel", "Wählen Sie einen FTP Server:"},
                {"HostNameLabel", "Servername:"},
                {"PortLabel", "Port:"},
                {"UserNameLabel", "Username:"},
                {"PasswordLabel", "Passwort:"},
                {"InitialLocalDirLabel", "Lokaler Ordner:"},
                {"InitialDirLabel", "Default Server Ordner:"}};
  for (const auto& c : labels)
    if (auto* l = Find<QLabel>(view, c.name)) {
      EXPECT_EQ(l->text(), QString::fromUtf8(c.text)) << c.name;
    }
  struct TCheckCase {
    const char* name;
    const char* text;
    bool checked;
  } checks[] = {{"SaveProfileCB", "Änderungen speichern", true},
                {"AutoDirCB", "Direktes List nach Login", true},
                {"ForceLowerCB", "Immer Kleinschreibung verwenden", true},
                {"mini", "Minimiert starten", false},
                {"log", "Logdatei aktivieren", false},
                {"seci", "Im Securemode verbinden", true}};
  for (const auto& c : checks) {
    if (auto* b = Find<QCheckBox>(view, c.name)) {
      EXPECT_EQ(b->text(), QString::fromUtf8(c.text)) << c.name;
      EXPECT_EQ(b->isChecked(), c.checked) << c.name;
    }
  }
  EXPECT_EQ(Find<QCheckBox>(view, "seci")->toolTip(), QString::fromUtf8("Verschlüsselung akivieren"));
  EXPECT_EQ(Find<QPushButton>(view, "RxSpeedButton1")->text(), "Neuen FTP Account anlegen");
  EXPECT_EQ(Find<QPushButton>(view, "RxSpeedButton2")->text(), "Verbinden");
  EXPECT_EQ(Find<QPushButton>(view, "RxSpeedButton3")->text(), QString::fromUtf8("Schließen"));
  EXPECT_EQ(Find<QLineEdit>(view, "PasswordEdit")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Find<QLineEdit>(view, "PortEdit")->text(), "21");
}

// Tab walks the window in reading order and comes back to the site list, where
// the window opens; Escape does not close the main window.
TEST_F(TMainWindowViewTest, TabWalksInReadingOrderAndEscapeLeavesTheWindowOpen) {
  // Activation puts the focus on SiteCB, and TabChain walks from it in reading order back to
  // itself; Shift+Tab from PasswordEdit reaches UserNameEdit.
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, false);
  f.Window.SetShowing(true);
  ActivateWindow(view);
  EXPECT_EQ(FocusName(QApplication::focusWidget()), "SiteCB");
  const QStringList want{"SiteCB",         "HostNameEdit",
                         "PortEdit",       "ProxyButton",
                         "TlsModeCB",      "UserNameEdit",
                         "PasswordEdit",   "InitialLocalDirEdit",
                         "InitialDirEdit", "SaveProfileCB",
                         "AutoDirCB",      "ForceLowerCB",
                         "mini",           "log",
                         "seci",           "RxSpeedButton1",
                         "RxSpeedButton2", "RxSpeedButton3",
                         "Memo1",          "InfoButton",
                         "MinimizeButton"};
  EXPECT_EQ(TabChain(view, Find<QWidget>(view, "SiteCB")), want);
  // Shift+Tab goes the same way back.
  Find<QWidget>(view, "PasswordEdit")->setFocus();
  PressKey(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(QApplication::focusWidget()), "UserNameEdit");

  // Escape from four kinds of control must neither hide the view nor reach OnClose, and the form
  // must keep showing.
  int closes = 0;
  f.OnClose = [&] { ++closes; };
  for (const char* name : {"SiteCB", "PasswordEdit", "seci", "Memo1"}) {
    Find<QWidget>(view, name)->setFocus();
    PressKey(Qt::Key_Escape);
    EXPECT_TRUE(view.isVisible()) << name;
  }
  EXPECT_EQ(closes, 0);
  EXPECT_TRUE(f.Window.Showing());
}

// Every label, check box and button shows its whole text in the fonts of this
// desktop, and the status memo shows several lines.
TEST_F(TMainWindowViewTest, EveryTextFitsItsControl) {
  // CutTexts lists controls whose text does not fit, so an empty list means every text is whole;
  // the memo must have room for at least six lines.
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, false);
  view.show();
  QApplication::processEvents();
  EXPECT_EQ(CutTexts(view), QStringList{});
  auto* memo = Find<QPlainTextEdit>(view, "Memo1");
  ASSERT_NE(memo, nullptr);
  EXPECT_GE(memo->viewport()->height(), 6 * QFontMetrics(memo->font()).lineSpacing());
  // Nothing overlaps another control or leaves the window.
  QList<QWidget*> controls;
  // Only visible direct children are checked, each pair once, for lying inside the view's
  // rectangle and not overlapping one another.
  for (QWidget* w : view.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (w->isVisible()) controls << w;
  for (int i = 0; i < controls.size(); ++i) {
    EXPECT_TRUE(view.rect().contains(controls[i]->geometry())) << FocusName(controls[i]).toStdString();
    for (int j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
          << FocusName(controls[i]).toStdString() << " / " << FocusName(controls[j]).toStdString();
  }
}

// With a tray icon the window type is Qt::Tool, which has no task-bar button; without one it is
// Qt::Window, and both are frameless.
TEST_F(TMainWindowViewTest, NoTaskBarButtonWhileATrayIconCanBringTheWindowBack) {
  TForm1& f = Start();
  TMainWindowView with_tray(f, dialogs, true);
  EXPECT_EQ(with_tray.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(with_tray.windowFlags() & Qt::FramelessWindowHint);
  TMainWindowView without_tray(f, dialogs, false);
  EXPECT_EQ(without_tray.windowFlags() & Qt::WindowType_Mask, Qt::Window);
}

// ApplicationMinimize hides the view; TrayShowClick shows it again, unminimised and still a Tool
// window, with HideForm still applied.
TEST_F(TMainWindowViewTest, ProgramZeigenBringsTheWindowBackWithoutATaskBarButton) {
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, true);
  f.Window.SetShowing(true);
  EXPECT_TRUE(view.isVisible());
  f.ApplicationMinimize();
  EXPECT_FALSE(view.isVisible());
  f.TrayShowClick();
  EXPECT_TRUE(view.isVisible());
  EXPECT_FALSE(view.isMinimized());
  EXPECT_EQ(view.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(f.ASTrayIcon1.HideForm());
}

// There is no LastUsed entry, so A is shown at start; B's scrambled host becomes visible only when
// B is picked.
TEST_F(TMainWindowViewTest, ViewAndWindowStateFollowEachOther) {
  WriteIni("[Profiles]\nName0=A\nName1=B\n[B]\nHostName=" + Base64Encode(StrEncrypt("b.example.org")) + "\n");
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, false);
  auto* host = Find<QLineEdit>(view, "HostNameEdit");
  auto* site = Find<QComboBox>(view, "SiteCB");
  auto* log = Find<QCheckBox>(view, "log");
  auto* memo = Find<QPlainTextEdit>(view, "Memo1");
  ASSERT_TRUE(host && site && log && memo);

  // Window to view.
  f.HostNameEdit.SetText("ftp.example.org");
  EXPECT_EQ(host->text(), "ftp.example.org");
  f.log.SetChecked(true);
  EXPECT_TRUE(log->isChecked());
  EXPECT_EQ(site->count(), 2);
  EXPECT_EQ(site->currentText(), "A");
  f.Memo1.Add("Connecting to x ...");
  f.Memo1.Add("Connected");
  EXPECT_EQ(memo->toPlainText(), "Connecting to x ...\nConnected");
  // Two lines are already there, and 799 more make 801, one over the limit, so the memo is
  // emptied.
  for (int i = 0; i < 799; ++i) f.Memo1.Add("l");
  EXPECT_EQ(memo->toPlainText(), "");

  // View to window: typing, ticking, picking a profile (which loads it).
  host->setText(QString::fromUtf8("übung.example.org"));
  EXPECT_EQ(f.HostNameEdit.Text(), "übung.example.org");
  log->setChecked(false);
  EXPECT_FALSE(f.log.Checked());
  site->setCurrentIndex(1);
  EXPECT_EQ(f.SiteCB.ItemIndex(), 1);
  EXPECT_EQ(f.HostNameEdit.Text(), "b.example.org");
  EXPECT_EQ(host->text(), "b.example.org");

  // Texts that are not UTF-8 are shown as Latin-1 instead of being lost.
  f.UserNameEdit.SetText("M\xfcller");
  EXPECT_EQ(Find<QLineEdit>(view, "UserNameEdit")->text(), QString::fromUtf8("Müller"));
}

// A typed name (P) avoids the name prompt, so the only message is the port error; the memo stays
// empty and no connection starts, while Schließen still reaches OnClose.
TEST_F(TMainWindowViewTest, ButtonsRunTheHandlersAndErrorsBecomeMessages) {
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, false);
  // "Verbinden" with a port that is not a number: the profile save fails, the
  // message names the text, and no connection is started.
  TFolders folders = Folders();
  // The transfer window lives on the stack, so it is unregistered from the form again before it
  // goes out of scope.
  Tcopyform copyform(f.FtpClient1, dialogs, folders);
  f.SetTransferWindow(&copyform);
  TFolders::MakeFolders(sandbox.File("home"));
  f.SiteCB.UserSetText("P");
  Find<QLineEdit>(view, "PortEdit")->setText("2x1");
  Find<QPushButton>(view, "RxSpeedButton2")->click();
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("2x1"), std::string::npos);
  EXPECT_EQ(f.Memo1.Count(), 0);
  EXPECT_FALSE(f.FtpClient1.Connected());
  int closes = 0;
  f.OnClose = [&] { ++closes; };
  Find<QPushButton>(view, "RxSpeedButton3")->click();
  EXPECT_EQ(closes, 1);
  f.SetTransferWindow(nullptr);
}

// "Proxy…" beside the port opens the profile's proxy settings; OK stores them in
// the window's controls, "Abbrechen" leaves them alone.
TEST_F(TMainWindowViewTest, ProxyDialogEditsTheProfilesProxy) {
  TForm1& f = Start();
  TMainWindowView view(f, dialogs, false);
  // The rejected round runs first, so the form still holds the defaults (index 0, port 1080) when
  // it is checked; the accepted round then copies all five values.
  for (bool accept : {false, true}) {
    bool seen = false;
    // click() below does not return while the modal dialog is open, so this zero-delay timer fires
    // inside the dialog's own event loop and fills the fields there.
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      seen = true;
      auto* type = dlg->findChild<QComboBox*>("SocksTypeCB");
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(type->count(), 4);
      EXPECT_EQ(type->currentText(), "Direkt");
      type->setCurrentIndex(2);
      dlg->findChild<QLineEdit*>("SocksServerEdit")->setText("proxy.example");
      dlg->findChild<QLineEdit*>("SocksPortEdit")->setText("1081");
      dlg->findChild<QLineEdit*>("SocksUserEdit")->setText("bob");
      auto* pass = dlg->findChild<QLineEdit*>("SocksPasswordEdit");
      EXPECT_EQ(pass->echoMode(), QLineEdit::Password);
      pass->setText("s3cret");
      if (accept)
        dlg->accept();
      else
        dlg->reject();
    });
    Find<QPushButton>(view, "ProxyButton")->click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(f.SocksTypeCB.ItemIndex(), accept ? 2 : 0);
    EXPECT_EQ(f.SocksServerEdit.Text(), accept ? "proxy.example" : "");
    EXPECT_EQ(f.SocksPortEdit.Text(), accept ? "1081" : "1080");
    EXPECT_EQ(f.SocksUserEdit.Text(), accept ? "bob" : "");
    EXPECT_EQ(f.SocksPasswordEdit.Text(), accept ? "s3cret" : "");
  }
}

// The two lines of info.txt become two list entries; the web link turns from blue to purple once
// visited, and CloseBut hides both the form and the view.
TEST_F(TMainWindowViewTest, AboutWindowAndTrayMenu) {
  TForm1& f = Start();
  sandbox.Write("assets/info.txt", "Zeile 1\nZeile 2\n");
  TInfoView info_view(info, dialogs);
  f.InfoButClick();
  EXPECT_TRUE(info_view.isVisible());
  EXPECT_EQ(info_view.windowTitle(), QString::fromUtf8("Über den Talvik FTP Client"));
  auto* box = info_view.findChild<QListWidget*>("infobox");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->count(), 2);
  auto* web = info_view.findChild<QLabel*>("WebLink");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->palette().color(QPalette::WindowText), QColor(0, 0, 255));
  info.WebLink.SetVisited(true);
  EXPECT_EQ(web->palette().color(QPalette::WindowText), QColor(0x80, 0, 0x80));
  info_view.findChild<QPushButton*>("CloseBut")->click();
  EXPECT_FALSE(info.Window.Showing());
  EXPECT_FALSE(info_view.isVisible());

  TTrayView tray(f, dialogs);
  QStringList texts;
  // Separators are skipped, so only the three entries are compared; the last one, Beenden, reaches
  // OnClose.
  for (QAction* a : tray.Menu().actions())
    if (!a->isSeparator()) texts << a->text();
  EXPECT_EQ(texts,
            (QStringList{"Programm Zeigen", QString::fromUtf8("Über den Talvik FTP Client"), "Beenden"}));
  int closes = 0;
  f.OnClose = [&] { ++closes; };
  tray.Menu().actions().back()->trigger();
  EXPECT_EQ(closes, 1);
}

// The small windows: Tab walks their controls in reading order, Escape closes
// them, and their texts are whole.
TEST_F(TMainWindowViewTest, SmallWindowsTabInOrderAndCloseOnEscape) {
  // In the about window only CloseBut takes the focus; Escape hides the about window, the splash
  // and the remote-maintenance window alike.
  TForm1& f = Start();
  {
    SCOPED_TRACE("about window");
    TInfoView info_view(info, dialogs);
    f.InfoButClick();
    ASSERT_TRUE(info_view.isVisible());
    // The list box is hidden; the links are for the mouse.
    EXPECT_EQ(TabChain(info_view, Find<QWidget>(info_view, "CloseBut")), (QStringList{"CloseBut"}));
    EXPECT_EQ(CutTexts(info_view), QStringList{});
    PressKey(Qt::Key_Escape);
    EXPECT_FALSE(info.Window.Showing());
    EXPECT_FALSE(info_view.isVisible());
  }
  {
    SCOPED_TRACE("splash");
    TLogoView logo_view(logo);
    logo.Show();
    ActivateWindow(logo_view);
    PressKey(Qt::Key_Escape);
    EXPECT_FALSE(logo.Window.Showing());
    EXPECT_FALSE(logo_view.isVisible());
  }
  {
    SCOPED_TRACE("remote maintenance window");
    // While the server is stopped, its stop button is left out of the Tab chain.
    TWebServForm web(loop, clock, sandbox.Path(), TWebServTargets{});
    TWebServFormView web_view(web, dialogs);
    web.Window.SetShowing(true);
    ASSERT_TRUE(web_view.isVisible());
    EXPECT_EQ(TabChain(web_view, Find<QWidget>(web_view, "PortEdit")),
              (QStringList{"PortEdit", "StartButton", "ClearButton", "DisplayHeaderCheckBox", "DisplayMemo",
                           "LoginUserEdit", "LoginPassEdit", "LoginSaveButton"}))
        << "the stop button is off while the server is stopped";
    EXPECT_EQ(CutTexts(web_view), QStringList{});
    Find<QWidget>(web_view, "LoginUserEdit")->setFocus();
    PressKey(Qt::Key_Escape);
    EXPECT_FALSE(web.Window.Showing());
    EXPECT_FALSE(web_view.isVisible());
  }
  {
    SCOPED_TRACE("proxy dialog");
    TMainWindowView view(f, dialogs, false);
    ActivateWindow(view);
    QStringList chain;
    // The chain is read inside the dialog before Escape closes it; Escape rejects, so the typed
    // server name never reaches the form.
    QTimer::singleShot(0, [&] {
      auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dlg, nullptr);
      chain = TabChain(*dlg, dlg->findChild<QWidget*>("SocksTypeCB"), 8);
      dlg->findChild<QLineEdit*>("SocksServerEdit")->setText("proxy.example");
      PressKey(Qt::Key_Escape);
    });
    Find<QPushButton>(view, "ProxyButton")->click();
    EXPECT_EQ(chain.mid(0, 5), (QStringList{"SocksTypeCB", "SocksServerEdit", "SocksPortEdit",
                                            "SocksUserEdit", "SocksPasswordEdit"}));
    EXPECT_EQ(chain.size(), 7) << chain.join(", ").toStdString() << ": the fields, OK, Abbrechen";
    EXPECT_EQ(f.SocksServerEdit.Text(), "") << "Escape keeps the proxy as it was";
  }
}

// The splash stays hidden until logo.Show, opens at 397 by 169, and a click on the image hides it.
TEST_F(TMainWindowViewTest, SplashClosesOnClick) {
  TLogoView logo_view(logo);
  EXPECT_FALSE(logo_view.isVisible());
  logo.Show();
  EXPECT_TRUE(logo_view.isVisible());
  EXPECT_EQ(logo_view.size(), QSize(397, 169));
  logo.ImageClick();
  EXPECT_FALSE(logo_view.isVisible());
}

}  // namespace
}  // namespace talvik::test
