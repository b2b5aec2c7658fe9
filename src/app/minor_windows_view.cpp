/*
 * Connects the model windows from minor_windows.h to Qt widgets. Each view holds a reference to
 * its model, draws it in a Sync method, and registers Sync with the model's listeners so changes
 * made elsewhere redraw it. User input goes the other way: clicks and keys call the model's
 * handlers, such as ImageClick, CloseButClick or TForm1's tray handlers, and the resulting state
 * change returns to the view through Sync. Link clicks and tray actions are passed through
 * RunHandler with the dialogs object, not called directly.
 */
#include "app/minor_windows_view.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include "platform/dialogs_qt.h"

namespace talvik {

namespace {
// Moves the widget so its centre sits on the centre of the primary screen's available area. For
// example, an available centre of (960,540) and a 397x169 widget, whose rect centre is (198,84),
// give a position of (762,456). Without a primary screen the widget stays where it is.
void CentreOnScreen(QWidget* w) {
  if (QScreen* s = QApplication::primaryScreen())
    w->move(s->availableGeometry().center() - w->rect().center());
}

// Splits a 0xRRGGBB value into its three bytes. For example, clPurple 0x800080 becomes red 128,
// green 0, blue 128.
QColor ToColor(TColor c) {
  return QColor((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}
}  // namespace

// --- link label -------------------------------------------------------------------

TLinkLabelView::TLinkLabelView(TLinkLabel& link, TDialogs& dialogs, QWidget* parent)
    : QLabel(parent), link_(link), dialogs_(dialogs) {
  // The underline and hand cursor are set once here, because Sync only updates the text, the
  // tooltip and the colour.
  QFont f = font();
  f.setUnderline(true);
  setFont(f);
  setCursor(Qt::PointingHandCursor);
  Sync();
  // Sync runs first so the label is correct before any change arrives. After that, every
  // notification from the link model redraws the caption, the tooltip (the HREF) and the colour
  // that Color() picks from the visited state and AutoColors.
  listeners_.Listen(link_, [this] { Sync(); });
}

void TLinkLabelView::Sync() {
  setText(ToQ(link_.Caption()));
  setToolTip(ToQ(link_.HREF()));
  QPalette pal = palette();
  // The colour goes in the palette's WindowText role, because QLabel draws its text in that role.
  pal.setColor(QPalette::WindowText, ToColor(link_.Color()));
  setPalette(pal);
}

void TLinkLabelView::mouseReleaseEvent(QMouseEvent* e) {
  QLabel::mouseReleaseEvent(e);
  // Only a left-button release inside the label counts as a click. Pressing on the label and
  // releasing after dragging off it does nothing.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
    RunHandler(dialogs_, [this] { link_.Click(); });
}

// --- splash -------------------------------------------------------------------------

TLogoView::TLogoView(Tlogo& logo, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), logo_(logo) {
  setObjectName("logo");
  setWindowTitle(ToQ(logo_.Window.Caption()));
  // The size is fixed to the model's constants, so the hard-coded coordinates in paintEvent stay
  // inside the widget.
  setFixedSize(Tlogo::kWidth, Tlogo::kHeight);
  setCursor(Qt::PointingHandCursor);
  CentreOnScreen(this);
  // The listener is registered before the first Sync, so a Showing change made by a later
  // notification is not missed.
  listeners_.Listen(logo_.Window, [this] { Sync(); });
  Sync();
}

void TLogoView::Sync() {
  // Each notification while Showing is true re-centres the window and raises it, so it comes back
  // on top of windows opened since.
  if (logo_.Window.Showing()) {
    CentreOnScreen(this);
    show();
    raise();
  } else {
    hide();
  }
}

void TLogoView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, width(), height());
  g.setColorAt(0.0, QColor("#0b2f6b"));
  g.setColorAt(1.0, QColor("#2f7fd8"));
  p.fillRect(rect(), g);
  // A stylised folder arrow as the picture's mark.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 40));
  // A translucent circle of radius 95 centred 70 px from the right edge. It is partly cut off by
  // the window and sits behind the arrow drawn next.
  p.drawEllipse(QPoint(width() - 70, height() / 2), 95, 95);
  p.setBrush(QColor(255, 255, 255, 230));
  // Seven points trace an upward arrow: the head runs from x = width-95 to width-45 and rises to y
  // = 55, and a 20 px wide stem runs down to y = 125.
  QPolygon arrow;
  arrow << QPoint(width() - 95, 100) << QPoint(width() - 70, 55) << QPoint(width() - 45, 100)
        << QPoint(width() - 60, 100) << QPoint(width() - 60, 125) << QPoint(width() - 80, 125)
        << QPoint(width() - 80, 100);
  p.drawPolygon(arrow);
  p.setPen(Qt::white);
  p.setFont(QFont("Arial", 22, QFont::Bold));
  p.drawText(QRect(24, 40, width() - 140, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Talvik"));
  p.setFont(QFont("Arial", 13));
  p.drawText(QRect(24, 78, width() - 140, 26), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("FTP Client 0.9"));
  p.setFont(QFont("Arial", 8));
  p.setPen(QColor(255, 255, 255, 190));
  p.drawText(QRect(24, height() - 34, width() - 48, 20), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Zum Schließen klicken"));
  p.setPen(QColor(255, 255, 255, 120));
  p.setBrush(Qt::NoBrush);
  // The rect is shrunk by one pixel on the right and bottom so the 1 px border is drawn inside the
  // widget and not clipped.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TLogoView::mousePressEvent(QMouseEvent* e) {
  QWidget::mousePressEvent(e);
  // Any mouse button closes the splash through the model. The model's Showing change reaches Sync,
  // which hides the widget.
  logo_.ImageClick();
}

void TLogoView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    logo_.ImageClick();
    return;
  }
  QWidget::keyPressEvent(e);
}

// --- about window -------------------------------------------------------------------

TInfoView::TInfoView(TInfo& info, TDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Tool), info_(info) {
  setObjectName("Info");
  setWindowTitle(ToQ(info_.Window.Caption()));
  setFixedSize(TInfo::kWidth, TInfo::kHeight);
  // The labels take their captions only once, here. Later changes to those captions in the model
  // do not appear, because Sync only updates the list box and the visibility.
  auto* header = new QLabel(ToQ(info_.HeaderLabel.Caption()), this);
  header->setObjectName("HeaderLabel");
  header->setGeometry(0, 0, width(), 48);
  header->setAlignment(Qt::AlignCenter);
  header->setStyleSheet(
      "QLabel{color:white;font:bold 14pt 'Arial';"
      "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #0b2f6b,stop:1 #2f7fd8);}");
  auto* autor = new QLabel(ToQ(info_.AutorLabel.Caption()), this);
  autor->setGeometry(20, 70, 70, 18);
  auto* autor_text = new QLabel(ToQ(info_.AutorText.Caption()), this);
  autor_text->setObjectName("AutorText");
  autor_text->setGeometry(95, 70, 210, 40);
  autor_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* email = new QLabel(ToQ(info_.EmailLabel.Caption()), this);
  email->setGeometry(20, 125, 70, 18);
  auto* email_link = new TLinkLabelView(info_.EmailLink, dialogs, this);
  email_link->setObjectName("EmailLink");
  email_link->setGeometry(95, 125, 210, 18);
  auto* web = new QLabel(ToQ(info_.WebLabel.Caption()), this);
  web->setGeometry(20, 155, 70, 18);
  auto* web_link = new TLinkLabelView(info_.WebLink, dialogs, this);
  web_link->setObjectName("WebLink");
  web_link->setGeometry(95, 155, 210, 18);
  infobox_ = new QListWidget(this);
  infobox_->setObjectName("infobox");
  infobox_->setGeometry(20, 190, width() - 40, 100);
  auto* close = new QPushButton(ToQ(info_.CloseBut.Caption()), this);
  close->setObjectName("CloseBut");
  close->setGeometry(width() / 2 - 50, height() - 45, 100, 28);
  connect(close, &QPushButton::clicked, this, [this] { info_.CloseButClick(); });
  listeners_.Listen(info_.Window, [this] { Sync(); });
  // Both the window state and the list box model trigger Sync, so lines that Show loads into
  // infobox appear at once.
  listeners_.Listen(info_.infobox, [this] { Sync(); });
  Sync();
}

void TInfoView::Sync() {
  // The list is rebuilt from scratch on every notification, so it always mirrors the model's items
  // in order.
  infobox_->clear();
  for (const auto& l : info_.infobox.Items()) infobox_->addItem(ToQ(l));
  infobox_->setVisible(info_.infobox.Visible());
  // The visibility checks make show and hide run only on a real change. A notification about the
  // list alone does not re-centre a window that is already open or take focus from it.
  if (info_.Window.Showing() && !isVisible()) {
    CentreOnScreen(this);
    show();
    raise();
    activateWindow();
  } else if (!info_.Window.Showing() && isVisible()) {
    hide();
  }
}

void TInfoView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    info_.EscapePressed();
    return;
  }
  QWidget::keyPressEvent(e);
}

