// Qt views of the splash window, the about window with its link labels and the
// tray icon.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <vector>

#include "app/main_window.h"
#include "app/minor_windows.h"

namespace talvik {

class TLinkLabelView : public QLabel {
  Q_OBJECT
 public:
  TLinkLabelView(TLinkLabel& link, TDialogs& dialogs, QWidget* parent);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void Sync();
  TLinkLabel& link_;
  TDialogs& dialogs_;
  TListenerSet listeners_;
};

class TLogoView : public QWidget {
  Q_OBJECT
 public:
  explicit TLogoView(Tlogo& logo, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  // Escape closes it like a click.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void Sync();
  Tlogo& logo_;
  TListenerSet listeners_;
};

class TInfoView : public QWidget {
  Q_OBJECT
 public:
  TInfoView(TInfo& info, TDialogs& dialogs, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void Sync();
  TInfo& info_;
  QListWidget* infobox_;
  TListenerSet listeners_;
};

// The tray icon of the main window with the popup menu "Programm Zeigen",
// the about window and "Beenden".
class TTrayView : public QObject {
  Q_OBJECT
 public:
  TTrayView(TForm1& form, TDialogs& dialogs, QObject* parent = nullptr);
  QSystemTrayIcon& Icon() { return icon_; }
  QMenu& Menu() { return menu_; }
  static QIcon ProgramIcon();

 private:
  TForm1& form_;
  TDialogs& dialogs_;
  QMenu menu_;
  QSystemTrayIcon icon_;
};

}  // namespace talvik
