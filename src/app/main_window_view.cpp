/*
 * Builds the borderless main window as Qt widgets that mirror the controls of TForm1. Each Add*
 * helper creates a widget from a form control's current state and registers a listener that copies
 * later form changes onto the widget. It also connects the widget's signal back to the form
 * through Run. Both directions compare values before writing, so an update echoed from the other
 * side stops there instead of looping. Window state flows the same way: ApplyWindowState follows
 * form_.Window and the tray icon, while the event overrides report minimising, showing, closing
 * and moves back to the form.
 */
#include "app/main_window_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <algorithm>

#include "platform/controls_qt.h"
#include "platform/dialogs_qt.h"

namespace talvik {

namespace {
// Height of the painted title band; the first field row starts 12 pixels below it.
constexpr int kHeaderHeight = 56;
constexpr int kLabelX = 18;
// Labels at kLabelX end 6 pixels before this column, so AddLabel gives them 172 - 18 - 6 = 148
// pixels of width.
constexpr int kFieldX = 172;
constexpr int kFieldW = 265;
}  // namespace

// Callbacks given to Listen capture widget pointers and references into form_, so form must
// outlive this view.
TMainWindowView::TMainWindowView(TForm1& form, TDialogs& dialogs, bool tray_available, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      form_(form),
      dialogs_(dialogs),
      tray_available_(tray_available) {
  setObjectName("Form1");
  // The window manager's title (task bar, window lists); the form's own caption
  // is not shown because the window has no title bar.
  setWindowTitle(QString::fromUtf8(TForm1::kApplicationTitle));
  // With a tray icon to bring it back, the program keeps no task-bar button: a
  // tool window is left out of the task bar by the window managers. Without a
  // tray the window stays an ordinary one, so it can always be reached.
  if (tray_available_ && form_.ASTrayIcon1.HideForm()) setWindowFlag(Qt::Tool, true);
  // All geometry below is absolute and computed from these two constants; no layout reflows it.
  setFixedSize(TForm1::kClientWidth, TForm1::kClientHeight);
  setFont(QFont("Arial", 9));

  // Header: painted in paintEvent; the two buttons sit on it.
  auto* info = new QPushButton(ToQ(form_.InfoButton.Caption()), this);
  info->setObjectName("InfoButton");
  info->setToolTip(ToQ(form_.InfoButton.Hint()));
  // Both header buttons are 24 pixels square at y=14 inside the 56-pixel band. The info button
  // ends 36 pixels before the right edge, and the minimise button ends 8 before it.
  info->setGeometry(TForm1::kClientWidth - 60, 14, 24, 24);
  info->setFlat(true);
  info->setCursor(Qt::PointingHandCursor);
  info->setStyleSheet(
      "QPushButton{color:white;font-weight:bold;border:1px solid rgba(255,255,255,120);"
      "border-radius:12px;} QPushButton:hover{background:rgba(255,255,255,50);}");
  // Clicks reach the form's handler only through Run, like the other widget signals of this view.
  connect(info, &QPushButton::clicked, this, [this] { Run([this] { form_.InfoButClick(); }); });
  auto* minimise = new QPushButton(QStringLiteral("–"), this);
  minimise->setObjectName("MinimizeButton");
  minimise->setToolTip(QStringLiteral("Minimieren"));
  minimise->setGeometry(TForm1::kClientWidth - 32, 14, 24, 24);
  minimise->setFlat(true);
  minimise->setCursor(Qt::PointingHandCursor);
  // Copies the info button's style, so both header buttons change together.
  minimise->setStyleSheet(info->styleSheet());
  connect(minimise, &QPushButton::clicked, this, [this] { Run([this] { form_.ApplicationMinimize(); }); });

  // y is the top of the current row and advances by step per row. Extra gaps follow the site row
  // (4) and precede the check boxes (6).
  int y = kHeaderHeight + 12;
  const int step = 27;
  AddLabel(form_.SiteLabel, "SiteLabel", kLabelX, y);
  // AddLabel returns nothing, so the label is found again by its object name. Its one-line
  // geometry is replaced by a 34-pixel box starting 9 pixels higher.
  if (auto* l = findChild<QLabel*>("SiteLabel")) {
    // The longest label: on two lines beside the combo box.
    l->setWordWrap(true);
    l->setGeometry(kLabelX, y - 9, kFieldX - kLabelX - 6, 34);
  }
  site_ = new QComboBox(this);
  site_->setObjectName("SiteCB");
  // Editable so a name can be typed, but NoInsert keeps typed text out of the list. The items stay
  // what form_.SiteCB holds, and typed text goes to UserSetText in BindCombo.
  site_->setEditable(true);
  site_->setInsertPolicy(QComboBox::NoInsert);
  site_->setGeometry(kFieldX, y - 3, kFieldW, 23);
  BindCombo();
  y += step + 4;
  // The rows in screen order. The references tie each row to the form's own controls, and width
  // keeps the port field at 70 pixels so the proxy button fits beside it.
  const struct {
    TLabel& label;
    const char* label_name;
    TEdit& edit;
    const char* edit_name;
    int width;
  } fields[] = {
      {form_.HostNameLabel, "HostNameLabel", form_.HostNameEdit, "HostNameEdit", kFieldW},
      {form_.PortLabel, "PortLabel", form_.PortEdit, "PortEdit", 70},
      {form_.UserNameLabel, "UserNameLabel", form_.UserNameEdit, "UserNameEdit", kFieldW},
      {form_.PasswordLabel, "PasswordLabel", form_.PasswordEdit, "PasswordEdit", kFieldW},
      {form_.InitialLocalDirLabel, "InitialLocalDirLabel", form_.InitialLocalDirEdit, "InitialLocalDirEdit",
       kFieldW},
      {form_.InitialDirLabel, "InitialDirLabel", form_.InitialDirEdit, "InitialDirEdit", kFieldW},
  };
  for (const auto& f : fields) {
    AddLabel(f.label, f.label_name, kLabelX, y);
    QLineEdit* line = AddEdit(f.edit, f.edit_name, kFieldX, y, f.width);
    // Enter in the password field connects, as the button does.
    if (&f.edit == &form_.PasswordEdit)
      connect(line, &QLineEdit::returnPressed, this, [this] { Run([this] { form_.ConnectButClick(); }); });
    if (&f.edit == &form_.PortEdit) {
      // The profile's proxy belongs with the address of the server.
      auto* proxy = new QPushButton(QStringLiteral("Proxy…"), this);
      proxy->setObjectName("ProxyButton");
      proxy->setToolTip(QStringLiteral("Verbindung über einen SOCKS-Proxy"));
      // Placed 8 pixels after the port field: x = 172 + 70 + 8 = 250.
      proxy->setGeometry(kFieldX + f.width + 8, y - 4, 64, 24);
      connect(proxy, &QPushButton::clicked, this, [this] { ShowProxyDialog(); });
      // And so does the choice of FTP over TLS, on a row of its own below.
      y += step;
      auto* tls_label = new QLabel(QStringLiteral("Verschlüsselung:"), this);
      tls_label->setObjectName("TlsModeLabel");
      tls_label->setGeometry(kLabelX, y, kFieldX - kLabelX - 6, 18);
      tls_label->setStyleSheet("color:#17304f;");
      auto* tls = new QComboBox(this);
      tls->setObjectName("TlsModeCB");
      tls->setToolTip(QStringLiteral("Verschlüsselung der Verbindung (FTP über TLS)"));
      for (const auto& item : form_.TlsModeCB.Items()) tls->addItem(ToQ(item));
      tls->setGeometry(kFieldX, y - 4, kFieldW, 24);
      tls_label->setBuddy(tls);
      // A negative ItemIndex is shown as the first item, not as an empty box.
      tls->setCurrentIndex(std::max(form_.TlsModeCB.ItemIndex(), 0));
      Listen(form_.TlsModeCB, [this, tls] {
        const int i = std::max(form_.TlsModeCB.ItemIndex(), 0);
        if (tls->currentIndex() != i) tls->setCurrentIndex(i);
      });
      // activated fires only on a user choice, not on setCurrentIndex, so the listener above never
      // sends the value back.
      connect(tls, qOverload<int>(&QComboBox::activated), this, [this](int i) {
        if (i != form_.TlsModeCB.ItemIndex()) Run([this, i] { form_.TlsModeCB.UserSelect(i); });
      });
    }
    y += step;
  }

  y += 6;
  // Two columns of check boxes; the second starts where the widest text of the
  // first ends (with the fonts of this desktop), so no text is cut.
  QCheckBox* left_boxes[] = {AddCheck(form_.SaveProfileCB, "SaveProfileCB", kLabelX, y),
                             AddCheck(form_.ForceLowerCB, "ForceLowerCB", kLabelX, y + 21),
                             AddCheck(form_.log, "log", kLabelX, y + 42)};
  // Created at x=0; the real column is set below, once the text widths are known.
  QCheckBox* right_boxes[] = {AddCheck(form_.AutoDirCB, "AutoDirCB", 0, y),
                              AddCheck(form_.mini, "mini", 0, y + 21),
                              AddCheck(form_.seci, "seci", 0, y + 42)};
  int left_width = 0;
  int right_width = 0;
  for (QCheckBox* c : left_boxes) left_width = std::max(left_width, c->sizeHint().width());
  for (QCheckBox* c : right_boxes) right_width = std::max(right_width, c->sizeHint().width());
  const int room = TForm1::kClientWidth - kLabelX - 8;
  // The right column is pushed against the right edge unless that would come within 10 pixels of
  // the widest left text. With a client width of 455, left texts 180 wide and right texts 150
  // wide, room is 429, so col2 = 18 + max(190, 279) = 297.
  const int col2 = kLabelX + std::max(left_width + 10, room - right_width);
  // Left boxes stretch to 4 pixels before col2, and right boxes to 4 pixels before the window
  // edge.
  for (QCheckBox* c : left_boxes) c->setGeometry(kLabelX, c->y(), col2 - kLabelX - 4, c->sizeHint().height());
  for (QCheckBox* c : right_boxes)
    c->setGeometry(col2, c->y(), TForm1::kClientWidth - col2 - 4, c->sizeHint().height());
  // Moves past the two lower check-box rows placed at y+21 and y+42.
  y += 42;

  y += 28;
  auto* b1 = AddButton(form_.RxSpeedButton1, "RxSpeedButton1", kLabelX, y, 190, false);
  connect(b1, &QPushButton::clicked, this, [this] { Run([this] { form_.NewSiteButClick(); }); });
  auto* b2 = AddButton(form_.RxSpeedButton2, "RxSpeedButton2", 246, y, 92, true);
  connect(b2, &QPushButton::clicked, this, [this] { Run([this] { form_.ConnectButClick(); }); });
  // The last button ends at 345 + 92 = 437 = kFieldX + kFieldW, flush with the fields above.
  auto* b3 = AddButton(form_.RxSpeedButton3, "RxSpeedButton3", 345, y, 92, true);
  connect(b3, &QPushButton::clicked, this, [this] { Run([this] { form_.ExitButClick(); }); });

  y += 34;
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("Memo1");
  memo_->setReadOnly(true);
  memo_->setTabChangesFocus(true);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The memo takes all the height left, down to 12 pixels above the bottom edge.
  memo_->setGeometry(kLabelX, y, TForm1::kClientWidth - 2 * kLabelX, TForm1::kClientHeight - y - 12);
  memo_->setStyleSheet(
      "QPlainTextEdit{background:#6b6f76;color:white;border:1px solid #4a4e55;"
      "font-family:'DejaVu Sans Mono',monospace;font-size:8pt;}");
  // The memo's listener is registered by BindMemo directly on listeners_, not through Listen.
  BindMemo(form_.Memo1, memo_, listeners_);

  // The keyboard walks the window in reading order: the profile, its fields, the
  // check boxes row by row, the buttons, the memo; the two small buttons of the
  // header come last, so the window opens with the site list in hand.
  QWidget* order[] = {site_,
                      findChild<QWidget*>("HostNameEdit"),
                      findChild<QWidget*>("PortEdit"),
                      findChild<QWidget*>("ProxyButton"),
                      findChild<QWidget*>("TlsModeCB"),
                      findChild<QWidget*>("UserNameEdit"),
                      findChild<QWidget*>("PasswordEdit"),
                      findChild<QWidget*>("InitialLocalDirEdit"),
                      findChild<QWidget*>("InitialDirEdit"),
                      left_boxes[0],
                      right_boxes[0],
                      left_boxes[1],
                      right_boxes[1],
                      left_boxes[2],
                      right_boxes[2],
                      b1,
                      b2,
                      b3,
                      memo_,
                      info,
                      minimise};
  // setTabOrder links neighbours in pairs, so chaining each item to the next builds the whole
  // order.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  site_->setFocus(Qt::OtherFocusReason);

  // Both sources re-run ApplyWindowState, because the tray icon's HideForm decides whether a
  // minimised window is hidden.
  Listen(form_.Window, [this] { ApplyWindowState(); });
  Listen(form_.ASTrayIcon1, [this] { ApplyWindowState(); });

  // Centred on the screen unless a placement was kept.
  const TFormPlacement& p = form_.Placement();
  // Without a primary screen the rect is empty, and a kept placement is then used unchecked.
  QRect screen = QApplication::primaryScreen() ? QApplication::primaryScreen()->availableGeometry() : QRect();
  QPoint pos = screen.center() - QPoint(width() / 2, height() / 2);
  if (p.valid) {
    QRect want(p.left, p.top, width(), height());
    // A kept position is used only if the window would still overlap the available screen area;
    // otherwise it is centred.
    if (screen.isEmpty() || screen.intersects(want)) pos = want.topLeft();
  }
  move(pos);
}

TMainWindowView::~TMainWindowView() = default;

void TMainWindowView::ShowProxyDialog() {
  // Modal: exec blocks, and the form is changed only after OK, so Cancel leaves every proxy value
  // as it was.
  QDialog dlg(this);
  dlg.setObjectName("ProxyDialog");
  dlg.setWindowTitle(QStringLiteral("Proxy"));
  auto* type = new QComboBox(&dlg);
  type->setObjectName("SocksTypeCB");
  for (const auto& item : form_.SocksTypeCB.Items()) type->addItem(ToQ(item));
  type->setCurrentIndex(std::max(form_.SocksTypeCB.ItemIndex(), 0));
  // line stays null until the loop below creates the widget for its row.
  struct TField {
    const char* label;
    const char* name;
    TEdit& edit;
    QLineEdit* line;
  };
  TField fields[] = {
      {"Server", "SocksServerEdit", form_.SocksServerEdit, nullptr},
      {"Port", "SocksPortEdit", form_.SocksPortEdit, nullptr},
      {"Benutzer", "SocksUserEdit", form_.SocksUserEdit, nullptr},
      {"Passwort", "SocksPasswordEdit", form_.SocksPasswordEdit, nullptr},
  };
  auto* layout = new QFormLayout(&dlg);
  layout->addRow(QStringLiteral("Verbindung"), type);
  for (auto& f : fields) {
    f.line = new QLineEdit(ToQ(f.edit.Text()), &dlg);
    f.line->setObjectName(f.name);
    if (f.edit.PasswordChar() != 0) f.line->setEchoMode(QLineEdit::Password);
    layout->addRow(ToQ(f.label), f.line);
  }
  auto* note =
      new QLabel(QStringLiteral("Über einen SOCKS-Proxy werden Daten immer passiv (PASV) übertragen."), &dlg);
  note->setWordWrap(true);
  layout->addRow(note);
  auto* buttons = new QDialogButtonBox(&dlg);
  buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  layout->addRow(buttons);
  if (dlg.exec() != QDialog::Accepted) return;
  const int index = type->currentIndex();
  // The values are copied out of the dialog's widgets before dlg is destroyed on return, so the
  // deferred lambda holds strings, not widgets.
  std::vector<std::pair<TEdit*, std::string>> values;
  for (auto& f : fields) values.emplace_back(&f.edit, FromQ(f.line->text()));
  Run([this, index, values] {
    // The connection type is set before the four texts.
    form_.SocksTypeCB.SetItemIndex(index);
    for (const auto& [edit, v] : values) edit->SetText(v);
  });
}

void TMainWindowView::Listen(TControl& c, std::function<void()> fn) {
  listeners_.Listen(c, std::move(fn));
}

void TMainWindowView::Run(const std::function<void()>& fn) {
  RunHandler(dialogs_, fn);
}

void TMainWindowView::AddLabel(TLabel& label, const char* name, int x, int y) {
  auto* l = new QLabel(ToQ(label.Caption()), this);
  l->setObjectName(name);
  l->setGeometry(x, y, kFieldX - x - 6, 18);
  l->setStyleSheet("color:#17304f;");
  // The label's caption is the only state kept in step.
  Listen(label, [l, &label] { l->setText(ToQ(label.Caption())); });
}

QLineEdit* TMainWindowView::AddEdit(TEdit& edit, const char* name, int x, int y, int w) {
  auto* e = new QLineEdit(ToQ(edit.Text()), this);
  e->setObjectName(name);
  e->setGeometry(x, y - 3, w, 22);
  // A PasswordChar of 0 means plain text.
  if (edit.PasswordChar() != 0) {
    // Every character is shown as the password character, not Qt's dots.
    e->setEchoMode(QLineEdit::Password);
    // Passes the character's code as a number, the form the Qt style property expects.
    e->setStyleSheet(QStringLiteral("lineedit-password-character: %1;").arg(int(edit.PasswordChar())));
  }
  // Besides the text, the listener mirrors Enabled. That state is read only here, so the field
  // shows it after the first change notification.
  Listen(edit, [e, &edit] {
    QString t = ToQ(edit.Text());
    // Setting the same text would reset the cursor and emit textChanged, so it is skipped.
    if (e->text() != t) e->setText(t);
    e->setEnabled(edit.Enabled());
  });
  connect(e, &QLineEdit::textChanged, this, [this, &edit](const QString& t) {
    std::string v = FromQ(t);
    // Equal text stops the echo from a listener-driven setText.
    if (v != edit.Text()) Run([&edit, v] { edit.SetText(v); });
  });
  return e;
}

QCheckBox* TMainWindowView::AddCheck(TCheckBox& box, const char* name, int x, int y) {
  auto* c = new QCheckBox(ToQ(box.Caption()), this);
  c->setObjectName(name);
  // The width 205 is a default; the constructor resizes each check box to its column.
  c->setGeometry(x, y, 205, 20);
  c->setStyleSheet("QCheckBox{color:#17304f;}");
  c->setChecked(box.Checked());
  c->setToolTip(ToQ(box.Hint()));
  Listen(box, [c, &box] {
    // setChecked emits toggled, but the handler below ignores a value the box already has.
    if (c->isChecked() != box.Checked()) c->setChecked(box.Checked());
    c->setToolTip(ToQ(box.Hint()));
  });
  connect(c, &QCheckBox::toggled, this, [this, &box](bool on) {
    if (on != box.Checked()) Run([&box, on] { box.SetChecked(on); });
  });
  return c;
}

// Takes a TLabel, since only the caption and enabled state are used.
QPushButton* TMainWindowView::AddButton(TLabel& caption, const char* name, int x, int y, int w, bool bold) {
  auto* b = new QPushButton(ToQ(caption.Caption()), this);
  b->setObjectName(name);
  b->setGeometry(x, y, w, 26);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QString("QPushButton{color:#0b3d91;%1border:1px solid #8aa4c8;border-radius:3px;"
                           "background:rgba(255,255,255,140);padding:2px 6px;}"
                           "QPushButton:hover{background:rgba(255,255,255,220);border-color:#0b3d91;}"
                           "QPushButton:pressed{background:#c9d8ee;}")
                       .arg(bold ? "font-weight:bold;" : ""));
  b->setEnabled(caption.Enabled());
  Listen(caption, [b, &caption] {
    b->setText(ToQ(caption.Caption()));
    b->setEnabled(caption.Enabled());
  });
  return b;
}

void TMainWindowView::BindCombo() {
  auto sync = [this] {
    const TComboBox& cb = form_.SiteCB;
    // Blocks the combo's signals during the whole sync, so clear, addItems and the index and text
    // updates do not fire the handlers connected below.
    QSignalBlocker block(site_);
    QStringList items;
    for (const auto& s : cb.Items()) items << ToQ(s);
    QStringList shown;
    for (int i = 0; i < site_->count(); ++i) shown << site_->itemText(i);
    // Rebuilds only when the item list differs, so an unchanged list keeps the user's selection
    // and typed text.
    if (shown != items) {
      site_->clear();
      site_->addItems(items);
    }
    // The edit text is written after the index, because selecting an item replaces the edit text.
    if (site_->currentIndex() != cb.ItemIndex()) site_->setCurrentIndex(cb.ItemIndex());
    QString t = ToQ(cb.Text());
    if (site_->currentText() != t) site_->setEditText(t);
    site_->setEnabled(cb.Enabled());
  };
  // Runs once before the signals are connected, so filling the box reports nothing to the form.
  sync();
  Listen(form_.SiteCB, sync);
  connect(site_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (i != form_.SiteCB.ItemIndex()) Run([this, i] { form_.SiteCB.UserSelect(i); });
  });
  connect(site_, &QComboBox::editTextChanged, this, [this](const QString& t) {
    std::string v = FromQ(t);
    if (v != form_.SiteCB.Text()) Run([this, v] { form_.SiteCB.UserSetText(v); });
  });
}

