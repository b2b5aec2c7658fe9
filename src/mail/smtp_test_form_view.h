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
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QLineEdit* AddEdit(TEdit& edit, const char* name, int x, int y, int w);
  void AddLabel(TLabel& label, const char* name, int x, int y);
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
