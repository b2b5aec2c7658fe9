/*
 * Mirrors a TKeyform as a modal Qt dialog. Edits and the button write into the form, and listeners
 * call Sync, which copies the form's text back and closes the dialog once the form stops showing.
 */
#include "app/keyform_view.h"

#include <QLabel>
#include <QPushButton>

#include "platform/dialogs_qt.h"

namespace talvik {

TKeyformView::TKeyformView(TKeyform& form, QWidget* parent) : QDialog(parent), form_(form) {
  setObjectName("Keyform");
  setModal(true);
  setWindowTitle(ToQ(form_.Window.Caption()));
  setFixedSize(TKeyform::kWidth, TKeyform::kHeight);
  auto* label = new QLabel(ToQ(form_.Label1.Caption()), this);
  label->setObjectName("Label1");
  label->setGeometry(16, 14, width() - 32, 20);
  edit_ = new QLineEdit(this);
  edit_->setObjectName("Edit1");
  edit_->setGeometry(16, 40, width() - 32, 24);
  if (form_.Edit1.PasswordChar() != 0) edit_->setEchoMode(QLineEdit::Password);
  auto* ok = new QPushButton(ToQ(form_.Button1.Caption()), this);
  ok->setObjectName("Button1");
  ok->setGeometry(width() / 2 - 50, 80, 100, 28);
  ok->setDefault(true);
  // Copying on each edit keeps the form's text equal to the widget's, so a Sync that follows skips
  // setText.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& t) { form_.Edit1.SetText(FromQ(t)); });
  connect(ok, &QPushButton::clicked, this, [this] {
    form_.Edit1.SetText(FromQ(edit_->text()));
    form_.Button1Click();
  });
  // exec returns once Sync sees the window hidden, as after the Finish inside Button1Click.
  form_.RunModal = [this] {
    if (form_.Window.Showing()) exec();
  };
  listeners_.Listen(form_.Window, [this] { Sync(); });
  listeners_.Listen(form_.Edit1, [this] { Sync(); });
  Sync();
}

TKeyformView::~TKeyformView() {
  form_.RunModal = nullptr;
}

// Escape does not close the dialog directly: CloseClick hides the form's window, and Sync then
// ends the dialog.
void TKeyformView::reject() {
  form_.CloseClick();
}

void TKeyformView::Sync() {
  const QString text = ToQ(form_.Edit1.Text());
  if (edit_->text() != text) edit_->setText(text);
  if (!form_.Window.Showing() && isVisible()) QDialog::done(QDialog::Rejected);
}

}  // namespace talvik