void TMainWindowView::ApplyWindowState() {
  // hide and showMinimized raise WindowStateChange; changeEvent returns early while applying_ is
  // set, so the view's own changes are not reported as a user minimise.
  if (applying_) return;
  applying_ = true;
  const TWindowState& w = form_.Window;
  if (!w.Showing()) {
    hide();
  } else if (w.Minimized()) {
    // With a tray icon the minimised window leaves the task bar; without one it
    // stays there so it can be brought back.
    if (tray_available_ && form_.ASTrayIcon1.HideForm())
      hide();
    else if (!isMinimized())
      showMinimized();
  } else if (!isVisible() || isMinimized()) {
    // Covers a window restored from minimised or hidden for the tray: it is shown, brought to the
    // front and given focus.
    showNormal();
    raise();
    activateWindow();
  }
  applying_ = false;
}

void TMainWindowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Background: a quiet vertical gradient with a soft diagonal sheen.
  QLinearGradient bg(0, 0, 0, height());
  bg.setColorAt(0.0, QColor("#f3f6fb"));
  bg.setColorAt(1.0, QColor("#c9d6e8"));
  p.fillRect(rect(), bg);
  QLinearGradient sheen(0, height(), width(), 0);
  sheen.setColorAt(0.0, QColor(255, 255, 255, 0));
  sheen.setColorAt(0.5, QColor(255, 255, 255, 70));
  sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.fillRect(rect(), sheen);
  // Header label.
  QRect head(0, 0, width(), kHeaderHeight);
  QLinearGradient hg(0, 0, width(), 0);
  hg.setColorAt(0.0, QColor("#0b2f6b"));
  hg.setColorAt(1.0, QColor("#2f7fd8"));
  p.fillRect(head, hg);
  p.setPen(Qt::white);
  QFont title("Arial", 15, QFont::Bold);
  p.setFont(title);
  // The text rectangle stops 100 pixels before the right edge, clear of the two header buttons.
  p.drawText(QRect(16, 6, width() - 100, 28), Qt::AlignLeft | Qt::AlignVCenter,
             ToQ(form_.HeaderLabel.Caption()));
  QFont sub("Arial", 8);
  p.setFont(sub);
  p.setPen(QColor(255, 255, 255, 210));
  p.drawText(QRect(17, 32, width() - 100, 18), Qt::AlignLeft | Qt::AlignVCenter,
             ToQ(form_.HeaderSubLabel.Caption()));
  // Frame, since the window has no decoration of its own.
  p.setPen(QColor("#6d87ad"));
  // Shrunk by one pixel so the right and bottom strokes fall inside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TMainWindowView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    dragging_ = true;
    // Keeps the offset from the frame corner, so the window moves with the grab point instead of
    // jumping to the cursor.
    drag_offset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void TMainWindowView::mouseMoveEvent(QMouseEvent* e) {
  // Dragging also needs the left button still held, so a release missed outside the window ends
  // the drag.
  if (dragging_ && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - drag_offset_);
    e->accept();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void TMainWindowView::mouseReleaseEvent(QMouseEvent* e) {
  dragging_ = false;
  QWidget::mouseReleaseEvent(e);
}

void TMainWindowView::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The state changes made by ApplyWindowState itself are ignored here.
  if (e->type() != QEvent::WindowStateChange || applying_) return;
  if (isMinimized() && !form_.Window.Minimized()) {
    // The window manager minimised us: the application's minimise event.
    QTimer::singleShot(0, this, [this] { Run([this] { form_.ApplicationMinimize(); }); });
  } else if (!isMinimized() && form_.Window.Minimized()) {
    // Restored by the window manager: the form is told directly, without Run.
    form_.Window.SetMinimized(false);
  }
}

void TMainWindowView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (first_show_done_) return;
  first_show_done_ = true;
  // Records a placement at the first showing, so one exists even if the window is never moved.
  StorePlacement();
  // The first showing runs once the event loop is going.
  QTimer::singleShot(0, this, [this] { Run([this] { form_.FormShow(); }); });
}

void TMainWindowView::closeEvent(QCloseEvent* e) {
  // Closed by the window manager: like "Beenden", without QUIT.
  if (!form_.Closed()) Run([this] { form_.Close(); });
  e->accept();
}

void TMainWindowView::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  // Positions while hidden or minimised are not kept, so the placement is that of the last normal
  // showing.
  if (isVisible() && !isMinimized()) StorePlacement();
}

void TMainWindowView::StorePlacement() {
  TFormPlacement& p = form_.Placement();
  p.valid = true;
  p.left = x();
  p.top = y();
  p.width = width();
  p.height = height();
}

}  // namespace talvik
