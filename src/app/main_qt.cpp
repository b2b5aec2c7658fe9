// Program entry of Talvik FTP Client: creates the windows in their order, runs
// the event loop, and lets the main window write its settings at the end.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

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
#include "transfer/copy_form.h"
#include "transfer/copy_form_view.h"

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
  // are written back; they arrive through a descriptor on the event loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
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
  // 4. Web server window TWebServForm: created here by its subsystem, then wired
  //    into form through the doors.
  form.Wire(doors);
  // 5. Options holder Toptionen: never shown, no view.
  // 6. Key entry window TKeyform: created here by the secure-mode subsystem.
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

  std::unique_ptr<QSocketNotifier> signal_notifier;
  if (signal_fd >= 0) {
    signal_notifier = std::make_unique<QSocketNotifier>(signal_fd, QSocketNotifier::Read);
    QObject::connect(signal_notifier.get(), &QSocketNotifier::activated, [&] {
      signalfd_siginfo si{};
      while (::read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      if (!form.Closed()) talvik::RunHandler(dialogs, [&] { form.TrayExitClick(); });
    });
  }

  form.Window.SetShowing(true);
  int rc = app.exec();
  tray_view.Icon().hide();
  talvik::RunHandler(dialogs, [&] { form.FormDestroy(); });
  form.SetTransferWindow(nullptr);
  signal_notifier.reset();
  if (signal_fd >= 0) ::close(signal_fd);
  return rc;
}
