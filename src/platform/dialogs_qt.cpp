/*
 * Implements the person interface with modal Qt boxes and converts text between the core's byte
 * strings and QString. Each box is built on the stack over Owner(), has its labels switched to
 * plain text by PlainLabels once its texts are set, and runs its own nested exec loop before the
 * call returns the answer. Both input boxes share AskText and differ only in caption, echo mode
 * and default. hourglass_ records the cursor state, so the override cursor is pushed once per on
 * and popped once per off.
 */
#include "platform/dialogs_qt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QUrl>
#include <QVBoxLayout>

namespace talvik {

// The stateless decoder judges the whole string at once. If any sequence is not valid UTF-8, the
// entire string is reread as Latin-1, where each byte becomes one character and none is replaced.
// For example, a lone byte 0xE9 fails as UTF-8 and comes back as one Latin-1 character.
QString ToQ(const std::string& s) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = dec(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
  if (dec.hasError()) return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
  return out;
}

std::string FromQ(const QString& s) {
  return s.toUtf8().toStdString();
}

// Pops a wait cursor still pushed by SetHourglass(true), but only while a QApplication exists to
// pop it from.
TQtDialogs::~TQtDialogs() {
  if (hourglass_ && QApplication::instance()) QApplication::restoreOverrideCursor();
}

namespace {

// A box's texts come from servers and files too: every label shows plain text,
// never markup or links.
void PlainLabels(QWidget& box) {
  // Runs after the box's texts are set, so it reaches every QLabel below the box, including those
  // the Qt box creates itself.
  for (QLabel* label : box.findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
}

std::optional<std::string> AskText(QWidget* parent, const QString& caption, const QString& prompt,
                                   QLineEdit::EchoMode echo, const QString& default_value) {
  QInputDialog box(parent);
  box.setWindowTitle(caption);
  box.setInputMode(QInputDialog::TextInput);
  box.setTextEchoMode(echo);
  box.setLabelText(prompt);
  box.setTextValue(default_value);
  PlainLabels(box);
  // Cancelling or closing the box gives nullopt, while an accepted empty field gives an empty
  // string.
  if (box.exec() != QDialog::Accepted) return std::nullopt;
  return FromQ(box.textValue());
}

}  // namespace

void TQtDialogs::MessageBox(const std::string& text, TMsgKind kind) {
  QMessageBox box(Owner());
  box.setWindowTitle(QStringLiteral("Talvik FTP Client"));
  box.setTextFormat(Qt::PlainText);
  box.setText(ToQ(text));
  switch (kind) {
    case TMsgKind::mkInformation:
      box.setIcon(QMessageBox::Information);
      break;
    case TMsgKind::mkWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case TMsgKind::mkError:
      box.setIcon(QMessageBox::Critical);
      break;
  }
  box.setStandardButtons(QMessageBox::Ok);
  PlainLabels(box);
  box.exec();
}

bool TQtDialogs::Question(const std::string& text) {
  QMessageBox box(Owner());
  box.setWindowTitle(QStringLiteral("Talvik FTP Client"));
  box.setTextFormat(Qt::PlainText);
  box.setText(ToQ(text));
  box.setIcon(QMessageBox::Question);
  box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
  // No is the default, so Enter without a choice answers false.
  box.setDefaultButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(QStringLiteral("Ja"));
  box.button(QMessageBox::No)->setText(QStringLiteral("Nein"));
  PlainLabels(box);
  return box.exec() == QMessageBox::Yes;
}

TCertificateAnswer TQtDialogs::CertificateWindow(const TCertificatePrompt& prompt) {
  QDialog box(Owner());
  box.setObjectName(QStringLiteral("CertificateWindow"));
  box.setWindowTitle(ToQ(prompt.Caption));
  auto* layout = new QVBoxLayout(&box);
  auto* intro = new QLabel(ToQ(prompt.Intro), &box);
  intro->setWordWrap(true);
  if (prompt.Changed) {
    QFont f = intro->font();
    f.setBold(true);
    intro->setFont(f);
    intro->setStyleSheet(QStringLiteral("color: #b00000;"));
  }
  layout->addWidget(intro);
  auto* form = new QFormLayout();
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  for (const auto& [label, value] : prompt.Rows) {
    auto* v = new QLabel(ToQ(value), &box);
    v->setWordWrap(true);
    // Only a value exactly 95 characters long whose third character is a colon gets the fixed
    // font; every other row keeps the label's font.
    if (value.size() == 95 && value[2] == ':') v->setFont(fixed);  // a fingerprint
    form->addRow(ToQ(label) + QStringLiteral(":"), v);
  }
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  // This stays caCancel unless a button sets it, so closing the window or pressing Escape returns
  // caCancel.
  TCertificateAnswer answer = TCertificateAnswer::caCancel;
  for (const auto& [value, text] : prompt.Buttons) {
    auto* b = new QPushButton(ToQ(text), &box);
    // No button becomes the default through focus; only a caCancel button is made the default, so
    // Enter refuses.
    b->setAutoDefault(false);
    if (value == TCertificateAnswer::caCancel) b->setDefault(true);
    // The lambda holds box and answer by reference. Both exist for every click, because exec below
    // returns only after the dialog has closed, still inside this function.
    QObject::connect(b, &QPushButton::clicked, &box, [&box, &answer, value] {
      answer = value;
      box.accept();
    });
    buttons->addWidget(b);
  }
  layout->addLayout(buttons);
  PlainLabels(box);
  box.exec();
  return answer;
}

std::optional<std::string> TQtDialogs::InputBox(const std::string& caption, const std::string& prompt,
                                                const std::string& default_value) {
  return AskText(Owner(), ToQ(caption), ToQ(prompt), QLineEdit::Normal, ToQ(default_value));
}

std::optional<std::string> TQtDialogs::KeyEntry(const std::string& prompt) {
  return AskText(Owner(), QStringLiteral("Schlüssel"), ToQ(prompt), QLineEdit::Password, QString());
}

void TQtDialogs::SetHourglass(bool on) {
  // Repeating the current value does nothing, which keeps Qt's override-cursor stack balanced.
  if (on == hourglass_) return;
  hourglass_ = on;
  if (on)
    QApplication::setOverrideCursor(Qt::WaitCursor);
  else
    QApplication::restoreOverrideCursor();
}

void TQtDialogs::ProcessMessages() {
  QCoreApplication::processEvents();
}

QWidget* TQtDialogs::Owner() const {
  // Boxes open over the window the person works in (the transfer window, a
  // small window), not always over the main window.
  QWidget* active = QApplication::activeWindow();
  // parent_ is a QPointer, so a destroyed parent reads as null, and the box then opens without an
  // owner.
  return active ? active : parent_.data();
}

bool TQtDialogs::OpenInViewer(const std::string& path) {
  // The desktop's opener, by the file's type. The core hands names without
  // extension over as text and asks before types that execute.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(ToQ(path)).absoluteFilePath()));
}

void TQtDialogs::OpenUrl(const std::string& url) {
  QUrl u(ToQ(url));
  QString scheme = u.scheme().toLower();
  // The scheme comparison ignores case; any other scheme, or a URL without one, is dropped without
  // a message.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  QDesktopServices::openUrl(u);
}

}  // namespace talvik
