// Qt view of the main window: lays out the controls of TForm1, mirrors their
// state both ways and hands clicks to TForm1's handlers. Borderless; dragging the
// window anywhere outside a control moves it.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPoint>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "app/main_window.h"

namespace talvik {

class TMainWindowView : public QWidget {
  Q_OBJECT
 public:
  // tray_available: whether minimising may hide the window (a tray icon brings it back).
  TMainWindowView(TForm1& form, TDialogs& dialogs, bool tray_available, QWidget* parent = nullptr);
  ~TMainWindowView() override;

  // Applies the window state of the form (shown, minimised, hidden for the tray).
  void ApplyWindowState();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;

 private:
  QLineEdit* AddEdit(TEdit& edit, const char* name, int x, int y, int w);
  QCheckBox* AddCheck(TCheckBox& box, const char* name, int x, int y);
  QPushButton* AddButton(TLabel& caption, const char* name, int x, int y, int w, bool bold);
  void AddLabel(TLabel& label, const char* name, int x, int y);
  void BindCombo();
  // The profile's proxy settings in a small dialog; OK stores them in the form.
  void ShowProxyDialog();
  void Listen(TControl& c, std::function<void()> fn);
  void Run(const std::function<void()>& fn);
  void StorePlacement();

  TForm1& form_;
  TDialogs& dialogs_;
  bool tray_available_;
  bool first_show_done_ = false;
  bool applying_ = false;
  bool dragging_ = false;
  QPoint drag_offset_;
  QComboBox* site_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
  TListenerSet listeners_;
};

}  // namespace talvik
