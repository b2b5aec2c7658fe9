#include "platform/dialogs_qt.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QStringDecoder>
#include <QUrl>

namespace talvik {

QString ToQ(const std::string& s) {
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = dec(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
  if (dec.hasError()) return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
  return out;
}

std::string FromQ(const QString& s) {
  return s.toUtf8().toStdString();
}

TQtDialogs::~TQtDialogs() {
  if (hourglass_ && QApplication::instance()) QApplication::restoreOverrideCursor();
}

void TQtDialogs::MessageBox(const std::string& text, TMsgKind kind) {
  QString title = QStringLiteral("Talvik FTP Client");
  switch (kind) {
    case TMsgKind::mkInformation:
      QMessageBox::information(parent_, title, ToQ(text));
      break;
    case TMsgKind::mkWarning:
      QMessageBox::warning(parent_, title, ToQ(text));
      break;
    case TMsgKind::mkError:
      QMessageBox::critical(parent_, title, ToQ(text));
      break;
  }
}

std::optional<std::string> TQtDialogs::InputBox(const std::string& caption, const std::string& prompt,
                                                const std::string& default_value) {
  bool ok = false;
  QString answer =
      QInputDialog::getText(parent_, ToQ(caption), ToQ(prompt), QLineEdit::Normal, ToQ(default_value), &ok);
  if (!ok) return std::nullopt;
  return FromQ(answer);
}

std::optional<std::string> TQtDialogs::KeyEntry(const std::string& prompt) {
  bool ok = false;
  QString answer = QInputDialog::getText(parent_, QStringLiteral("Schlüssel"), ToQ(prompt),
                                         QLineEdit::Password, QString(), &ok);
  if (!ok) return std::nullopt;
  return FromQ(answer);
}

void TQtDialogs::SetHourglass(bool on) {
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

void TQtDialogs::OpenInViewer(const std::string& path) {
  // The desktop's opener; it tells the type of a name without extension from the
  // content, which shows text files as text.
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(ToQ(path)).absoluteFilePath()));
}

void TQtDialogs::OpenUrl(const std::string& url) {
  QUrl u(ToQ(url));
  QString scheme = u.scheme().toLower();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  QDesktopServices::openUrl(u);
}

}  // namespace talvik
