// Everything that needs a person goes through TDialogs: message boxes, input
// boxes, the key entry window, the hourglass cursor, opening a file or a link
// with the desktop's program, and the application's minimise/restore. The Qt
// program implements it with real windows; tests script the answers.
//
// Calls return when the person has answered (message and input boxes are modal).
// Every text is shown as plain text: texts from servers and files pass through
// here, and none of them may bring markup or links into a box.
// Windows of the program are shown and hidden through their own TWindowState,
// which their views mirror.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvik {

enum class TMsgKind { mkInformation, mkWarning, mkError };

// The certificate window: a server certificate that did not verify, shown with
// its facts; the texts are ready to show. Buttons are the answers offered, in
// order, each with its text (the last one refuses).
enum class TCertificateAnswer { caCancel, caTrustOnce, caTrustAlways };
struct TCertificatePrompt {
  std::string Caption;
  std::string Intro;  // what is wrong; for a changed certificate the warning
  bool Changed = false;
  // Label and value rows: server, subject, issuer, validity, fingerprint(s), reason.
  std::vector<std::pair<std::string, std::string>> Rows;
  std::vector<std::pair<TCertificateAnswer, std::string>> Buttons;
};

class TDialogs {
 public:
  virtual ~TDialogs() = default;

  // A message box with an OK button.
  virtual void MessageBox(const std::string& text, TMsgKind kind = TMsgKind::mkInformation) = 0;
  // A question with the buttons Yes and No; true for Yes.
  virtual bool Question(const std::string& text) = 0;
  // An input box; nullopt when the person cancels.
  virtual std::optional<std::string> InputBox(const std::string& caption, const std::string& prompt,
                                              const std::string& default_value) = 0;
  // The secure-mode key entry window; nullopt when the person cancels.
  virtual std::optional<std::string> KeyEntry(const std::string& prompt) = 0;
  // The certificate window, modal over the active window; caCancel when the
  // person closes it. The loop runs while it is open.
  virtual TCertificateAnswer CertificateWindow(const TCertificatePrompt& prompt) = 0;
  // Hourglass cursor on or off.
  virtual void SetHourglass(bool on) = 0;
  // Lets pending window messages be handled once.
  virtual void ProcessMessages() = 0;
  // Opens a local file with the desktop's program for its type; false when no
  // program could be started for it.
  virtual bool OpenInViewer(const std::string& path) = 0;
  // Opens a link (http:, https:, mailto:) with the desktop's program.
  virtual void OpenUrl(const std::string& url) = 0;
};

// The application's default handler for exceptions that escape an event handler:
// runs fn; an exception ends only fn and is shown in an error message box.
// Returns false when fn was cut short.
bool RunHandler(TDialogs& dialogs, const std::function<void()>& fn);

}  // namespace talvik
