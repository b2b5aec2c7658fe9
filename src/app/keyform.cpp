#include "app/keyform.h"

namespace talvik {

TKeyform::TKeyform(TDialogs& dialogs)
    : Window(kCaption), Label1(kLabel), Button1(kButton), dialogs_(dialogs) {
  Edit1.SetPasswordChar('*');
}

void TKeyform::ShowModal(TSecureCustomFtpCli& client) {
  if (client_) return;  // already showing for a handshake
  client_ = &client;
  Edit1.SetText("");
  Window.SetShowing(true);
  if (RunModal) {
    RunModal();
  } else {
    const std::optional<std::string> key = dialogs_.KeyEntry(kLabel);
    if (key) {
      Edit1.SetText(*key);
      Button1Click();
    }
  }
  // A view that ends its loop without either handler counts as a close.
  if (client_) Finish();
}

void TKeyform::Button1Click() {
  if (client_) client_->SessionKey = Edit1.Text();
  Finish();
}

void TKeyform::CloseClick() {
  Finish();
}

void TKeyform::Finish() {
  client_ = nullptr;
  Edit1.SetText("");
  Window.SetShowing(false);
}

}  // namespace talvik
