// Program entry of Talvik FTP Client: creates the windows in their order, runs
// the event loop, and lets the main window write its settings at the end.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStringList>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/keyform.h"
#include "app/keyform_view.h"
#include "app/main_window.h"
#include "app/main_window_view.h"
#include "app/minor_windows.h"
#include "app/minor_windows_view.h"
#include "mail/smtp_test_form.h"
#include "mail/smtp_test_form_view.h"
#include "platform/clock.h"
#include "platform/dialogs_qt.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/loop_glue_qt.h"
#include "platform/stop_signals.h"
#include "polling/poll_cycle.h"
#include "polling/polling_accounts.h"
#include "polling/polling_switch.h"
#include "transfer/copy_form.h"
#include "transfer/copy_form_view.h"
#include "web/webserv_form.h"
#include "web/webserv_form_view.h"

namespace {

// Installed assets sit in <prefix>/share/talvik beside bin/; a build folder has
// a link "assets" to the source tree's assets/ (and a build folder inside the
// source tree finds it one level up). The first folder holding info.txt wins.
QString FindAssetDir() {
  QDir bin(QCoreApplication::applicationDirPath());
  for (const char* rel : {"../share/talvik", "assets", "../assets"}) {
    QFileInfo fi(bin.filePath(rel));
    if (fi.isDir() && QFileInfo::exists(bin.filePath(QString(rel) + "/info.txt")))
      return fi.canonicalFilePath();
  }
  return bin.absolutePath();
}

// The program's picture in its sizes, from the asset folder; an empty icon when
// none is there.
QIcon LoadProgramIcon(const QString& asset_dir) {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString file = asset_dir + QStringLiteral("/pictures/talvik-%1.png").arg(size);
    if (QFileInfo::exists(file)) icon.addFile(file, QSize(size, size));
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are answered on the terminal before any display is needed.
  {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const talvik::TCommandLineAnswer answer = talvik::AnswerCommandLine(
        args,
        talvik::MessagesInGerman(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")));
    if (answer.handled) {
      std::fputs(answer.text.c_str(), stdout);
      return std::fflush(stdout) == 0 ? answer.exit_code : 1;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM (log-out, kill) and SIGINT end the run like "Beenden", so the settings
  // are written back; they arrive through a descriptor on the event loop, and
  // nothing is blocked for the programs the client starts.
  talvik::TStopSignals stop_signals;
  QApplication app(argc, argv);
  QApplication::setApplicationName("talvclient");
  QApplication::setApplicationDisplayName(talvik::TForm1::kApplicationTitle);
  const QString asset_qdir = FindAssetDir();
  {
    // A missing asset leaves the program usable (empty about box, a drawn icon)
    // but is told on the terminal, so a broken installation shows.
    QIcon icon = LoadProgramIcon(asset_qdir);
    QStringList missing;
    if (!QFileInfo::exists(asset_qdir + "/info.txt")) missing << "info.txt";
    if (icon.isNull()) missing << "pictures/talvik-*.png";
    if (!missing.isEmpty()) {
      std::fprintf(stderr, "talvclient: Programmdateien fehlen in %s: %s\n", qPrintable(asset_qdir),
                   qPrintable(missing.join(", ")));
      icon = talvik::TTrayView::ProgramIcon();
    }
    QApplication::setWindowIcon(icon);
  }
  // The program ends when the main window is closed, not when its last window
  // goes (the main window hides while minimised to the tray).
  QApplication::setQuitOnLastWindowClosed(false);

  talvik::TEventLoop loop;
  talvik::TQtLoopGlue glue(loop);
  talvik::TQtDialogs dialogs;
  talvik::TSystemClock clock;
  talvik::TFolders folders = talvik::TFolders::FromEnvironment();
  const std::string asset_dir = talvik::FromQ(asset_qdir);
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();

  // The small windows' states come first in memory because the main window keeps
  // references to them; their constructors do nothing the person can see, and the
  // main window's creation step runs first, as the windows' order says.
  talvik::Toptionen optionen;
  talvik::Tlogo logo;
  talvik::TInfo info(dialogs, asset_dir);

  // 1. Main window.
  talvik::TForm1 form(loop, dialogs, clock, folders, argc > 0 ? argv[0] : "talvclient", optionen, logo, info);
  talvik::RunHandler(dialogs, [&] { form.FormCreate(); });
  talvik::TMainWindowView form_view(form, dialogs, tray);
  dialogs.SetParent(&form_view);
  form.OnClose = [] { QCoreApplication::quit(); };
  // 2. Transfer window: works on the main window's FtpClient1 and reaches the
  //    main window's batch state and routines through its door.
  talvik::Tcopyform copyform(form.FtpClient1, dialogs, folders);
  talvik::RunHandler(dialogs, [&] { copyform.FormCreate(); });
  copyform.SetHost(&form.TransferHost());
  form.SetTransferWindow(&copyform);
  talvik::TCopyFormView copyform_view(copyform, dialogs);
  talvik::TForm1Doors doors;
  doors.ftp_connected = [&form] { return form.FtpClient1.Connected(); };
  doors.ftp_quit = [&form] { form.FtpClient1.Quit(); };
  // 3. Mail window: its lines go to the main window's log file and status memo;
  //    the main window shows and closes it at its first showing.
  talvik::TSmtpTestForm mailform(loop, folders, argc > 0 ? argv[0] : "talvclient", form,
                                 [&form](const std::string& line) { form.Memo1.Add(line); });
  talvik::RunHandler(dialogs, [&] { mailform.FormCreate(); });
  talvik::TSmtpTestFormView mailform_view(mailform, dialogs);
  doors.show_and_close_mail = [&mailform] {
    mailform.Show();
    mailform.Close();
  };
  // 4. Remote maintenance window: reads and writes the main window's options, the
  //    mail window's SMTP fields and the options holder's login; the main window
  //    starts its server at its first showing when "fernwartung" is 1.
  talvik::TWebServTargets web_targets;
  web_targets.useredit = &optionen.useredit;
  web_targets.passedit = &optionen.passedit;
  web_targets.AutoDirCB = &form.AutoDirCB;
  web_targets.ForceLowerCB = &form.ForceLowerCB;
  web_targets.mini = &form.mini;
  web_targets.log = &form.log;
  web_targets.HostNameEdit = &form.HostNameEdit;
  web_targets.PortEdit = &form.PortEdit;
  web_targets.UserNameEdit = &form.UserNameEdit;
  web_targets.PasswordEdit = &form.PasswordEdit;
  web_targets.InitialLocalDirEdit = &form.InitialLocalDirEdit;
  web_targets.InitialDirEdit = &form.InitialDirEdit;
  web_targets.Memo1 = &form.Memo1;
  web_targets.autoname = &form.Settings().autoname;
  web_targets.gemeindename = &form.Settings().gemeindename;
  web_targets.updtoadressen = &form.Settings().updtoadressen;
  web_targets.SmtpPortEdit = &mailform.PortEdit;
  web_targets.SmtpHostEdit = &mailform.HostEdit;
  web_targets.SmtpFromEdit = &mailform.FromEdit;
  web_targets.Log = &form;
  web_targets.SaveLogin = [&form](const std::string& user, const std::string& pass) {
    form.SetRemoteLogin(user, pass);
  };
  talvik::TWebServForm webform(loop, clock, asset_dir, std::move(web_targets));
  talvik::TWebServFormView webform_view(webform, dialogs);
  doors.start_remote_maintenance = [&](const std::string& port) {
    talvik::RunHandler(dialogs, [&] { webform.StartOnPort(port); });
  };
  form.Wire(doors);
  // 5. Options holder Toptionen: never shown, no view.
  // 6. Key entry window: asked for the key of the day by the secure-mode handshake.
  talvik::TKeyform keyform(dialogs);
  talvik::TKeyformView keyform_view(keyform, &form_view);
  form.SetKeyform(&keyform);
  // 7. About window, 8. splash window.
  talvik::TInfoView info_view(info, dialogs);
  talvik::TLogoView logo_view(logo);

  talvik::TTrayView tray_view(form, dialogs);
  if (tray) tray_view.Icon().show();
  // The mail window opens from the tray menu and with Ctrl+M on the main window.
  auto open_mail = [&] { talvik::RunHandler(dialogs, [&] { mailform.Show(); }); };
  {
    QMenu& menu = tray_view.Menu();
    auto* mail_action = new QAction(QString::fromUtf8("Benachrichtigungs-Mail"), &menu);
    QObject::connect(mail_action, &QAction::triggered, &menu, open_mail);
    const auto actions = menu.actions();
    menu.insertAction(actions.size() > 2 ? actions[2] : nullptr, mail_action);
  }
  auto* mail_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+M")), &form_view);
  QObject::connect(mail_shortcut, &QShortcut::activated, &form_view, open_mail);
  // The remote maintenance window opens from the tray menu ("Fernwartung") and
  // with Ctrl+Shift+F on the main window.
  auto open_web = [&] { webform.Window.SetShowing(true); };
  {
    QMenu& menu = tray_view.Menu();
    auto* web_action = new QAction(QString::fromUtf8("Fernwartung"), &menu);
    QObject::connect(web_action, &QAction::triggered, &menu, open_web);
    const auto actions = menu.actions();
    menu.insertAction(actions.size() > 3 ? actions[3] : nullptr, web_action);
  }
  auto* web_shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+F")), &form_view);
  QObject::connect(web_shortcut, &QShortcut::activated, &form_view, open_web);

  // Polling: the accounts named in polllist, the poll cycle on FtpClient2 with the
  // report mail through the mail window, switched on and off from the tray menu
  // and the main window (Ctrl+P); the choice is kept in the settings file.
  talvik::TPollingAccounts poll_accounts;
  const talvik::TIniFile settings_ini(argc > 0 ? talvik::TIniFile::IniFileNameFor(argv[0]) : "talvclient.ini",
                                      folders);
  poll_accounts.Load(settings_ini, form.polllist.Items());
  form.FtpClient2.Timeout = 50;
  talvik::TPollDoors poll_doors;
  poll_doors.log = [&form, &copyform](const std::string& line) {
    form.Memo1.Add(line);
    copyform.Memo1.Add(line);
    form.WriteLog(line);
  };
  // Before a polling connection the interactive engine, when idle, logs in once
  // to the main window's server and leaves again; the transfer window is hidden.
  poll_doors.before_connect = [&form, &copyform] {
    talvik::TSecureFtpClient& c = form.FtpClient1;
    if (c.Connected()) return;
    c.SetBinary(true);
    c.HostDirName = form.InitialDirEdit.Text();
    c.HostName = form.HostNameEdit.Text();
    c.UserName = form.UserNameEdit.Text();
    c.PassWord = form.PasswordEdit.Text();
    c.Connect();
    c.Quit();
    copyform.Window.SetShowing(false);
  };
  poll_doors.send_mail = [&mailform](const std::string& to, const std::string& subject,
                                     const std::vector<std::string>& lines) {
    mailform.ToEdit.SetText(to);
    mailform.SubjectEdit.SetText(subject);
    mailform.MsgMemo.SetLines(lines);
    mailform.RxSpeedButton1Click();
  };
  poll_doors.station_name = [&form] { return form.Settings().gemeindename; };
  poll_doors.start_folder = [&form] { return form.InitialDirEdit.Text(); };
  poll_doors.secure_option = [&form] { return form.seci.Checked(); };
  poll_doors.set_caption = [&copyform](const std::string& caption) { copyform.Window.SetCaption(caption); };
  poll_doors.masked_password = [&form] { return form.MaskedPassword; };
  talvik::TPollCycle poll_cycle(loop, form.FtpClient2, poll_accounts, clock, poll_doors,
                                &form.SecureHandshake());
  poll_cycle.TlsTrustFile = form.TrustStorePath();
  auto* poll_action = new QAction(QString::fromUtf8(talvik::kPollingSwitchCaption), &form_view);
  poll_action->setCheckable(true);
  poll_action->setShortcut(QKeySequence(QStringLiteral("Ctrl+P")));
  form_view.addAction(poll_action);
  tray_view.Menu().insertAction(nullptr, poll_action);
  auto show_poll_status = [&] {
    const std::string status = talvik::PollingStatusText(poll_cycle, poll_accounts);
    form.Memo1.Add(status);
    tray_view.Icon().setToolTip(QString::fromStdString(status));
  };
  QObject::connect(poll_action, &QAction::toggled, &form_view, [&](bool on) {
    talvik::RunHandler(dialogs, [&] {
      poll_cycle.SetEnabled(on);
      talvik::TIniFile ini(settings_ini.FileName());
      if (!talvik::WritePollingSwitch(ini, on))
        form.Memo1.Add("Polling: die Einstellung konnte nicht gespeichert werden");
      show_poll_status();
    });
  });
  poll_action->setChecked(talvik::ReadPollingSwitch(settings_ini));

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (stop_signals.Active()) {
    signal_notifier = std::make_unique<QSocketNotifier>(stop_signals.Fd(), QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&] {
      if (stop_signals.Drain() && !form.Closed()) talvik::RunHandler(dialogs, [&] { form.TrayExitClick(); });
    });
  }

  form.Window.SetShowing(true);
  int rc = app.exec();
  tray_view.Icon().hide();
  poll_cycle.SetEnabled(false);
  talvik::RunHandler(dialogs, [&] { form.FormDestroy(); });
  form.SetTransferWindow(nullptr);
  form.SetKeyform(nullptr);
  signal_notifier.reset();
  return rc;
}
