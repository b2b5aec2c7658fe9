// The person interface with Qt's message and input boxes, and the conversions
// between the core's byte strings and Qt's text.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <string>

#include "platform/dialogs.h"

namespace talvik {

// Core text to Qt: UTF-8, or Latin-1 when the bytes are not valid UTF-8.
QString ToQ(const std::string& s);
// Qt text to the core: UTF-8.
std::string FromQ(const QString& s);

class TQtDialogs : public TDialogs {
 public:
  TQtDialogs() = default;
  ~TQtDialogs() override;
  // Window the boxes are centred on (may be null).
  void SetParent(QWidget* parent) { parent_ = parent; }

  // Every box shows its texts as plain text (no markup, no links).
  void MessageBox(const std::string& text, TMsgKind kind) override;
  bool Question(const std::string& text) override;
  std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& default_value) override;
  std::optional<std::string> KeyEntry(const std::string& prompt) override;
  // A window of its own with the rows as labels and one button per answer;
  // "Abbrechen" is the default, so Enter and Escape refuse.
  TCertificateAnswer CertificateWindow(const TCertificatePrompt& prompt) override;
  void SetHourglass(bool on) override;
  void ProcessMessages() override;
  bool OpenInViewer(const std::string& path) override;
  // Only http:, https: and mailto: links are opened.
  void OpenUrl(const std::string& url) override;

 private:
  // The window boxes open over: the active one, else the main window.
  QWidget* Owner() const;
  QPointer<QWidget> parent_;
  bool hourglass_ = false;
};

}  // namespace talvik