void TInfoView::closeEvent(QCloseEvent* e) {
  // Closing with the title bar goes through the same handler as the button, so the model's Showing
  // matches what is on screen.
  info_.CloseButClick();
  e->accept();
}

// --- tray ---------------------------------------------------------------------------

QIcon TTrayView::ProgramIcon() {
  // The icon is built at runtime: a 64x64 transparent pixmap with a rounded gradient square inset
  // 2 px and a bold white letter in the middle.
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 64, 64);
  g.setColorAt(0.0, QColor("#0b2f6b"));
  g.setColorAt(1.0, QColor("#2f7fd8"));
  p.setBrush(g);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(2, 2, 60, 60, 12, 12);
  p.setPen(Qt::white);
  p.setFont(QFont("Arial", 34, QFont::Bold));
  p.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, QStringLiteral("T"));
  return QIcon(pm);
}

TTrayView::TTrayView(TForm1& form, TDialogs& dialogs, QObject* parent)
    : QObject(parent), form_(form), dialogs_(dialogs) {
  // Menu order: show, about, separator, quit. Each action's label comes from the tray model's
  // caption.
  QAction* show = menu_.addAction(ToQ(form_.ASTrayIcon1.MenuShow.Caption()));
  QAction* info = menu_.addAction(ToQ(form_.ASTrayIcon1.MenuInfo.Caption()));
  menu_.addSeparator();
  QAction* quit = menu_.addAction(ToQ(form_.ASTrayIcon1.MenuExit.Caption()));
  connect(show, &QAction::triggered, this,
          [this] { RunHandler(dialogs_, [this] { form_.TrayShowClick(); }); });
  connect(info, &QAction::triggered, this,
          [this] { RunHandler(dialogs_, [this] { form_.InfoButClick(); }); });
  connect(quit, &QAction::triggered, this,
          [this] { RunHandler(dialogs_, [this] { form_.TrayExitClick(); }); });
  icon_.setIcon(ProgramIcon());
  icon_.setToolTip(QString::fromUtf8(TForm1::kApplicationTitle));
  icon_.setContextMenu(&menu_);
  // A single click (Trigger) or a double click on the icon shows the program. Other reasons, such
  // as the context-menu request, are handled by the menu set above.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
      RunHandler(dialogs_, [this] { form_.TrayShowClick(); });
  });
}

}  // namespace talvik
