/*
 * Builds a Qt window that mirrors a TWebServForm's controls in both directions. Each widget starts
 * from its form control's value, a listener pushes later form changes into the widget, and widget
 * input goes back to the form through Run, which passes it to RunHandler with the dialogs. Sync
 * copies the enabled states of Start, Stop and the port field and shows or hides the widget to
 * follow the form's Window showing flag. Layout places every widget at fixed offsets and runs
 * again on each resize.
 */
#include "web/webserv_form_view.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QKeyEvent>

#include "platform/controls_qt.h"
#include "platform/dialogs_qt.h"

namespace talvik {

namespace {
constexpr int kMargin = 8;
constexpr int kRow = 26;
}  // namespace

TWebServFormView::TWebServFormView(TWebServForm& form, TDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window), form_(form), dialogs_(dialogs) {
  setObjectName("WebServForm");
  setWindowTitle(ToQ(form_.Window.Caption()));
  resize(kWidth, kHeight);
  setMinimumSize(460, 260);

  port_label_ = new QLabel(ToQ(form_.Label1.Caption()), this);
  port_ = AddEdit(form_.PortEdit, "PortEdit");
  clients_label_ = new QLabel(ToQ(form_.Label2.Caption()), this);
  client_count_ = new QLabel(ToQ(form_.ClientCountLabel.Caption()), this);
  client_count_->setObjectName("ClientCountLabel");
  listeners_.Listen(form_.ClientCountLabel,
                    [this] { client_count_->setText(ToQ(form_.ClientCountLabel.Caption())); });
  start_ = AddButton(form_.StartButton, "StartButton", [this] { form_.StartButtonClick(); });
  stop_ = AddButton(form_.StopButton, "StopButton", [this] { form_.StopButtonClick(); });
  clear_ = AddButton(form_.ClearButton, "ClearButton", [this] { form_.ClearButtonClick(); });
  header_ = new QCheckBox(ToQ(form_.DisplayHeaderCheckBox.Caption()), this);
  header_->setObjectName("DisplayHeaderCheckBox");
  header_->setChecked(form_.DisplayHeaderCheckBox.Checked());
  listeners_.Listen(form_.DisplayHeaderCheckBox,
                    [this] { header_->setChecked(form_.DisplayHeaderCheckBox.Checked()); });
  // The comparison stops an echo: when the listener above sets the box from the form, toggled
  // fires with a value the form already holds and nothing is written back.
  connect(header_, &QCheckBox::toggled, this, [this](bool on) {
    if (on != form_.DisplayHeaderCheckBox.Checked())
      Run([this, on] { form_.DisplayHeaderCheckBox.SetChecked(on); });
  });

  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("DisplayMemo");
  memo_->setReadOnly(true);
  memo_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_->setTabChangesFocus(true);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  BindMemo(form_.DisplayMemo, memo_, listeners_);

  login_state_ = new QLabel(ToQ(form_.LoginStateLabel.Caption()), this);
  login_state_->setObjectName("LoginStateLabel");
  listeners_.Listen(form_.LoginStateLabel,
                    [this] { login_state_->setText(ToQ(form_.LoginStateLabel.Caption())); });
  login_user_ = AddEdit(form_.LoginUserEdit, "LoginUserEdit");
  login_user_->setPlaceholderText(QStringLiteral("Benutzer"));
  login_pass_ = AddEdit(form_.LoginPassEdit, "LoginPassEdit");
  login_pass_->setEchoMode(QLineEdit::Password);
  login_pass_->setPlaceholderText(QStringLiteral("Passwort"));
  login_save_ = AddButton(form_.LoginSaveButton, "LoginSaveButton", [this] { form_.LoginSaveButtonClick(); });

  // Sync listens on these controls and on Window, so enable changes made by the Start and Stop
  // handlers, and a new showing state, reach the widgets.
  for (TControl* c : std::initializer_list<TControl*>{&form_.StartButton, &form_.StopButton, &form_.PortEdit})
    listeners_.Listen(*c, [this] { Sync(); });
  listeners_.Listen(form_.Window, [this] { Sync(); });
  Layout();
  Sync();
}

QLineEdit* TWebServFormView::AddEdit(TEdit& edit, const char* name) {
  auto* e = new QLineEdit(ToQ(edit.Text()), this);
  e->setObjectName(name);
  // The lambda keeps a reference to the form's TEdit, so the form must outlive this view; text is
  // set only when it differs, and the write-back at 293 has the same check, so a change does not
  // bounce between the sides.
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

QPushButton* TWebServFormView::AddButton(TLabel& button, const char* name, std::function<void()> click) {
  auto* b = new QPushButton(ToQ(button.Caption()), this);
  b->setObjectName(name);
  // click is moved into the lambda, so each press runs the handler through Run rather than
  // directly.
  connect(b, &QPushButton::clicked, this, [this, click = std::move(click)] { Run(click); });
  return b;
}

void TWebServFormView::Run(const std::function<void()>& fn) {
  RunHandler(dialogs_, fn);
}

void TWebServFormView::Sync() {
  start_->setEnabled(form_.StartButton.Enabled());
  stop_->setEnabled(form_.StopButton.Enabled());
  port_->setEnabled(form_.PortEdit.Enabled());
  // Acts only when the flag and the widget's visibility differ; on showing it also raises and
  // activates the window.
  if (form_.Window.Showing() && !isVisible()) {
    show();
    raise();
    activateWindow();
  } else if (!form_.Window.Showing() && isVisible()) {
    hide();
  }
}

void TWebServFormView::Layout() {
  // With kMargin 8 the top row's left edges come out as 8, 40, 108, 154, 194, 262, 330 and 406;
  // the checkbox then ends at 516, inside the 560 default width.
  int x = kMargin;
  port_label_->setGeometry(x, kMargin + 4, 30, 18);
  port_->setGeometry(x += 32, kMargin, 60, 22);
  clients_label_->setGeometry(x += 68, kMargin + 4, 44, 18);
  client_count_->setGeometry(x += 46, kMargin + 4, 36, 18);
  start_->setGeometry(x += 40, kMargin, 64, 24);
  stop_->setGeometry(x += 68, kMargin, 64, 24);
  clear_->setGeometry(x += 68, kMargin, 70, 24);
  header_->setGeometry(x += 76, kMargin + 2, 110, 20);
  // At the default height of 400, bottom is 368: the memo starts at y 38 and is 304 high, ending
  // at 342, where the login state row begins.
  const int bottom = height() - kMargin - 24;
  memo_->setGeometry(kMargin, kMargin + kRow + 4, width() - 2 * kMargin, bottom - 2 * kRow - kMargin - 4);
  login_state_->setGeometry(kMargin, bottom - kRow, width() - 2 * kMargin, 20);
  login_user_->setGeometry(kMargin, bottom, 150, 22);
  login_pass_->setGeometry(kMargin + 158, bottom, 150, 22);
  login_save_->setGeometry(kMargin + 316, bottom, 140, 24);
}

void TWebServFormView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  Layout();
}

void TWebServFormView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // Escape is consumed here and never reaches QWidget.
    if (form_.Window.Showing()) form_.Window.SetShowing(false);
    return;
  }
  QWidget::keyPressEvent(e);
}

void TWebServFormView::closeEvent(QCloseEvent* e) {
  // Closing only hides the window; the server keeps running.
  if (form_.Window.Showing()) form_.Window.SetShowing(false);
  // Clearing the showing flag makes Sync hide the widget as well.
  e->accept();
}

}  // namespace talvik
