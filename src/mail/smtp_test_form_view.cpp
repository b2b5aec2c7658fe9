/*
 * Shows a TSmtpTestForm in a Qt window and keeps both sides in step. Each edit and the memo listen
 * to their model control and push the user's edits back through Run, and the form's window state
 * decides through Sync when the widget shows or hides. The applying_ flag marks changes the view
 * makes itself, so the textChanged, move and resize handlers do not echo them back. Geometry goes
 * to the form on every move and resize and before the Cancel handler runs, so FormClose saves the
 * current bounds.
 */
#include "mail/smtp_test_form_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStringList>

#include "platform/dialogs_qt.h"

namespace talvik {

namespace {
constexpr int kFieldX = 110;
constexpr int kMargin = 10;
constexpr int kButtonHeight = 28;
}  // namespace

TSmtpTestFormView::TSmtpTestFormView(TSmtpTestForm& form, TDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), form_(form), dialogs_(dialogs) {
  setObjectName("SmtpTestForm");
  setWindowTitle(ToQ(form_.Window.Caption()));
  resize(TSmtpTestForm::kWidth, TSmtpTestForm::kHeight);
  setMinimumSize(420, 300);
  // The form centres the window on this size when the settings file holds no position.
  if (QScreen* s = QApplication::primaryScreen())
    form_.SetScreenSize(s->availableGeometry().width(), s->availableGeometry().height());

  AddLabel(form_.Label1, "Label1", kMargin, 12);
  AddEdit(form_.HostEdit, "HostEdit", kFieldX, 10, 230);
  AddLabel(form_.Label4, "Label4", 350, 12, 46);
  AddEdit(form_.PortEdit, "PortEdit", 400, 10, 150);
  AddLabel(form_.Label2, "Label2", kMargin, 42);
  AddEdit(form_.FromEdit, "FromEdit", kFieldX, 40, 440);
  AddLabel(form_.Label3, "Label3", kMargin, 72);
  AddEdit(form_.ToEdit, "ToEdit", kFieldX, 70, 440);
  QLineEdit* sign_on = AddEdit(form_.SignOnEdit, "SignOnEdit", kFieldX, 70, 440);
  sign_on->setVisible(false);
  AddLabel(form_.Subject, "Subject", kMargin, 102);
  AddEdit(form_.SubjectEdit, "SubjectEdit", kFieldX, 100, 440);
  AddLabel(form_.Label5, "Label5", kMargin, 132, 300);

  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("MsgMemo");
  memo_->setToolTip(ToQ(form_.MsgMemo.Hint()));
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Tab walks on to the buttons; the text of a mail needs no tab characters.
  memo_->setTabChangesFocus(true);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto sync_memo = [this] {
    QStringList lines;
    for (const auto& l : form_.MsgMemo.Lines()) lines << ToQ(l);
    const QString text = lines.join('\n');
    // Only a real difference is applied, and under applying_, so setPlainText does not send the
    // same lines back to the model.
    if (memo_->toPlainText() != text) {
      applying_ = true;
      memo_->setPlainText(text);
      applying_ = false;
    }
  };
  sync_memo();
  listeners_.Listen(form_.MsgMemo, sync_memo);
  connect(memo_, &QPlainTextEdit::textChanged, this, [this] {
    if (applying_) return;
    std::vector<std::string> lines;
    const QString text = memo_->toPlainText();
    // An empty memo gives no lines rather than one empty line; "a\nb" gives "a" and "b".
    if (!text.isEmpty())
      for (const QString& l : text.split('\n')) lines.push_back(FromQ(l));
    if (lines != form_.MsgMemo.Lines()) Run([this, &lines] { form_.MsgMemo.SetLines(std::move(lines)); });
  });

  send_ = new QPushButton(ToQ(form_.RxSpeedButton1.Caption()), this);
  send_->setObjectName("RxSpeedButton1");
  cancel_ = new QPushButton(ToQ(form_.RxSpeedButton2.Caption()), this);
  cancel_->setObjectName("RxSpeedButton2");
  connect(send_, &QPushButton::clicked, this, [this] { Run([this] { form_.RxSpeedButton1Click(); }); });
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Bounds are stored before the Cancel handler closes the form, so FormClose writes this
    // geometry.
    StoreBounds();
    Run([this] { form_.RxSpeedButton2Click(); });
  });

  LayoutLower();
  listeners_.Listen(form_.Window, [this] { Sync(); });
  Sync();
}

