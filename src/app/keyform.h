// The key entry window of secure mode: asks the person for the key of the day
// when no key block file exists yet. Modal; "OK..." stores the typed text
// unchanged in the SessionKey of the client that runs the handshake and closes
// the window; closing it any other way leaves SessionKey as it was. The field
// is emptied whenever the window closes, so the key does not stay on screen.
#pragma once

#include <functional>
#include <string>

#include "ftp/ftp_client.h"
#include "platform/controls.h"
#include "platform/dialogs.h"

namespace talvik {

class TKeyform {
 public:
  static constexpr const char* kCaption = "Geben Sie den heute gültigen Schlüssel ein:";
  static constexpr const char* kLabel = "Schlüssel des Tages / Key of the day:";
  static constexpr const char* kButton = "OK...";
  static constexpr int kWidth = 330;
  static constexpr int kHeight = 130;

  explicit TKeyform(TDialogs& dialogs);

  TWindowState Window;
  TLabel Label1;
  TEdit Edit1;
  TLabel Button1;

  // Shows the window modally for client and returns when it has been closed.
  // With a view attached (RunModal) the view's modal loop runs; without one the
  // person interface's key entry asks for the key.
  void ShowModal(TSecureCustomFtpCli& client);
  // "OK...".
  void Button1Click();
  // Closing by the window's frame or the Escape key.
  void CloseClick();

  // The view's modal loop: returns when Window stops showing.
  std::function<void()> RunModal;

 private:
  void Finish();

  TDialogs& dialogs_;
  TSecureCustomFtpCli* client_ = nullptr;
};

}  // namespace talvik
