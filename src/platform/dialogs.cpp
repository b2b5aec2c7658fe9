/*
 * Runs an event handler and turns any exception escaping it into an error message box and a false
 * result.
 */
#include "platform/dialogs.h"

#include <stdexcept>

namespace talvik {

bool RunHandler(TDialogs& dialogs, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    dialogs.MessageBox(e.what(), TMsgKind::mkError);
  } catch (...) {
    dialogs.MessageBox("Unbekannter Fehler", TMsgKind::mkError);
  }
  return false;
}

}  // namespace talvik