void TSmtpTestFormView::AddLabel(TLabel& label, const char* name, int x, int y, int w) {
  auto* l = new QLabel(ToQ(label.Caption()), this);
  l->setObjectName(name);
  // With w = 0 the label ends 4 pixels before the fields' column: at x 10 it is 110 - 10 - 4 = 96
  // wide.
  l->setGeometry(x, y, w > 0 ? w : kFieldX - x - 4, 18);
}

QLineEdit* TSmtpTestFormView::AddEdit(TEdit& edit, const char* name, int x, int y, int w) {
  auto* e = new QLineEdit(ToQ(edit.Text()), this);
  e->setObjectName(name);
  e->setGeometry(x, y, w, 22);
  e->setToolTip(ToQ(edit.Hint()));
  // setText runs only on a difference, so the textChanged handler below finds equal text and does
  // not write back.
  listeners_.Listen(edit, [e, &edit] {
    const QString t = ToQ(edit.Text());
    if (e->text() != t) e->setText(t);
  });
  connect(e, &QLineEdit::textChanged, this, [this, &edit](const QString& t) {
    const std::string v = FromQ(t);
    if (v != edit.Text()) Run([&edit, v] { edit.SetText(v); });
  });
  return e;
}

void TSmtpTestFormView::Run(const std::function<void()>& fn) {
  RunHandler(dialogs_, fn);
}

void TSmtpTestFormView::Sync() {
  // Shows only on the change from hidden to showing, first applying the form's bounds. The size is
  // applied only when both sides are positive, and applying_ keeps those move and resize events
  // from being stored.
  if (form_.Window.Showing() && !isVisible()) {
    const TSmtpFormBounds& b = form_.Bounds();
    applying_ = true;
    if (b.width > 0 && b.height > 0) resize(b.width, b.height);
    move(b.left, b.top);
    applying_ = false;
    show();
    raise();
    activateWindow();
  } else if (!form_.Window.Showing() && isVisible()) {
    hide();
  }
}

void TSmtpTestFormView::StoreBounds() {
  // Neither a hidden widget nor geometry set by Sync overwrites the form's bounds.
  if (!isVisible() || applying_) return;
  form_.SetBounds({x(), y(), width(), height()});
}

void TSmtpTestFormView::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  StoreBounds();
}

void TSmtpTestFormView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayoutLower();
  StoreBounds();
}

// The memo takes the room between the fields and the buttons at the bottom.
void TSmtpTestFormView::LayoutLower() {
  const int bottom = height() - kMargin - kButtonHeight;
  // At the 367-pixel height the buttons start at y 367 - 10 - 28 = 329, and the memo, starting at
  // y 152, gets 329 - 8 - 152 = 169 pixels.
  if (memo_) memo_->setGeometry(kMargin, 152, width() - 2 * kMargin, bottom - 8 - 152);
  if (send_) send_->setGeometry(kMargin, bottom, 190, kButtonHeight);
  if (cancel_) cancel_->setGeometry(width() - kMargin - 110, bottom, 110, kButtonHeight);
}

void TSmtpTestFormView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    cancel_->click();
    return;
  }
  QWidget::keyPressEvent(e);
}

void TSmtpTestFormView::closeEvent(QCloseEvent* e) {
  StoreBounds();
  // The window's own close writes the settings; the view only follows its state.
  if (form_.Window.Showing()) Run([this] { form_.Close(); });
  e->accept();
}

}  // namespace talvik
