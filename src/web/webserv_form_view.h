// Qt view of the remote maintenance window: the top panel (port, client count,
// Start, Stop, Löschen, "Header prot."), the protocol memo, and a row where the
// site's login is set. Mirrors the window's controls both ways and hands the
// buttons to its handlers.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "platform/dialogs.h"
#include "web/webserv_form.h"

namespace talvik {

class TWebServFormView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 400;

  TWebServFormView(TWebServForm& form, TDialogs& dialogs, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Escape hides the window like its close button; the server keeps running.
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QLineEdit* AddEdit(TEdit& edit, const char* name);
  QPushButton* AddButton(TLabel& button, const char* name, std::function<void()> click);
  void Layout();
  void Sync();
  void Run(const std::function<void()>& fn);

  TWebServForm& form_;
  TDialogs& dialogs_;
  QLabel* port_label_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLabel* clients_label_ = nullptr;
  QLabel* client_count_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* clear_ = nullptr;
  QCheckBox* header_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
  QLabel* login_state_ = nullptr;
  QLineEdit* login_user_ = nullptr;
  QLineEdit* login_pass_ = nullptr;
  QPushButton* login_save_ = nullptr;
  TListenerSet listeners_;
};

}  // namespace talvik
