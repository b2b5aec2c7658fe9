// Qt view of the mail window: lays out the controls of TSmtpTestForm, mirrors their
// state both ways, hands the buttons to its handlers and tells it its bounds.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "mail/smtp_test_form.h"
#include "platform/dialogs.h"

namespace talvik {

class TSmtpTestFormView : public QWidget {
  Q_OBJECT
 public:
  TSmtpTestFormView(TSmtpTestForm& form, TDialogs& dialogs, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Escape leaves the window as "Abbrechen" does.
  void keyPressEvent(QKeyEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QLineEdit* AddEdit(TEdit& edit, const char* name, int x, int y, int w);
  // w = 0: up to the fields' column.
  void AddLabel(TLabel& label, const char* name, int x, int y, int w = 0);
  void LayoutLower();
  void Sync();
  void StoreBounds();
  void Run(const std::function<void()>& fn);

  TSmtpTestForm& form_;
  TDialogs& dialogs_;
  QPlainTextEdit* memo_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool applying_ = false;
  TListenerSet listeners_;
};

}  // namespace talvik
